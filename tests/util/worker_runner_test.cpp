#include "util/worker_runner.h"

#include "support/async.h"
#include "util/errors.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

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
