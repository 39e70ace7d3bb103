// The desktop's chooser asked for over the real application window on X11:
// the portal is handed that window's X id, so the desktop's dialog stays
// over it, and the kind of file by its readable name.
#include "platform/file_chooser.h"
#include "platform/file_picker.h"
#include "screen/screen_context.h"
#include "support/fake_file_chooser_portal.h"
#include "support/private_bus.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QQuickWindow>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

// The test starts the pick as a coroutine and copies its outcome into a plain struct, so an
// ordinary wait on the event loop can watch for the end. The application side and the fake portal
// talk over one private bus, each through its own connection. The portal is started and its answer
// queued before the picker asks, and the request it recorded is read only after the pick is done.
struct PortalPick {
    bool done = false;
    std::optional<QString> chosen;
};

// Holds raw pointers across the co_await, so picker, host and result must outlive the task. The
// flag is set last, so whoever sees it can read the result.
QCoro::Task<void> pickBackupInto(FilePicker *picker, UiHost *host, PortalPick *out)
{
    out->chosen = co_await picker->pickFile(PickedFileType::backup, host);
    out->done = true;
}

class PortalChooserUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void TearDown() override { closeOpenPopup(); }
};

} // namespace

TEST_F(PortalChooserUi, TheDesktopsChooserStaysOverTheApplicationWindow)
{
    test::PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "no dbus-daemon";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    test::FakeFileChooserPortalHost portal;
    ASSERT_TRUE(portal.start(bus.connect(QStringLiteral("portal-side"))));
    AppTheme::loadFonts();
    ASSERT_TRUE(openWindow({.activate = true, .library = QStringLiteral("local-v1")}));
    UiHost *host = homeShell()->context()->uiHost();

    DesktopFilePicker picker(std::make_shared<DesktopFileChooser>(bus.connect(QStringLiteral("app-side"))));
    portal.portal().answers.enqueue({0, {QStringLiteral("file:///home/reader/kept.vlt-backup")}});
    PortalPick pick;
    QCoro::Task<void> task = pickBackupInto(&picker, host, &pick);
    ASSERT_TRUE(waitUntil([&] { return pick.done; }));
    EXPECT_EQ(pick.chosen, QStringLiteral("/home/reader/kept.vlt-backup"));

    ASSERT_EQ(portal.portal().requests.size(), 1);
    const test::FakeFileChooserPortal::Request &request = portal.portal().requests.first();
    // Checked first, as an id of zero would make the comparison below meaningless.
    ASSERT_NE(window->winId(), 0u);
    // The id is written in hexadecimal without a prefix: 0x2a00007 gives "x11:2a00007".
    EXPECT_EQ(request.parentWindow, QStringLiteral("x11:") + QString::number(window->winId(), 16));
    EXPECT_EQ(request.filterNames(), QStringList{QStringLiteral("Veltrane backups")});
}
