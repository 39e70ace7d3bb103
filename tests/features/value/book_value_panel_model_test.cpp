/*
 * Checks how a copy's stored details become the texts of the value panel, and how the panel's
 * price check and format change behave on an open library. The presentation tests call static
 * functions with literal details and a fixed now, so they need no database. The other tests open a
 * library, store a copy, and then give the panel its context and the copy's uuid; from there the
 * panel follows the copy's feed, so stored changes are waited for. One fixture works signed out on
 * the local library, the other signed in against a fake server. Actions are run to their end
 * through the underscored coroutines, or started by the plain methods where the state in between
 * matters.
 */
#include "features/value/book_value_panel_model.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/outbox/book_sync_store.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/sync_facet.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_product_server.h"
#include "support/fake_screen_context.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "platform/secure_store.h"
#include "util/json.h"
#include "util/async.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDateTime>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// The now that present() receives as an argument. Its distance to expiresAt is what counts, not
// the date itself.
constexpr qint64 kNow = 1'790'000'000'000;

// A noon, so that the local date is the same in every time zone near ours.
qint64 jan5Noon()
{
    return QDateTime(QDate(2026, 1, 5), QTime(12, 0)).toMSecsSinceEpoch();
}

// An automatic value with all the fields that the evidence line reads. Tests take it whole or
// change a single field of their own copy.
Json automaticValue()
{
    return {{"amount", "1234.50"},     {"currency", "USD"},      {"observedAt", jan5Noon()},
            {"source", "ShopIndex"},    {"sourceUrl", "https://prices.example.org/item/1"},
            {"condition", "Good"},      {"format", "hardcover"},  {"confidence", "High"},
            {"shippingIncluded", true}, {"taxIncluded", true}};
}

// Presents details at kNow. hasEstimatedValue tells the panel that the copy has a value even when
// the details give none that can be read.
BookValuePanelModel::Presentation presentDetails(const Json &details, bool hasEstimatedValue = false)
{
    return BookValuePanelModel::present(BookValueState(details), kNow, hasEstimatedValue);
}

} // namespace

TEST(BookValuePanelPresentation, ValueExplanationAndLabelByState)
{
    // One millisecond after now is the closest expiry that still counts; an expiry equal to now,
    // as in stale, is already out of date.
    const Json available = {{"status", "available"}, {"automatic", automaticValue()}, {"expiresAt", kNow + 1}};
    Json stale = available;
    stale["expiresAt"] = kNow;
    const Json manual = {{"amount", "20.00"}, {"currency", "USD"}};
    // The last two fields have defaults, so a row that leaves them out expects "Set value" and no
    // estimated value.
    struct Case {
        const char *name;
        Json details;
        QString value;
        QString explanation;
        QString editLabel = QStringLiteral("Set value");
        bool hasEstimated = false;
    };
    // A manual value wins over an automatic one, whether that is current or stale. A reason counts
    // even without a status. An empty valuation object still means that a price was looked for and
    // not found, while a status of the wrong kind reads as if there were no valuation. An
    // available value whose amount cannot be read keeps its explanation but shows no amount.
    const Case cases[] = {
        {"nothing", Json::object(), "Not valued yet", "Check the price or add your own value."},
        {"available", {{"valuation", available}}, "$1,234.50", "Replacement estimate for this edition"},
        {"stale at expiresAt equal to now", {{"valuation", stale}}, "Not valued yet",
         "The last price is out of date, so it isn’t counted"},
        {"manual beside automatic", {{"valuation", available}, {"manualValue", manual}}, "$20.00",
         "Your own value · kept when prices refresh", "Edit value"},
        {"manual beside stale", {{"valuation", stale}, {"manualValue", manual}}, "$20.00",
         "Your own value · kept when prices refresh", "Edit value"},
        {"an estimated value the details do not read", {{"manualValue", {{"amount", "x"}, {"currency", "USD"}}}},
         "Not valued yet", "Check the price or add your own value.", "Edit value", true},
        {"pending", {{"valuation", {{"status", "pending"}}}}, "Not valued yet", "Checking prices for this edition…"},
        {"rate limited", {{"valuation", {{"status", "unavailable"}, {"reason", "rate_limited"}}}}, "Not valued yet",
         "Pricing is busy. Try again in a moment."},
        {"provider rate limited", {{"valuation", {{"reason", "provider_rate_limited"}}}}, "Not valued yet",
         "Pricing is busy. Try again in a moment."},
        {"no matches", {{"valuation", {{"reason", "no_matches"}}}}, "Not valued yet",
         "No matching sales for this edition yet."},
        {"no comparables", {{"valuation", {{"reason", "no_comparables"}}}}, "Not valued yet",
         "No matching sales for this edition yet."},
        {"insufficient evidence", {{"valuation", {{"reason", "insufficient_evidence"}}}}, "Not valued yet",
         "No matching sales for this edition yet."},
        {"edition changed", {{"valuation", {{"status", "unavailable"}, {"reason", "edition_changed"}}}},
         "Not valued yet", "No price found for this edition yet."},
        {"a valuation without reason", {{"valuation", Json::object()}}, "Not valued yet",
         "No price found for this edition yet."},
        {"an amount Money refuses", {{"valuation", {{"status", "available"}, {"automatic", {{"amount", "12.5"}}}}}},
         "Not valued yet", "Replacement estimate for this edition"},
        {"a status of the wrong kind", {{"valuation", {{"status", 3}}}}, "Not valued yet",
         "Check the price or add your own value."},
    };
    for (const Case &c : cases) {
        const auto shown = presentDetails(c.details, c.hasEstimated);
        EXPECT_EQ(shown.valueText, c.value) << c.name;
        // The flag has to agree with the text: it is true exactly when something other than the
        // placeholder is expected.
        EXPECT_EQ(shown.valued, c.value != "Not valued yet") << c.name;
        EXPECT_EQ(shown.explanation, c.explanation) << c.name;
        EXPECT_EQ(shown.editLabel, c.editLabel) << c.name;
    }
    // The argument is in cents: 5 gives $0.05, and 100,000,000 gives $1,000,000.00 with its
    // thousands separated.
    EXPECT_EQ(BookValuePanelModel::dollars(5), "$0.05");
    EXPECT_EQ(BookValuePanelModel::dollars(100'000'000), "$1,000,000.00");
}

TEST(BookValuePanelPresentation, TheEvidenceLineInItsOrder)
{
    // The full line runs through condition, format, source, confidence, date and included costs.
    // Stored words such as "hardcover" appear as their labels.
    const Json full = {{"valuation", {{"status", "available"}, {"automatic", automaticValue()}}}};
    EXPECT_EQ(presentDetails(full).evidence,
              "Good · Hardcover · via ShopIndex · High confidence · Jan 5, 2026 · shipping & tax included");

    struct Case {
        const char *name;
        Json automatic;
        Json copyFormat; // null: none
        QString evidence;
    };
    // Missing parts leave no empty separator, but the part about shipping and tax is there even
    // for an empty object. The automatic value's format goes before the copy's: "ebook" beside
    // "audiobook" gives "eBook". An unknown format is shown with spaces for its underscores. Only
    // a real true confirms a cost, so the text "yes" counts as not confirmed.
    const Case cases[] = {
        {"nothing but the taxes", Json::object(), nullptr, "shipping & tax not confirmed"},
        {"the copy's format", Json::object(), "board_book", "Board book · shipping & tax not confirmed"},
        {"the automatic format first", {{"format", "ebook"}}, "audiobook", "eBook · shipping & tax not confirmed"},
        {"a format outside the table", Json::object(), "spiral_bound_deluxe",
         "spiral bound deluxe · shipping & tax not confirmed"},
        {"shipping only", {{"shippingIncluded", true}, {"taxIncluded", false}}, nullptr,
         "shipping included, tax not confirmed"},
        {"tax only", {{"taxIncluded", true}, {"shippingIncluded", "yes"}}, nullptr,
         "tax included, shipping not confirmed"},
        {"a numeric confidence", {{"confidence", 0.8}}, nullptr, "0.8 confidence · shipping & tax not confirmed"},
    };
    for (const Case &c : cases) {
        // The status is "unavailable" on purpose: the evidence line depends on the automatic
        // object and not on whether its value counts.
        Json details = {{"valuation", {{"status", "unavailable"}, {"automatic", c.automatic}}}};
        // The key is left out completely for a null, so that these rows test a copy without a
        // format and not one with a null format.
        if (!c.copyFormat.is_null())
            details["format"] = c.copyFormat;
        EXPECT_EQ(presentDetails(details).evidence, c.evidence) << c.name;
    }

    // Only an automatic object brings the line, also beside a manual value.
    EXPECT_EQ(presentDetails({{"valuation", {{"automatic", nullptr}}}}).evidence, "");
    EXPECT_EQ(presentDetails({{"valuation", {{"automatic", "9.00"}}}}).evidence, "");
    EXPECT_NE(presentDetails({{"valuation", {{"automatic", automaticValue()}}},
                              {"manualValue", {{"amount", "1.00"}, {"currency", "USD"}}}})
                  .evidence,
              "");
}

TEST(BookValuePanelPresentation, ViewSourceOnlyForAnHttpsAddress)
{
    // The scheme may be in capitals and the address is then kept as written. Other schemes,
    // relative paths, plain text and an https address without a host all give an empty source.
    const std::pair<const char *, const char *> cases[] = {
        {"https://prices.example.org/item/1", "https://prices.example.org/item/1"},
        {"HTTPS://prices.example.org/a", "HTTPS://prices.example.org/a"},
        {"http://prices.example.org/item/1", ""},
        {"javascript:alert(1)", ""},
        {"ftp://prices.example.org/", ""},
        {"/item/1", ""},
        {"https://", ""},
        {"not a url at all", ""},
    };
    for (const auto &[url, shown] : cases) {
        Json automatic = automaticValue();
        automatic["sourceUrl"] = url;
        const auto presented = presentDetails({{"valuation", {{"status", "available"}, {"automatic", automatic}}}});
        EXPECT_EQ(presented.sourceUrl, QString::fromUtf8(shown)) << url;
        // A refused address only takes away the source link; the evidence line stays.
        EXPECT_NE(presented.evidence, "") << url;
    }
}

TEST(BookValuePanelPresentation, TheDropDownShowsTheStoredFormatOrNotSure)
{
    // Index 0 is "Not sure". It also stands for a format outside the list and for one that is not
    // a string, so the drop-down always has a valid entry.
    EXPECT_EQ(presentDetails(Json::object()).formatIndex, 0);
    EXPECT_EQ(presentDetails({{"format", "paperback"}}).formatIndex, 2);
    EXPECT_EQ(presentDetails({{"format", "audiobook"}}).formatIndex, 6);
    EXPECT_EQ(presentDetails({{"format", "spiral_bound"}}).formatIndex, 0);
    EXPECT_EQ(presentDetails({{"format", 4}}).formatIndex, 0);
}

TEST(BookValuePanelPresentation, ButtonsStackWithLargeTextOrANarrowWindow)
{
    // The limits themselves still fit side by side: a text scale of 1.3 and a width of 360. Either
    // 1.31 or 359 is enough to stack the buttons, whatever the other value is.
    EXPECT_FALSE(BookValuePanelModel::stackButtons(1.0, 1280));
    EXPECT_FALSE(BookValuePanelModel::stackButtons(1.3, 360));
    EXPECT_TRUE(BookValuePanelModel::stackButtons(1.31, 1280));
    EXPECT_TRUE(BookValuePanelModel::stackButtons(1.0, 359));
}

namespace {

// A copy on the local library, signed out, with the panel following it. The panel is declared last
// and so destroyed first, while the context, database and registry it uses still exist.
class BookValuePanelModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        db = fixture.registry->facet<LibraryFacet>().database();
        // A synced copy whose server copy carries an available valuation.
        uuid = runTask(toTask(db->transaction([](Connection &c) {
            // The copy and the server's answer are written in one transaction, so the panel never
            // sees the copy without its valuation.
            const qint64 id = BooksTable::insertBook(
                c, BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, false,
                                          BooksCompanion{.isbn = QStringLiteral("9780441172719")}));
            const QString uuid = BooksTable::getById(c, id)->uuid;
            // The change carries the uuid of the copy just inserted, which is how the response
            // finds its way to that copy.
            Json change = {{"uuid", toStd(uuid)},
                           {"revision", 1},
                           {"isbn", "9780441172719"},
                           {"format", "paperback"},
                           {"valuation",
                            {{"status", "available"},
                             {"automatic", {{"amount", "14.00"}, {"currency", "USD"}, {"source", "ShopIndex"}}}}}};
            BookSyncStore::applyResponse(c, {{"changes", {change}}});
            return uuid;
        })));
        // The panel is connected last, when the copy is complete in the database.
        panel.setContext(&context->context);
        panel.setUuid(uuid);
    }

    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::shared_ptr<AppDatabase> db;
    QString uuid;
    BookValuePanelModel panel;
};

} // namespace

TEST_F(BookValuePanelModelTest, FollowsTheCopysValueFeed)
{
    // The value arrives through the feed after SetUp, so it is waited for before the texts are
    // read.
    ASSERT_TRUE(waitUntil([&] { return panel.valued(); }));
    EXPECT_EQ(panel.valueText(), "$14.00");
    EXPECT_EQ(panel.explanation(), "Replacement estimate for this edition");
    // Index 2 is the "paperback" from the server's change, counted in the list of labels checked
    // below.
    EXPECT_EQ(panel.formatIndex(), 2);
    EXPECT_EQ(panel.editLabel(), "Set value");
    EXPECT_EQ(panel.checkLabel(), "Check price");
    EXPECT_EQ(panel.formatLabels(), (QStringList{"Not sure", "Hardcover", "Paperback", "Mass-market paperback",
                                                 "Board book", "eBook", "Audiobook"}));
}

TEST_F(BookValuePanelModelTest, AFormatChangeIsStoredAndDropsTheAutomaticValueAtOnce)
{
    ASSERT_TRUE(waitUntil([&] { return panel.valued(); }));
    // Index 1 is "Hardcover". The coroutine is run to its end, so the panel must be free again on
    // the next line, while the new index comes back later through the feed.
    runTask(panel._chooseFormat(1));
    EXPECT_FALSE(panel.busy());
    EXPECT_EQ(panel.message(), "");
    ASSERT_TRUE(waitUntil([&] { return panel.formatIndex() == 1; }));
    // The $14.00 was a price for the paperback, so it must not stay beside the new format. It goes
    // without any answer from a server, as this library is signed out.
    EXPECT_FALSE(panel.valued());
    EXPECT_EQ(panel.explanation(), "No price found for this edition yet.");
    // Reads the store directly, to show that the format was saved and not just changed in the
    // panel.
    const Json details = runTask(BookSyncStore(*db).details(uuid));
    EXPECT_EQ(details["format"], "hardcover");
    EXPECT_EQ(details["targetCurrency"], "USD");

    // No entry chosen: nothing happens.
    runTask(panel._chooseFormat(-1));
    // The list has seven entries, 0 to 6, so 7 is the first index past its end.
    runTask(panel._chooseFormat(7));
    EXPECT_EQ(runTask(BookSyncStore(*db).details(uuid))["format"], "hardcover");
}

TEST_F(BookValuePanelModelTest, EveryPriceCheckFailureShowsTheOneMessage)
{
    // Signed out, on the local library.
    runTask(panel._checkPrice());
    // Being signed out is reported with the same text as a failed connection, and the button is
    // usable again afterwards.
    EXPECT_EQ(panel.message(), "Could not check the price. Sign in and check your connection.");
    EXPECT_FALSE(panel.busy());
    EXPECT_EQ(panel.checkLabel(), "Check price");
}

TEST_F(BookValuePanelModelTest, OneActionAtATime)
{
    // A format change while a price check runs is ignored, and the other way.
    QStringList busyLabels;
    // Notes the label at each change of busy. This also checks that the label is already the new
    // one when the signal is sent.
    QObject::connect(&panel, &BookValuePanelModel::busyChanged, [&] { busyLabels.append(panel.checkLabel()); });
    // Started without waiting, so that the check is still running when the format change below
    // comes.
    panel.checkPrice();
    EXPECT_TRUE(panel.busy());
    EXPECT_EQ(panel.checkLabel(), "Checking…");
    runTask(panel._chooseFormat(5));
    ASSERT_TRUE(waitUntil([&] { return !panel.busy(); }));
    // Exactly two changes, one at the start and one at the end of the check: the ignored format
    // change did not touch busy.
    EXPECT_EQ(busyLabels, (QStringList{"Checking…", "Check price"}));
    EXPECT_EQ(runTask(BookSyncStore(*db).details(uuid))["format"], "paperback");
}

TEST_F(BookValuePanelModelTest, ViewSourceOpensOnlyAnHttpsSource)
{
    // The valuation from SetUp has no sourceUrl, so there is nothing to open yet.
    panel.openSource();
    EXPECT_TRUE(context->ui.openedUrls.isEmpty());
    // Writes the valuation past the panel and marks the books table as changed, so that the feed
    // reads the copy again. The uuid is copied into the lambda, which runs as a database job.
    runTask(toTask(db->run([uuid = uuid](Connection &c) {
        BookSyncStore::updateExtensions(
            c, uuid, {{"valuation", {{"status", "available"}, {"automatic", {{"sourceUrl", "https://p.example/1"}}}}}});
        c.markChanged(QStringLiteral("books"));
    })));
    ASSERT_TRUE(waitUntil([&] { return !panel.sourceUrl().isEmpty(); }));
    panel.openSource();
    ASSERT_TRUE(waitUntil([&] { return context->ui.openedUrls.size() == 1; }));
    EXPECT_EQ(context->ui.openedUrls[0], QUrl("https://p.example/1"));
}

namespace {

// The signed-in account's library, its server the product's fake.
class SignedInValuePanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The session is stored before the registry is made, so that the registry finds the
        // account signed in. The session, the server base and the library's id all use
        // server.origin(); if they differed, the opened library would not belong to the signed-in
        // account.
        runTask(SettingsStore(fixture.secure)
                    .saveSession(server.origin(), QStringLiteral("a@example.org"), test::FakeProductServer::fixtureToken(),
                                 kUser));
        // Sends the registry's requests to the fake server. Like the session, this must be in
        // place before make().
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.serverBase = server.origin();
        };
        server.route("/api/valuation.php", test::HttpReply::json(R"({"valuations":[{"uuid":"x"}]})"));
        fixture.make();
        ASSERT_TRUE(fixture.openOn(LibraryScope::account(server.origin(), kUser).id()));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        std::shared_ptr<AppDatabase> db = fixture.registry->facet<LibraryFacet>().database();
        // Here the copy is only inserted locally, without format or valuation, as these tests look
        // at the request and not at a price.
        uuid = runTask(toTask(db->transaction([](Connection &c) {
            const qint64 id =
                BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, false, {}));
            return BooksTable::getById(c, id)->uuid;
        })));
        panel.setContext(&context->context);
        panel.setUuid(uuid);
    }

    static constexpr qint64 kUser = 42;
    // Declared before the fixture, so that the server outlives the registry whose client talks to
    // it.
    test::FakeProductServer server;
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    QString uuid;
    BookValuePanelModel panel;
};

} // namespace

TEST_F(SignedInValuePanel, APriceCheckAsksForTheCopyAndStartsASync)
{
    // Lets the work begun by opening the library settle first, so that a sync from the start is
    // less likely to be taken for the one the check starts.
    test::settleEvents();
    const quint64 syncsBefore = fixture.registry->facet<SyncFacet>().syncController()->runCalls();
    runTask(panel._checkPrice());
    EXPECT_EQ(panel.message(), "Price check requested. Sync to see the result.");
    EXPECT_FALSE(panel.busy());
    const QList<test::HttpRequest> requests = server.requests("/api/valuation.php");
    ASSERT_EQ(requests.size(), 1);
    // The request names this one copy and nothing else.
    EXPECT_EQ(test::FakeProductServer::bodyOf(requests[0])["uuids"], Json::array({toStd(uuid)}));
    // The result comes with the next sync pass, which the check starts.
    EXPECT_TRUE(waitUntil([&] { return fixture.registry->facet<SyncFacet>().syncController()->runCalls() > syncsBefore; }));
}

TEST_F(SignedInValuePanel, ALibrarySwitchDuringTheCheckShowsTheOneFailureText)
{
    // Keeps the server's answer back, so that the library can change while the check is under way.
    server.https().hold("/api/valuation.php");
    panel.checkPrice();
    // Waits until the request has reached the server; a switch before that would test a check that
    // was never sent.
    ASSERT_TRUE(waitUntil([&] { return server.https().heldCount("/api/valuation.php") == 1; }));
    fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    // The answer now arrives for a library that is no longer open. The check must still end and
    // free the panel, and it reports failure although the server replied.
    server.https().release("/api/valuation.php");
    ASSERT_TRUE(waitUntil([&] { return !panel.busy(); }));
    EXPECT_EQ(panel.message(), "Could not check the price. Sign in and check your connection.");
}
