/*
 * Checks how a copy's binding is changed in the local library, and when a refresh of values is
 * allowed. The edition tests add a copy, call setEdition and read the outcome back through the
 * stored extensions, the outbox or get(). The refresh test builds a service for each case from a
 * client, a library scope and the saved sign-in, which must all agree on server and user.
 */
#include "data/value/valuation_service.h"

#include "data/api/api_client.h"
#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "data/outbox/book_sync_store_fixture.h"
#include "platform/secure_store.h"
#include "support/sign_in.h"

#include <QNetworkAccessManager>

using namespace veltrane;
using namespace veltrane::test;

namespace {

const QString kValuationBase = QStringLiteral("https://books.example.org");

class ValuationServiceTest : public SyncStoreFixture {
protected:
    // The defaults, no client and the local library, are enough for the edition tests, which work
    // on the database alone.
    ValuationService service(std::shared_ptr<ApiClient> api = nullptr, LibraryScope scope = LibraryScope::local(),
                             StillAliveCheck alive = [] { return true; })
    {
        // The fixture owns the database, so the shared pointer gets a deleter that does nothing;
        // the usual one would destroy a member object. A service must therefore not outlive its
        // test.
        return ValuationService(std::shared_ptr<AppDatabase>(&db, [](AppDatabase *) {}), std::move(api), settings,
                                std::move(scope), std::move(alive));
    }
    static std::shared_ptr<ApiClient> client(const QString &base)
    {
        return std::make_shared<ApiClient>(base, new QNetworkAccessManager, ApiClient::UnauthorizedHook());
    }
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(secure);
};

} // namespace

TEST_F(ValuationServiceTest, SetEditionPatchesTheBindingAndTheCurrencyForSync)
{
    const QString uuid = addBook(QStringLiteral("Dune"), {}, false);
    const ValuationService valuation = service();

    runTask(valuation.setEdition(uuid, QStringLiteral("mass_market")));
    EXPECT_EQ(extensions(uuid)["format"], "mass_market");
    EXPECT_EQ(extensions(uuid)["targetCurrency"], "USD");
    std::vector<OutboxRow> rows = outbox(uuid);
    // Binding and currency travel together in one outbox row. The assertion also guards the reads
    // of rows[0].
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].patch["format"], "mass_market");
    EXPECT_EQ(rows[0].patch["targetCurrency"], "USD");
    EXPECT_EQ(runTask(valuation.get(uuid)).format(), QStringLiteral("mass_market"));

    // Without a format only the currency is asked for; the binding stays.
    runTask(valuation.setEdition(uuid, std::nullopt));
    EXPECT_EQ(extensions(uuid)["format"], "mass_market");
}

TEST_F(ValuationServiceTest, SetEditionRefusesAnUnknownBindingAndAMissingCopy)
{
    const QString uuid = addBook(QStringLiteral("Dune"), {}, false);
    const ValuationService valuation = service();
    // Taken before the refused calls; the comparison afterwards shows that they wrote nothing.
    const QString before = snapshot();
    // Bindings are matched exactly: a capital letter or a trailing blank is enough for a refusal,
    // and an empty text is not the same as passing no format.
    for (const char *format : {"spiral", "", "Hardcover", "unknown "})
        expectFailure<FormatError>([&] { runTask(valuation.setEdition(uuid, QString::fromUtf8(format))); },
                                   QStringLiteral("Unsupported binding."));
    EXPECT_EQ(snapshot(), before);
    // A copy that is not there raises another type of error than a bad binding, with its own
    // message.
    expectFailure<StateError>([&] { runTask(valuation.setEdition(QStringLiteral("no-such-copy"), "ebook")); },
                              QStringLiteral("This book is no longer in your library."));
}

// A new binding puts the copy's automatic value aside at once, until the
// server values the new edition.
TEST_F(ValuationServiceTest, ChangingTheEditionDropsTheAutomaticValue)
{
    const QString uuid = addBook(QStringLiteral("Dune"), {.isbn = QStringLiteral("9780306406157")}, false);
    // The value arrives as a server change for a paperback. The amount is text, and "9.00" reads
    // back as 900 cents.
    apply({{"changes",
            {change(uuid, 1,
                    {{"isbn", "9780306406157"},
                     {"format", "paperback"},
                     {"valuation",
                      {{"status", "available"}, {"automatic", {{"amount", "9.00"}, {"currency", "USD"}}}}}})}}});
    const ValuationService valuation = service();
    EXPECT_EQ(runTask(valuation.get(uuid)).effective()->cents(), 900);

    runTask(valuation.setEdition(uuid, QStringLiteral("hardcover")));
    const BookValueState state = runTask(valuation.get(uuid));
    // Only the binding changed, the ISBN did not, and that is enough: the status turns from
    // available to unavailable, a reason is given, and no effective value is left.
    EXPECT_EQ(state.status(), "unavailable");
    EXPECT_EQ(state.reason(), "edition_changed");
    EXPECT_FALSE(state.effective());
}

TEST_F(ValuationServiceTest, RefreshIsOnlyForTheSignedInAccountsOwnLibrary)
{
    const QString message = QStringLiteral("Sign in and select your account library to refresh values.");
    const LibraryScope account = LibraryScope::account(kValuationBase, 7);
    const QStringList uuids{QStringLiteral("a")};

    // Signed out.
    expectFailure<ApiException>([&] { runTask(service(client(kValuationBase), account).refresh(uuids)); }, message);

    // Done after the signed-out check, because the sign-in lasts for the rest of the test. From
    // here on a refusal can only come from the client or the scope.
    signIn(*settings, kValuationBase, 7);
    struct Case {
        const char *name;
        std::shared_ptr<ApiClient> api;
        LibraryScope scope;
    };
    // Each case departs in one point from the accepted pair, a client for the signed-in server and
    // the scope of user 7. The last one differs only in the user id, 8 instead of 7.
    const Case cases[] = {
        {"no server client", nullptr, account},
        {"another server", client(QStringLiteral("https://other.example.org")), account},
        {"a base that does not normalise", client(QStringLiteral("not a url")), account},
        {"the local library", client(kValuationBase), LibraryScope::local()},
        {"another user's library", client(kValuationBase), LibraryScope::account(kValuationBase, 8)},
    };
    for (const Case &c : cases)
        expectFailure<ApiException>([&] { runTask(service(c.api, c.scope).refresh(uuids)); }, message);

    // The same server written differently is the same account; an empty
    // list then asks nothing.
    EXPECT_EQ(runTask(service(client(QStringLiteral("HTTPS://Books.Example.org/")), account).refresh({})), 0);
}
