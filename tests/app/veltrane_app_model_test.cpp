#include "app/router.h"
#include "app/veltrane_app_model.h"
#include "app/view_ui_host.h"
#include "platform/app_lifecycle.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/ui/fake_view_services.h"
#include "support/ui/feature_routes.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::FakeViewServices;

namespace {

class DrivenLifecycle : public AppLifecycle {
public:
    void leave() { emit changed(false); }
    void resume() { emit changed(true); }
};

AuthSession session(qint64 userId)
{
    AuthSession s;
    s.token = QStringLiteral("token-%1").arg(userId);
    s.apiBase = QStringLiteral("https://books.example.com");
    s.userId = userId;
    return s;
}

class VeltraneAppModelTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }

    void make()
    {
        model = std::make_unique<VeltraneAppModel>();
        model->setServices(&services);
        model->componentComplete();
    }

    FakeViewServices services;
    std::unique_ptr<VeltraneAppModel> model;
};

TEST_F(VeltraneAppModelTest, SyncsOnceAfterTheFirstFrame)
{
    EXPECT_EQ(services.syncRuns, 0);
    EXPECT_FALSE(model->firstFrameDone());
    model->firstFrameShown();
    model->firstFrameShown();
    EXPECT_EQ(services.syncRuns, 1);
    EXPECT_TRUE(model->firstFrameDone());

    // A new view (another library) runs its own.
    make();
    model->firstFrameShown();
    EXPECT_EQ(services.syncRuns, 2);
}

TEST_F(VeltraneAppModelTest, SyncsOnEveryReturnToTheForeground)
{
    DrivenLifecycle lifecycle;
    model->setLifecycle(&lifecycle);
    lifecycle.leave();
    EXPECT_EQ(services.syncRuns, 0);
    // Two returns in quick succession ask twice; the controller ignores the second.
    lifecycle.resume();
    lifecycle.leave();
    lifecycle.resume();
    EXPECT_EQ(services.syncRuns, 2);

    // The lifecycle it was handed before is no longer heard.
    DrivenLifecycle other;
    model->setLifecycle(&other);
    lifecycle.resume();
    EXPECT_EQ(services.syncRuns, 2);
}

TEST_F(VeltraneAppModelTest, SyncsWhenASessionBegins)
{
    // Signed out -> loading -> signed in: one pass, at the sign-in.
    services.publishAuth(AuthController::State::data(std::nullopt).reloading());
    EXPECT_EQ(services.syncRuns, 0);
    services.publishAuth(AuthController::State::data(session(7)));
    EXPECT_EQ(services.syncRuns, 1);
    // Another session, and the same one again: nothing.
    services.publishAuth(AuthController::State::data(session(8)));
    services.publishAuth(AuthController::State::data(session(8)).reloading());
    EXPECT_EQ(services.syncRuns, 1);
    // Sign-out starts nothing; the next sign-in does.
    services.publishAuth(AuthController::State::data(std::nullopt));
    EXPECT_EQ(services.syncRuns, 1);
    services.publishAuth(AuthController::State::failure(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_EQ(services.syncRuns, 1);
    services.publishAuth(AuthController::State::data(session(9)));
    EXPECT_EQ(services.syncRuns, 2);
}

TEST_F(VeltraneAppModelTest, FirstSignInStateWithoutValueCountsAsNone)
{
    services.auth = AuthController::State::loading();
    make();
    services.publishAuth(AuthController::State::data(session(3)));
    EXPECT_EQ(services.syncRuns, 1);

    // A view made while already signed in waits for its first frame instead.
    make();
    services.publishAuth(AuthController::State::data(session(3)));
    EXPECT_EQ(services.syncRuns, 1);
}

TEST_F(VeltraneAppModelTest, ThemeFollowsTheMode)
{
    QSignalSpy changed(model.get(), &VeltraneAppModel::themeChanged);
    EXPECT_TRUE(model->dark());
    services.setMode(QStringLiteral("light"));
    EXPECT_FALSE(model->dark());
    EXPECT_EQ(changed.size(), 1);
    services.setMode(QStringLiteral("system"));
    model->setPlatformDark(true);
    EXPECT_TRUE(model->dark());
    model->setPlatformDark(false);
    EXPECT_FALSE(model->dark());
    services.setMode(QStringLiteral("dark"));
    EXPECT_TRUE(model->dark());

    // Without services (nothing loaded yet) the theme is dark.
    VeltraneAppModel bare;
    bare.componentComplete();
    EXPECT_TRUE(bare.dark());
}

TEST_F(VeltraneAppModelTest, RouterStartsAtTheHomeShell)
{
    Router *router = model->router();
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(router, model->router());
    EXPECT_EQ(router->currentScreen(), QStringLiteral("HomeShell"));
    EXPECT_EQ(router->depth(), 1);
}

TEST_F(VeltraneAppModelTest, ScreensReachTheViewThroughItsContext)
{
    ScreenContext *context = model->context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->uiHost(), model->uiHost());
    // No registry handed down (a component test): screens see none.
    EXPECT_EQ(context->registry(), nullptr);

    Router *router = model->router();
    context->push(QStringLiteral("/settings"));
    EXPECT_EQ(router->currentScreen(), QStringLiteral("SettingsScreen"));
    EXPECT_TRUE(context->pop());
    EXPECT_FALSE(context->pop());  // the root page stays
    context->go(QStringLiteral("/stats"));
    EXPECT_EQ(router->depth(), 1);
    EXPECT_EQ(router->currentScreen(), QStringLiteral("StatsScreen"));

    // Made once the model completes.
    VeltraneAppModel fresh;
    EXPECT_EQ(fresh.context(), nullptr);
    QSignalSpy made(&fresh, &VeltraneAppModel::contextChanged);
    fresh.componentComplete();
    EXPECT_EQ(made.size(), 1);
    ASSERT_NE(fresh.context(), nullptr);
}

// --- The view's UI host ----------------------------------------------------

TEST(ViewUiHost, DialogsAnswerInTurn)
{
    ViewUiHost host;
    QSignalSpy changed(&host, &ViewUiHost::dialogChanged);
    std::optional<std::optional<QString>> first;
    std::optional<std::optional<QString>> second;
    auto ask = [](ViewUiHost *h, QString title, std::optional<std::optional<QString>> *out) -> QCoro::Task<void> {
        DialogRequest request;
        request.title = title;
        request.message = QStringLiteral("Sure?");
        request.actions.append(DialogAction{QStringLiteral("remove"), QStringLiteral("Remove"), true});
        *out = co_await h->showDialog(request);
    };
    auto t1 = ask(&host, QStringLiteral("One"), &first);
    auto t2 = ask(&host, QStringLiteral("Two"), &second);
    EXPECT_EQ(host.dialog().value(QStringLiteral("title")).toString(), QStringLiteral("One"));
    const int id1 = host.dialog().value(QStringLiteral("id")).toInt();
    host.dialogFinished(id1 + 100, QStringLiteral("remove"));  // not the one on show
    EXPECT_FALSE(first);
    host.dialogFinished(id1, QStringLiteral("remove"));
    ASSERT_TRUE(veltrane::test::waitUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, QStringLiteral("remove"));
    EXPECT_EQ(host.dialog().value(QStringLiteral("title")).toString(), QStringLiteral("Two"));
    host.dialogFinished(host.dialog().value(QStringLiteral("id")).toInt(), QString());
    ASSERT_TRUE(veltrane::test::waitUntil([&] { return second.has_value(); }));
    EXPECT_FALSE(second->has_value());  // dismissed
    EXPECT_TRUE(host.dialog().isEmpty());
}

TEST(ViewUiHost, ADialogOpenWhenTheViewGoesEndsDismissed)
{
    auto host = std::make_unique<ViewUiHost>();
    std::optional<std::optional<QString>> answer;
    auto ask = [](ViewUiHost *h, std::optional<std::optional<QString>> *out) -> QCoro::Task<void> {
        DialogRequest request;
        request.title = QStringLiteral("Leave?");
        *out = co_await h->showDialog(request);
    };
    auto task = ask(host.get(), &answer);
    host.reset();
    ASSERT_TRUE(veltrane::test::waitUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->has_value());
}

TEST(ViewUiHost, SnackBarsWaitTheirTurnAndAnUndoIsNeverDropped)
{
    ViewUiHost host;
    int undone = 0;
    const auto bar = [](const char *text, std::function<void()> onAction = {}) {
        SnackBarRequest request;
        request.text = QString::fromUtf8(text);
        if (onAction) {
            request.actionLabel = QStringLiteral("Undo");
            request.onAction = std::move(onAction);
        }
        return request;
    };
    const auto shownText = [&] { return host.snackBar().value(QStringLiteral("text")).toString(); };
    const auto shownId = [&] { return host.snackBar().value(QStringLiteral("id")).toInt(); };

    // A removal that failed part-way: the failure, then its Undo behind it,
    // then a later message of another screen.
    host.showSnackBar(bar("Removed 1 copy. Other copies changed; review them before retrying."));
    const int failure = shownId();
    EXPECT_EQ(host.snackBar().value(QStringLiteral("durationMs")).toInt(), 4000);
    host.showSnackBar(bar("Removed 1 copy", [&] { ++undone; }));
    host.showSnackBar(bar("Moved to Wishlist"));
    EXPECT_EQ(shownId(), failure);
    EXPECT_EQ(host.waitingSnackBars(), 2);

    // The failure's time runs out: the Undo shows, and stays.
    host.snackBarClosed(failure);
    EXPECT_EQ(shownText(), QStringLiteral("Removed 1 copy"));
    EXPECT_EQ(host.snackBar().value(QStringLiteral("actionLabel")).toString(), QStringLiteral("Undo"));
    EXPECT_EQ(host.snackBar().value(QStringLiteral("durationMs")).toInt(), 0);
    const int undo = shownId();

    // Late or stray calls for bars not on show change nothing.
    host.snackBarClosed(failure);
    host.snackBarActionPressed(failure);
    host.snackBarActionPressed(undo + 1);
    host.snackBarClosed(undo + 1);
    EXPECT_EQ(shownId(), undo);
    EXPECT_EQ(undone, 0);

    // Pressed: it runs once and the next one shows.
    host.snackBarActionPressed(undo);
    host.snackBarActionPressed(undo);
    EXPECT_EQ(undone, 1);
    EXPECT_EQ(shownText(), QStringLiteral("Moved to Wishlist"));
    EXPECT_EQ(host.waitingSnackBars(), 0);

    // A pending Undo dismissed by the user runs nothing.
    host.showSnackBar(bar("Removed 2 copies", [&] { ++undone; }));
    host.snackBarClosed(shownId());
    EXPECT_EQ(shownText(), QStringLiteral("Removed 2 copies"));
    host.snackBarClosed(shownId());
    EXPECT_EQ(undone, 1);
    EXPECT_TRUE(host.snackBar().isEmpty());
}

TEST(ViewUiHost, Links)
{
    ViewUiHost host;
    EXPECT_FALSE(veltrane::test::runTask(host.openUrl(QUrl(QStringLiteral("http://shop.example.com/book")))));
    EXPECT_FALSE(veltrane::test::runTask(host.openUrl(QUrl(QStringLiteral("file:///etc/passwd")))));
    EXPECT_FALSE(veltrane::test::runTask(host.openUrl(QUrl(QStringLiteral("https:relative")))));
}

} // namespace
