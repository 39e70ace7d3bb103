#include "widgets/app_version_model.h"

#include "support/async.h"
#include "util/errors.h"

#include <QCoroTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace veltrane;
using namespace std::chrono_literals;

namespace {

QCoro::Task<AppInfo> answerLater(int *calls)
{
    // Counted before the first suspension, so a request shows up even if its answer never gets
    // used. The pointed-to local must outlive the coroutine.
    ++*calls;
    co_await QCoro::sleepFor(20ms);
    co_return AppInfo{QStringLiteral("2.4.0"), QStringLiteral("87")};
}

QCoro::Task<AppInfo> failLater(int *calls)
{
    ++*calls;
    co_await QCoro::sleepFor(5ms);
    throw StateError(QStringLiteral("no package information"));
}

} // namespace

TEST(AppVersion, ReadsLoadingThenTheVersionAndBuild)
{
    int calls = 0;
    AppVersionModel model([&calls] { return answerLater(&calls); });
    EXPECT_EQ(model.text(), "Version information loading");
    model.componentComplete();
    model.start(); // shown again: no second request
    EXPECT_EQ(model.status(), AppVersionModel::Loading);
    ASSERT_TRUE(test::waitUntil([&] { return model.status() != AppVersionModel::Loading; }));
    EXPECT_EQ(model.text(), "Version 2.4.0 (87)");
    EXPECT_EQ(calls, 1);
}

TEST(AppVersion, AFailedRequestReadsUnavailableAndIsNotRetried)
{
    int calls = 0;
    AppVersionModel model([&calls] { return failLater(&calls); });
    QSignalSpy spy(&model, &AppVersionModel::changed);
    model.componentComplete();
    ASSERT_TRUE(test::waitUntil([&] { return model.status() == AppVersionModel::Failed; }));
    EXPECT_EQ(model.text(), "Version information unavailable");
    model.start();
    // The condition never holds, so this just runs the event loop for 50 ms, long enough for a
    // retried 5 ms request to fail again and raise either count.
    test::waitUntil([] { return false; }, 50ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(model.text(), "Version information unavailable");
}

TEST(AppVersion, ALineRemovedWhileWaitingIgnoresTheAnswer)
{
    int calls = 0;
    auto model = std::make_unique<AppVersionModel>([&calls] { return answerLater(&calls); });
    // start() alone sends the request; componentComplete() is not needed first.
    model->start();
    model.reset();
    // The answer arrives after the model is gone; the sanitizer catches a late write.
    test::waitUntil([] { return false; }, 60ms);
    EXPECT_EQ(calls, 1);
}

TEST(AppVersion, PlatformAnswerCarriesTheBuiltVersion)
{
    const AppInfo info = test::runTask(readAppInfo());
    EXPECT_FALSE(info.version.isEmpty());
    EXPECT_EQ(info.buildNumber, builtBuildNumber());
}
