/*
 * Runs the cover cleanup tile against a real registry, database and temporary library folder, with
 * fakes for the dialog and navigation. Tests put cover files of a chosen age on disk, mark some as
 * used through a row in books, then call run() and wait for busy() to drop. The tile sweeps once
 * to count, asks through the host, and sweeps again after the answer. A test therefore sets
 * host.answer beforehand, or leaves the dialog held and changes files, library or tile while it is
 * open.
 */
#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "features/settings/cover_cleanup_tile_model.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "support/registry_fixture.h"
#include "screen/screen_context.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/fake_screen_context.h"
#include "support/legacy_fixture.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// A UiHost whose dialog stays open until the test answers it.
class HeldDialogHost : public test::FakeUiHost {
public:
    bool open = false;
    // An empty outer value means not answered yet; an outer value holding an empty inner one means
    // dismissed. It is not cleared after use, so a later dialog gets the same answer at once.
    std::optional<std::optional<QString>> answer;

    QCoro::Task<std::optional<QString>> showDialog(DialogRequest request) override
    {
        dialogs.append(request);
        open = true;
        // Sleeping hands control back to the event loop, so the test can act while the dialog is
        // open. With an answer set beforehand the loop is skipped.
        while (!answer)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        open = false;
        co_return *answer;
    }
};

class CoverCleanupTileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(waitUntil([&] { return fixture.registry->facet<AccountFacet>().authController()->state().isSettled(); }));
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        // The schema, so the sweep has tables to read.
        sql("SELECT 1");
        context = std::make_unique<ScreenContext>(fixture.registry.get(), &host, &navigator);
        tile = std::make_unique<CoverCleanupTileModel>();
        tile->setContext(context.get());
    }

    void sql(const std::string &text) { test::execute(*fixture.registry->facet<LibraryFacet>().database(), text); }

    // Fixed to local-v1 whichever library is open, so after a switch exists() still looks at the
    // library the sweep began in.
    QString folder() const { return QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/local-v1")); }

    // A managed cover file of 2 KiB, `days` old; returns its reference.
    QString coverFile(int n, int days, const QString &kind = QStringLiteral("assets")) const
    {
        // For assets, n = 3 gives the digit 3 repeated 64 times. For drafts it gives
        // 00000003-0000-4000-8000-000000000000, which keeps its length only while n is a single
        // digit.
        const QString name = kind == QStringLiteral("assets")
                                 ? QStringLiteral("assets/%1.jpg").arg(QString::number(n).repeated(64).left(64))
                                 : QStringLiteral("drafts/0000000%1-0000-4000-8000-000000000000.jpg").arg(n);
        const QString path = QDir(folder()).filePath(name);
        test::writeBytes(path, QByteArray(2048, 'x'));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        // The age is set after the content, because writing would bring the modification time back
        // to now. ReadWrite opens the file without truncating its 2048 bytes.
        EXPECT_TRUE(file.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime));
        return name;
    }

    bool exists(const QString &reference) const { return QFileInfo::exists(QDir(folder()).filePath(reference)); }

    void useFrom(const QString &reference)
    {
        sql("INSERT INTO books (uuid, title, list, local_cover_path) VALUES ('" + QUuidText(reference) + "', 'Kept', 0, '" +
            reference.toStdString() + "')");
    }

    static std::string QUuidText(const QString &reference)
    {
        return QStringLiteral("u-%1").arg(qHash(reference)).toStdString();
    }

    bool runUntilIdle()
    {
        // run() sets busy before it returns, so the wait cannot pass before the work has begun. A
        // dialog without an answer would hold the tile busy and make this return false.
        tile->run();
        return waitUntil([&] { return !tile->busy(); });
    }

    test::RegistryFixture fixture;
    HeldDialogHost host;
    test::FakeNavigator navigator;
    std::unique_ptr<ScreenContext> context;
    std::unique_ptr<CoverCleanupTileModel> tile;
};

TEST_F(CoverCleanupTileTest, NothingToRemoveNeverAsks)
{
    EXPECT_EQ(tile->subtitle(), QStringLiteral("Free up space from old cover photos"));
    // Files in use or too young are not counted.
    useFrom(coverFile(1, 90));
    coverFile(2, 3);
    coverFile(3, 5, QStringLiteral("drafts"));
    tile->run();
    EXPECT_TRUE(tile->busy());
    ASSERT_TRUE(waitUntil([&] { return !tile->busy(); }));
    EXPECT_TRUE(host.dialogs.isEmpty());
    EXPECT_EQ(tile->subtitle(), QStringLiteral("No old unused cover files to remove."));
}

TEST_F(CoverCleanupTileTest, AConfirmedRunRemovesTheUnusedOldFilesOnly)
{
    const QString used = coverFile(1, 90);
    useFrom(used);
    // Ten days is past the 7-day draft limit but not the 30-day cover limit, so keeping this file
    // shows the limits apply per kind. The next two are one day over theirs.
    const QString young = coverFile(2, 10);
    const QString oldCover = coverFile(3, 31);
    const QString oldDraft = coverFile(4, 8, QStringLiteral("drafts"));
    host.answer = QStringLiteral("remove");
    ASSERT_TRUE(runUntilIdle());

    ASSERT_EQ(host.dialogs.size(), 1);
    const DialogRequest &asked = host.dialogs.first();
    EXPECT_EQ(asked.title, QStringLiteral("Remove old unused covers?"));
    EXPECT_EQ(asked.message,
              QStringLiteral("2 files \u2022 4.0 KB\n\nOnly unused drafts older than 7 days and unused covers older "
                             "than 30 days qualify. Books, deleted copies, active edits, pending changes, and full "
                             "backups are retained."));
    ASSERT_EQ(asked.actions.size(), 2);
    EXPECT_EQ(asked.actions[0].label, QStringLiteral("Cancel"));
    EXPECT_EQ(asked.actions[1].label, QStringLiteral("Remove unused files"));
    EXPECT_EQ(tile->subtitle(), QStringLiteral("Removed 2 unused files. Your collection and backups are preserved."));
    EXPECT_TRUE(exists(used));
    EXPECT_TRUE(exists(young));
    EXPECT_FALSE(exists(oldCover));
    EXPECT_FALSE(exists(oldDraft));
}

TEST_F(CoverCleanupTileTest, CancelledOrDismissedDeletesNothing)
{
    const QString file = coverFile(1, 40);
    // The second answer is a dismissal: assigning an empty inner value still fills the outer
    // optional, so the dialog ends. The file survives the first round and qualifies again, hence
    // two dialogs.
    for (const std::optional<QString> &answer : {std::optional<QString>(QStringLiteral("cancel")),
                                                 std::optional<QString>()}) {
        host.answer = answer;
        ASSERT_TRUE(runUntilIdle());
        EXPECT_TRUE(exists(file));
        EXPECT_EQ(tile->subtitle(), QStringLiteral("Free up space from old cover photos"));
    }
    EXPECT_EQ(host.dialogs.size(), 2);
}

TEST_F(CoverCleanupTileTest, OneFileAndACountThatChangedWhileAsking)
{
    const QString first = coverFile(1, 40);
    tile->run();
    ASSERT_TRUE(waitUntil([&] { return host.open; }));
    EXPECT_TRUE(host.dialogs.first().message.startsWith(QStringLiteral("1 files \u2022 2.0 KB\n\n")));
    // A tap while it runs is ignored.
    tile->run();
    // Meanwhile one more file qualifies and the first one is used again.
    const QString second = coverFile(2, 40);
    useFrom(first);
    host.answer = QStringLiteral("remove");
    ASSERT_TRUE(waitUntil([&] { return !tile->busy(); }));
    EXPECT_EQ(host.dialogs.size(), 1);
    // The second sweep's own count.
    EXPECT_EQ(tile->subtitle(), QStringLiteral("Removed 1 unused files. Your collection and backups are preserved."));
    // Both sweeps count 1, so only these checks tell that the file removed is the one that
    // qualified later, not the one the dialog counted.
    EXPECT_TRUE(exists(first));
    EXPECT_FALSE(exists(second));
}

TEST_F(CoverCleanupTileTest, ALibrarySwitchWhileAskingDeletesAndReportsNothing)
{
    const QString file = coverFile(1, 40);
    tile->run();
    ASSERT_TRUE(waitUntil([&] { return host.open; }));
    fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    host.answer = QStringLiteral("remove");
    ASSERT_TRUE(waitUntil([&] { return !tile->busy(); }));
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(tile->subtitle(), QStringLiteral("Free up space from old cover photos"));
}

TEST_F(CoverCleanupTileTest, AFailedSweepSaysSoAndDeletesNothing)
{
    // Old and unused, so it would qualify. The bad reference below resolves to
    // libraries/elsewhere.jpg and stops the sweep before the question.
    const QString file = coverFile(1, 40);
    // A reference that climbs out of the library folder stops the sweep.
    useFrom(QStringLiteral("assets/../../elsewhere.jpg"));
    ASSERT_TRUE(runUntilIdle());
    EXPECT_TRUE(host.dialogs.isEmpty());
    EXPECT_EQ(tile->subtitle(),
              QStringLiteral("Could not finish cover cleanup. Your book records have not been changed."));
    EXPECT_TRUE(exists(file));
}

TEST_F(CoverCleanupTileTest, ARowThatGoesAwayWhileAskingIsLeftAlone)
{
    const QString file = coverFile(1, 40);
    tile->run();
    ASSERT_TRUE(waitUntil([&] { return host.open; }));
    tile.reset();
    host.answer = QStringLiteral("remove");
    // With the tile gone there is no busy() to wait on, so events run long enough for the 5 ms
    // poll to see the answer and resume the waiting coroutine.
    settleEvents(200);
    EXPECT_TRUE(exists(file));
}

} // namespace
