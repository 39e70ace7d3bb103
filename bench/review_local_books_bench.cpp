// "Review local books" over three recovered libraries of 20,000 copies each,
// into an account library of 20,000: the page's whole listing (every source
// opened on its own connection, its live books and open loans read, each
// book checked against the account library, the list model filled), beside
// a bare loop that reads the same books with getAllLive and asks
// findDuplicate for each, in the same run. Target: ratio at most 1.5.
#include "data/account/auth_controller.h"
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/libraries/library_scope_store.h"
#include "features/review/library_recovery_screen_model.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/bench_main.h"
#include "support/fake_screen_context.h"
#include "support/library_generator.h"
#include "support/registry_fixture.h"
#include "util/async.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace veltrane;

namespace {

using Clock = std::chrono::steady_clock;

// Size of each of the four libraries, the three sources and the account's, so one listing checks
// about 60,000 books against 20,000.
constexpr int kCopies = 20'000;
const QString kApiBase = QStringLiteral("https://books.example.com/api");

// Fills a library file through a connection of its own and closes it before returning, so the file
// is no longer held when the page or the bare loop opens it.
void generateInto(const QString &file, std::uint32_t seed)
{
    AppDatabase db(file);
    test::LibraryProfile profile;
    profile.copies = kCopies;
    profile.seed = seed;
    test::runTask(toTask(db.run([](Connection &c, test::LibraryProfile p) { test::generateLibrary(c, p); }, profile)));
    test::runTask(toTask(db.close()));
}

// The setup shared by both measurements. The order in the constructor matters: source folders
// first, then the registry over the same documents folder, the sign-in, the account library, and
// last the list of sources, which needs the registry's store.
struct Libraries {
    test::RegistryFixture fixture;
    QList<LibraryScope> sources;

    Libraries()
    {
        const QDir docs(fixture.docs.path());
        for (std::uint32_t i = 1; i <= 3; ++i) {
            // 64 equal letters as the folder name: i = 1 gives all "b", 2 all "c" and 3 all "d".
            const QString id = QString(QChar(u'a' + char(i))).repeated(64);
            QDir().mkpath(docs.filePath(QStringLiteral("libraries/") + id));
            QFile record(docs.filePath(QStringLiteral("libraries/%1/recovery.json").arg(id)));
            if (!record.open(QIODevice::WriteOnly) || record.write(R"({"version":1})") < 0)
                throw std::runtime_error("no recovery record");
            record.close();
            // Seeds 1001 to 1003. The first is also the account library's seed, which is where the
            // shared editions come from.
            generateInto(docs.filePath(QStringLiteral("libraries/%1/library.sqlite").arg(id)), 1000 + i);
        }
        fixture.make();
        // The start-up sign-in state has to settle first, so that it does not arrive after the
        // session published below and replace it.
        if (!test::waitUntil([&] { return fixture.registry->facet<AccountFacet>().authController()->state().isSettled(); }))
            throw std::runtime_error("no sign-in state");
        AuthSession session;
        session.token = QStringLiteral("token-1");
        session.userId = 42;
        session.email = QStringLiteral("reader@example.com");
        session.apiBase = kApiBase;
        fixture.registry->facet<AccountFacet>().authController()->publish(AuthController::State::data(session));
        // Built from the same base address and user number as the session, so the library opened
        // is the one of the signed-in account.
        const QString account = LibraryScope::account(kApiBase, 42).id();
        if (!fixture.openOn(account))
            throw std::runtime_error("the account library did not open");
        // The account holds as many copies, some of the same editions.
        test::runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->run(
            [](Connection &c) { test::generateLibrary(c, {.copies = kCopies, .seed = 1001}); })));
        const auto store = fixture.registry->facet<SettingsFacet>().libraryScopeStoreProvider()->state().value();
        sources = test::runTask(store->available());
    }

    // The page made anew and listed once.
    double listOnce()
    {
        // Declared before the page, so it is destroyed after it and the page never outlives its
        // context.
        test::FakeScreenContext context(fixture.registry.get());
        LibraryRecoveryScreenModel page;
        const auto start = Clock::now();
        page.setContext(&context.context);
        // No QML engine creates this page, so the completion call an engine would make is made by
        // hand, after the context is set.
        page.componentComplete();
        // Leaving "loading" is not enough: a page that ended in any other state than "loaded"
        // throws, so a quick failure is not counted as a quick listing.
        if (!test::waitUntil([&] { return page.body() != QStringLiteral("loading"); }, std::chrono::minutes(5)) ||
            page.body() != QStringLiteral("loaded"))
            throw std::runtime_error("the page did not list");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(page.candidates().size());
        return seconds;
    }

    // The same reads without the page.
    double bareLoop()
    {
        const auto store = fixture.registry->facet<SettingsFacet>().libraryScopeStoreProvider()->state().value();
        std::shared_ptr<AppDatabase> target = fixture.registry->facet<LibraryFacet>().database();
        const auto start = Clock::now();
        qsizetype duplicates = 0;
        for (const LibraryScope &scope : sources) {
            // Opening and closing each source fall inside the measured time, as the page has to
            // open them too.
            AppDatabase source(test::runTask(store->databaseFile(scope)));
            const QList<Book> books = test::runTask(toTask(source.getAllLive()));
            // Books without an ISBN stay in the list as empty values, so findDuplicate is asked
            // once for every book.
            QList<std::optional<QString>> isbns;
            for (const Book &book : books)
                isbns.append(book.isbn);
            // One job on the account database per source, not one per book, so the bare time holds
            // a single thread hand-over for each batch of lookups.
            duplicates += test::runTask(toTask(target->run(
                [](Connection &c, const QList<std::optional<QString>> &all) {
                    BookRepository::repairLegacyIsbnIndex(c);
                    qsizetype found = 0;
                    for (const std::optional<QString> &isbn : all)
                        found += BookRepository::findDuplicate(c, isbn, false).has_value();
                    return found;
                },
                isbns)));
            test::runTask(toTask(source.close()));
        }
        benchmark::DoNotOptimize(duplicates);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

std::unique_ptr<Libraries> g_libraries;

// Both sides run in every iteration, the bare loop first, so the benchmark's own time is their sum
// and the counters carry the result.
void BM_ReviewLocalBooksAgainstBareLoop(benchmark::State &state)
{
    Libraries &libraries = veltrane::bench::keptAcrossRuns(g_libraries);
    double page = 0, bare = 0;
    for (auto _ : state) {
        bare += libraries.bareLoop();
        page += libraries.listOnce();
    }
    state.counters["page_s"] = page / double(state.iterations());
    state.counters["bare_loop_s"] = bare / double(state.iterations());
    // Ratio of the totals: 9 s of page over 6 s of bare loop gives 1.5, the limit.
    state.counters["ratio"] = bare > 0 ? page / bare : 0;
}
BENCHMARK(BM_ReviewLocalBooksAgainstBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
