/*
 * Checks the page model of a single book at two levels. The presentation tests call its static
 * helpers on plain values, with no page, registry or database. The fixture tests drive a live page
 * over an opened library, with a fake navigator and a UI host that records snack bars and dialogs.
 * Their usual path is to store a copy, open its page, run one of the page's coroutines to its end
 * and read the stored row back. The page learns of writes asynchronously, so a test waits until
 * the page shows a change before it relies on the page's copy.
 */
#include "features/book/book_detail_screen_model.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/errors/user_errors.h"
#include "data/graph/stream_entry.h"
#include "data/models/library_scope.h"
#include "data/movements/movement_service.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_controller.h"
#include "features/organization/organization_editor_model.h"
#include "features/value/money_editor.h"
#include "providers/books_facet.h"
#include "providers/family_sizes.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/sync_facet.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/crypto.h"
#include "util/text.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

// Halves go up: 0.5 gives 1, 2.5 gives 3 and 4.5 gives 5. Rounding halves to the even number would
// give 0, 2 and 4, so these rows tell the two apart. No rating fills as many stars as 0.0, namely
// none.
TEST(BookDetailPresentation, StarsFilledForARating)
{
    const std::pair<std::optional<double>, int> cases[] = {
        {std::nullopt, 0}, {0.0, 0}, {0.4, 0}, {0.5, 1}, {2.4, 2}, {2.5, 3}, {3.0, 3}, {4.5, 5}, {5.0, 5},
    };
    // A missing rating is printed as -1, so its failure can be told from that of 0.0, which
    // expects the same count.
    for (const auto &[rating, stars] : cases)
        EXPECT_EQ(BookDetailScreenModel::starsFor(rating), stars) << rating.value_or(-1);
}

// The text is rewritten only when it is exactly a zero-padded year, month and day, or year and
// month, that exists in the calendar. Everything else comes back character for character, down to
// a leading space, so an imprecise date such as "circa 1900" is still shown.
TEST(BookDetailPresentation, PublishedDatesByTheirForm)
{
    const std::pair<const char *, const char *> cases[] = {
        {"2021-03-05", "Mar 5, 2021"},
        {"2021-12-31", "Dec 31, 2021"},
        {"2021-03", "Mar 2021"},
        {"2021", "2021"},
        {"circa 1900", "circa 1900"},
        // Of the right form but no such day or month: as stored.
        {"2021-02-30", "2021-02-30"},
        {"2021-13", "2021-13"},
        {"2021-3-5", "2021-3-5"},
        {" 2021-03-05", " 2021-03-05"},
    };
    for (const auto &[stored, shown] : cases)
        EXPECT_EQ(BookDetailScreenModel::_friendlyDate(QString::fromUtf8(stored)), QString::fromUtf8(shown)) << stored;
}

// The facts come in a fixed order, so the whole list is compared and not just its members.
TEST(BookDetailPresentation, FactsEachOnlyWhenPresent)
{
    using Fact = BookDetailScreenModel::Fact;
    Book full;
    full.publisher = QStringLiteral("Ace");
    full.publishedDate = QStringLiteral("1965-08");
    full.pageCount = 1234;
    full.isbn = QStringLiteral("9780441172719");
    EXPECT_EQ(BookDetailScreenModel::_facts(full),
              (QList<Fact>{{"Publisher", "Ace"}, {"Published", "Aug 1965"}, {"Length", "1,234 pages"},
                           {"ISBN", "9780441172719"}}));

    // A page count of 0 is a stored value and gets its row, while a publisher that is set but
    // empty gets none. Testing the count for truth instead of presence would lose this row.
    Book zero;
    zero.pageCount = 0;
    zero.publisher = QString();
    EXPECT_EQ(BookDetailScreenModel::_facts(zero), (QList<Fact>{{"Length", "0 pages"}}));
    // Only a count of exactly 1 takes the singular; 0 above takes the plural.
    Book one;
    one.pageCount = 1;
    EXPECT_EQ(BookDetailScreenModel::_facts(one), (QList<Fact>{{"Length", "1 page"}}));

    // Nothing to tell: no "Details" section.
    Book none;
    // Set but empty texts must count as absent here too, or the list would hold rows with a label
    // and no value.
    none.isbn = QString();
    none.publishedDate = QString();
    EXPECT_TRUE(BookDetailScreenModel::_facts(none).isEmpty());
}

TEST(BookDetailPresentation, SeriesLineAndOrganizationSummary)
{
    // A new book has no series, which gives an empty line and not a bare separator.
    Book book;
    EXPECT_EQ(BookDetailScreenModel::seriesLineFor(book), "");
    book.series = QStringLiteral("Dune");
    EXPECT_EQ(BookDetailScreenModel::seriesLineFor(book), "Dune");
    // A whole index loses its fraction: 2.0 is shown as 2, while 2.5 below keeps it.
    book.seriesIndex = 2.0;
    EXPECT_EQ(BookDetailScreenModel::seriesLineFor(book), "Dune · Book 2");
    book.seriesIndex = 2.5;
    EXPECT_EQ(BookDetailScreenModel::seriesLineFor(book), "Dune · Book 2.5");
    // The shortest exact form, never rounded to six digits.
    book.seriesIndex = 2.123456;
    EXPECT_EQ(BookDetailScreenModel::seriesLineFor(book), "Dune · Book 2.123456");
    // 0.1 has no exact binary form, so printing with a fixed high precision would show stray
    // digits at the end.
    book.seriesIndex = 0.1;
    EXPECT_EQ(BookDetailScreenModel::seriesLineFor(book), "Dune · Book 0.1");

    // The parts are joined in the order shelf, location, tags, and empty ones are skipped before
    // joining. The tags "sci-fi", "" and "signed" therefore add two parts, with no doubled
    // separator between them. Tags that are null count as no tags.
    EXPECT_EQ(BookDetailScreenModel::_organizationSummary(Json::object()), "");
    EXPECT_EQ(BookDetailScreenModel::_organizationSummary(
                  {{"shelfName", "Den"}, {"physicalLocation", "Top shelf"}, {"tags", {"sci-fi", "", "signed"}}}),
              "Den · Top shelf · sci-fi · signed");
    EXPECT_EQ(BookDetailScreenModel::_organizationSummary({{"shelfName", ""}, {"tags", {"gift"}}}), "gift");
    EXPECT_EQ(BookDetailScreenModel::_organizationSummary({{"physicalLocation", "Box 3"}, {"tags", nullptr}}), "Box 3");
}

namespace {


// Holds one open library and at most one page for a test. The helpers write and read rows through
// the registry, while the page is driven directly, so what is stored and what is shown can be
// checked apart.
class BookDetailScreenModelTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can take the registry
    // and context as present.
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        // The pass the sync controller schedules on its build goes by first.
        test::settleEvents();
        context = std::make_unique<ScreenContext>(fixture.registry.get(), &ui, &navigator);
    }
    // The order matters. Dismissing the dialog first lets a coroutine that still waits on it
    // finish while its page exists. Only then does the page go, and the last pass over the event
    // loop runs what it left queued while the registry and context are still there.
    void TearDown() override
    {
        ui.dismissHostedDialog();
        page.reset();
        test::settleEvents();
    }

    ProviderRegistry &registry() { return *fixture.registry; }

    Book add(const QString &title, BookList list = BookList::library, ManualBookEntry entry = {})
    {
        return fixture.addBook(title, list, std::move(entry));
    }
    Book reread(qint64 id) const { return fixture.reread(id); }
    // Returns when the write is done, which may be before the page has seen it. Follow it with
    // shows() before checking anything the page displays.
    void patch(const Book &book, Json fields)
    {
        runTask(registry().facet<BooksFacet>().bookRepository()->applyPatch(book.uuid, std::move(fields), std::nullopt, false));
    }

    // The page of a copy, once it shows it.
    BookDetailScreenModel &open(const Book &book)
    {
        // Depth 2 stands for this page lying on top of another, so a page that closes itself shows
        // up as depth 1.
        navigator.depth = 2;
        // Replaces the page of an earlier call, so a reference that call returned must no longer
        // be used.
        page = std::make_unique<BookDetailScreenModel>();
        page->setContext(context.get());
        page->setBookId(book.id);
        // A non-fatal check, because a fatal one cannot be used in a function that returns a
        // value. If the page never loads, the failure is recorded and the test goes on.
        EXPECT_TRUE(waitUntil([&] { return page->pageState() == QStringLiteral("loaded"); }));
        return *page;
    }
    // Waits until the page shows the copy as `pred` wants it.
    bool shows(const std::function<bool(const Book &)> &pred)
    {
        // The page may have no copy yet, so that is tested before the predicate gets a reference
        // to it.
        return waitUntil([&] { return page->book() && pred(*page->book()); });
    }

    // Selects the other scope first and then waits for its library to open. The fatal check only
    // leaves this helper, not the calling test, though the test still fails.
    void switchLibrary()
    {
        registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
        ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    }
    // Needed before rereading a copy after switchLibrary(), since its id belongs to the local
    // library.
    void backToLocal()
    {
        registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    }

    QStringList snackTexts() const
    {
        QStringList out;
        for (const SnackBarRequest &bar : ui.snackBars)
            out << bar.text;
        return out;
    }
    // Tests compare this count before and after an action and only ask that it grew, so they don't
    // depend on how many runs one write causes.
    quint64 syncRuns() { return registry().facet<SyncFacet>().syncController()->runCalls(); }

    // Members are destroyed in reverse order: the page goes before the context it was given, and
    // the context before the registry, UI host and navigator it points to. Keep this order when
    // adding members.
    test::RegistryFixture fixture;
    test::DialogHookUiHost ui;
    test::FakeNavigator navigator;
    std::unique_ptr<ScreenContext> context;
    std::unique_ptr<BookDetailScreenModel> page;
};

} // namespace

TEST_F(BookDetailScreenModelTest, PageStatesAndTheCopyByListAndOwnership)
{
    page = std::make_unique<BookDetailScreenModel>();
    page->setContext(context.get());
    // No copy has this id, so the page must settle on "missing" and not keep waiting for a row.
    page->setBookId(9999);
    ASSERT_TRUE(waitUntil([&] { return page->pageState() == QStringLiteral("missing"); }));

    const Book wish = add(QStringLiteral("Wanted"), BookList::wishlist);
    open(wish);
    EXPECT_TRUE(page->wishlist());
    EXPECT_EQ(page->priceAlertSubtitle(), "Off. Tap to hear about a price drop.");
    EXPECT_EQ(page->authorsText(), "Unknown author");
    // The amount is shown with two decimals, so 9.5 becomes $9.50.
    patch(wish, {{"targetPrice", 9.5}});
    ASSERT_TRUE(shows([](const Book &b) { return b.targetPrice == 9.5; }));
    EXPECT_EQ(page->priceAlertSubtitle(), "Notify at or below $9.50");

    // What the ownership row should show for one stored state, keyed by the state's stored name.
    struct Case {
        const char *state;
        QString title, subtitle, button;
        bool active;
    };
    const Case cases[] = {
        {"active", "On your shelf", "Track a loan, sale, gift, donation or loss.", "Track", true},
        {"loaned", "Loaned out", "This copy is away from your shelf.", "Returned", false},
        {"sold", "Sold", "Kept in your collection history.", "Reacquire", false},
        {"gifted", "Gifted", "Kept in your collection history.", "Reacquire", false},
        {"donated", "Donated", "Kept in your collection history.", "Reacquire", false},
        {"lost", "Lost", "Kept in your collection history.", "Reacquire", false},
    };
    const Book owned = add(QStringLiteral("Owned"));
    open(owned);
    EXPECT_FALSE(page->wishlist());
    // All states pass through the same open page, so each step also checks that the row follows a
    // change without the page being opened again.
    for (const Case &c : cases) {
        patch(owned, {{"ownershipState", c.state}});
        // The labels come from the page's copy, so checking them before the new state arrives
        // would compare against the previous case.
        ASSERT_TRUE(shows([&](const Book &b) { return enumName(b.ownershipState) == QLatin1String(c.state); }))
            << c.state;
        EXPECT_EQ(page->ownershipTitle(), c.title) << c.state;
        EXPECT_EQ(page->ownershipSubtitle(), c.subtitle) << c.state;
        EXPECT_EQ(page->ownershipButton(), c.button) << c.state;
        EXPECT_EQ(page->ownershipActive(), c.active) << c.state;
    }

    // A copy removed elsewhere stays on the page.
    runTask(BookRepository(*registry().facet<LibraryFacet>().database()).applyPatch(owned.uuid, {{"deleted", true}}));
    ASSERT_TRUE(shows([](const Book &b) { return b.deleted; }));
    EXPECT_EQ(page->pageState(), "loaded");
}

TEST_F(BookDetailScreenModelTest, AddCoverOnlyWithoutPathAndAddress)
{
    struct Case {
        const char *name;
        std::optional<QString> url, path;
        bool badge;
    };
    // An empty text counts the same as none, so the badge shows in both of the first two cases.
    // Either an address or a file is enough to hide it.
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, true},
        {"both empty", QString(), QString(), true},
        {"an address", QStringLiteral("https://covers.example/1.jpg"), std::nullopt, false},
        {"a file", std::nullopt, QStringLiteral("assets/1.jpg"), false},
    };
    for (const Case &c : cases) {
        ManualBookEntry entry;
        entry.coverUrl = c.url;
        entry.localCoverPath = c.path;
        open(add(QString::fromUtf8(c.name), BookList::library, entry));
        EXPECT_EQ(page->showAddCover(), c.badge) << c.name;
    }
    // The badge and "Edit" both open the edit form.
    page->edit();
    // The page is still the one from the last case, so the expected id is asked of the page
    // itself.
    EXPECT_EQ(navigator.visited.last(), QStringLiteral("/add?edit=%1").arg(page->bookId()));
}

TEST_F(BookDetailScreenModelTest, StarsWriteWholeRatingsAndARefusalSaysWhy)
{
    const Book book = add(QStringLiteral("Rated"));
    // The stored 2.5 already shows as three stars. Setting 3 must still write 3.0, which a page
    // comparing only the filled stars would skip as no change.
    patch(book, {{"rating", 2.5}});
    open(book);
    EXPECT_EQ(page->filledStars(), 3);

    const quint64 runs = syncRuns();
    runTask(page->_setRating(3));
    const Book stored = reread(book.id);
    ASSERT_TRUE(stored.rating.has_value());
    EXPECT_EQ(*stored.rating, 3.0);
    EXPECT_GT(syncRuns(), runs);
    ASSERT_TRUE(shows([](const Book &b) { return b.rating == 3.0; }));
    EXPECT_EQ(page->filledStars(), 3);
    EXPECT_TRUE(ui.snackBars.isEmpty());

    // A copy removed elsewhere refuses the write.
    runTask(BookRepository(*registry().facet<LibraryFacet>().database()).applyPatch(book.uuid, {{"deleted", true}}));
    ASSERT_TRUE(shows([](const Book &b) { return b.deleted; }));
    // The stored 3.0 must survive the refused 5, and the snack bar is the only sign of the
    // refusal.
    runTask(page->_setRating(5));
    EXPECT_EQ(reread(book.id).rating, 3.0);
    EXPECT_EQ(snackTexts(), QStringList{BookDetailScreenModel::kRatingFailed});
    EXPECT_EQ(ui.snackBars[0].durationMs, 4000);
}

namespace {

// An SQL function that does nothing but fail with SQLite's "full" code. The statement that calls
// it fails with that code too, so no disk has to be filled.
void diskFull(sqlite3_context *context, int, sqlite3_value **)
{
    sqlite3_result_error_code(context, SQLITE_FULL);
}

} // namespace

// A write the disk cannot take is no change made elsewhere: the rating says
// it was not saved, as the status does, and the copy stays as it was.
TEST_F(BookDetailScreenModelTest, ARatingTheDiskCannotTakeIsNotBlamedOnAConflict)
{
    const Book book = add(QStringLiteral("Rated"));
    open(book);
    // The function is registered on this one connection, and the trigger is temporary, so it
    // belongs to the same connection and never enters the stored schema. A lasting trigger would
    // break updates on connections without the function. It fires before the update, so the
    // statement fails with the row unchanged.
    runTask(toTask(registry().facet<LibraryFacet>().database()->run([](Connection &c) {
        sqlite3_create_function_v2(c.handle(), "disk_full", 0, SQLITE_UTF8, nullptr, &diskFull, nullptr, nullptr,
                                   nullptr);
        c.exec("CREATE TEMP TRIGGER full_disk BEFORE UPDATE ON main.books BEGIN SELECT disk_full(); END");
    })));
    runTask(page->_setRating(4));
    EXPECT_FALSE(reread(book.id).rating.has_value());
    // The trigger stops every update of the table, so the same setup serves the status write,
    // which has a message of its own.
    runTask(page->_setStatus(ReadingStatus::read));
    EXPECT_EQ(reread(book.id).status, ReadingStatus::unread);
    EXPECT_EQ(snackTexts(), (QStringList{BookDetailScreenModel::kRatingNotSaved, BookDetailScreenModel::kStatusFailed}));
}

TEST_F(BookDetailScreenModelTest, TheCurrentStatusIsWrittenAgainAndReadAfresh)
{
    const Book book = add(QStringLiteral("Status"));
    open(book);
    // Listens to the provider entry for this copy rather than to the page, because writing the
    // same status again changes nothing the page could show.
    std::shared_ptr<StreamEntry<std::optional<Book>>> row = registry().facet<BooksFacet>().bookById().get(book.id);
    int publications = 0;
    QObject::connect(row.get(), &ProviderNode::changed, [&] { ++publications; });

    const quint64 runs = syncRuns();
    // The copy is already unread. A shortcut for an unchanged status would leave both counts where
    // they were.
    runTask(page->_setStatus(ReadingStatus::unread));
    EXPECT_GT(publications, 0);
    EXPECT_GT(syncRuns(), runs);

    runTask(page->_setStatus(ReadingStatus::read));
    ASSERT_TRUE(shows([](const Book &b) { return b.status == ReadingStatus::read; }));
    EXPECT_EQ(page->statusIndex(), 2);
    EXPECT_TRUE(ui.snackBars.isEmpty());
}

TEST_F(BookDetailScreenModelTest, MoveToLibraryClosesThePageOrSaysWhyItFailed)
{
    const Book wish = add(QStringLiteral("Wanted"), BookList::wishlist);
    open(wish);
    // Success has three effects: the stored list changes, a snack bar says so and the page closes,
    // taking the depth from 2 to 1.
    runTask(page->_moveToLibrary());
    EXPECT_EQ(reread(wish.id).list, BookList::library);
    EXPECT_EQ(snackTexts(), QStringList{BookDetailScreenModel::kMoved});
    EXPECT_EQ(navigator.depth, 1);

    // A copy removed meanwhile cannot move: the page stays and says so.
    ui.snackBars.clear();
    const Book gone = add(QStringLiteral("Gone"), BookList::wishlist);
    open(gone);
    runTask(BookRepository(*registry().facet<LibraryFacet>().database()).applyPatch(gone.uuid, {{"deleted", true}}));
    ASSERT_TRUE(shows([](const Book &b) { return b.deleted; }));
    runTask(page->_moveToLibrary());
    EXPECT_EQ(reread(gone.id).list, BookList::wishlist);
    EXPECT_EQ(navigator.depth, 2);
    ASSERT_EQ(ui.snackBars.size(), 1);
    // The expected text is made from a StateError with the message "x". The two can only match if
    // the page shows the general wording for this kind of error and not the message it was thrown
    // with.
    EXPECT_EQ(ui.snackBars[0].text, userError(std::make_exception_ptr(StateError(QStringLiteral("x")))));
}

TEST_F(BookDetailScreenModelTest, PriceAlertAndValueGoThroughTheMoneyEditor)
{
    const Book wish = add(QStringLiteral("Wanted"), BookList::wishlist);
    open(wish);

    // Saved: the target price in dollars.
    QCoro::Task<void> editing = page->_editPriceAlert();
    // The coroutine has already run up to its dialog when the call returns, so the editor can be
    // fetched at once. Awaiting the task before answering the editor would wait for an answer that
    // never comes.
    auto *editor = ui.openHostedDialog<MoneyEditor>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->title(), "Price alert");
    EXPECT_EQ(editor->label(), "Notify at or below (USD)");
    EXPECT_EQ(editor->description(),
              "Alerts need a matching offer for a physical edition, which isn’t always available.");
    EXPECT_EQ(editor->initialAmount(), "");
    editor->setText(QStringLiteral("12.5"));
    editor->save();
    runTask(std::move(editing));
    EXPECT_EQ(reread(wish.id).targetPrice, 12.5);
    // The next edit fills its editor from the page's copy, so the page has to show 12.5 before
    // "12.50" can be expected.
    ASSERT_TRUE(shows([](const Book &b) { return b.targetPrice == 12.5; }));

    // Dismissed: nothing changes. Cleared: no target price.
    editing = page->_editPriceAlert();
    editor = ui.openHostedDialog<MoneyEditor>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->initialAmount(), "12.50");
    ui.dismissHostedDialog();
    runTask(std::move(editing));
    EXPECT_EQ(reread(wish.id).targetPrice, 12.5);
    editing = page->_editPriceAlert();
    // Clearing also closes the editor, so no save follows. This differs from dismissing, which
    // leaves the price as it was.
    ui.openHostedDialog<MoneyEditor>()->clear();
    runTask(std::move(editing));
    EXPECT_EQ(reread(wish.id).targetPrice, std::nullopt);

    // The value of a library copy: the manual value in its money form.
    const Book owned = add(QStringLiteral("Owned"));
    open(owned);
    editing = page->_editValue();
    editor = ui.openHostedDialog<MoneyEditor>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->title(), "Your edition value");
    EXPECT_EQ(editor->label(), "Manual value (USD)");
    editor->setText(QStringLiteral("20"));
    editor->save();
    runTask(std::move(editing));
    EXPECT_EQ(reread(owned.id).estimatedValue, 20.0);
    // One edit is stored in two forms: the number 20.0 on the book, and in the sync details a
    // money object whose amount is the text "20.00".
    EXPECT_EQ(runTask(BookSyncStore(*registry().facet<LibraryFacet>().database()).details(owned.uuid))["manualValue"],
              (Json{{"amount", "20.00"}, {"currency", "USD"}}));
    // A second edit of the value it set is not refused as a change elsewhere.
    ASSERT_TRUE(shows([](const Book &b) { return b.estimatedValue == 20.0; }));
    editing = page->_editValue();
    ui.openHostedDialog<MoneyEditor>()->clear();
    runTask(std::move(editing));
    EXPECT_EQ(reread(owned.id).estimatedValue, std::nullopt);
    EXPECT_TRUE(ui.snackBars.isEmpty());

    // A stored amount the editor cannot read: it does not open.
    runTask(toTask(registry().facet<LibraryFacet>().database()->run([id = owned.id](Connection &c) {
        // Plain SQL gets a negative amount into the row without going through the page or the
        // repository. Such a write does not announce itself, so the table is marked as changed by
        // hand; otherwise the page would not read the row again and the wait below would fail.
        c.execute("UPDATE books SET estimated_value = -4 WHERE id = ?", id);
        c.markChanged(QStringLiteral("books"));
    })));
    ASSERT_TRUE(shows([](const Book &b) { return b.estimatedValue == -4.0; }));
    // The host's list is compared by size, since editors opened earlier in this test may still be
    // counted in it.
    const qsizetype dialogs = ui.hostedDialogs.size();
    runTask(page->_editValue());
    EXPECT_EQ(ui.hostedDialogs.size(), dialogs);
    EXPECT_TRUE(ui.snackBars.isEmpty());
}

// Each block starts an action on a local copy, switches the library while the dialog is open,
// confirms the dialog and returns to the local library to check the row. The confirmed answer must
// be dropped, not written to either the old library or the new one.
TEST_F(BookDetailScreenModelTest, ALibrarySwitchUnderADialogWritesNothing)
{
    const Book wish = add(QStringLiteral("Wanted"), BookList::wishlist);
    const Book owned = add(QStringLiteral("Owned"));

    // The price alert's money editor.
    open(wish);
    // The action starts before the switch, so the dialog belongs to a library that is no longer
    // the selected one when it is saved.
    QCoro::Task<void> editing = page->_editPriceAlert();
    switchLibrary();
    auto *editor = ui.openHostedDialog<MoneyEditor>();
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("30"));
    editor->save();
    runTask(std::move(editing));
    backToLocal();
    EXPECT_EQ(reread(wish.id).targetPrice, std::nullopt);

    // The value's money editor.
    open(owned);
    editing = page->_editValue();
    switchLibrary();
    editor = ui.openHostedDialog<MoneyEditor>();
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("30"));
    editor->save();
    runTask(std::move(editing));
    backToLocal();
    EXPECT_EQ(reread(owned.id).estimatedValue, std::nullopt);

    // The organization editor.
    open(owned);
    QCoro::Task<void> organizing = page->_organize();
    // Unlike the money editor, this one is not there as soon as the call returns, so the test
    // waits for it before switching.
    ASSERT_TRUE(waitUntil([&] { return ui.openHostedDialog<OrganizationEditorModel>() != nullptr; }));
    switchLibrary();
    auto *organizer = ui.openHostedDialog<OrganizationEditorModel>();
    organizer->setShelfText(QStringLiteral("Den"));
    organizer->save();
    runTask(std::move(organizing));
    backToLocal();
    // A shelf name that is absent and one stored as null both read as null here, so either passes
    // as nothing written.
    EXPECT_EQ(runTask(BookSyncStore(*registry().facet<LibraryFacet>().database()).details(owned.uuid)).value("shelfName", Json()), Json());

    // The removal dialog.
    open(owned);
    ui.dialogAnswers.enqueue(QStringLiteral("remove"));
    // This dialog takes its answer from the queue, which leaves the test no moment between opening
    // and answering. The hook runs the switch in that gap.
    ui.whileOpen = [&] { switchLibrary(); };
    runTask(page->_delete());
    // Cleared so that no later dialog switches the library again.
    ui.whileOpen = {};
    backToLocal();
    EXPECT_FALSE(reread(owned.id).deleted);
    EXPECT_TRUE(ui.snackBars.isEmpty());
}

TEST_F(BookDetailScreenModelTest, ReturnedNeedsExactlyOneOpenLoan)
{
    // The wording for a StateError whatever its own message, used for both refusals below.
    const QString general = userError(std::make_exception_ptr(StateError(QStringLiteral("x"))));
    MovementService movements(*registry().facet<LibraryFacet>().database());

    // No open loan at all (the loan never reached this device).
    const Book none = add(QStringLiteral("None"));
    // Sets the state alone and records no movement, so the copy says it is loaned while there is
    // no loan to close.
    patch(none, {{"ownershipState", "loaned"}});
    open(none);
    ASSERT_TRUE(shows([](const Book &b) { return b.ownershipState == OwnershipState::loaned; }));
    runTask(page->_markReturned());
    EXPECT_EQ(reread(none.id).ownershipState, OwnershipState::loaned);
    EXPECT_EQ(snackTexts(), QStringList{general});

    // Two open loans: one recorded here, one from the server.
    const Book two = add(QStringLiteral("Two"));
    MovementDetails loan;
    loan.destination = QStringLiteral("Ana");
    loan.eventAt = QDateTime::currentDateTime();
    runTask(movements.recordMovement(two.uuid, OwnershipState::loaned, loan));
    // A null return time is what makes this second loan open. With Ana's loan recorded above,
    // nothing tells which of the two came back, so the copy must stay loaned.
    Json event = {{"id", toStd(uuidV4())}, {"bookUuid", toStd(two.uuid)}, {"type", "loaned"},
                  {"destination", "Ben"},  {"eventAt", 1'700'000'000'000},  {"returnedAt", nullptr},
                  {"revision", 1}};
    runTask(movements.applyPage({{"movements", {event}}}));
    open(two);
    runTask(page->_markReturned());
    EXPECT_EQ(reread(two.id).ownershipState, OwnershipState::loaned);
    // The list is not cleared between the cases, so the refusal from the first copy is still in
    // front.
    EXPECT_EQ(snackTexts(), (QStringList{general, general}));

    // One: returned, read afresh, a sync started.
    const Book one = add(QStringLiteral("One"));
    runTask(movements.recordMovement(one.uuid, OwnershipState::loaned, loan));
    open(one);
    const quint64 runs = syncRuns();
    // Goes through the button's own entry point, which gives no task to wait for; the changed
    // state on the page is the sign that it finished.
    page->ownershipAction();
    ASSERT_TRUE(shows([](const Book &b) { return b.ownershipState == OwnershipState::active; }));
    EXPECT_GT(syncRuns(), runs);
    // Still the two refusals from before, so a successful return adds no message.
    EXPECT_EQ(ui.snackBars.size(), 2);
}

TEST_F(BookDetailScreenModelTest, ADepartedCopyIsReacquired)
{
    const Book sold = add(QStringLiteral("Sold"));
    MovementDetails sale;
    sale.eventAt = QDateTime::currentDateTime();
    // Recorded as a movement and not patched as a bare state, so the copy has a sale behind it
    // when it is taken back.
    runTask(MovementService(*registry().facet<LibraryFacet>().database()).recordMovement(sold.uuid, OwnershipState::sold, sale));
    open(sold);
    ASSERT_EQ(page->ownershipButton(), "Reacquire");
    // For a copy that has left, this finishes without a dialog being answered: the state goes
    // straight back to active.
    runTask(page->_trackCopy());
    EXPECT_EQ(reread(sold.id).ownershipState, OwnershipState::active);
    ASSERT_TRUE(shows([](const Book &b) { return b.ownershipState == OwnershipState::active; }));
    EXPECT_EQ(page->ownershipButton(), "Track");
}

TEST_F(BookDetailScreenModelTest, OrganizeStartsFromTheCopysRecordAndShowsTheSummary)
{
    const Book book = add(QStringLiteral("Organized"));
    runTask(BookRepository(*registry().facet<LibraryFacet>().database())
                .applyPatch(book.uuid, {{"shelfName", "Den"}, {"tags", {"sci-fi"}}}));
    open(book);
    // The summary can arrive later than the "loaded" state, so it gets a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return page->organizationText() == QStringLiteral("Den · sci-fi"); }));

    QCoro::Task<void> organizing = page->_organize();
    ASSERT_TRUE(waitUntil([&] { return ui.openHostedDialog<OrganizationEditorModel>() != nullptr; }));
    auto *editor = ui.openHostedDialog<OrganizationEditorModel>();
    EXPECT_EQ(editor->shelfText(), "Den");
    // Only the shelf and location are edited. The tag must come through untouched, so the summary
    // goes from "Den · sci-fi" to "Box 3 · sci-fi".
    editor->setShelfText(QString());
    editor->setLocationText(QStringLiteral("Box 3"));
    editor->save();
    runTask(std::move(organizing));
    ASSERT_TRUE(waitUntil([&] { return page->organizationText() == QStringLiteral("Box 3 · sci-fi"); }));
    EXPECT_TRUE(ui.snackBars.isEmpty());

    // Nothing set: the row's invitation.
    organizing = page->_organize();
    ASSERT_TRUE(waitUntil([&] { return ui.openHostedDialog<OrganizationEditorModel>() != nullptr; }));
    editor = ui.openHostedDialog<OrganizationEditorModel>();
    editor->setLocationText(QString());
    editor->setTagsText(QString());
    editor->save();
    runTask(std::move(organizing));
    ASSERT_TRUE(waitUntil([&] { return page->organizationText() == QStringLiteral("Choose a shelf, spot or tags."); }));
}

TEST_F(BookDetailScreenModelTest, RemovalAsksFirstThenClosesThePage)
{
    const Book book = add(QStringLiteral("Ulysses"));
    open(book);
    // "Cancel": nothing happens.
    ui.dialogAnswers.enqueue(QStringLiteral("cancel"));
    // The answer is queued before the call, because the task runs through the dialog to its end in
    // one go.
    runTask(page->_delete());
    ASSERT_EQ(ui.dialogs.size(), 1);
    EXPECT_EQ(ui.dialogs[0].title, "Remove book?");
    EXPECT_EQ(ui.dialogs[0].message, "Remove \"Ulysses\" from your collection?");
    EXPECT_FALSE(reread(book.id).deleted);
    EXPECT_EQ(navigator.depth, 2);

    ui.dialogAnswers.enqueue(QStringLiteral("remove"));
    runTask(page->_delete());
    // The row can still be read after removal, with its deleted flag set.
    EXPECT_TRUE(reread(book.id).deleted);
    EXPECT_EQ(navigator.depth, 1);
    ASSERT_EQ(ui.snackBars.size(), 1);
    EXPECT_EQ(ui.snackBars[0].actionLabel, "Undo");
}

TEST_F(BookDetailScreenModelTest, PlacesToBuyWithoutALookupAndHandlesDroppedOnClose)
{
    ManualBookEntry entry;
    entry.isbn = QStringLiteral("9780441172719");
    entry.authors = QStringLiteral("Frank Herbert");
    const Book book = add(QStringLiteral("Dune"), BookList::library, entry);
    open(book);
    // The lookup finds nothing here (nobody listens): six shops, none with a price.
    ASSERT_EQ(page->purchaseOptions().size(), 6);
    EXPECT_EQ(page->purchaseOptions().first().storeLabel(), "Amazon");
    // With no offer found, the link is still built from the copy's ISBN.
    EXPECT_TRUE(page->purchaseOptions().first().link().contains(QStringLiteral("9780441172719")));
    // While the page is open it keeps one entry for its copy in each of these families.
    EXPECT_EQ(familySizes(registry()).bookById, 1);
    EXPECT_EQ(familySizes(registry()).bookLookup, 1);

    // Announces the pop while the page object still exists. The entries must be released on this
    // signal and not only when the page is destroyed; the pass over the event loop lets the
    // release take effect.
    emit navigator.aboutToPop(QStringLiteral("/book/%1").arg(book.id));
    test::settleEvents();
    EXPECT_EQ(familySizes(registry()).bookById, 0);
    EXPECT_EQ(familySizes(registry()).bookValue, 0);
    EXPECT_EQ(familySizes(registry()).bookLookup, 0);
}

// A copy whose every text is a mebibyte long: the page shows the start of
// each and lays out no whole one; the removal question names it cut too.
TEST_F(BookDetailScreenModelTest, ACopyOfMebibyteTextsShowsTheStartOfEach)
{
    const test::LongTextCopy copy = test::sql(*registry().facet<LibraryFacet>().database(), test::writeLongTextCopy);
    BookDetailScreenModel &shown = open(copy.book);
    // Waits for the invitation to be replaced, since the summary may come after the copy itself
    // and would otherwise be measured too early.
    ASSERT_TRUE(waitUntil([&] { return shown.organizationText() != QStringLiteral("Choose a shelf, spot or tags."); }));

    // Sweeps the page for its longest text, which also catches a field the table below does not
    // name.
    const test::LongestText longest = test::longestShownText(shown);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();

    const Book &stored = copy.book;
    // Pairs each shown text with its stored source. Description and notes have the longer text
    // limit, the others that of a single line.
    const struct {
        const char *name;
        QString shown;
        QString stored;
        qsizetype limit;
    } cases[] = {
        {"title", shown.title(), stored.title, kShownLineLength},
        {"authors", shown.authorsText(), stored.authors, kShownLineLength},
        {"series", shown.seriesLine(), *stored.series, kShownLineLength},
        {"description", shown.description(), *stored.description, kShownTextLength},
        {"notes", shown.notes(), *stored.notes, kShownTextLength},
        {"organization", shown.organizationText(), copy.shelfName, kShownLineLength},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(test::showsStartOf(c.shown, c.stored, c.limit)) << c.name;
    // The number survives the cut, so it is the series name that gets shortened and not the
    // finished line.
    EXPECT_TRUE(shown.seriesLine().endsWith(QStringLiteral(" · Book 2")));

    const QList<BookDetailScreenModel::Fact> facts = shown.facts();
    // Index 2 is skipped below because the length is made from a number and not from a stored
    // text.
    ASSERT_EQ(facts.size(), 4);
    EXPECT_TRUE(test::showsStartOf(facts[0].value, *stored.publisher, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(facts[1].value, *stored.publishedDate, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(facts[3].value, *stored.isbn, kShownLineLength));

    // Dismissed: nothing is removed.
    shown.remove();
    ASSERT_TRUE(waitUntil([&] { return !ui.dialogs.isEmpty(); }));
    EXPECT_TRUE(test::showsStartOf(ui.dialogs.last().message, stored.title, kShownLineLength));
}
