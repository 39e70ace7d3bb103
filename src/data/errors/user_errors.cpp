#include "data/errors/user_errors.h"

#include "data/api/api_exception.h"
#include "data/db/schema.h"
#include "util/errors.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <typeinfo>

namespace veltrane {

namespace {

QString fallbackText()
{
    return QStringLiteral(
        "Could not finish this action. Your existing books are safe. Try again or contact support.");
}

QString apiText(const ApiException &e)
{
    switch (e.statusCode().value_or(-1)) {
    case 400:
    case 422:
        return QStringLiteral("Check the details you entered and try again.");
    case 401:
        return QStringLiteral("Sign in again to continue. Your local books are safe.");
    case 403:
        return QStringLiteral(
            "This account cannot complete that action. Check your account and try again.");
    case 409:
        return QStringLiteral("A newer change needs review. Open sync conflicts in Settings.");
    case 429:
        return QStringLiteral("Too many requests. Wait a moment and try again.");
    default:
        // Also the server client's own "network_error", which has no status.
        return QStringLiteral(
            "The service is unavailable. Your local changes are safe; try again later.");
    }
}

QString textFor(const std::exception &e)
{
    // Only the exact kind: a specialised server failure is judged by what else it is.
    if (typeid(e) == typeid(ApiException))
        return apiText(static_cast<const ApiException &>(e));
    if (dynamic_cast<const NetworkError *>(&e) || dynamic_cast<const TimeoutError *>(&e))
        return QStringLiteral("Check your connection and try again. Your local books are safe.");
    if (dynamic_cast<const FileSystemError *>(&e)
        || dynamic_cast<const std::filesystem::filesystem_error *>(&e))
        return QStringLiteral(
            "Could not access the file or folder. Check access and available storage, then choose it again.");
    // The library cannot open here at all; "try again" would not help.
    if (dynamic_cast<const NewerLibraryError *>(&e))
        return Schema::newerVersionMessage();
    if (dynamic_cast<const FormatError *>(&e)
        || dynamic_cast<const nlohmann::json::parse_error *>(&e))
        return QStringLiteral(
            "This file has an unsupported or damaged format. Check the file and choose a supported complete export.");
    return fallbackText();
}

} // namespace

QString userError(const std::exception_ptr &error) noexcept
{
    if (!error)
        return fallbackText();
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            return textFor(e);
        } catch (...) {
            return fallbackText();
        }
    } catch (...) {
        // Only a failed allocation can land here; the fallback text allocates nothing.
        return fallbackText();
    }
}

QString userError() noexcept
{
    return fallbackText();
}

std::optional<QString> refusalText(const std::exception_ptr &error, Refusals kinds) noexcept
{
    if (!error)
        return std::nullopt;
    // The rethrow is caught here whatever it is, and a copied QString
    // shares the message without allocating: nothing escapes.
    try {
        std::rethrow_exception(error);
    } catch (const FormatError &e) {
        if (kinds.testFlag(Refusal::format))
            return e.message();
    } catch (const ArgumentError &e) {
        if (kinds.testFlag(Refusal::argument))
            return e.message();
    } catch (const StateError &e) {
        if (kinds.testFlag(Refusal::state))
            return e.message();
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace veltrane
