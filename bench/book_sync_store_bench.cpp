// The sync store's hot paths on a large account library. Targets (median):
// applying a reply of 500 server changes on a 100,000-copy library stays
// under 150 ms; an edit merged into a copy's open outbox row under 1 ms.
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/outbox/book_sync_store.h"
#include "data/books/shelf_facts.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QCoroFuture>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

// Also bounds the random picks below, which index straight into Library::uuids, so the library
// must hold exactly this many copies.
constexpr int kCopies = 100'000;

// A server record the size a catalogued copy has.
Json serverRecord(const QString &uuid, int i, qint64 revision)
{
    // The index varies the title, the cover address and the status, which cycles through 0, 1 and
    // 2: copy 7 gets status 7 % 3 = 1. The remaining fields apart from uuid and revision are the
    // same for each copy.
    return {{"uuid", toStd(uuid)},
            {"revision", revision},
            {"isbn", "9780306406157"},
            {"title", "Book number " + std::to_string(i)},
            {"authors", "Some Author, Another Author"},
            {"description", "A description of moderate length, as metadata services return it for a book."},
            {"publisher", "Publisher"},
            {"publishedDate", "2001-05-01"},
            {"pageCount", 320},
            {"categories", "Fiction, Science Fiction"},
            {"coverUrl", "https://covers.example.org/" + std::to_string(i) + ".jpg"},
            {"series", nullptr},
            {"seriesIndex", nullptr},
            {"targetPrice", nullptr},
            {"ownershipState", "active"},
            {"list", 0},
            {"status", i % 3},
            {"rating", 4.0},
            {"notes", nullptr},
            {"deleted", false},
            {"manualValue", {{"amount", "12.50"}, {"currency", "USD"}}},
            {"shelfName", "Hall"},
            {"tags", {"favourite", "signed"}},
            {"format", "paperback"},
            {"targetCurrency", "USD"}};
}

// One library of kCopies synced copies, built once for all benchmarks.
struct Library {
    // Declared before the database, so it is destroyed after it: members go in reverse order, and
    // the file's folder outlives the connection to it.
    test::TempDir dir;
    std::unique_ptr<AppDatabase> db;
    // Position i holds the uuid of the copy built in round i, which lets a benchmark address a
    // copy by number.
    std::vector<QString> uuids;
    // Starts at 2 because the seeded records carry revision 1. Both reply benchmarks take their
    // revisions from here, so each reply is newer than the seed and than any reply before it,
    // across repetitions too.
    qint64 nextRevision = 2;

    Library()
    {
        db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
        // The whole library goes in as one transaction, so 100,000 copies cost one commit instead
        // of one each. The lambda returns the uuids in insertion order.
        uuids = runTask(toTask(db->transaction([](Connection &c) {
            std::vector<QString> out;
            out.reserve(kCopies);
            for (int i = 0; i < kCopies; ++i) {
                const QString uuid = uuidV4();
                BooksTable::insertBook(
                    c, BooksCompanion::insert(QStringLiteral("Book number %1").arg(i), BookList::library, false,
                                              BooksCompanion{.uuid = uuid, .isbn = QStringLiteral("9780306406157")}));
                const Json record = serverRecord(uuid, i, 1);
                // The shadow holds the full server record at revision 1, matching the
                // local_revision of 1 written below, so a copy starts out in step with the server.
                c.execute("INSERT INTO server_book_shadows(uuid, revision, record) VALUES(?, 1, ?)", uuid,
                          dumpJson(record));
                c.execute("INSERT INTO book_extensions(uuid, record) VALUES(?, ?)", uuid,
                          std::string(R"({"shelfName":"Hall","tags":["favourite","signed"],"format":"paperback"})"));
                c.execute("INSERT INTO book_local_state(uuid, local_revision, canonical_isbn, original_isbn) "
                          "VALUES(?, 1, '9780306406157', '9780306406157')",
                          uuid);
                out.push_back(uuid);
            }
            // A few hundred copies with pending edits, as between two syncs.
            for (int i = 0; i < kCopies; i += 250)
                BookSyncStore::enqueue(c, out[std::size_t(i)], {{"notes", "pending"}});
            // A library whose shelf has been searched carries the shelf
            // facts, whose triggers every write of a copy passes through.
            ShelfFacts::refresh(c);
            return out;
        })));
    }

    static Library &instance()
    {
        // Built on the first call and shared from then on. Each benchmark calls this ahead of its
        // measuring loop, so the long fill is not timed, but changes one benchmark writes stay for
        // the next.
        static Library library;
        return library;
    }
};

void BM_ApplyResponse500Changes(benchmark::State &state)
{
    Library &lib = Library::instance();
    BookSyncStore store(*lib.db);
    // A fixed seed, set anew on each call, makes every repetition pick the same sequence of
    // copies; only the revisions differ.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, kCopies - 1);
    for (auto _ : state) {
        // Building the reply is kept out of the measurement; the clock runs only around
        // applyResponse.
        state.PauseTiming();
        const qint64 revision = lib.nextRevision++;
        Json changes = Json::array();
        for (int n = 0; n < 500; ++n) {
            // Picks are independent, so one reply can name the same copy more than once, with the
            // same revision.
            const int i = pick(random);
            Json change = {{"uuid", toStd(lib.uuids[std::size_t(i)])},
                           {"revision", revision},
                           {"status", 2},
                           {"rating", 5.0},
                           {"notes", "changed on the phone"},
                           {"tags", {"favourite"}}};
            changes.push_back(std::move(change));
        }
        // The cursor grows with the revision, so it moves forward from reply to reply: revision 2
        // gives 2000, revision 3 gives 3000.
        Json reply = {{"changes", std::move(changes)}, {"nextCursor", revision * 1000}, {"hasMore", false}};
        state.ResumeTiming();
        runTask(store.applyResponse(std::move(reply)));
    }
}
BENCHMARK(BM_ApplyResponse500Changes)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);

// The same reply's statements inside an open transaction, without the
// commit: what the store itself costs, apart from the disk's sync.
void BM_ApplyResponse500ChangesBeforeCommit(benchmark::State &state)
{
    Library &lib = Library::instance();
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pick(0, kCopies - 1);
    for (auto _ : state) {
        // No pausing is needed here: the time is reported by hand, so building the reply doesn't
        // count.
        const qint64 revision = lib.nextRevision++;
        Json changes = Json::array();
        for (int n = 0; n < 500; ++n) {
            changes.push_back({{"uuid", toStd(lib.uuids[std::size_t(pick(random))])},
                               {"revision", revision},
                               {"status", 1},
                               {"notes", "changed again"}});
        }
        Json reply = {{"changes", std::move(changes)}, {"nextCursor", revision * 1000}};
        const qint64 ns = runTask(toTask(lib.db->run([reply = std::move(reply)](Connection &c) {
            return c.transaction([&] {
                // Read inside the transaction's callback, after it has begun; the second reading
                // comes before the callback returns, so neither the wait for the job nor the
                // commit is included.
                const auto start = std::chrono::steady_clock::now();
                BookSyncStore::applyResponse(c, reply);
                return qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
            });
        })));
        // Nanoseconds to the seconds the library expects: 20,000,000 ns becomes 0.02.
        state.SetIterationTime(double(ns) / 1e9);
    }
}
BENCHMARK(BM_ApplyResponse500ChangesBeforeCommit)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The asynchronous form: one job, its own transaction and commit.
void BM_EnqueueIntoOpenRow(benchmark::State &state)
{
    Library &lib = Library::instance();
    BookSyncStore store(*lib.db);
    const QString uuid = lib.uuids[1];
    // Untimed first edit, so that the row is already open when the loop starts. Copy 1 is not
    // among those seeded with a pending edit, which are 0, 250, 500 and so on.
    runTask(store.enqueue(uuid, {{"status", 1}}));
    int n = 0;
    for (auto _ : state) {
        // The counter makes each note differ from the last, so a merge always has a new value to
        // write.
        runTask(store.enqueue(uuid, {{"notes", "edit " + std::to_string(++n)}, {"rating", 3.5}}));
    }
}
BENCHMARK(BM_EnqueueIntoOpenRow)->Iterations(200)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The form the repository uses, inside the transaction that writes the row:
// the statements of one merge without the commit.
void BM_EnqueueIntoOpenRowInTransaction(benchmark::State &state)
{
    Library &lib = Library::instance();
    const QString uuid = lib.uuids[2];
    // Opens the row for copy 2, a different copy from the one the asynchronous benchmark edits.
    runTask(toTask(lib.db->run([uuid](Connection &c) { BookSyncStore::enqueue(c, uuid, {{"status", 1}}); })));
    for (auto _ : state) {
        const qint64 ns = runTask(toTask(lib.db->run([uuid](Connection &c) {
            return c.transaction([&] {
                const auto start = std::chrono::steady_clock::now();
                // A single merge is short, so 100 are timed together and the sum is divided below.
                for (int i = 0; i < 100; ++i)
                    BookSyncStore::enqueue(c, uuid, {{"notes", "edit " + std::to_string(i)}, {"rating", 3.5}});
                return qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
            });
        })));
        // Seconds per merge: 5,000,000 ns for the batch is 0.005 s, or 50 µs each.
        state.SetIterationTime(double(ns) / 1e9 / 100.0);
    }
}
BENCHMARK(BM_EnqueueIntoOpenRowInTransaction)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
