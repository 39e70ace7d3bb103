#include "util/worker_runner.h"

#include "support/async.h"
#include "util/errors.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

TEST(WorkerRunner, TheResultComesBackFromAnotherThread)
{
    QThread *const interfaceThread = QThread::currentThread();
    auto work = [interfaceThread] { return QThread::currentThread() != interfaceThread ? 42 : -1; };
    EXPECT_EQ(runTask(runOnWorker(work)), 42);

    std::atomic<bool> ran{false};
    auto sideEffect = [&ran] { ran = true; };
    EXPECT_NO_THROW(runTask(runOnWorker(sideEffect)));
    EXPECT_TRUE(ran);
}

TEST(WorkerRunner, AFailureArrivesWithItsOwnType)
{
    auto format = []() -> int { throw FormatError(QStringLiteral("Not a picture.")); };
    try {
        runTask(runOnWorker(format));
        FAIL() << "no failure arrived";
    } catch (const FormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Not a picture."));
    }
    // Not a VeltraneError and not a QException either: still itself.
    auto logic = [] { throw std::logic_error("broken"); };
    EXPECT_THROW(runTask(runOnWorker(logic)), std::logic_error);
}

TEST(WorkerRunner, TheWorkSeesTheCancelAndDecidesTheOutcome)
{
    // Set before the work starts: seen at its first read.
    CancelFlag early;
    early.cancel();
    auto firstRead = [](const CancelFlag &cancel) { return cancel.isCancelled(); };
    EXPECT_TRUE(runTask(runOnWorker(firstRead, early)));

    // Set while it runs: it stops between two steps and says how far it got.
    CancelFlag flag;
    std::atomic<int> steps{0};
    auto stepping = [&steps](const CancelFlag &cancel) {
        while (!cancel.isCancelled() && steps < 100'000) {
            ++steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (cancel.isCancelled())
            throw StateError(QStringLiteral("Stopped."));
        return steps.load();
    };
    QCoro::Task<int> task = runOnWorker(stepping, flag);
    ASSERT_TRUE(waitUntil([&] { return steps > 3; }));
    flag.cancel();
    EXPECT_THROW(runTask(std::move(task)), StateError);
    EXPECT_LT(steps, 100'000);
}

TEST(WorkerRunner, WorkNobodyAwaitsRunsToItsEnd)
{
    std::atomic<bool> finished{false};
    CancelFlag flag;
    {
        auto work = [&finished](const CancelFlag &cancel) {
            while (!cancel.isCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finished = true;
            return QStringLiteral("dropped");
        };
        QCoro::Task<QString> dropped = runOnWorker(work, flag);
    }
    flag.cancel();
    EXPECT_TRUE(waitUntil([&] { return finished.load(); }));
    // The promise was finished on the worker; the loop delivers its end
    // to no one.
    QCoreApplication::processEvents();
}

TEST(RunSideBySide, EveryPieceRunsOnceOnAtMostTheThreadsAsked)
{
    struct Case {
        std::size_t pieces, threads;
    };
    // None, fewer pieces than threads, more (queued), one thread (the
    // caller's alone), and an unknown thread count read as one.
    for (const Case c : {Case{0, 4}, Case{3, 4}, Case{40, 4}, Case{5, 1}, Case{5, 0}}) {
        std::vector<std::atomic<int>> runs(c.pieces);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        const auto piece = [&](std::size_t k) {
            ++runs[k];
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        };
        runSideBySide(c.pieces, piece, c.threads);
        for (std::size_t k = 0; k < c.pieces; ++k)
            EXPECT_EQ(runs[k], 1) << "piece " << k << " of " << c.pieces;
        EXPECT_LE(threads.size(), std::max<std::size_t>(c.threads, 1)) << c.pieces << " pieces";
        if (c.threads <= 1) {
            EXPECT_EQ(threads, (c.pieces ? std::set{std::this_thread::get_id()} : std::set<std::thread::id>{}));
        }
    }
}

TEST(RunSideBySide, ThePiecesRunAtOnceTheCallerAmongThem)
{
    // Each piece waits until all three have started: run one after the
    // other, none would see the others.
    constexpr std::size_t kPieces = 3;
    std::atomic<std::size_t> started{0};
    std::atomic<bool> callerTookPart{false};
    // Bytes, not std::vector<bool>: the pieces write their own entries at once.
    std::vector<char> sawAll(kPieces, 0);
    const std::thread::id caller = std::this_thread::get_id();
    const auto piece = [&](std::size_t k) {
        if (std::this_thread::get_id() == caller)
            callerTookPart = true;
        ++started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started < kPieces && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawAll[k] = started == kPieces;
    };
    runSideBySide(kPieces, piece, kPieces);
    EXPECT_EQ(sawAll, std::vector<char>(kPieces, 1));
    EXPECT_TRUE(callerTookPart);
}

TEST(RunSideBySide, TheLowestFailingPieceComesBackAsItselfOnceAllEnded)
{
    struct Case {
        const char *what;
        std::set<std::size_t> failing;
        // Fails after the others have: the lowest one still wins.
        std::size_t late;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"one failure", {2}, 99, QStringLiteral("piece 2")},
        {"the lower one fails last", {1, 4}, 1, QStringLiteral("piece 1")},
        {"every piece fails", {0, 1, 2, 3, 4, 5}, 0, QStringLiteral("piece 0")},
    };
    constexpr std::size_t kPieces = 6;
    for (const Case &c : cases) {
        std::atomic<std::size_t> ended{0};
        const auto piece = [&](std::size_t k) {
            if (c.failing.count(k)) {
                if (k == c.late)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ++ended;
                throw StateError(QStringLiteral("piece %1").arg(k));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ended;
        };
        try {
            runSideBySide(kPieces, piece, 3);
            ADD_FAILURE() << c.what << ": no failure came back";
        } catch (const StateError &e) {
            EXPECT_EQ(e.message(), c.expected) << c.what;
            // Every piece ran and ended before the failure came back.
            EXPECT_EQ(ended, kPieces) << c.what;
        }
    }
    // Not a VeltraneError: still itself.
    const auto outOfRange = [](std::size_t k) {
        if (k == 1)
            throw std::out_of_range("row 1");
    };
    EXPECT_THROW(runSideBySide(3, outOfRange), std::out_of_range);
}
