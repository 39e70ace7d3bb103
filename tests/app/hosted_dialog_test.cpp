// The view's UI host and a screen's own dialogs: one on show at a time, first
// in, first out; one that asks to close while waiting never shows; the view
// going away ends every wait.
#include "app/view_ui_host.h"
#include "support/async.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;

namespace {

QCoro::Task<void> showHosted(ViewUiHost *host, HostedDialog *model, bool *done)
{
    co_await host->showHostedDialog(QUrl(QStringLiteral("qrc:/Some/Dialog.qml")), model);
    *done = true;
}

QObject *shownModel(const ViewUiHost &host)
{
    return host.hostedDialog().value(QStringLiteral("model")).value<QObject *>();
}

} // namespace

TEST(ViewUiHostHostedDialogs, ShowInTurnAndEndWithTheView)
{
    auto host = std::make_unique<ViewUiHost>();
    HostedDialog first, second, third;
    bool firstDone = false, secondDone = false, thirdDone = false;
    auto t1 = showHosted(host.get(), &first, &firstDone);
    auto t2 = showHosted(host.get(), &second, &secondDone);
    auto t3 = showHosted(host.get(), &third, &thirdDone);
    EXPECT_EQ(shownModel(*host), &first);
    EXPECT_EQ(host->hostedDialog().value(QStringLiteral("source")).toUrl(), QUrl(QStringLiteral("qrc:/Some/Dialog.qml")));

    // Closed before its turn: it never shows.
    third.requestClose();
    ASSERT_TRUE(test::waitUntil([&] { return thirdDone; }));
    // The one on show closes through its view, which reports back.
    first.requestClose();
    test::settleEvents();
    EXPECT_FALSE(firstDone);
    const int id = host->hostedDialog().value(QStringLiteral("id")).toInt();
    host->hostedDialogFinished(id + 100); // not the one on show
    EXPECT_EQ(shownModel(*host), &first);
    host->hostedDialogFinished(id);
    ASSERT_TRUE(test::waitUntil([&] { return firstDone; }));
    EXPECT_EQ(shownModel(*host), &second);

    host.reset();
    ASSERT_TRUE(test::waitUntil([&] { return secondDone; }));
}
