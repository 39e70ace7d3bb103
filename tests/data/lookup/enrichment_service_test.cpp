// The series back-fill over a real library database and the lookup fake:
// which copies it asks for, what it merges, the records it keeps and how a
// run is shared and stopped.
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/lookup/book_lookup_service.h"
#include "data/lookup/enrichment_service.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/fake_lookup_server.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/async.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using namespace std::chrono_literals;
using veltrane::test::FakeLookupServer;
using veltrane::test::HttpReply;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// Milliseconds since the epoch. The records hold absolute times in the same unit, so an expected
// expiry is this plus the wait.
const qint64 kStart = 1'800'000'000'000;

// One clock drives both services, the lookup's cache and the expiry of the stored records. The
// members build on each other from top to bottom, database first and enrichment last, so their
// order matters.
class EnrichmentTest : public ::testing::Test {
protected:
    template <typename F>
    auto sql(F fn)
    {
        return test::sql(*db, std::move(fn));
    }
    // Stores the ISBN just as given, hyphens included, and reads the copy back so that tests hold
    // what the database has.
    Book add(const QString &title, std::optional<QString> isbn, std::optional<QString> series = std::nullopt)
    {
        const qint64 id = runTask(repo.addManual({.title = title, .isbn = std::move(isbn), .series = std::move(series)}));
        return *runTask(repo.getById(id));
    }
    // Gives nothing when no row exists, which is how tests see that a copy was never asked for.
    // The key uses the plain ISBN-13 whatever form the copy itself holds.
    std::optional<QString> record(const QString &isbn13)
    {
        const QString key = QStringLiteral("metadata:") + isbn13 + QStringLiteral(":v1");
        return sql([key](Connection &c) { return c.queryText("SELECT value FROM scope_sync_state WHERE key=?", key); });
    }
    // Puts in any text, valid or not, and replaces a row with the same key.
    void storeRecord(const QString &isbn13, const QString &value)
    {
        const QString key = QStringLiteral("metadata:") + isbn13 + QStringLiteral(":v1");
        sql([key, value](Connection &c) {
            c.execute("INSERT OR REPLACE INTO scope_sync_state(key,value) VALUES(?,?)", key, value);
        });
    }
    // Compared as exact text, so the order of the keys and the lack of blanks count. A find at
    // kStart reads {"status":"found","expiresAt":1800604800000}.
    QString expected(const char *status, qint64 expiresAt) const
    {
        return QStringLiteral("{\"status\":\"%1\",\"expiresAt\":%2}").arg(QLatin1String(status)).arg(expiresAt);
    }
    int run() { return runTask(enrichment->enrichMissingSeries()); }
    Book reload(const Book &book) { return *runTask(repo.getById(book.id)); }

    veltrane::test::TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    BookRepository repo{*db};
    FakeLookupServer fake;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(kStart, Qt::UTC);
    std::function<QDateTime()> clock = [this] { return now; };
    std::shared_ptr<BookLookupService> lookup =
        std::make_shared<BookLookupService>(QString(), fake.newClient(), fake.settings(6s, clock));
    // Stands for the library still being open. The enrichment service asks through its lambda each
    // time, so a test can switch it off in the middle of a run.
    bool alive = true;
    std::shared_ptr<EnrichmentService> enrichment =
        std::make_shared<EnrichmentService>(db, lookup, [this] { return alive; }, clock);
};

// A Google volume of `isbn` in a series.
Json seriesVolume(const QString &isbn, const QString &title, const char *series, const char *number)
{
    return FakeLookupServer::volume(isbn, title, {{"authors", {"Frank Herbert"}}, {"publisher", "Ace"}},
                                    {{"seriesInfo", {{"seriesTitle", series}, {"bookDisplayNumber", number}}}});
}

} // namespace

// The result counts the copies that were given a series, not those asked for: three editions are
// looked up here and the run returns 2.
TEST_F(EnrichmentTest, FillsTheSeriesOfCopiesWithAnIsbnAndRecordsEachAsk)
{
    const QString duneIsbn = FakeLookupServer::isbn13(1);
    const QString unknownIsbn = FakeLookupServer::isbn13(2);
    const QString seriesIsbn = FakeLookupServer::isbn13(3);
    const Book dune = add(QStringLiteral("Dune"), duneIsbn);
    const Book unknown = add(QStringLiteral("Unknown"), unknownIsbn);
    const Book inSeries = add(QStringLiteral("Messiah"), seriesIsbn, QStringLiteral("Dune Chronicles"));
    add(QStringLiteral("No ISBN"), std::nullopt);
    add(QStringLiteral("Empty ISBN"), QString());
    // A series that is present but empty counts as missing, so this copy is filled like Dune.
    const Book emptySeries = add(QStringLiteral("Empty series"), FakeLookupServer::isbn13(4), QString());
    fake.googleItems(duneIsbn, {seriesVolume(duneIsbn, QStringLiteral("Dune"), "Dune Chronicles", "1")});
    fake.googleItems(FakeLookupServer::isbn13(4),
                     {seriesVolume(FakeLookupServer::isbn13(4), QStringLiteral("Empty series"), "Saga", "2")});

    EXPECT_EQ(run(), 2);

    const Book filled = reload(dune);
    EXPECT_EQ(filled.series, QStringLiteral("Dune Chronicles"));
    EXPECT_EQ(filled.seriesIndex, 1.0);
    // The back-fill takes more than the series: authors and publisher, which the copy lacked, come
    // from the same volume.
    EXPECT_EQ(filled.authors, QStringLiteral("Frank Herbert"));
    EXPECT_EQ(filled.publisher, QStringLiteral("Ace"));
    EXPECT_EQ(reload(emptySeries).series, QStringLiteral("Saga"));
    EXPECT_FALSE(reload(unknown).series);
    EXPECT_EQ(reload(inSeries).series, QStringLiteral("Dune Chronicles"));

    // A find is held for seven days (604,800,000 ms) and a miss for one (86,400,000 ms), since a
    // missing edition may turn up sooner.
    EXPECT_EQ(record(duneIsbn), expected("found", kStart + 604'800'000));
    EXPECT_EQ(record(unknownIsbn), expected("notFound", kStart + 86'400'000));
    // Skipped copies are neither asked for nor recorded.
    EXPECT_FALSE(record(seriesIsbn));
    EXPECT_EQ(fake.googleRequests(seriesIsbn), 0);
    EXPECT_EQ(fake.requests(), 4); // Dune and Saga on Google, the unknown on both

    // Within the waits nothing is asked again, even by a new service.
    now = now.addDays(1).addMSecs(-1);
    // The new lookup service starts with an empty cache, so only the records in the database can
    // hold the requests back.
    auto fresh = std::make_shared<BookLookupService>(QString(), fake.newClient(), fake.settings(6s, clock));
    auto again = std::make_shared<EnrichmentService>(db, fresh, [] { return true; }, clock);
    EXPECT_EQ(runTask(again->enrichMissingSeries()), 0);
    EXPECT_EQ(fake.requests(), 4);
    // A day on, the unknown edition is asked again; Dune waits a week.
    now = now.addMSecs(1);
    // The clock now equals the expiry of the miss exactly, and that already counts as expired. The
    // edition is still unknown, hence 0.
    EXPECT_EQ(runTask(again->enrichMissingSeries()), 0);
    EXPECT_EQ(fake.googleRequests(unknownIsbn), 2);
    EXPECT_EQ(fake.googleRequests(duneIsbn), 1);
}

TEST_F(EnrichmentTest, TwoCopiesOfOneEditionAskOnceAndTheRecordHoldsTheSecond)
{
    const QString isbn = FakeLookupServer::isbn13(11);
    const Book first = add(QStringLiteral("Dune"), isbn);
    // The mark is replaced by the check digit, giving "978-0-00-000011-8". It is the same edition
    // in another spelling, so both copies share one record.
    const Book second = add(QStringLiteral("Dune, again"), QStringLiteral("978-0-00-000011-?").replace('?', isbn.back()));
    fake.googleItems(isbn, {seriesVolume(isbn, QStringLiteral("Dune"), "Dune Chronicles", "1")});

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(reload(first).series, QStringLiteral("Dune Chronicles"));
    // The first copy's find has just been recorded as fresh, and that holds the second back within
    // the same run.
    EXPECT_FALSE(reload(second).series);
    EXPECT_EQ(fake.googleRequests(isbn), 1);
}

// The provider's wait of 120 s is used where there is one; the dropped connection brings none and
// gets 600 s. Both differ from the lookup's own cache, which keeps a plain failure for 60 s.
TEST_F(EnrichmentTest, AFailedLookupWaitsForItsRetryAfterOrTenMinutes)
{
    const QString limited = FakeLookupServer::isbn13(21);
    const QString dropped = FakeLookupServer::isbn13(22);
    add(QStringLiteral("Limited"), limited);
    add(QStringLiteral("Dropped"), dropped);
    fake.rateLimited(limited, QByteArray("120"));
    fake.offline(dropped);

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(record(limited), expected("rateLimited", kStart + 120'000));
    EXPECT_EQ(record(dropped), expected("offline", kStart + 600'000));
}

TEST_F(EnrichmentTest, ARecordWithoutAnIntegerExpiryCountsAsExpired)
{
    // The last three hold a time that lies ahead, but as text or as a real number. Only a JSON
    // integer is believed, so they too are asked again.
    const char *stored[] = {"not json", "[1]", R"({"status":"found"})", R"({"status":"found","expiresAt":"9999999999999"})",
                            R"({"status":"found","expiresAt":1.9e12})", R"({"expiresAt":9000000000000.0})"};
    int n = 0;
    for (const char *value : stored) {
        const QString isbn = FakeLookupServer::isbn13(30 + n++);
        add(QStringLiteral("Copy %1").arg(n), isbn);
        storeRecord(isbn, QString::fromLatin1(value));
    }
    // A fresh record holds its copy back.
    const QString held = FakeLookupServer::isbn13(40);
    add(QStringLiteral("Held"), held);
    // Ends one millisecond after the present, the shortest time that still counts as fresh.
    storeRecord(held, QStringLiteral(R"({"status":"found","expiresAt":%1})").arg(kStart + 1));

    EXPECT_EQ(run(), 0);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(stored[i]);
        const QString isbn = FakeLookupServer::isbn13(30 + i);
        EXPECT_EQ(fake.googleRequests(isbn), 1);
        // The unusable text has been replaced by a proper record, so the next run will wait.
        EXPECT_EQ(record(isbn), expected("notFound", kStart + 86'400'000));
    }
    EXPECT_EQ(fake.googleRequests(held), 0);
}

TEST_F(EnrichmentTest, ASecondCallWhileARunIsUnderWayJoinsIt)
{
    const QString isbn = FakeLookupServer::isbn13(51);
    add(QStringLiteral("Dune"), isbn);
    fake.foundOnOpenLibrary(isbn, FakeLookupServer::edition(isbn, QStringLiteral("Dune"), {{"series", {"Dune Chronicles"}}}));
    fake.hold(isbn);

    std::optional<int> first;
    std::optional<int> second;
    // The service and the target are parameters, not captures, so the coroutine keeps them in its
    // own frame while it is suspended.
    auto joinRun = [](std::shared_ptr<EnrichmentService> s, std::optional<int> *out) -> QCoro::Task<void> {
        QCoro::Task<int> task = s->enrichMissingSeries();
        *out = co_await std::move(task);
    };
    auto a = joinRun(enrichment, &first);
    // The run is now waiting inside its lookup, so the second call surely comes while it is under
    // way.
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount(isbn) == 1; }));
    auto b = joinRun(enrichment, &second);
    fake.release(isbn);
    ASSERT_TRUE(waitUntil([&] { return first && second; }));
    EXPECT_EQ(*first, 1);
    // The joined caller gets the count of the whole run, although just one copy was filled for
    // both.
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(fake.openLibraryRequests(isbn), 1);

    // Over: the next call is a run of its own (that finds the record fresh).
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(fake.openLibraryRequests(isbn), 1);
}

// The service asks whether the library is still open after the lookup returns and before it
// writes, so a late answer cannot reach a library that was left.
TEST_F(EnrichmentTest, ALibrarySwitchDuringALookupWritesNothingAndStops)
{
    const QString isbn = FakeLookupServer::isbn13(61);
    const QString next = FakeLookupServer::isbn13(62);
    const Book dune = add(QStringLiteral("Dune"), isbn);
    add(QStringLiteral("Next"), next);
    fake.foundOnOpenLibrary(isbn, FakeLookupServer::edition(isbn, QStringLiteral("Dune"), {{"series", {"Dune Chronicles"}}}));
    fake.hold(isbn);

    auto running = enrichment->enrichMissingSeries();
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount(isbn) == 1; }));
    alive = false;
    fake.release(isbn);
    EXPECT_EQ(runTask(std::move(running)), 0);
    EXPECT_FALSE(reload(dune).series);
    // With no record kept, the copy is not held back: a later run can ask for it again.
    EXPECT_FALSE(record(isbn));
    // The run ends there and does not go on to the second copy.
    EXPECT_EQ(fake.googleRequests(next), 0);
}

TEST_F(EnrichmentTest, ADatabaseFailureReachesEveryCaller)
{
    add(QStringLiteral("Dune"), FakeLookupServer::isbn13(71));
    // Closed before the run starts, so the first read of the library fails.
    runTask(toTask(db->close()));
    auto a = enrichment->enrichMissingSeries();
    auto b = enrichment->enrichMissingSeries();
    EXPECT_ANY_THROW(runTask(std::move(a)));
    EXPECT_ANY_THROW(runTask(std::move(b)));
    // The copies are read before any lookup, so the failure comes before the first request.
    EXPECT_EQ(fake.requests(), 0);
}
