/*
 * Checks how the recorded cover issues of a library become attempt lines, cards and pages on the
 * recovery screen. The fixture opens a local library, records issues through the recovery service,
 * and then opens the screen model on a fake context and waits for its state to settle. The cards
 * of a page and the total count are separate reads, so the tests refresh one without the other to
 * reach the moments when they disagree. Changes made after opening are brought in by loading the
 * page, by a recount, or by closing the book page.
 */
#include "features/sync/cover_recovery_screen_model.h"

#include "data/covers/cover_recovery_service.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/book.h"
#include "providers/library_facet.h"
#include "util/async.h"
#include "data/graph/task_entry.h"
#include "providers/books_facet.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "support/registry_fixture.h"
#include "util/json.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace veltrane;
using test::runTask;
using test::waitUntil;

namespace {

TEST(CoverRecoveryScreen, AttemptsLine)
{
    // Built in local time, so the expected 9:05 PM holds in whatever time zone the test runs.
    const qint64 at = QDateTime(QDate(2026, 3, 4), QTime(21, 5)).toMSecsSinceEpoch();
    // The time is left out when it is missing or null. A count stored as the text "3" is not
    // converted but read as 0, and an empty issue also gives 0 attempts. Counts from a thousand up
    // are grouped.
    const struct {
        Json issue;
        const char *line;
    } cases[] = {
        {{{"attempts", 2}, {"atMs", at}}, "2 attempts \u00b7 Last tried Mar 4, 2026 9:05\u202fPM"},
        {{{"attempts", 1}, {"atMs", at}}, "1 attempt \u00b7 Last tried Mar 4, 2026 9:05\u202fPM"},
        {{{"attempts", 1234}}, "1,234 attempts"},
        {{{"attempts", "3"}, {"atMs", nullptr}}, "0 attempts"},
        {Json::object(), "0 attempts"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CoverRecoveryScreenModel::attemptsLine(c.issue), QString::fromUtf8(c.line)) << dumpJson(c.issue);
}

// `screen` is declared last and so destroyed first, before the context and the registry it works
// on.
class CoverRecoveryScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry = &fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(registry);
        context->navigator.depth = 2;
    }

    CoverRecoveryService &service() { return *registry->facet<BooksFacet>().coverRecoveryServiceProvider()->value(); }

    // `n` copies with an issue of `reason`, the first written last (so listed first).
    QList<Book> withIssues(int n, const QString &reason = QStringLiteral("transfer_failed"))
    {
        const QList<Book> books = fixture.addBooks(n, BookList::library, reason);
        for (const Book &b : books)
            runTask(service().fail(b.uuid, reason, CoverTransferDirection::upload));
        return books;
    }

    void clear(const QList<Book> &books)
    {
        for (const Book &b : books)
            runTask(service().clear(b.uuid));
    }

    // Clearing issues through the service leaves the shown count as it was; invalidating its
    // provider makes it be read again.
    void recount() { registry->facet<BooksFacet>().coverIssueCountProvider()->invalidate(); }

    void open()
    {
        screen = std::make_unique<CoverRecoveryScreenModel>();
        screen->setContext(&context->context);
        // Called by hand, since no QML engine creates the model here; the context has to be set
        // before it.
        screen->componentComplete();
        ASSERT_TRUE(waitUntil([&] { return screen->issuesState() != QStringLiteral("loading"); }));
    }

    // Waits for state and count together, as they come from separate reads and may change at
    // different moments. It does not look at the cards.
    bool shows(const QString &state, qint64 count) const
    {
        return waitUntil([&] { return screen->issuesState() == state && screen->count() == count; });
    }

    test::RegistryFixture fixture;
    ProviderRegistry *registry = nullptr;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<CoverRecoveryScreenModel> screen;
};

TEST_F(CoverRecoveryScreenTest, NoIssuesReadsAllCoversAreFine)
{
    open();
    ASSERT_TRUE(shows(QStringLiteral("empty"), 0));
    // Having no issues is a normal result: the body is ready and only the list is empty.
    EXPECT_EQ(screen->body(), QStringLiteral("ready"));
    EXPECT_EQ(screen->emptyTitle(), QStringLiteral("All covers are fine"));
    EXPECT_EQ(screen->emptyMessage(), QStringLiteral("No cover photo issues recorded for this library."));
    EXPECT_FALSE(screen->pagerShown());
}

// 41 issues: three pages; a count that drops while page 2 is shown brings
// the screen back to page 1, and an empty page under a stale count says so.
TEST_F(CoverRecoveryScreenTest, PagesFollowTheCount)
{
    // With 20 cards to a page, 41 issues make pages of 20, 20 and 1, so the last page holds a
    // single card.
    const QList<Book> books = withIssues(41);
    open();
    ASSERT_TRUE(shows(QStringLiteral("items"), 41));
    EXPECT_EQ(screen->pagerText(), QStringLiteral("Page 1 \u00b7 41 affected copies"));
    EXPECT_EQ(screen->cards().size(), 20);
    EXPECT_FALSE(screen->previousEnabled());
    for (int page = 0; page < 2; ++page) {
        EXPECT_TRUE(screen->nextEnabled()) << page;
        screen->nextPage();
        // page() counts from 0 while the pager text counts from 1: page 2 here reads "Page 3"
        // below.
        ASSERT_TRUE(waitUntil([&] { return screen->page() == page + 1 && screen->issuesState() == "items"; }));
    }
    EXPECT_EQ(screen->pagerText(), QStringLiteral("Page 3 \u00b7 41 affected copies"));
    EXPECT_EQ(screen->cards().size(), 1);
    EXPECT_FALSE(screen->nextEnabled());
    EXPECT_TRUE(screen->previousEnabled());

    screen->previousPage();
    ASSERT_TRUE(waitUntil([&] { return screen->page() == 1 && screen->cards().size() == 20; }));
    // Fixed elsewhere: the page reads empty while the count still says 41.
    clear(books.mid(0, 26));
    // Clearing 26 leaves 15 issues, all of which fit on the first page, so the second has nothing
    // left. Only the page is loaded here, which keeps the count at 41.
    runTask(screen->_loadPage());
    ASSERT_TRUE(shows(QStringLiteral("empty"), 41));
    EXPECT_EQ(screen->emptyTitle(), QStringLiteral("Nothing on this page"));
    EXPECT_EQ(screen->emptyMessage(), QStringLiteral("No issues on this page. Refreshing the count\u2026"));
    recount();
    // The new count of 15 needs one page only, so the model goes back to page 0, loads it and
    // hides the pager.
    ASSERT_TRUE(shows(QStringLiteral("items"), 15));
    EXPECT_EQ(screen->page(), 0);
    EXPECT_EQ(screen->cards().size(), 15);
    EXPECT_FALSE(screen->pagerShown());
}

// Guidance by reason, an unknown one as a failed transfer; only a missing
// photo offers the full backup.
TEST_F(CoverRecoveryScreenTest, CardsCarryTheGuidanceOfTheirReason)
{
    const Book missing = withIssues(1, QStringLiteral("local_missing")).first();
    const Book odd = fixture.addBook(QStringLiteral("Odd"));
    // This attempt and the failure after it count as one attempt together, as the card's text
    // confirms at the end.
    runTask(service().attempt(odd.uuid, CoverTransferDirection::download));
    // An issue written by an older version, with a reason outside the table.
    runTask(service().fail(odd.uuid, QStringLiteral("local_unreadable"), CoverTransferDirection::download));
    auto db = registry->facet<LibraryFacet>().database();
    // Changes only the reason inside the stored record, directly in the database, and keeps the
    // attempts and the time that the service wrote.
    runTask(toTask(db->run([](Connection &c, QString uuid) {
        c.execute("UPDATE book_extensions SET record = json_set(record, '$.coverIssue.reason', 'later_kind') "
                  "WHERE uuid = ?",
                  uuid);
    }, odd.uuid)));
    open();
    ASSERT_TRUE(shows(QStringLiteral("items"), 2));
    QMap<QString, QVariantMap> byTitle;
    for (const QVariant &card : screen->cards())
        byTitle.insert(card.toMap().value("title").toString(), card.toMap());
    // Two cards with the same title would fall together in the map; the size shows that none was
    // lost.
    ASSERT_EQ(byTitle.size(), 2);
    const QVariantMap gone = byTitle.value(missing.title);
    EXPECT_EQ(gone.value("guidance").toString(), CoverRecoveryService::guidance(QStringLiteral("local_missing")));
    EXPECT_TRUE(gone.value("restore").toBool());
    const QVariantMap other = byTitle.value(QStringLiteral("Odd"));
    EXPECT_EQ(other.value("guidance").toString(), QStringLiteral("Check your connection and retry this copy."));
    EXPECT_FALSE(other.value("restore").toBool());
    EXPECT_TRUE(other.value("attempts").toString().startsWith(QStringLiteral("1 attempt \u00b7 Last tried ")));
}

// In the local library nothing syncs: no sync button, no retry; the book
// page still opens, and closing it reads the page and the count again.
TEST_F(CoverRecoveryScreenTest, LocalLibraryReplacesButNeverRetries)
{
    const QList<Book> books = withIssues(2);
    open();
    ASSERT_TRUE(shows(QStringLiteral("items"), 2));
    EXPECT_FALSE(screen->accountLibrary());
    EXPECT_FALSE(screen->retryEnabled());
    // Called although the button is disabled: the model itself must refuse, so it never becomes
    // busy.
    screen->retry(books[0].uuid);
    EXPECT_FALSE(screen->busy());

    runTask(screen->_replacePhoto(books[0].uuid));
    ASSERT_EQ(context->navigator.visited, QStringList({QStringLiteral("/book/%1").arg(books[0].id)}));
    // The route needs the book's id, looked up from the copy's uuid. An unknown uuid opens
    // nothing, so the number of visits stays at 1.
    runTask(screen->_replacePhoto(QStringLiteral("no-such-copy")));
    EXPECT_EQ(context->navigator.visited.size(), 1);

    // Cleared before the pop, because closing the book page is what starts the new reads.
    clear({books[0]});
    ASSERT_TRUE(context->navigator.pop());
    ASSERT_TRUE(shows(QStringLiteral("items"), 1));
    // The count and the page are read apart: the page may come a moment
    // after the count, showing its previous cards meanwhile.
    EXPECT_TRUE(waitUntil([&] { return screen->cards().size() == 1; })) << screen->cards().size();

    screen->restoreBackup();
    EXPECT_EQ(context->navigator.visited.last(), QStringLiteral("/backup"));
}

} // namespace
