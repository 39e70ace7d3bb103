/*
 * Rethrows the stored exception to learn its type, catching VeltraneError before its base
 * std::exception; null gives an empty string.
 */
#include "util/errors.h"

namespace veltrane {

QString errorText(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const VeltraneError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace veltrane
