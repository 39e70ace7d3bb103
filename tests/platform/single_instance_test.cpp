#include "platform/single_instance.h"

#include "support/async.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWindow>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::PrivateBus;
using veltrane::test::TempDir;
using veltrane::test::waitUntil;

namespace {

const QString kAppId = QStringLiteral("app.veltrane.Veltrane");

QDBusConnection noBus()
{
    return QDBusConnection(QStringLiteral("single-instance-no-bus"));
}

// A private session bus of the test's own, and a data folder under a fresh
// root.
class SingleInstanceOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.running())
            GTEST_SKIP() << "no dbus-daemon";
    }

    PrivateBus bus;
    TempDir root;
    const QString folder = root.file(QStringLiteral("Veltrane"));
};

} // namespace

// One folder however it is spelled; another folder, another name.
TEST(SingleInstance, TheBusNameBelongsToTheFolder)
{
    TempDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("Veltrane")));
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("Other")));
    ASSERT_TRUE(QFile::link(root.file(QStringLiteral("Veltrane")), root.file(QStringLiteral("link"))));
    const QString name = SingleInstance::busName(kAppId, root.file(QStringLiteral("Veltrane")));

    struct Row {
        const char *spelling;
        QString folder;
        bool same;
    };
    const Row rows[] = {
        {"trailing slash", root.file(QStringLiteral("Veltrane/")), true},
        {"dot segments", root.file(QStringLiteral("Other/../Veltrane")), true},
        {"a link to it", root.file(QStringLiteral("link")), true},
        {"another folder", root.file(QStringLiteral("Other")), false},
        {"a folder not made yet", root.file(QStringLiteral("Later")), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.spelling);
        const QString other = SingleInstance::busName(kAppId, row.folder);
        EXPECT_EQ(other == name, row.same) << other.toStdString();
    }
    EXPECT_TRUE(name.startsWith(kAppId + QLatin1Char('.')));
    EXPECT_EQ(SingleInstance::objectPath(kAppId), QStringLiteral("/app/veltrane/Veltrane"));
}

// Without a bus the lock file decides: held while the first instance
// lives, free again once it is gone; another folder is not affected.
TEST(SingleInstance, WithoutABusTheLockFileDecides)
{
    TempDir root;
    const QString folder = root.file(QStringLiteral("Veltrane"));
    auto first = std::make_unique<SingleInstance>(folder, kAppId, noBus());
    EXPECT_EQ(first->claim(), SingleInstance::Claim::first);
    EXPECT_TRUE(QFile::exists(SingleInstance::lockFile(folder)));

    SingleInstance second(folder, kAppId, noBus());
    EXPECT_EQ(second.claim(), SingleInstance::Claim::heldElsewhere);
    SingleInstance elsewhere(root.file(QStringLiteral("Other")), kAppId, noBus());
    EXPECT_EQ(elsewhere.claim(), SingleInstance::Claim::first);

    first.reset();
    SingleInstance third(folder, kAppId, noBus());
    EXPECT_EQ(third.claim(), SingleInstance::Claim::first);
}

// A lock left by a process that ended without cleaning up (killed) does
// not keep the folder: the lock file stays, the lock does not.
TEST(SingleInstance, AKilledHolderLeavesTheFolderFree)
{
    const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
    if (flock.isEmpty())
        GTEST_SKIP() << "no flock program";
    TempDir root;
    const QString folder = root.file(QStringLiteral("Veltrane"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // One process holds the lock: flock running a command forks, and a
    // child not yet past its close could still hold it after flock dies.
    QProcess holder;
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                        QStringLiteral("exec 9>>\"$0\" && %1 --exclusive 9 && exec sleep 60").arg(flock),
                                        SingleInstance::lockFile(folder)});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(waitUntil([&] {
        SingleInstance probe(folder, kAppId, noBus());
        return probe.claim() == SingleInstance::Claim::heldElsewhere;
    }));
    holder.kill();
    holder.waitForFinished();
    ASSERT_TRUE(QFile::exists(SingleInstance::lockFile(folder)));
    SingleInstance after(folder, kAppId, noBus());
    EXPECT_EQ(after.claim(), SingleInstance::Claim::first);
}

// On a bus: the second claim calls the first, whose window comes to the
// front, and gets no lock of its own; the first keeps the name and its
// folder. An activation before the window exists raises it once it is set.
TEST_F(SingleInstanceOnBus, ASecondClaimRaisesTheFirstWindow)
{
    QDBusConnection watcher = bus.connect(QStringLiteral("watcher"));

    SingleInstance first(folder, kAppId, bus.connect(QStringLiteral("first")));
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
    EXPECT_TRUE(watcher.interface()->isServiceRegistered(SingleInstance::busName(kAppId, folder)));
    QSignalSpy activated(&first, &SingleInstance::activated);

    {
        SingleInstance early(folder, kAppId, bus.connect(QStringLiteral("early")));
        EXPECT_EQ(early.claim(), SingleInstance::Claim::handedOver);
    }
    EXPECT_EQ(activated.count(), 1);
    QWindow other;
    other.resize(200, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return other.isActive(); }));

    QWindow window;
    window.resize(400, 300);
    first.setWindow(&window);
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && window.isActive(); }));

    // Away again, and minimized: a later start brings it back.
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return other.isActive(); }));
    window.setWindowStates(Qt::WindowMinimized);
    {
        SingleInstance late(folder, kAppId, bus.connect(QStringLiteral("late")));
        EXPECT_EQ(late.claim(), SingleInstance::Claim::handedOver);
    }
    EXPECT_EQ(activated.count(), 2);
    ASSERT_TRUE(waitUntil([&] { return window.isActive(); }));
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
    EXPECT_TRUE(watcher.interface()->isServiceRegistered(SingleInstance::busName(kAppId, folder)));
    // Handing over took no lock: without the bus the folder is still the first's.
    SingleInstance unbussed(folder, kAppId, noBus());
    EXPECT_EQ(unbussed.claim(), SingleInstance::Claim::heldElsewhere);
}

// The folder held by an instance that is on no bus (or another session's):
// the claim on this bus gets the name, then the lock refuses it, and the
// name goes again so that nobody calls a process that is about to end.
// Another folder on the same bus is a first start of its own.
TEST_F(SingleInstanceOnBus, AFolderHeldOffTheBusIsRefusedAndTheNameLetGo)
{
    QDBusConnection watcher = bus.connect(QStringLiteral("watcher"));

    SingleInstance offBus(folder, kAppId, noBus());
    ASSERT_EQ(offBus.claim(), SingleInstance::Claim::first);
    SingleInstance second(folder, kAppId, bus.connect(QStringLiteral("second")));
    EXPECT_EQ(second.claim(), SingleInstance::Claim::heldElsewhere);
    EXPECT_FALSE(watcher.interface()->isServiceRegistered(SingleInstance::busName(kAppId, folder)));

    const QString other = root.file(QStringLiteral("Other"));
    SingleInstance elsewhere(other, kAppId, bus.connect(QStringLiteral("elsewhere")));
    EXPECT_EQ(elsewhere.claim(), SingleInstance::Claim::first);
    EXPECT_TRUE(watcher.interface()->isServiceRegistered(SingleInstance::busName(kAppId, other)));
}

// The name held by something that does not answer Activate (a process of
// another program, or one hung): the lock decides, here free.
TEST_F(SingleInstanceOnBus, ANameThatDoesNotAnswerLeavesItToTheLock)
{
    QDBusConnection squatter = bus.connect(QStringLiteral("squatter"));
    ASSERT_TRUE(squatter.registerService(SingleInstance::busName(kAppId, folder)));

    SingleInstance instance(folder, kAppId, bus.connect(QStringLiteral("instance")));
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::first);
    SingleInstance second(folder, kAppId, noBus());
    EXPECT_EQ(second.claim(), SingleInstance::Claim::heldElsewhere);
}
