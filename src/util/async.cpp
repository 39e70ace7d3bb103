/*
 * Builds a failure callback that owns its label, so it can outlive the caller, and logs each error
 * as one warning.
 */
#include "util/async.h"

#include "util/errors.h"
#include "util/logging.h"

#include <QDebug>

namespace veltrane {

ErrorReporter warnOnFailure(QString what)
{
    return [what = std::move(what)](std::exception_ptr error) {
        qCWarning(lcUtil).noquote() << what + QLatin1Char(':') << errorText(error);
    };
}

} // namespace veltrane
