#include "util/async.h"

#include "support/async.h"
#include "util/errors.h"

#include <QPromise>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// A future finished from the event loop a little later, with a value or an
// error: the awaiter is suspended by then, as with a database job.
template <typename T>
QFuture<T> finishLater(std::function<void(QPromise<T> &)> finish)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QTimer::singleShot(5, [promise, finish] {
        finish(*promise);
        promise->finish();
    });
    return promise->future();
}

QCoro::Task<void> failAfterAWait(QString message)
{
    co_await toTask(finishLater<void>([](QPromise<void> &) {}));
    throw StateError(message);
}

QCoro::Task<void> finishAfterAWait(bool *finished)
{
    co_await toTask(finishLater<void>([](QPromise<void> &) {}));
    *finished = true;
}

} // namespace

TEST(ToTask, YieldsTheResultOrTheFailureWithItsOwnType)
{
    EXPECT_EQ(runTask(toTask(finishLater<int>([](QPromise<int> &p) { p.addResult(42); }))), 42);
    EXPECT_NO_THROW(runTask(toTask(finishLater<void>([](QPromise<void> &) {}))));
    // An already finished future needs no turn of the loop.
    EXPECT_EQ(runTask(toTask(QtFuture::makeReadyFuture(QStringLiteral("ready")))), QStringLiteral("ready"));

    QFuture<int> failing = finishLater<int>([](QPromise<int> &p) {
        p.setException(std::make_exception_ptr(FormatError(QStringLiteral("bad row"))));
    });
    try {
        runTask(toTask(failing));
        FAIL() << "no failure arrived";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("bad row"));
    }
}

TEST(Detach, TheTaskRunsOnAndOnlyItsFailureReachesTheReporterOnce)
{
    QList<QString> reports;
    const ErrorReporter report = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const StateError &e) {
            reports << QStringLiteral("StateError: ") + e.message();
        } catch (...) {
            reports << QStringLiteral("other");
        }
    };

    bool finished = false;
    detach(finishAfterAWait(&finished), report);
    EXPECT_FALSE(finished); // suspended: detach did not wait for it
    detach(failAfterAWait(QStringLiteral("late")), report);
    EXPECT_TRUE(reports.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return finished && !reports.isEmpty(); }));
    settleEvents(20);
    EXPECT_EQ(reports, QList<QString>({QStringLiteral("StateError: late")}));

    // A start that raises before it hands over a task is reported the same way.
    reports.clear();
    detach([]() -> QCoro::Task<void> { throw StateError(QStringLiteral("at once")); }, report);
    EXPECT_EQ(reports, QList<QString>({QStringLiteral("StateError: at once")}));

    // Without a reporter a failure is dropped quietly.
    detach(failAfterAWait(QStringLiteral("nobody listens")), ErrorReporter());
    settleEvents(30);
}
