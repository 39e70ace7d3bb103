/*
 * Drives a ShelfScreenModel through its public calls and checks what it shows, what it navigates
 * to and what it stores. A test writes books or a saved view through the registry's repositories,
 * builds a screen, and then waits for a header or page state, since pages, saved views and
 * searches arrive asynchronously. Screens of one test share one registry, one settings store and
 * one fake context, so a write made for one can reach another. Absence is checked differently:
 * events are settled or the database drained first, so that a late effect would have had time to
 * appear.
 */
#include "features/shelf/shelf_screen_model.h"

#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/db/schema.h"
#include "data/models/library_scope.h"
#include "data/books/book_repository.h"
#include "data/settings/settings_store.h"
#include "features/shelf/book_grid_model.h"
#include "features/shelf/shelf_filter_draft.h"
#include "data/graph/provider_entries.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "support/registry_fixture.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/drain.h"
#include "support/fake_screen_context.h"
#include "util/json.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;
using Screen = ShelfScreenModel;

namespace {

// Opens the local library before each test and holds the helpers that build screens, write data
// and wait. Screens are locals of the test bodies, so they are gone before TearDown runs and
// before the members below are destroyed.
class ShelfScreenModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry has to exist before a library can be opened on it. A failed assertion here
        // makes GoogleTest skip the test body.
        fixture.make();
        ASSERT_TRUE(openOn(QStringLiteral("local-v1")));
    }

    void TearDown() override
    {
        // A sort, status or filter change saves the view without waiting, and
        // a test may end right after one; the last test of the run then exits
        // with the save still queued. The saves take the settings' record lock
        // first come, first served, so one more queued behind them ends after
        // every save a test started. Its view is of a library nobody opens.
        if (fixture.registry)
            runTask(registry().facet<SettingsFacet>().settingsStore()->setShelfView(QStringLiteral("teardown"), QStringLiteral("library"),
                                                             Json::object()));
    }

    // Dereferences the fixture's pointer, so it may be called only once make() has succeeded;
    // TearDown therefore tests the pointer first.
    ProviderRegistry &registry() { return *fixture.registry; }

    bool openOn(const QString &id) const { return fixture.openOn(id); }

    // Selects the scope and then waits until that library is open. It returns void because
    // ASSERT_TRUE can only be used in such a function; a failure leaves this helper but not the
    // calling test, which runs on and is marked as failed.
    void switchTo(const LibraryScope &scope)
    {
        registry().facet<LibraryFacet>().librarySelection()->set(scope);
        ASSERT_TRUE(openOn(scope.id()));
    }

    QList<Book> addCopies(int n, BookList list = BookList::library, const QString &prefix = QStringLiteral("Book"))
    {
        return fixture.addBooks(n, list, prefix);
    }

    // Returns a started screen without waiting for anything, for tests that act before the first
    // page or the saved view arrives. A null filter gives the ordinary shelf; a filter name such
    // as "unrated" gives an insights view.
    std::unique_ptr<Screen> makeScreen(const QString &list = QStringLiteral("library"), QVariant filter = {})
    {
        // One context serves all screens of a test, so pushed() lists the navigation of all of
        // them together.
        if (!context)
            context = std::make_unique<test::FakeScreenContext>(&registry());
        auto screen = std::make_unique<Screen>();
        // Context, list and filter are set before start(), so that the first load already knows
        // which list and filter it is for.
        screen->setContext(&context->context);
        screen->setListName(list);
        screen->setFilter(filter);
        screen->start();
        return screen;
    }

    // Started, the saved view applied, and a settled page on screen.
    std::unique_ptr<Screen> shownScreen(const QString &list = QStringLiteral("library"), QVariant filter = {})
    {
        auto screen = makeScreen(list, filter);
        // Both conditions are needed: the scope id tells that the saved view was applied, the page
        // state that the first page has ended, be it with rows, empty or failed. A timeout is
        // recorded but the screen is still returned, so callers check the state they need.
        EXPECT_TRUE(waitUntil([&] {
            return screen->loadedScopeId() && screen->pageState() != Screen::Loading;
        }));
        settleEvents();
        return screen;
    }

    // Waits for state and header together. The old page stays in the Rows state while a new one
    // loads, so waiting for the state alone could end on the old page; the header tells which page
    // it is.
    bool showsRows(Screen &screen, const QString &header)
    {
        return waitUntil([&] { return screen.pageState() == Screen::Rows && screen.headerText() == header; });
    }

    // Reads from the settings store and not from a screen, so it shows what was really saved. A
    // list without a saved view reads as an empty object.
    Json storedView(const QString &libraryId, const QString &list)
    {
        return runTask(registry().facet<SettingsFacet>().settingsStore()->getShelfView(libraryId, list));
    }
    // Finishes the write before returning, so a screen made afterwards finds this view.
    void storeView(const QString &libraryId, const QString &list, Json view)
    {
        runTask(registry().facet<SettingsFacet>().settingsStore()->setShelfView(libraryId, list, std::move(view)));
    }

    // Opens the filter dialog, edits its draft and closes it with `applied`.
    static void filterDialog(Screen &screen, const QVariantMap &edits, bool applied = true)
    {
        // The edits go into the draft only; the screen's filters can change no earlier than
        // finishFilterDialog, and with `applied` false they stay as they were. Keys not named in
        // `edits` keep the values the draft started with.
        ShelfFilterDraft *draft = screen.beginFilterDialog();
        for (auto it = edits.begin(); it != edits.end(); ++it)
            draft->insert(it.key(), it.value());
        screen.finishFilterDialog(draft, applied);
    }

    // The context is created by the first makeScreen(), so this may be called only after a screen
    // has been made.
    const QStringList &pushed() const { return context->navigator.visited; }

    // Moves to the second page through the jump dialog.
    void jumpToPage(Screen &screen, qint64 page)
    {
        // The token ties the answer to this opening of the dialog. Pages count from 1 and hold 100
        // books, so page 2 gives offset 100 and page 3 gives offset 200.
        const int token = screen.beginPageJump().value(QStringLiteral("token")).toInt();
        screen.finishPageJump(token, page);
    }

    // Declared before the context, which is built on the fixture's registry: members are destroyed
    // in reverse order, so the context goes first.
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
};

// By name: comparing two empty QLists of an enumeration trips UBSan in Qt 6.4.
QStringList names(const QList<ReadingStatus> &statuses)
{
    // Keeps the order of the list, so comparing two results also checks the order of the statuses.
    QStringList out;
    for (ReadingStatus status : statuses)
        out << enumName(status);
    return out;
}

// Ids of the two library scopes the tests move between; saved views are stored under them.
const QString kLocal = QStringLiteral("local-v1");
const QString kRecovered = QStringLiteral("recovered-v1");

} // namespace

TEST_F(ShelfScreenModelTest, APagerShowsOnlyBeyondOneFullPage)
{
    // Exactly one full page, the largest count for which no pager is needed.
    addCopies(100);
    auto screen = shownScreen();
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–100 OF 100 BOOKS")));
    EXPECT_FALSE(screen->pagerShown());
    EXPECT_EQ(screen->grid()->rowCount(), 100);

    // Written while the screen is open and with no call to reload: the shelf has to notice the
    // write by itself. The 101st book makes the second page.
    addCopies(1, BookList::library, QStringLiteral("Extra"));
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–100 OF 101 BOOKS")));
    EXPECT_TRUE(screen->pagerShown());
    EXPECT_EQ(screen->jumpLabel(), QStringLiteral("Page 1 of 2 · Jump"));
    EXPECT_FALSE(screen->previousEnabled());
    EXPECT_TRUE(screen->nextEnabled());

    screen->nextPage();
    // The previous page stays on screen while the next one loads.
    EXPECT_EQ(screen->pageState(), Screen::Rows);
    // The offset moves at once, before the rows do; the header below has to be waited for.
    EXPECT_EQ(screen->offset(), 100);
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("101–101 OF 101 BOOKS")));
    EXPECT_EQ(screen->grid()->rowCount(), 1);
    EXPECT_EQ(screen->jumpLabel(), QStringLiteral("Page 2 of 2 · Jump"));
    EXPECT_TRUE(screen->previousEnabled());
    EXPECT_FALSE(screen->nextEnabled());

    // A tap on a card opens the book page of the library on screen.
    const qint64 last = screen->shownPage()->books().first().id;
    // Goes through the grid, as a card does, so the path from the grid's tap to the screen's
    // navigation is covered too.
    screen->grid()->tap(last);
    EXPECT_EQ(pushed(), QStringList{QStringLiteral("/book/%1").arg(last)});

    // From offset 100 back to 0, with the total still 101.
    screen->previousPage();
    EXPECT_TRUE(showsRows(*screen, QStringLiteral("1–100 OF 101 BOOKS")));
}

TEST_F(ShelfScreenModelTest, APagePastTheEndAfterRemovalsOffersTheFirstPage)
{
    // One book more than a page, so that the second page holds a single book and removing it
    // leaves that page empty.
    const QList<Book> books = addCopies(101);
    auto screen = shownScreen();
    jumpToPage(*screen, 2);
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("101–101 OF 101 BOOKS")));

    // Removed elsewhere: the page now lies past the end.
    const Book last = screen->shownPage()->books().first();
    // A removal is a patch that sets the `deleted` flag; it goes through the repository and not
    // through the screen.
    Json patch = Json::object();
    patch["deleted"] = true;
    runTask(registry().facet<BooksFacet>().bookRepository()->applyPatch(last.uuid, patch));

    // 100 books are left and the offset is still 100, so the page has no rows although the shelf
    // is not empty. That makes it NoRows and not Empty.
    ASSERT_TRUE(waitUntil([&] { return screen->pageState() == Screen::NoRows; }));
    EXPECT_EQ(screen->noRowsText(), QStringLiteral("No copies remain on this page"));
    EXPECT_TRUE(screen->returnToFirstShown());
    // 100 books fit on one page and would normally hide the pager. It stays here because the
    // offset is not 0.
    EXPECT_TRUE(screen->pagerShown());

    screen->returnToFirstPage();
    EXPECT_TRUE(showsRows(*screen, QStringLiteral("1–100 OF 100 BOOKS")));
    // At offset 0 there is nothing to return to, so the offer goes away.
    EXPECT_FALSE(screen->returnToFirstShown());
}

TEST_F(ShelfScreenModelTest, SearchAndStatusesNarrowWithoutCountingAsAdvancedFilters)
{
    addCopies(12);
    auto screen = shownScreen();
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–12 OF 12 BOOKS")));

    // Debounced: nothing applies before the timer fires.
    screen->setSearchFieldText(QStringLiteral("Book 01"));
    // The typed text and the applied text are separate: the field is already set and a search is
    // pending, while searchText() changes only when the timer has fired.
    EXPECT_TRUE(screen->searchPending());
    EXPECT_TRUE(screen->searchText().isEmpty());
    // Three of the twelve titles match. The count depends on how the fixture numbers its titles,
    // so a change there changes this header.
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–3 OF 3 BOOKS")));
    EXPECT_EQ(screen->searchText(), QStringLiteral("Book 01"));
    EXPECT_TRUE(screen->filterChipsShown());

    // A status that no copy has: a filter result, not the empty shelf.
    screen->toggleStatus(int(ReadingStatus::read));
    ASSERT_TRUE(waitUntil([&] { return screen->pageState() == Screen::NoRows; }));
    EXPECT_EQ(screen->noRowsText(), QStringLiteral("No books match these filters"));
    // Same state as a page past the end, but here the offset is 0, so only the text about filters
    // is shown and no way back to the first page.
    EXPECT_FALSE(screen->returnToFirstShown());
    // The search and the status narrow the list and have chips, yet neither counts as an advanced
    // filter.
    EXPECT_FALSE(screen->hasAdvancedFilters());

    // Toggling the same status again takes it off, which leaves the search alone in effect.
    screen->toggleStatus(int(ReadingStatus::read));
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–3 OF 3 BOOKS")));

    // An advanced filter marks the header.
    filterDialog(*screen, {{QStringLiteral("noCover"), true}});
    // The count stays at 3 because none of the three copies has a cover; only the suffix is new.
    EXPECT_TRUE(showsRows(*screen, QStringLiteral("1–3 OF 3 BOOKS · FILTERED")));
}

TEST_F(ShelfScreenModelTest, ABlankSearchIsAChipAndAFilterForTheEmptyResult)
{
    // The wishlist has no books, so without a filter the state is Empty, and any change to NoRows
    // comes from the search alone.
    auto screen = shownScreen(QStringLiteral("wishlist"));
    ASSERT_EQ(screen->pageState(), Screen::Empty);

    // Search text is not trimmed, unlike the texts of the filter dialog: three blanks are a search
    // of their own.
    screen->setSearchFieldText(QStringLiteral("   "));
    ASSERT_TRUE(waitUntil([&] { return screen->pageState() == Screen::NoRows; }));
    EXPECT_EQ(screen->noRowsText(), QStringLiteral("No books match these filters"));
    ASSERT_EQ(screen->filterChips().size(), 1);
    // One blank belongs to the label and three are the search, so four follow the colon.
    EXPECT_EQ(screen->filterChips()[0].toMap().value(QStringLiteral("label")).toString(),
              QStringLiteral("Search:    "));

    // Deleting the chip empties the field too and brings the empty view back.
    screen->removeChip(QStringLiteral("search"));
    EXPECT_TRUE(screen->searchFieldText().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return screen->pageState() == Screen::Empty; }));
}

TEST_F(ShelfScreenModelTest, TheJumpDialogAcceptsOnlyAPageInRange)
{
    struct Case {
        const char *text;
        bool valid;
    };
    // Cases for a list of 3 pages. 0 and 4 lie just outside the range; "1.5" and "2x" fail because
    // the whole text has to be an integer; blanks, tabs and line ends around a number are ignored.
    const Case cases[] = {
        {"0", false},  {"4", false},   {"abc", false}, {"1.5", false}, {"", false},  {"-1", false},
        {"2x", false}, {" 2 ", true},  {"1", true},    {"3", true},    {"\t3\n", true},
    };
    for (const Case &c : cases) {
        const QString error = Screen::pageJumpError(QString::fromUtf8(c.text), 3);
        EXPECT_EQ(error.isEmpty(), c.valid) << c.text;
        // Every refused text gets the same message, with the last page filled in, whether it is no
        // number or out of range.
        if (!c.valid) {
            EXPECT_EQ(error, QStringLiteral("Enter a page from 1 to 3.")) << c.text;
        }
    }

    addCopies(101);
    auto screen = shownScreen();
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–100 OF 101 BOOKS")));
    // 101 books at 100 to a page make 2 pages, and the field is prefilled with the current one.
    const QVariantMap dialog = screen->beginPageJump();
    EXPECT_EQ(dialog.value(QStringLiteral("label")).toString(), QStringLiteral("Page (1–2)"));
    EXPECT_EQ(dialog.value(QStringLiteral("text")).toString(), QStringLiteral("1"));
    EXPECT_EQ(dialog.value(QStringLiteral("pages")).toLongLong(), 2);

    // Cancelled: nothing moves.
    screen->finishPageJump(dialog.value(QStringLiteral("token")).toInt(), QVariant());
    // An empty QVariant stands for a cancelled dialog, even though the token is the right one.
    EXPECT_EQ(screen->offset(), 0);
    jumpToPage(*screen, 2);
    EXPECT_EQ(screen->offset(), 100);
}

TEST_F(ShelfScreenModelTest, EveryFilterChangeReturnsToTheFirstPage)
{
    // Three pages of 100, 100 and 50, so that page 3 exists and lies at offset 200.
    addCopies(250);
    auto screen = shownScreen();
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–100 OF 250 BOOKS")));

    // The actions run in this order on one screen and build on each other: "chip" removes the
    // status that "status" has set. None of them narrows the list, as the total of 250 expected
    // after each one shows.
    const std::pair<const char *, std::function<void(Screen &)>> actions[] = {
        {"sort", [](Screen &s) { s.chooseSort(Screen::titleAsc); }},
        {"status", [](Screen &s) { s.toggleStatus(int(ReadingStatus::unread)); }},
        {"chip", [](Screen &s) { s.removeChip(QStringLiteral("status:unread")); }},
        {"dialog",
         [](Screen &s) { filterDialog(s, {{QStringLiteral("author"), QStringLiteral("  ")}}); }},
        {"clear", [](Screen &s) { s.clearFilters(); }},
        {"search",
         [](Screen &s) {
             // The search counts as a change only once its timer has fired. The action waits for
             // that, because the offset is checked right after it returns.
             s.setSearchFieldText(QStringLiteral("Book"));
             waitUntil([&] { return !s.searchPending(); });
         }},
    };
    for (const auto &[name, action] : actions) {
        // Each round starts away from the first page again; otherwise an offset of 0 after the
        // action would prove nothing.
        jumpToPage(*screen, 3);
        ASSERT_EQ(screen->offset(), 200) << name;
        action(*screen);
        EXPECT_EQ(screen->offset(), 0) << name;
        // Only the start of the header is compared, so a suffix after the total would not matter.
        EXPECT_TRUE(waitUntil([&] { return screen->headerText().startsWith(QStringLiteral("1–100 OF 250")); }))
            << name;
    }
    // The dialog's texts are trimmed: blanks set no filter.
    EXPECT_TRUE(screen->filters().author.isEmpty());
}

TEST_F(ShelfScreenModelTest, ASavedViewIsReadLeniently)
{
    // Good and bad values are mixed on purpose: one bad field must not cost the others. Unknown or
    // wrongly typed statuses are dropped, a number or null for a text gives an empty text, and
    // "true" or 1 is not accepted for a flag.
    storeView(kLocal, QStringLiteral("library"),
              Json::parse(R"({"sort":"newestFirst","statuses":["read","lost","unread",3],
                              "author":5,"genre":"Poetry","shelfName":"Attic","physicalLocation":null,
                              "unvalued":"true","noCover":true,"loaned":1})"));
    // makeScreen() and not shownScreen(), since the text below has to be typed before the saved
    // view is applied.
    auto screen = makeScreen();
    // Typed before the view arrives: cleared when it is applied.
    screen->setSearchFieldText(QStringLiteral("dune"));
    // The shelf name comes only from the stored view, so seeing it means that the view has been
    // applied.
    ASSERT_TRUE(waitUntil([&] { return screen->filters().shelfName == QStringLiteral("Attic"); }));

    EXPECT_EQ(screen->sortOption(), Screen::dateAdded);
    EXPECT_EQ(Screen::sortLabel(screen->sortOption()), QStringLiteral("Recently added"));
    // Stored as read, unread but listed as unread, read: the list has an order of its own, and the
    // chips below follow it.
    EXPECT_EQ(names(screen->statusList()), (QStringList{QStringLiteral("unread"), QStringLiteral("read")}));
    EXPECT_TRUE(screen->filters().author.isEmpty());
    EXPECT_EQ(screen->filters().genre, QStringLiteral("Poetry"));
    EXPECT_TRUE(screen->filters().physicalLocation.isEmpty());
    EXPECT_FALSE(screen->filters().unvalued);
    EXPECT_TRUE(screen->filters().noCover);
    EXPECT_FALSE(screen->filters().loaned);
    EXPECT_TRUE(screen->searchFieldText().isEmpty());
    EXPECT_FALSE(screen->searchPending());

    QStringList labels;
    for (const QVariant &chip : screen->filterChips())
        labels << chip.toMap().value(QStringLiteral("label")).toString();
    // Chips come in a fixed order, texts first, then statuses, then flags, whatever the order in
    // the stored view. The rejected fields have no chip.
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Genre: Poetry"), QStringLiteral("Shelf: Attic"),
                                   QStringLiteral("Unread"), QStringLiteral("Read"), QStringLiteral("No cover")}));
}

TEST_F(ShelfScreenModelTest, ChangesWriteTheWholeSavedViewOfTheirOwnList)
{
    // Two lists of the same library are open together, so a save under the wrong list name would
    // show up in the other one.
    auto library = shownScreen();
    auto wishlist = shownScreen(QStringLiteral("wishlist"));

    library->toggleStatus(int(ReadingStatus::reading));
    library->chooseSort(Screen::ratingDesc);
    // All ten keys are written, also those still at their defaults, and not just the two that
    // changed. The unrated flag is not among them.
    const Json expected = Json::parse(R"({"sort":"ratingDesc","statuses":["reading"],"shelfName":"",
        "physicalLocation":"","tag":"","author":"","genre":"","unvalued":false,"noCover":false,"loaned":false})");
    ASSERT_TRUE(waitUntil([&] { return storedView(kLocal, QStringLiteral("library")) == expected; }));
    EXPECT_EQ(dumpJson(storedView(kLocal, QStringLiteral("library"))), dumpJson(expected));
    // An empty object means that nothing was ever saved for the wishlist.
    EXPECT_EQ(storedView(kLocal, QStringLiteral("wishlist")), Json::object());

    // Search and paging are never saved.
    library->setSearchFieldText(QStringLiteral("x"));
    ASSERT_TRUE(waitUntil([&] { return !library->searchPending(); }));
    // Gives a save that the search might have set off the time to land before the store is read
    // again.
    settleEvents();
    EXPECT_EQ(storedView(kLocal, QStringLiteral("library")), expected);

    // The view comes back on the next screen of that list.
    library.reset();
    auto again = shownScreen();
    EXPECT_EQ(again->sortOption(), Screen::ratingDesc);
    EXPECT_EQ(names(again->statusList()), QStringList{QStringLiteral("reading")});
    EXPECT_TRUE(again->searchText().isEmpty());
}

TEST_F(ShelfScreenModelTest, InsightsViewsStartFromTheirFilterAndNeverWriteTheSavedView)
{
    // The stored view differs from an insights view in statuses, shelf and flags, so any stored
    // filter leaking into the screen is noticed.
    const Json saved = Json::parse(R"({"sort":"titleAsc","statuses":["read"],"shelfName":"Attic",
        "physicalLocation":"","tag":"","author":"","genre":"","unvalued":false,"noCover":true,"loaned":true})");
    storeView(kLocal, QStringLiteral("library"), saved);

    struct Case {
        const char *filter;
        QList<ReadingStatus> statuses;
        bool unvalued;
        bool unrated;
    };
    // Each filter name sets exactly one thing: a flag or a single status. The rest of the fields
    // must be at their defaults.
    const Case cases[] = {
        {"unvalued", {}, true, false},
        {"unrated", {}, false, true},
        {"reading", {ReadingStatus::reading}, false, false},
    };
    for (const Case &c : cases) {
        auto screen = shownScreen(QStringLiteral("library"), QString::fromUtf8(c.filter));
        EXPECT_TRUE(screen->insightsView());
        // The stored sort stays; the stored filters neither show nor apply.
        EXPECT_EQ(screen->sortOption(), Screen::titleAsc) << c.filter;
        EXPECT_EQ(names(screen->statusList()), names(c.statuses)) << c.filter;
        EXPECT_EQ(screen->filters().unvalued, c.unvalued) << c.filter;
        EXPECT_EQ(screen->filters().unrated, c.unrated) << c.filter;
        EXPECT_TRUE(screen->filters().shelfName.isEmpty()) << c.filter;
        EXPECT_FALSE(screen->filters().noCover || screen->filters().loaned) << c.filter;
        // Loaned copies are included in the query although the `loaned` filter is off: an insights
        // view covers them without that filter.
        EXPECT_TRUE(screen->query().includeLoaned()) << c.filter;

        // On an ordinary shelf a sort, status or filter change is saved. Here all three must leave
        // the store alone, and clearing also drops the filter the view was opened with.
        screen->chooseSort(Screen::authorAsc);
        screen->toggleStatus(int(ReadingStatus::unread));
        screen->clearFilters();
        EXPECT_FALSE(screen->filters().unvalued || screen->filters().unrated) << c.filter;
        EXPECT_TRUE(screen->statusList().isEmpty()) << c.filter;
        // Still every Library copy, on the shelf and on loan.
        EXPECT_TRUE(screen->query().includeLoaned()) << c.filter;
        // A wrong save would not be waited for by these calls, so events are settled before the
        // store is compared.
        settleEvents();
        EXPECT_EQ(storedView(kLocal, QStringLiteral("library")), saved) << c.filter;
    }
}

TEST_F(ShelfScreenModelTest, ALibrarySwitchDropsOpenDialogsAndLoadsTheNewLibrarysView)
{
    addCopies(150);
    // Only two keys are stored. Should the screen save anything for this library, the store would
    // hold all ten keys, and the comparison at the end would fail.
    storeView(kRecovered, QStringLiteral("library"),
              Json::parse(R"({"sort":"authorAsc","author":"Austen"})"));
    auto screen = shownScreen();
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–100 OF 150 BOOKS")));
    screen->setSearchFieldText(QStringLiteral("Book"));
    ASSERT_TRUE(waitUntil([&] { return !screen->searchPending(); }));
    // Remembered for comparison: the generation has to grow with the switch.
    const quint64 generation = screen->generation();

    // Both dialogs stay open over the switch, and both are answered afterwards, when they belong
    // to a library no longer shown.
    ShelfFilterDraft *draft = screen->beginFilterDialog();
    const int jumpToken = screen->beginPageJump().value(QStringLiteral("token")).toInt();

    switchTo(LibraryScope::recovered());
    // The author filter comes only from the recovered library's stored view, so this waits until
    // the switch is complete on the screen.
    ASSERT_TRUE(waitUntil([&] { return screen->filters().author == QStringLiteral("Austen"); }));
    EXPECT_EQ(screen->loadedScopeId(), kRecovered);
    EXPECT_GT(screen->generation(), generation);
    EXPECT_EQ(screen->sortOption(), Screen::authorAsc);
    EXPECT_TRUE(screen->searchText().isEmpty());

    // The late answers are valid in themselves, with an applied draft and page 2. They must be
    // ignored only because the library has changed since the dialogs opened.
    draft->insert(QStringLiteral("author"), QStringLiteral("Tolkien"));
    draft->insert(QStringLiteral("loaned"), true);
    screen->finishFilterDialog(draft, true);
    screen->finishPageJump(jumpToken, 2);
    EXPECT_EQ(screen->filters().author, QStringLiteral("Austen"));
    EXPECT_FALSE(screen->filters().loaned);
    EXPECT_EQ(screen->offset(), 0);
    // The recovered library has no book for this filter. As a filter is set, that is NoRows and
    // not the Empty state.
    ASSERT_TRUE(waitUntil([&] { return screen->pageState() == Screen::NoRows; }));
    settleEvents();
    EXPECT_EQ(storedView(kRecovered, QStringLiteral("library")),
              Json::parse(R"({"sort":"authorAsc","author":"Austen"})"));
    // The search made before the switch was not saved for the old library either.
    EXPECT_EQ(storedView(kLocal, QStringLiteral("library")), Json::object());
}

TEST_F(ShelfScreenModelTest, ACardTapAfterALibraryChangeDoesNothing)
{
    addCopies(3);
    auto screen = shownScreen();
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–3 OF 3 BOOKS")));
    // Taken before the switch, because the ids are needed when this page may no longer be the one
    // on screen.
    const QList<Book> shown = screen->shownPage()->books();

    // Sets the selection without waiting, unlike switchTo(), so that the first tap falls into the
    // time when the new library is still loading. The second tap comes after it has opened, and
    // the old id must open nothing then either.
    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    // While the new library loads, the old page's cards open nothing.
    screen->openBook(shown.first().id);
    ASSERT_TRUE(openOn(kRecovered));
    screen->openBook(shown.first().id);
    EXPECT_TRUE(pushed().isEmpty());
}

TEST_F(ShelfScreenModelTest, ASignInChangeThatKeepsTheLibraryKeepsThePageUsable)
{
    addCopies(3);
    auto screen = shownScreen();
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–3 OF 3 BOOKS")));
    // Holding the shared pointer keeps the database object alive, so an equal pointer later really
    // means the same object and not a new one at the same address.
    const auto database = registry().facet<LibraryFacet>().database();
    const quint64 generation = screen->generation();

    // Signed out again: the scope loads and settles on the same library.
    registry().facet<AccountFacet>().authController()->publish(AuthController::State::data(std::nullopt));
    // The generation grows although the library stays the same. Waiting for it makes sure the
    // sign-in change has reached the screen before the checks begin.
    ASSERT_TRUE(waitUntil([&] { return screen->generation() > generation; }));
    ASSERT_TRUE(openOn(kLocal));
    settleEvents();
    ASSERT_EQ(registry().facet<LibraryFacet>().database(), database) << "the library's database stays open";
    ASSERT_EQ(screen->pageState(), Screen::Rows);

    // The id is read from the page after the change, which has to be usable under the new
    // generation.
    const qint64 id = screen->shownPage()->books().first().id;
    screen->grid()->tap(id);
    EXPECT_EQ(pushed(), QStringList{QStringLiteral("/book/%1").arg(id)});

    // A new query keeps the page on screen until its own arrives.
    screen->chooseSort(Screen::titleAsc);
    // Checked at once, without waiting, so a switch to Loading right after the sort would be
    // caught.
    EXPECT_EQ(screen->pageState(), Screen::Rows);
    EXPECT_TRUE(showsRows(*screen, QStringLiteral("1–3 OF 3 BOOKS")));
}

TEST_F(ShelfScreenModelTest, TheFilterDialogEditsADraftOfTheEightDialogFilters)
{
    auto screen = shownScreen(QStringLiteral("library"), QStringLiteral("unrated"));
    // Taking the filter away ends the insights view but leaves the unrated flag set. Both are
    // needed below: the flag has to survive the dialog, and the dialog's changes have to be saved,
    // which an insights view never does.
    screen->setFilter(QVariant());
    QStringList keys;
    for (const QVariant &control : Screen::dialogFilters())
        keys << control.toMap().value(QStringLiteral("key")).toString() + QLatin1Char('=') +
                    control.toMap().value(QStringLiteral("label")).toString();
    // Keys and labels are checked in their order. The keys are the ones the draft uses in the
    // edits below.
    EXPECT_EQ(keys, (QStringList{"author=Author contains", "genre=Genre contains", "shelfName=Named shelf (exact)",
                                 "physicalLocation=Physical location (exact)", "tag=Tag (exact)",
                                 "unvalued=No current value", "noCover=No cover", "loaned=Loaned copies"}));

    // A value for each of the eight controls, so that a key the apply step forgets is noticed. The
    // author has blanks around it for the trimming check.
    const QVariantMap edits{{"author", " Le Guin "}, {"genre", "Fantasy"}, {"shelfName", "Attic"},
                            {"physicalLocation", "Box 3"}, {"tag", "gift"}, {"unvalued", true},
                            {"noCover", true}, {"loaned", true}};
    filterDialog(*screen, edits);
    const ShelfQuery::Fields &f = screen->filters();
    EXPECT_EQ(f.author, QStringLiteral("Le Guin")) << "texts are trimmed";
    EXPECT_EQ((QStringList{f.genre, f.shelfName, f.physicalLocation, f.tag}),
              (QStringList{"Fantasy", "Attic", "Box 3", "gift"}));
    EXPECT_TRUE(f.unvalued && f.noCover && f.loaned);
    EXPECT_TRUE(f.unrated) << "the dialog does not hold the unrated flag";

    // The next draft starts from the current values; reset empties it, and a
    // cancelled dialog changes nothing.
    ShelfFilterDraft *draft = screen->beginFilterDialog();
    EXPECT_EQ(draft->value(QStringLiteral("author")).toString(), QStringLiteral("Le Guin"));
    EXPECT_TRUE(draft->value(QStringLiteral("loaned")).toBool());
    // The draft has no such key, so applying it cannot switch the flag off.
    EXPECT_FALSE(draft->contains(QStringLiteral("unrated")));
    draft->reset();
    EXPECT_EQ(draft->value(QStringLiteral("tag")).toString(), QString());
    EXPECT_FALSE(draft->value(QStringLiteral("noCover")).toBool());
    // The draft is empty by now; were it applied, the tag would be lost.
    screen->finishFilterDialog(draft, false);
    EXPECT_EQ(screen->filters().tag, QStringLiteral("gift"));

    filterDialog(*screen, {}, true);
    EXPECT_EQ(screen->filters().author, QStringLiteral("Le Guin")) << "an unedited draft keeps the values";
    // Each apply writes the saved view; the last write ends before the registry goes.
    ASSERT_TRUE(waitUntil([&] {
        return QString::fromStdString(dumpJson(storedView(kLocal, QStringLiteral("library")))).contains("Le Guin");
    }));
}

TEST_F(ShelfScreenModelTest, AHiddenShelfStopsFollowingWritesAndCatchesUpWhenShownAgain)
{
    addCopies(2);
    auto library = shownScreen();
    ASSERT_TRUE(showsRows(*library, QStringLiteral("1–2 OF 2 BOOKS")));
    // A tab not on display gets its first page all the same.
    auto wishlist = makeScreen(QStringLiteral("wishlist"));
    // Hidden before its first page has arrived, so this covers a tab that has never been on
    // display.
    wishlist->setOnDisplay(false);
    ASSERT_TRUE(waitUntil([&] { return wishlist->pageState() == Screen::Empty; }));

    // A page pushed over the shelf: writes change nothing on it meanwhile.
    library->setOnDisplay(false);
    int rebuilds = 0;
    // The receiver of the connections below. It is declared after the screens and the counter, so
    // it is destroyed before them, and no signal can reach the lambdas once it is gone.
    QObject probe;
    QObject::connect(library.get(), &Screen::viewChanged, &probe, [&] { ++rebuilds; });
    QObject::connect(wishlist.get(), &Screen::viewChanged, &probe, [&] { ++rebuilds; });
    // One write for each list, so both hidden screens have something they could wrongly react to.
    addCopies(3, BookList::library, QStringLiteral("Queued"));
    addCopies(1, BookList::wishlist, QStringLiteral("Wished"));
    // The writes' notices have arrived, and a page query they set off would
    // have ended and been shown.
    ASSERT_TRUE(test::drainDatabase(*registry().facet<LibraryFacet>().database()));
    ASSERT_TRUE(test::drainDatabase(*registry().facet<LibraryFacet>().database()));
    EXPECT_EQ(rebuilds, 0);
    EXPECT_EQ(library->headerText(), QStringLiteral("1–2 OF 2 BOOKS"));

    // Back on top: the page it had stays until the fresh one shows every write.
    std::vector<Screen::PageState> states;
    // Records the state at each signal. A short change to Loading would be missed by a look at the
    // final state, but it is kept here.
    QObject::connect(library.get(), &Screen::viewChanged, &probe, [&] { states.push_back(library->pageState()); });
    library->setOnDisplay(true);
    EXPECT_EQ(library->pageState(), Screen::Rows);
    // The 2 books from before and the 3 written while hidden.
    ASSERT_TRUE(showsRows(*library, QStringLiteral("1–5 OF 5 BOOKS")));
    for (Screen::PageState state : states)
        EXPECT_EQ(state, Screen::Rows);
    wishlist->setOnDisplay(true);
    EXPECT_TRUE(showsRows(*wishlist, QStringLiteral("1–1 OF 1 WISHES")));
}

// After a switch to an empty library, the Library shelf says where the
// copies of this device's other libraries are and offers their review; the
// Wishlist, a shelf with books and a library switch drop the sentence.
TEST_F(ShelfScreenModelTest, AnEmptyShelfSaysWhichOtherLibraryHoldsCopies)
{
    // Three books and one wish make the 4 copies named in the sentence further down.
    addCopies(3);
    addCopies(1, BookList::wishlist, QStringLiteral("Wish"));
    {
        auto local = shownScreen();
        ASSERT_TRUE(showsRows(*local, QStringLiteral("1–3 OF 3 BOOKS")));
        // The sentence may arrive after the rows, so its absence means something only once events
        // have settled.
        settleEvents();
        EXPECT_EQ(local->elsewhereText(), QString()) << "a shelf with books says nothing";
    }
    switchTo(LibraryScope::recovered());
    auto screen = shownScreen();
    auto wishlist = shownScreen(QStringLiteral("wishlist"));
    ASSERT_EQ(screen->pageState(), Screen::Empty);
    // The empty state can be reached before the copies of the other libraries are counted, hence a
    // separate wait.
    ASSERT_TRUE(waitUntil([&] { return !screen->elsewhereText().isEmpty(); }));
    // Both lists of the other library count.
    EXPECT_EQ(screen->elsewhereText(), QStringLiteral("The local library on this device still holds 4 copies."));
    EXPECT_EQ(wishlist->pageState(), Screen::Empty);
    EXPECT_EQ(wishlist->elsewhereText(), QString());
    // Navigation to a screen is recorded with the prefix "screen:", while book pages are recorded
    // by their path.
    screen->reviewLocalBooks();
    EXPECT_EQ(pushed(), QStringList({QStringLiteral("screen:LibraryRecoveryScreen")}));

    // A book here: the sentence goes with the empty shelf.
    addCopies(1, BookList::library, QStringLiteral("Here"));
    ASSERT_TRUE(waitUntil([&] { return screen->pageState() == Screen::Rows; }));
    EXPECT_EQ(screen->elsewhereText(), QString());

    // Back on the local library, whose shelf has books: no sentence,
    // though the recovered library holds one now.
    switchTo(LibraryScope::local());
    // The scope id is needed as well: the screen already shows rows of the recovered library, so
    // the state alone would be met before the switch.
    ASSERT_TRUE(waitUntil([&] { return screen->loadedScopeId() == kLocal && screen->pageState() == Screen::Rows; }));
    settleEvents();
    EXPECT_EQ(screen->elsewhereText(), QString());
}

TEST_F(ShelfScreenModelTest, TheSentenceOfOtherLibrariesCountsCopiesInWords)
{
    // One copy takes the singular, thousands are grouped as in 1,234, and several libraries are
    // summed, 2 + 3 = 5, without being named. No counts give an empty sentence.
    const struct {
        QList<LibraryBookCount> counts;
        const char *sentence;
    } cases[] = {
        {{}, ""},
        {{{LibraryScope::local(), 1}}, "The local library on this device still holds 1 copy."},
        {{{LibraryScope::recovered(), 1234}}, "A recovered library on this device still holds 1,234 copies."},
        {{{LibraryScope::local(), 2}, {LibraryScope::recovered(), 3}}, "Other libraries on this device still hold 5 copies."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Screen::elsewhereSentence(c.counts).toStdString(), c.sentence);
}

// The empty shelf's message meant for the account library: a library that
// does not sync shows it without the promise of the mobile app.
TEST_F(ShelfScreenModelTest, OnlyASyncedLibraryPromisesTheMobileApp)
{
    // Only the last sentence, on both places, depends on syncing. It is dropped for the local and
    // the recovered library, and the rest of the message stays.
    const QString promised = QStringLiteral(
        "Add a book here, or scan it in the Veltrane mobile app. It will appear in both places.");
    const QString plain = QStringLiteral("Tap Scan to add a book by its barcode, or search for it by title.");
    for (const LibraryScope &scope : {LibraryScope::local(), LibraryScope::recovered()}) {
        SCOPED_TRACE(scope.id().toStdString());
        // SetUp has already opened the local library, so only the other scope needs a switch.
        if (scope.id() != kLocal)
            switchTo(scope);
        auto screen = shownScreen();
        screen->setEmptyMessage(promised);
        EXPECT_EQ(screen->shownEmptyMessage(), QStringLiteral("Add a book here, or scan it in the Veltrane mobile app."));
        screen->setEmptyMessage(plain);
        // A message without that sentence passes through unchanged.
        EXPECT_EQ(screen->shownEmptyMessage(), plain);
    }
    // The account library keeps it. The address leads nowhere off this
    // machine.
    ASSERT_TRUE(fixture.signIn(QStringLiteral("https://127.0.0.1:9")));
    auto account = shownScreen();
    account->setEmptyMessage(promised);
    EXPECT_EQ(account->shownEmptyMessage(), promised);
}

// A library folder copied in from a newer version of the application is
// refused and left as it is, and the shelf says why instead of "try again".
TEST_F(ShelfScreenModelTest, ALibraryOfANewerVersionSaysSo)
{
    // Makes an id of 64 characters, 32 times "cd", which also names the library's folder.
    const QString id = QStringLiteral("cd").repeated(32);
    const QString folder = QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/") + id);
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        // The inner block closes the connection, so the file is complete on disk before its bytes
        // are read for the comparison.
        Connection c(folder + QStringLiteral("/library.sqlite"));
        c.exec("CREATE TABLE books (id INTEGER PRIMARY KEY, title TEXT)");
        // One above the version this build knows, the nearest one that has to be refused.
        c.setUserVersion(Schema::version + 1);
    }
    QFile record(folder + QStringLiteral("/recovery.json"));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write(R"({"version":1,"kind":"restored-backup"})");
    record.close();
    // Taken before the library is selected. Should the file not open, the result is empty and the
    // comparison at the end fails.
    const QByteArray before = [&] {
        QFile f(folder + QStringLiteral("/library.sqlite"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    switchTo(LibraryScope::recoveredAccount(id));
    // The state to wait for is Failed, so the screen is made without shownScreen(), which also
    // waits for a saved view.
    auto screen = makeScreen();
    ASSERT_TRUE(waitUntil([&] { return screen->pageState() == Screen::Failed; }));
    EXPECT_EQ(screen->errorText(), Schema::newerVersionMessage());
    QFile after(folder + QStringLiteral("/library.sqlite"));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    // Compares the whole file and not just its version, so any write to it, such as a migration or
    // a new table, would be noticed.
    EXPECT_EQ(after.readAll(), before);
}

// A search on screen follows what happens to the copies it found: a removal,
// a move to the other list, and a rename by another connection to the file
// (seen at the next write of this one).
TEST_F(ShelfScreenModelTest, ASearchFollowsRemovalsMovesAndOtherConnectionsWrites)
{
    // Four herons, one for each step and one that is left at the end. The egrets never match, so a
    // lost search would show in the count.
    const QList<Book> herons = addCopies(4, BookList::library, QStringLiteral("Heron"));
    addCopies(2, BookList::library, QStringLiteral("Egret"));
    auto screen = shownScreen();
    // Typed in lower case while the titles begin with a capital: the search ignores case.
    screen->setSearchFieldText(QStringLiteral("heron"));
    ASSERT_TRUE(showsRows(*screen, QStringLiteral("1–4 OF 4 BOOKS")));

    const std::shared_ptr<BookRepository> books = registry().facet<BooksFacet>().bookRepository();
    const std::shared_ptr<AppDatabase> database = registry().facet<LibraryFacet>().database();
    struct Step {
        const char *what;
        std::function<void()> write;
        QString header;
    };
    // The steps build on each other and each takes another heron away: 4 becomes 3, then 2, then
    // 1. Their order is fixed by the headers.
    const std::vector<Step> steps = {
        {"removed", [&] { runTask(books->applyPatch(herons[0].uuid, Json{{"deleted", true}})); },
         QStringLiteral("1–3 OF 3 BOOKS")},
        {"moved to the wish list", [&] { runTask(books->moveToShelf(herons[1].id, BookList::wishlist)); },
         QStringLiteral("1–2 OF 2 BOOKS")},
        {"renamed elsewhere",
         [&] {
             {
                 // The inner block closes the second connection before this one writes again. The
                 // change goes past the repository, so the screen gets no notice of it by itself.
                 Connection other(database->file());
                 other.execute("UPDATE books SET title = 'Plover' WHERE id = ?", herons[2].id);
             }
             // This write makes the screen look again. A crane does not match the search, so the
             // drop from 2 to 1 can come only from the renamed heron.
             addCopies(1, BookList::library, QStringLiteral("Crane"));
         },
         QStringLiteral("1–1 OF 1 BOOKS")},
    };
    for (const Step &step : steps) {
        step.write();
        EXPECT_TRUE(showsRows(*screen, step.header)) << step.what << ": " << screen->headerText().toStdString();
    }
}
