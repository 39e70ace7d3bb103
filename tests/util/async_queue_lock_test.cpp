/*
 * Starts three coroutines that queue for one lock and checks through a shared trace that they run
 * one at a time, in the order they asked.
 */
#include "util/async_queue_lock.h"

#include "support/async.h"

#include <QCoroTimer>
#include <QStringList>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;

TEST(AsyncQueueLock, DeferredTurnsStartFromTheEventLoopInCallOrder)
{
    AsyncQueueLock lock;
    QStringList trace;
    auto worker = [](AsyncQueueLock *l, QStringList *t, QString name) -> QCoro::Task<> {
        auto turn = co_await l->acquire();
        t->append(name + QStringLiteral(":start"));
        // Only "a" holds its turn for 20 ms; without exclusion "b" and "c" would start before
        // "a:end".
        co_await QCoro::sleepFor(std::chrono::milliseconds(name == u"a" ? 20 : 0));
        t->append(name + QStringLiteral(":end"));
    };
    auto a = worker(&lock, &trace, QStringLiteral("a"));
    auto b = worker(&lock, &trace, QStringLiteral("b"));
    auto c = worker(&lock, &trace, QStringLiteral("c"));
    // Nothing ran inside the calls themselves, although the lock was free.
    EXPECT_TRUE(trace.isEmpty());
    // Waiting turns already make the lock busy.
    EXPECT_TRUE(lock.busy());
    // Awaited out of order on purpose: the calls set the order, not the awaiting.
    runTask(std::move(c));
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(trace, (QStringList{"a:start", "a:end", "b:start", "b:end", "c:start", "c:end"}));
    EXPECT_FALSE(lock.busy());
}
