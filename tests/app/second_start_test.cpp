// The built application started on a data folder that this test process
// already runs, as the first instance does (the same claim, a window of
// its own): on a bus the start hands over and ends, and the window comes to
// the front; without one the lock file turns it away with a message. In
// both cases it ends before it opens a library, so nothing in the folder
// changes.
#include "platform/single_instance.h"

#include "support/async.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::PrivateBus;
using veltrane::test::TempDir;
using veltrane::test::waitUntil;

namespace {

const QString kAppId = QStringLiteral(VELTRANE_APP_ID);

class SecondStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("runtime"))));
        ASSERT_TRUE(QFile::setPermissions(home.file(QStringLiteral("runtime")),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    // Starts the application as a desktop would, on `busAddress` (none: no
    // session bus at all), and waits for its end while this process keeps
    // answering on the bus.
    void startApplication(const QString &busAddress)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VELTRANE_PROBE"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.file(QStringLiteral("runtime")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        if (!busAddress.isEmpty())
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        app.setProcessEnvironment(env);
        app.setWorkingDirectory(home.path());
        app.start(QStringLiteral(VELTRANE_APP_BINARY), {});
        ASSERT_TRUE(app.waitForStarted()) << app.errorString().toStdString();
        ASSERT_TRUE(waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(120)))
            << "the second start did not end";
        errors = QString::fromLocal8Bit(app.readAllStandardError());
    }

    QStringList folderEntries() const
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

    TempDir home;
    // The default data folder of that home.
    const QString folder = home.file(QStringLiteral(".local/share/Veltrane"));
    QProcess app;
    QString errors;
};

} // namespace

TEST_F(SecondStart, OnABusItRaisesTheRunningWindowAndEnds)
{
    PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "no dbus-daemon";
    SingleInstance running(folder, kAppId, bus.connect(QStringLiteral("running-instance")));
    ASSERT_EQ(running.claim(), SingleInstance::Claim::first);
    QWindow window;
    window.resize(640, 480);
    running.setWindow(&window);
    window.show();
    // Another window has the focus when the second start comes.
    QWindow other;
    other.resize(200, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return other.isActive(); }));
    QSignalSpy activated(&running, &SingleInstance::activated);

    startApplication(bus.address());
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << errors.toStdString();
    EXPECT_EQ(activated.count(), 1);
    EXPECT_TRUE(waitUntil([&] { return window.isActive(); }));
    EXPECT_FALSE(errors.contains(QStringLiteral("already open"))) << errors.toStdString();
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("instance.lock")});
}

TEST_F(SecondStart, WithoutABusTheLockTurnsItAwayWithAMessage)
{
    SingleInstance running(folder, kAppId, QDBusConnection(QStringLiteral("second-start-no-bus")));
    ASSERT_EQ(running.claim(), SingleInstance::Claim::first);

    startApplication({});
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 1);
    EXPECT_TRUE(errors.contains(SingleInstance::heldElsewhereMessage(folder))) << errors.toStdString();
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("instance.lock")});
}
