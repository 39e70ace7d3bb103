#include "app/veltrane_app_model.h"
#include "app/view_ui_host.h"
#include "support/ui/fake_view_services.h"

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::FakeViewServices;

namespace {

std::unique_ptr<VeltraneAppModel> viewOn(FakeViewServices &services, SnackBarHandOver *handOver)
{
    auto view = std::make_unique<VeltraneAppModel>();
    view->setServices(&services);
    view->setSnackBarHandOver(handOver);
    view->componentComplete();
    return view;
}

SnackBarRequest plainBar(const QString &text)
{
    SnackBarRequest bar;
    bar.text = text;
    return bar;
}

// A library switch rebuilds the view; the root view may make the new one
// before the old one is gone, or after.
TEST(SnackBarHandOver, PlainMessagesOfAViewThatGoesShowInTheNextOneAndActionsStayBehind)
{
    for (const bool newViewFirst : {true, false}) {
        SCOPED_TRACE(newViewFirst ? "the new view made first" : "the old view gone first");
        FakeViewServices services;
        SnackBarHandOver handOver;
        auto old = viewOn(services, &handOver);
        // Shown and closed in the old view: not shown again.
        old->uiHost()->showSnackBar(plainBar(QStringLiteral("Server URL saved")));
        old->uiHost()->snackBarClosed(old->uiHost()->snackBar()[QStringLiteral("id")].toInt());
        // On show as the view goes: its Undo belongs to the old view's screens.
        SnackBarRequest undo = plainBar(QStringLiteral("Removed"));
        undo.actionLabel = QStringLiteral("Undo");
        int undone = 0;
        undo.onAction = [&undone] { ++undone; };
        old->uiHost()->showSnackBar(undo);
        SnackBarRequest lasting = plainBar(QStringLiteral("Saved"));
        lasting.durationMs = 0;
        old->uiHost()->showSnackBar(lasting);
        old->uiHost()->showSnackBar(plainBar(QStringLiteral("Your account and synced data were deleted")));

        std::unique_ptr<VeltraneAppModel> next;
        if (newViewFirst)
            next = viewOn(services, &handOver);
        old.reset();
        if (!newViewFirst)
            next = viewOn(services, &handOver);

        ViewUiHost *host = next->uiHost();
        // In their order, each with its own time.
        EXPECT_EQ(host->snackBar()[QStringLiteral("text")].toString(), QStringLiteral("Saved"));
        EXPECT_EQ(host->snackBar()[QStringLiteral("durationMs")].toInt(), 0);
        EXPECT_EQ(host->waitingSnackBars(), 1);
        host->snackBarClosed(host->snackBar()[QStringLiteral("id")].toInt());
        EXPECT_EQ(host->snackBar()[QStringLiteral("text")].toString(),
                  QStringLiteral("Your account and synced data were deleted"));
        EXPECT_EQ(host->snackBar()[QStringLiteral("durationMs")].toInt(), 4000);
        host->snackBarClosed(host->snackBar()[QStringLiteral("id")].toInt());
        EXPECT_TRUE(host->snackBar().isEmpty());
        EXPECT_EQ(undone, 0);

        // Taken once: a third view starts with none, and the one that goes
        // last leaves nothing it had already shown.
        next.reset();
        auto third = viewOn(services, &handOver);
        EXPECT_TRUE(third->uiHost()->snackBar().isEmpty());
    }
}

TEST(SnackBarHandOver, AViewWithoutOneKeepsItsMessagesToItself)
{
    FakeViewServices services;
    SnackBarHandOver handOver;
    {
        auto alone = viewOn(services, nullptr);
        alone->uiHost()->showSnackBar(plainBar(QStringLiteral("Server URL saved")));
    }
    auto next = viewOn(services, &handOver);
    EXPECT_TRUE(next->uiHost()->snackBar().isEmpty());
    EXPECT_TRUE(handOver.take().isEmpty());
}

} // namespace
