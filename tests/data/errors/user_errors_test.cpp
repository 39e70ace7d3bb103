/*
 * Checks how a caught failure is turned into words for the user. userError gives one of a fixed
 * set of texts, while refusalText gives the failure's own message, but only if its kind is among
 * those the caller chose. Both take a std::exception_ptr, so most failures are built by small
 * helpers without a throw and handed over as pointers. The large tests walk tables whose rows hold
 * a factory and the expected answer. One test gets its failure from a real client request instead,
 * which ties the table's network_error row to what the client throws.
 */
#include "data/errors/user_errors.h"

#include "data/api/api_client.h"
#include "data/api/api_exception.h"
#include "data/db/schema.h"
#include "support/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroTask>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <system_error>

using namespace veltrane;

namespace {

// The expected texts are spelled out again here, so a change of wording in the mapping fails these
// tests until this copy is changed too. The comparison is exact, down to the punctuation.
const QString kInput = "Check the details you entered and try again.";
const QString kSignIn = "Sign in again to continue. Your local books are safe.";
const QString kForbidden = "This account cannot complete that action. Check your account and try again.";
const QString kConflict = "A newer change needs review. Open sync conflicts in Settings.";
const QString kTooMany = "Too many requests. Wait a moment and try again.";
const QString kService = "The service is unavailable. Your local changes are safe; try again later.";
const QString kConnection = "Check your connection and try again. Your local books are safe.";
const QString kFile =
    "Could not access the file or folder. Check access and available storage, then choose it again.";
const QString kFormat = "This file has an unsupported or damaged format. Check the file and choose a "
                        "supported complete export.";
const QString kNewerLibrary =
    "This library was created by a newer version of Veltrane. Update the app to open it.";
// Expected for kinds without a text of their own, and also when there is no failure at all.
const QString kFallback =
    "Could not finish this action. Your existing books are safe. Try again or contact support.";

// The pointer holds an object of exactly type E. A derived class such as HttpSocketError therefore
// keeps its own type and is not cut down to its base, which the rows about derived kinds depend
// on.
template <typename E>
std::exception_ptr failure(E e)
{
    return std::make_exception_ptr(std::move(e));
}

// The message is the same for every status and occurs in none of the expected texts, so a mapping
// that passed the server's words through would not match. An absent status stands for a failure
// without an HTTP answer.
std::exception_ptr api(std::optional<int> status, std::optional<QString> code = std::nullopt)
{
    return failure(ApiException("server said no", status, code));
}

// Gets a genuine parse error by reading an object that breaks off after its first key. The
// returned pointer keeps the exception alive after the handler has ended.
std::exception_ptr jsonParseFailure()
{
    try {
        const auto parsed = nlohmann::json::parse("{\"a\":");
        (void)parsed;
    } catch (...) {
        return std::current_exception();
    }
    // Reached only if the parser accepted the broken text. The empty pointer then maps to the
    // fallback, and the row that expects the format text fails.
    return {};
}

// A server failure of a more specific kind: not the exact ApiException.
class SpecialApiException : public ApiException {
public:
    using ApiException::ApiException;
};

// A socket error wrapped by an HTTP client keeps being a socket error.
class HttpSocketError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// A refusal of a more specific kind still counts as its kind.
class RemovedCopyError : public StateError {
public:
    using StateError::StateError;
};

} // namespace

TEST(UserError, MapsEachFailureToItsFixedText)
{
    // The factory runs when its row is checked, so each failure is made just before it is mapped.
    // The name only labels a mismatch.
    struct Case {
        const char *name;
        std::function<std::exception_ptr()> make;
        QString expected;
    };
    // Among plain ApiExceptions, 400, 422, 401, 403, 409 and 429 lead to texts about the request
    // or account; the other statuses tried, even 200, read as the service text. The exact class
    // matters here: a SpecialApiException with 401 gets the fallback and not the sign-in text,
    // whereas an HttpSocketError is treated like its base NetworkError.
    const Case cases[] = {
        {"400", [] { return api(400); }, kInput},
        {"422", [] { return api(422); }, kInput},
        {"401", [] { return api(401); }, kSignIn},
        {"403", [] { return api(403); }, kForbidden},
        {"409", [] { return api(409); }, kConflict},
        {"429", [] { return api(429); }, kTooMany},
        {"200 with a bad body", [] { return api(200); }, kService},
        {"500", [] { return api(500); }, kService},
        {"404", [] { return api(404); }, kService},
        {"no status", [] { return api(std::nullopt); }, kService},
        // The server client's own unreachable-server failure is not the connection text.
        {"network_error", [] { return api(std::nullopt, QStringLiteral("network_error")); }, kService},
        {"api with a body", [] { return failure(ApiException("x", 401, {}, Json::object())); }, kSignIn},
        {"socket", [] { return failure(NetworkError("Connection refused")); }, kConnection},
        {"wrapped socket", [] { return failure(HttpSocketError("Host unreachable")); }, kConnection},
        {"time-out", [] { return failure(TimeoutError("Timed out")); }, kConnection},
        {"file system", [] { return failure(FileSystemError("x")); }, kFile},
        {"path not found", [] { return failure(PathNotFoundError("x")); }, kFile},
        {"path exists", [] { return failure(PathExistsError("x")); }, kFile},
        {"access denied", [] { return failure(AccessDeniedError("x")); }, kFile},
        {"std filesystem",
         [] {
             // The standard library's own file exception must read the same as the application's
             // FileSystemError.
             return failure(std::filesystem::filesystem_error(
                 "open", std::make_error_code(std::errc::no_such_file_or_directory)));
         },
         kFile},
        {"format", [] { return failure(FormatError("x")); }, kFormat},
        {"backup expansion limit", [] { return failure(BackupExpansionLimit("x")); }, kFormat},
        {"json parse error", jsonParseFailure, kFormat},
        // A library that cannot open here says why, not "try again".
        {"newer library", [] { return failure(NewerLibraryError("x")); }, kNewerLibrary},
        {"state", [] { return failure(StateError("That copy was removed.")); }, kFallback},
        {"argument", [] { return failure(ArgumentError("Unknown key.")); }, kFallback},
        {"type", [] { return failure(TypeError("x")); }, kFallback},
        {"specialised api", [] { return failure(SpecialApiException("x", 401)); }, kFallback},
        {"std runtime_error", [] { return failure(std::runtime_error("boom")); }, kFallback},
        {"not a std::exception", [] { return std::make_exception_ptr(42); }, kFallback},
        {"no failure", [] { return std::exception_ptr(); }, kFallback},
    };
    // EXPECT instead of ASSERT lets one run report every wrong row.
    for (const Case &c : cases)
        EXPECT_EQ(userError(c.make()), c.expected) << c.name;

    EXPECT_EQ(userError(), kFallback);
}

TEST(UserError, TheServerClientsOwnUnreachableFailureReadsAsTheServiceText)
{
    // Nothing listens on port 1: the client's own failure, not a socket error.
    ApiClient client(QStringLiteral("https://127.0.0.1:1"), new QNetworkAccessManager,
                     [](std::optional<QString>) -> QCoro::Task<void> { co_return; });
    // Declared outside the try block because the failure is looked at twice: first for its fields,
    // then for its text.
    std::exception_ptr caught;
    try {
        veltrane::test::runTask(client.post(QStringLiteral("/api/sync.php"), Json::object()));
    } catch (...) {
        caught = std::current_exception();
    }
    // Rethrowing an empty pointer is undefined behaviour, so the test has to stop here if the
    // request did not fail.
    ASSERT_TRUE(caught);
    try {
        // An exception_ptr gives no access to the object it holds; rethrowing is the way to reach
        // its type and fields.
        std::rethrow_exception(caught);
    } catch (const ApiException &e) {
        // No answer arrived, so there is no status, and the error code alone tells this case from
        // a server reply.
        EXPECT_FALSE(e.statusCode().has_value());
        EXPECT_EQ(e.error(), QStringLiteral("network_error"));
    } catch (...) {
        FAIL() << "not an ApiException";
    }
    EXPECT_EQ(userError(caught), kService);
}

TEST(RefusalText, GivesTheOwnWordsOfTheChosenKindsAlone)
{
    // Used by the rows that expect nothing, to show that those failures stay silent even with all
    // three kinds chosen.
    const Refusals all = Refusal::format | Refusal::argument | Refusal::state;
    struct Case {
        const char *name;
        std::function<std::exception_ptr()> make;
        Refusals kinds;
        // nullopt means that the failure has no words to show, which is different from an empty
        // message.
        std::optional<QString> expected;
    };
    // Each kind is tried twice: chosen alone, then left out while the other two are chosen. The
    // second row shows that a kind is matched by its own flag and not by the mere presence of some
    // flag.
    const Case cases[] = {
        {"format chosen", [] { return failure(FormatError("Use at most 20 tags.")); }, Refusal::format,
         QStringLiteral("Use at most 20 tags.")},
        {"format not chosen", [] { return failure(FormatError("Use at most 20 tags.")); },
         Refusal::argument | Refusal::state, std::nullopt},
        {"argument chosen", [] { return failure(ArgumentError("Enter a server address.")); }, Refusal::argument,
         QStringLiteral("Enter a server address.")},
        {"argument not chosen", [] { return failure(ArgumentError("Enter a server address.")); },
         Refusal::format | Refusal::state, std::nullopt},
        {"state chosen", [] { return failure(StateError("This book changed.")); }, Refusal::state,
         QStringLiteral("This book changed.")},
        {"state not chosen", [] { return failure(StateError("This book changed.")); },
         Refusal::format | Refusal::argument, std::nullopt},
        {"derived format", [] { return failure(BackupExpansionLimit("Too large.")); }, Refusal::format,
         QStringLiteral("Too large.")},
        {"derived state", [] { return failure(RemovedCopyError("That copy was removed.")); }, Refusal::state,
         QStringLiteral("That copy was removed.")},
        // Words beyond ASCII arrive as they were written.
        {"words beyond ASCII", [] { return failure(FormatError(QStringLiteral("Montant « 12,5 € » refusé"))); },
         Refusal::format, QStringLiteral("Montant « 12,5 € » refusé")},
        {"no kind chosen", [] { return failure(FormatError("x")); }, Refusals(), std::nullopt},
        {"file system", [] { return failure(FileSystemError("Disk full")); }, all, std::nullopt},
        {"invalid data", [] { return failure(InvalidDataError("Bad row")); }, all, std::nullopt},
        {"server", [] { return api(422); }, all, std::nullopt},
        {"std runtime_error", [] { return failure(std::runtime_error("boom")); }, all, std::nullopt},
        {"not a std::exception", [] { return std::make_exception_ptr(42); }, all, std::nullopt},
        {"no failure", [] { return std::exception_ptr(); }, all, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(refusalText(c.make(), c.kinds), c.expected) << c.name;
}
