// ValuationService::get on a large account library, beside the same reads as
// bare SQL. It runs again after every write while a book page is open.
// Target: under 2 ms median, and within 1.5x of the bare reads (each side one
// job on the library's connection, awaited on the interface thread). The
// machine's load drifts: run with --benchmark_enable_random_interleaving=true
// so that the two sides' repetitions alternate.
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/outbox/book_sync_store.h"
#include "data/value/valuation_service.h"
#include "support/async.h"
#include "util/async.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;

// A synced copy's server record, with the valuation the server delivers.
Json serverRecord(const QString &uuid, int i)
{
    return {{"uuid", toStd(uuid)},
            {"revision", 1},
            {"isbn", "9780306406157"},
            {"title", "Book number " + std::to_string(i)},
            {"authors", "Some Author, Another Author"},
            {"description", "A description of moderate length, as metadata services return it for a book."},
            {"publisher", "Publisher"},
            {"publishedDate", "2001-05-01"},
            {"pageCount", 320},
            {"categories", "Fiction, Science Fiction"},
            {"coverUrl", "https://covers.example.org/" + std::to_string(i) + ".jpg"},
            {"ownershipState", "active"},
            {"list", 0},
            {"status", i % 3},
            {"rating", 4.0},
            {"deleted", false},
            {"manualValue", nullptr},
            {"format", "paperback"},
            {"targetCurrency", "USD"},
            {"valuation",
             {{"status", "available"},
              {"reason", nullptr},
              {"expiresAt", 4'000'000'000'000LL},
              {"automatic",
               {{"amount", "14.50"},
                {"currency", "USD"},
                {"observedAt", 1'767'000'000'000LL},
                {"source", "ShopIndex"},
                {"sourceUrl", "https://prices.example.org/item/" + std::to_string(i)},
                {"condition", "Good"},
                {"format", "paperback"},
                {"confidence", "High"},
                {"shippingIncluded", true},
                {"taxIncluded", false}}}}}};
}

struct Library {
    test::TempDir dir;
    std::shared_ptr<AppDatabase> db;
    std::vector<QString> uuids;

    Library()
    {
        db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
        uuids = runTask(toTask(db->transaction([](Connection &c) {
            std::vector<QString> out;
            out.reserve(kCopies);
            for (int i = 0; i < kCopies; ++i) {
                const QString uuid = uuidV4();
                BooksTable::insertBook(
                    c, BooksCompanion::insert(QStringLiteral("Book number %1").arg(i), BookList::library, false,
                                              BooksCompanion{.uuid = uuid, .isbn = QStringLiteral("9780306406157")}));
                c.execute("INSERT INTO server_book_shadows(uuid, revision, record) VALUES(?, 1, ?)", uuid,
                          dumpJson(serverRecord(uuid, i)));
                c.execute("INSERT INTO book_extensions(uuid, record) VALUES(?, ?)", uuid,
                          std::string(R"({"shelfName":"Hall","tags":["favourite","signed"],"format":"paperback",)"
                                      R"("targetCurrency":"USD"})"));
                out.push_back(uuid);
            }
            return out;
        })));
    }

    static Library &instance()
    {
        static Library library;
        return library;
    }
};

// What the bare side reads: the row's columns and the two records' texts.
struct RawReads {
    int columns = 0;
    std::string shadow;
    std::string extensions;
};

void BM_ValuationServiceGet(benchmark::State &state)
{
    Library &lib = Library::instance();
    const ValuationService service(lib.db, nullptr, nullptr, LibraryScope::local(), [] { return true; });
    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> pick(0, lib.uuids.size() - 1);
    for (auto _ : state) {
        const BookValueState value = runTask(service.get(lib.uuids[pick(random)]));
        benchmark::DoNotOptimize(value.effective());
    }
}
BENCHMARK(BM_ValuationServiceGet)->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(15)->ReportAggregatesOnly(true);

// The same three reads (the row by uuid, its server copy, its extension
// record) as statements only: no decoding, no merge.
void BM_SameReadsAsBareSql(benchmark::State &state)
{
    Library &lib = Library::instance();
    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> pick(0, lib.uuids.size() - 1);
    for (auto _ : state) {
        const QString uuid = lib.uuids[pick(random)];
        const RawReads reads = runTask(toTask(lib.db->run([uuid](Connection &c) {
            RawReads out;
            Statement row = c.query("SELECT * FROM books WHERE uuid = ?", uuid);
            if (row.step()) {
                for (int i = 0; i < row.columnCount(); ++i)
                    benchmark::DoNotOptimize(row.value(i));
                out.columns = row.columnCount();
            }
            Statement shadow = c.query("SELECT revision, record FROM server_book_shadows WHERE uuid = ?", uuid);
            if (shadow.step())
                out.shadow = shadow.utf8(1);
            Statement extensions = c.query("SELECT record FROM book_extensions WHERE uuid = ?", uuid);
            if (extensions.step())
                out.extensions = extensions.utf8(0);
            return out;
        })));
        benchmark::DoNotOptimize(reads.shadow.size());
    }
}
BENCHMARK(BM_SameReadsAsBareSql)->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(15)->ReportAggregatesOnly(true);

} // namespace
