/*
 * Runs WelcomeScreenModel on a real router and a real provider registry, with a fake UI host and a
 * secure store whose values the tests edit or make fail. Closing the guide, by a start action, the
 * last page's button or the back key, writes a seen flag to that store and then has the returning
 * provider read it again. The tests follow this path from both ends: the page stack shows where
 * the user lands, and the stored flag, write count and provider state show what was remembered.
 * The fixture's open() sets up one opening of the guide and may be called repeatedly within a
 * test.
 */
#include "app/router.h"
#include "data/graph/task_entry.h"
#include "data/models/library_scope.h"
#include "features/welcome/welcome_screen_model.h"
#include "providers/guide_facet.h"
#include "providers/library_facet.h"
#include "providers/sync_facet.h"
#include "support/registry_fixture.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/fake_ui_host.h"
#include "support/ui/feature_routes.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// Key of the seen flag in the secure store: "1" once the guide was closed, no entry before that.
const QString kSeenKey = QStringLiteral("seenWelcome");

// Lists the locations from the bottom page to the top one, so {"/", "/scan"} means the scan screen
// over home.
QStringList stackOf(const Router &router)
{
    QStringList locations;
    for (const Router::Page &page : router.pages())
        locations << page.match.location;
    return locations;
}

// A field missing from the page's map reads as an empty string, so an empty answer covers both no
// entry and an empty one. The page number must be in range, as at() does not check it in release
// builds.
QString pageField(const WelcomeScreenModel &model, int page, const char *field)
{
    return model.pages().at(page).toMap().value(QString::fromLatin1(field)).toString();
}

// The guide pushed over the home shell of a real router, on a registry whose
// settings the test writes (or makes fail) directly.
class WelcomeModelTest : public ::testing::Test {
protected:
    // The registry opens on the local library, which is why the notes in the tests below speak of
    // the local library unless a test switches it.
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        settleEvents();
    }

    // The guide on top of `below` (none: the guide is the only page).
    void open(const QString &below = QStringLiteral("/"))
    {
        // The router's first location is the page under the guide, or the guide itself when below
        // is empty. The second form leaves nothing to go back to, which the guide has to handle
        // differently when it closes.
        router = std::make_unique<Router>(below.isEmpty() ? QStringLiteral("/welcome") : below);
        if (!below.isEmpty())
            router->push(QStringLiteral("/welcome"));
        // Built from the bottom up: the navigator points to the router, the context to the
        // navigator, and the guide to the context.
        navigator = std::make_unique<RouterNavigator>(router.get());
        context = std::make_unique<ScreenContext>(fixture.registry.get(), &ui, navigator.get());
        guide = std::make_unique<WelcomeScreenModel>();
        guide->setContext(context.get());
        // What the entries read settles first.
        ASSERT_TRUE(waitUntil([&] {
            // The guide's wording depends on both values: the seen flag picks first-run or
            // returning text, and the protection status fills the last page. Without this wait a
            // test could read the pages while either is still loading.
            return fixture.registry->facet<GuideFacet>().returningGuideProvider()->state().isSettled()
                   && fixture.registry->facet<SyncFacet>().protectionStatusProvider()->state().isSettled();
        }));
        settleEvents();
    }

    // Gives the store's own hash. Edits made through it are no writes of the store, so they stay
    // out of writeCount(), and no provider hears of them; a value that was already read has to be
    // invalidated by hand.
    QHash<QString, QString> &secureValues() { return fixture.secure->values(); }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // guide goes before the context, navigator, router and registry it reaches through its
    // pointers.
    test::RegistryFixture fixture;
    test::FakeUiHost ui;
    std::unique_ptr<Router> router;
    std::unique_ptr<RouterNavigator> navigator;
    std::unique_ptr<ScreenContext> context;
    std::unique_ptr<WelcomeScreenModel> guide;
};

} // namespace

// The note depends on the kind of library and on whether the user is returning. With no library
// yet, a returning user gets neither a welcome nor the advice to wait, just the short loading
// sentence.
TEST(GuideLibraryMessage, OneNotePerKindOfLibrary)
{
    struct Case {
        std::optional<LibraryScope> scope;
        bool returning;
        const char *begins;
    };
    const Case cases[] = {
        {std::nullopt, false, "Your library is still loading. Give it a moment before adding books."},
        {std::nullopt, true, "Your library is still loading."},
        {LibraryScope::local(), false, "New books stay in the local library on this device. Signing in does not"},
        {LibraryScope::local(), true, "Welcome back. New books stay in the local library"},
        {LibraryScope::account(QStringLiteral("https://books.example.com"), 7), false,
         "New books go to your active account library and sync when you are signed in and online."},
        {LibraryScope::recovered(), true,
         "Welcome back. New books go to this recovered library. Nothing uploads automatically."},
    };
    for (const Case &c : cases) {
        const QString note = guideLibraryMessage(c.scope, c.returning);
        // The beginning alone tells the kinds apart; the full text, with its closing sentence
        // about Settings, is pinned once below.
        EXPECT_TRUE(note.startsWith(QString::fromUtf8(c.begins))) << note.toStdString();
    }
    EXPECT_EQ(guideLibraryMessage(LibraryScope::recovered(), false),
              QStringLiteral("New books go to this recovered library. Nothing uploads automatically. You can switch "
                             "libraries in Settings at any time."));
}

TEST_F(WelcomeModelTest, FirstRunAndReturningWording)
{
    open();
    EXPECT_FALSE(guide->returning());
    EXPECT_EQ(pageField(*guide, 0, "caption"), QStringLiteral("YOUR LIVING LIBRARY"));
    EXPECT_EQ(pageField(*guide, 0, "title"), QStringLiteral("Every book you love.\nFinally in one place."));
    EXPECT_TRUE(pageField(*guide, 0, "note").startsWith(QStringLiteral("New books stay in the local library")));
    EXPECT_EQ(guide->searchLabel(), QStringLiteral("Search for your first book"));
    // Only the first page carries the note.
    for (int page = 1; page < WelcomeScreenModel::kPageCount; ++page)
        EXPECT_TRUE(pageField(*guide, page, "note").isEmpty()) << page;
    EXPECT_EQ(pageField(*guide, 3, "body"),
              QStringLiteral("Choose a folder in Backup and restore and we will save a full copy of your library "
                             "there, then keep it fresh each week while the app is open."));

    // Opened again after the guide was seen (the flag read anew).
    secureValues().insert(kSeenKey, QStringLiteral("1"));
    // The old guide goes first, so it is not there to react when the provider is invalidated.
    guide.reset();
    // The flag was put straight into the store, and the provider would go on giving the false it
    // read at the first opening. After the invalidation, open() waits until the new value has
    // settled.
    fixture.registry->facet<GuideFacet>().returningGuideProvider()->invalidate();
    open();
    EXPECT_TRUE(guide->returning());
    EXPECT_EQ(pageField(*guide, 0, "title"), QStringLiteral("Your library.\nReady for the next chapter."));
    EXPECT_TRUE(pageField(*guide, 0, "note").startsWith(QStringLiteral("Welcome back. New books stay")));
    EXPECT_EQ(guide->searchLabel(), QStringLiteral("Find your next book"));
}

TEST_F(WelcomeModelTest, WhileAnotherLibraryIsChosenTheNoteSaysItIsStillLoading)
{
    open();
    ASSERT_TRUE(pageField(*guide, 0, "note").startsWith(QStringLiteral("New books stay in the local library")));
    // What the guide offers each time the scope publishes while it is being
    // chosen anew (the guide hears the entry first: it followed it earlier).
    QStringList whileLoading;
    // The guide is the context object of this connection, so Qt drops it together with the guide.
    // Slots run in the order they were connected, so by the time this one reads the note the guide
    // has already handled the change.
    QObject::connect(fixture.registry->facet<LibraryFacet>().activeLibraryScopeProvider(), &ProviderNode::changed, guide.get(), [&] {
        // The entry also announces the scope once it is there, when the note rightly names the
        // library; those calls are left out.
        if (fixture.registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().isLoading())
            whileLoading << pageField(*guide, 0, "note");
    });
    // Choosing the library starts the switch, and opening it on the next line completes it. The
    // loading states to be caught lie in between.
    fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(fixture.openOn(LibraryScope::recovered().id()));
    settleEvents();
    // Without this check the loop below would pass on an empty list, that is, if the loading state
    // had never been seen.
    ASSERT_FALSE(whileLoading.isEmpty());
    for (const QString &note : std::as_const(whileLoading))
        EXPECT_EQ(note, QStringLiteral("Your library is still loading. Give it a moment before adding books."));
    EXPECT_TRUE(pageField(*guide, 0, "note").startsWith(QStringLiteral("New books go to this recovered library")));
}

TEST_F(WelcomeModelTest, TheLastPageNamesTheBackupFolderOfThisLibraryOnly)
{
    // Stored before open(), since the protection status is read while the guide opens. The key
    // ends in the library's id, and the record itself names no library, which is accepted.
    secureValues().insert(QStringLiteral("libraryProtectionV1:local-v1"),
                          QStringLiteral(R"({"destinationLabel":"Books backup"})"));
    open();
    EXPECT_EQ(pageField(*guide, 3, "body"), QStringLiteral("Backups of this library are saved to Books backup. "
                                                           "Weekly backups run while the app is open."));

    struct Case {
        const char *name;
        const char *record;
        bool folder;
    };
    const Case cases[] = {
        {"its own record", R"({"_scopeId":"local-v1","destinationLabel":"Books backup"})", true},
        {"a record naming no library", R"({"destinationLabel":"Books backup"})", true},
        {"another library's record", R"({"_scopeId":"recovered-v1","destinationLabel":"Books backup"})", false},
        {"no folder chosen", R"({"_scopeId":"local-v1"})", false},
        {"an empty folder name", R"({"_scopeId":"local-v1","destinationLabel":""})", false},
        {"a folder name that is no text", R"({"_scopeId":"local-v1","destinationLabel":7})", false},
    };
    for (const Case &c : cases) {
        const Json record = *tryParseJson(QString::fromUtf8(c.record));
        // A folder is given when destinationLabel is a text that is not empty and _scopeId is
        // either absent or equal to the library's id. A record for recovered-v1 therefore says
        // nothing about local-v1, even with a label.
        EXPECT_EQ(guideBackupFolder(record, LibraryScope::local()).has_value(), c.folder) << c.name;
    }
    // The record is complete, but with no library chosen there is nothing it could belong to.
    EXPECT_FALSE(guideBackupFolder(Json::parse(R"({"_scopeId":"local-v1","destinationLabel":"x"})"), std::nullopt));
}

TEST_F(WelcomeModelTest, ScanClosesTheGuideAndOpensTheScanScreenOverHome)
{
    open();
    guide->start(QStringLiteral("/scan"));
    // True straight after the call: the guide is busy from the start of the write, and the route
    // opens only once the write is done.
    EXPECT_TRUE(guide->busy());
    ASSERT_TRUE(waitUntil([&] { return router->currentLocation() == QStringLiteral("/scan"); }));
    // The guide has left the stack, and the new page lies directly on what was under it.
    EXPECT_EQ(stackOf(*router), QStringList({"/", "/scan"}));
    // The scan screen without a list: books go to the library.
    EXPECT_EQ(router->top().match.arguments.value(QStringLiteral("list")).toString(), QStringLiteral("library"));
    EXPECT_EQ(secureValues().value(kSeenKey), QStringLiteral("1"));
    EXPECT_EQ(fixture.secure->writeCount(), 1);
    EXPECT_TRUE(guide->finished());
    EXPECT_TRUE(guide->errorText().isEmpty());
    // The flag is read again for the next opening.
    ASSERT_TRUE(waitUntil([&] {
        // The state is compared first, because the value means something only once the reload has
        // finished; while it runs the entry may still be loading.
        const auto &state = fixture.registry->facet<GuideFacet>().returningGuideProvider()->state();
        return state.state() == AsyncState::value && state.value();
    }));

    // Back from the scan screen: the home shell, not the guide.
    ASSERT_TRUE(router->pop());
    EXPECT_EQ(stackOf(*router), QStringList({"/"}));
    settleEvents();
    // Still one write: popping the scan screen must not count as closing the guide a second time.
    EXPECT_EQ(fixture.secure->writeCount(), 1);
}

TEST_F(WelcomeModelTest, EachStartActionOpensItsRouteOverWhatLayUnderTheGuide)
{
    struct Case {
        const char *route;
        QStringList stack;
    };
    // The last case asks for the page that already lies under the guide. It is uncovered, not
    // pushed again, so the stack is {"/"} and not {"/", "/"}.
    const Case cases[] = {
        {"/search", {"/", "/search"}}, {"/add", {"/", "/add"}},         {"/backup", {"/", "/backup"}},
        {"/account", {"/", "/account"}}, {"/", {"/"}},
    };
    for (const Case &c : cases) {
        // Removed for each round, so that the "1" found at the end comes from this round's action
        // and not from the one before.
        secureValues().remove(kSeenKey);
        open();
        guide->start(QString::fromUtf8(c.route));
        // Waits for the guide to go rather than for a given route, so a wrong route fails in the
        // stack comparison with its name instead of running into the timeout.
        ASSERT_TRUE(waitUntil([&] { return router->currentScreen() != QStringLiteral("WelcomeScreen"); })) << c.route;
        EXPECT_EQ(stackOf(*router), c.stack) << c.route;
        EXPECT_EQ(secureValues().value(kSeenKey), QStringLiteral("1")) << c.route;
    }
}

TEST_F(WelcomeModelTest, NextStepsThroughThePagesAndCloseGuideOpensNothingElse)
{
    open();
    QStringList labels;
    for (int i = 0; i < WelcomeScreenModel::kPageCount; ++i) {
        EXPECT_EQ(guide->pageIndex(), i);
        labels << guide->nextLabel();
        // The last page is left alone here, because next() on it closes the guide. With four pages
        // the loop pages three times and ends on index 3.
        if (i < WelcomeScreenModel::kPageCount - 1)
            guide->next();
    }
    EXPECT_EQ(labels, QStringList({"Next  →", "Next  →", "Next  →", "Close guide"}));
    EXPECT_TRUE(guide->lastPage());
    // On the last page this takes the closing path: the flag is written and the guide goes, with
    // no further route opened over home.
    guide->next();
    ASSERT_TRUE(waitUntil([&] { return router->depth() == 1; }));
    EXPECT_EQ(stackOf(*router), QStringList({"/"}));
    EXPECT_EQ(secureValues().value(kSeenKey), QStringLiteral("1"));

    // A swipe past either end stays on the pages.
    open();
    // The index is held within the pages: 9 becomes 3, the last one, and -1 becomes 0.
    guide->setPageIndex(9);
    EXPECT_EQ(guide->pageIndex(), 3);
    guide->setPageIndex(-1);
    EXPECT_EQ(guide->pageIndex(), 0);
}

// With no page below, taking the guide off would leave an empty stack, so the route takes its
// place and the depth stays one. Home is treated the same way here, as it is not already lying
// underneath.
TEST_F(WelcomeModelTest, AGuideThatIsTheOnlyPageIsReplacedByTheRoute)
{
    open(QString());
    ASSERT_EQ(router->depth(), 1);
    guide->start(QStringLiteral("/search"));
    ASSERT_TRUE(waitUntil([&] { return router->currentLocation() == QStringLiteral("/search"); }));
    EXPECT_EQ(stackOf(*router), QStringList({"/search"}));

    open(QString());
    guide->start(QStringLiteral("/"));
    ASSERT_TRUE(waitUntil([&] { return router->currentLocation() == QStringLiteral("/"); }));
    EXPECT_EQ(stackOf(*router), QStringList({"/"}));
}

TEST_F(WelcomeModelTest, ASecondActionWhileTheFirstWritesDoesNothing)
{
    open();
    guide->start(QStringLiteral("/scan"));
    // Arrives while the first action is still writing and is ignored, neither queued nor run in
    // place of the first.
    guide->start(QStringLiteral("/account"));
    guide->next();  // "Next" stays enabled and still pages
    EXPECT_EQ(guide->pageIndex(), 1);
    ASSERT_TRUE(waitUntil([&] { return router->currentLocation() == QStringLiteral("/scan"); }));
    // Gives a wrongly accepted second action the chance to show itself before the stack and the
    // write count are checked.
    settleEvents();
    EXPECT_EQ(stackOf(*router), QStringList({"/", "/scan"}));
    EXPECT_EQ(fixture.secure->writeCount(), 1);
}

TEST_F(WelcomeModelTest, AFailedWriteShowsItsTextKeepsTheGuideAndCanBeRetried)
{
    open();
    // One failure is set up, so the first start fails and the retry further down reaches a working
    // store.
    fixture.secure->failWrites(1);
    guide->start(QStringLiteral("/scan"));
    // A failure changes no location to wait for; the end of the busy state is the sign that the
    // write is over.
    ASSERT_TRUE(waitUntil([&] { return !guide->busy(); }));
    EXPECT_EQ(guide->errorText(), QStringLiteral("Could not access the file or folder. Check access and available "
                                                 "storage, then choose it again."));
    EXPECT_FALSE(guide->finished());
    // The route opens only after a successful write, so the guide is still on top and the action
    // can be tried again.
    EXPECT_EQ(stackOf(*router), QStringList({"/", "/welcome"}));
    EXPECT_FALSE(secureValues().contains(kSeenKey));

    // The retry clears the text and goes on.
    guide->start(QStringLiteral("/scan"));
    // Checked before any waiting: the old text goes when the retry starts, not when it succeeds.
    EXPECT_TRUE(guide->errorText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return router->currentLocation() == QStringLiteral("/scan"); }));
    EXPECT_EQ(secureValues().value(kSeenKey), QStringLiteral("1"));
}

TEST_F(WelcomeModelTest, TheBackKeyMarksTheGuideSeenOnce)
{
    open();
    TaskEntry<bool> *returning = fixture.registry->facet<GuideFacet>().returningGuideProvider();
    ASSERT_FALSE(returning->state().value());
    ASSERT_TRUE(router->pop());
    // Set by the pop itself, before the write has ended, since the page is already gone and cannot
    // be held back.
    EXPECT_TRUE(guide->finished());
    // The provider turns true only by reading the store again after the write, so this covers the
    // write and the invalidation together.
    ASSERT_TRUE(waitUntil([&] { return returning->state().state() == AsyncState::value && returning->state().value(); }));
    EXPECT_EQ(secureValues().value(kSeenKey), QStringLiteral("1"));
    EXPECT_EQ(fixture.secure->writeCount(), 1);

    // Closed again (the same guide cannot be; another pop is another page's).
    router->push(QStringLiteral("/settings"));
    ASSERT_TRUE(router->pop());
    // Calls the handler directly, as a repeated pop would. The guide is finished already, so no
    // second write may follow.
    guide->onPop();
    settleEvents();
    EXPECT_EQ(fixture.secure->writeCount(), 1);
}

TEST_F(WelcomeModelTest, AFailedWriteAfterTheBackKeyIsDropped)
{
    open();
    fixture.secure->failWrites(1);
    ASSERT_TRUE(router->pop());
    EXPECT_TRUE(guide->finished());
    // A dropped failure leaves no state to wait for, so the test lets events run for longer than
    // usual and then checks that nothing changed.
    settleEvents(100);
    EXPECT_FALSE(secureValues().contains(kSeenKey));
    // The page that would show the text has gone, so the failure is not reported, and without the
    // flag the guide counts as unseen next time.
    EXPECT_TRUE(guide->errorText().isEmpty());
    EXPECT_EQ(fixture.registry->facet<GuideFacet>().returningGuideProvider()->state().value(), false);
}

TEST_F(WelcomeModelTest, AWriteThatEndsAfterTheScreenWentStillInvalidatesItsRegistry)
{
    open();
    ASSERT_TRUE(router->pop());
    // The page and its model go before the write lands.
    guide.reset();
    // The entry belongs to the registry, which outlives the guide. What follows the write must
    // therefore reach the registry without going through the deleted model.
    TaskEntry<bool> *returning = fixture.registry->facet<GuideFacet>().returningGuideProvider();
    // Turning true proves that the invalidation still took place; without it the entry would keep
    // the false it read when the guide opened.
    ASSERT_TRUE(waitUntil([&] { return returning->state().state() == AsyncState::value && returning->state().value(); }));
}

TEST_F(WelcomeModelTest, LargeTextStopsTheSwipe)
{
    open();
    struct Case {
        qreal scale;
        bool pager;
    };
    // The limit is inclusive: 1.5 still swipes and 1.51 does not. The closing 1.2 comes after 2 to
    // show that the pager returns when the text gets smaller again.
    for (const Case &c : {Case{1, true}, Case{1.5, true}, Case{1.51, false}, Case{2, false}, Case{1.2, true}}) {
        guide->setTextScale(c.scale);
        EXPECT_EQ(guide->pagerShown(), c.pager) << c.scale;
    }
}
