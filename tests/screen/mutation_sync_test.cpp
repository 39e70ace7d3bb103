/*
 * Checks that startMutationSync runs its trigger once, accepts an empty one, and turns a
 * StateError into a logged warning, which the test collects through a message handler of its own.
 */
#include "screen/mutation_sync.h"

#include "support/async.h"
#include "util/errors.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::settleEvents;

namespace {

QStringList g_warnings;

void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
}

QCoro::Task<void> passThatFailsToStart()
{
    throw StateError(QStringLiteral("no controller"));
    // The unreachable co_return makes this function a coroutine, so the error is kept in its task
    // instead of leaving the call.
    co_return;
}

} // namespace

TEST(StartMutationSync, StartsThePassAndLogsATriggerThatFails)
{
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);

    int calls = 0;
    startMutationSync([&calls]() -> QCoro::Task<void> {
        ++calls;
        return []() -> QCoro::Task<void> { co_return; }();
    });
    EXPECT_EQ(calls, 1);
    startMutationSync(MutationSyncTrigger()); // nothing to start
    startMutationSync([] { return passThatFailsToStart(); });
    // An ordinary lambda without a co_return: it throws before any task exists.
    startMutationSync([]() -> QCoro::Task<void> { throw StateError(QStringLiteral("no registry")); });
    settleEvents(20);

    qInstallMessageHandler(previous);
    EXPECT_EQ(g_warnings, QStringList({QStringLiteral("Sync could not start: no controller"),
                                       QStringLiteral("Sync could not start: no registry")}));
}
