// Backup and restore in the real application under Xvfb, on a local library
// of 250 copies with a scripted picker: the settings tile, a folder chosen and
// its first backup saved and checked, a full backup handed to the share sheet
// and saved from there, the weekly archive and the shared copy inspected, the
// copy restored and the recovered library opened. Pictures of the tile, the
// card idle and busy, the inspection and the restore in both themes.
#include "features/backup/backup_screen_model.h"
#include "features/backup/local_archive_controls_model.h"
#include "app/view_ui_host.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "platform/documents_dir.h"
#include "platform/file_chooser_dialog.h"
#include "platform/share_sheet.h"
#include "providers/backup_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "screen/screen_context.h"
#include "support/fake_file_picker.h"
#include "support/temp_dir.h"
#include "support/test_run.h"
#include "util/async.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

class BackupScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        QDir().mkpath(chosen());
        QDir().mkpath(files.file(QStringLiteral("tmp")));
        const QString base = files.file(QStringLiteral("tmp"));
        fixture.configure = [p = picker, base](ProviderRegistry::Options &o) {
            o.filePicker = p;
            o.replaceFacet<BackupFacet>([base](ProviderRegistry &registry) {
                BackupFacet::Options options;
                options.scheduler.temporaryBase = base;
                return std::make_unique<BackupFacet>(registry, options);
            });
        };
        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
        fixture.addBooks(250);
        // The new copies may rebuild the shown view: wait for its shell again.
        ASSERT_TRUE(waitUntil([&] { return homeShell() != nullptr; }));
    }
    void TearDown() override { closeOpenPopup(); }

    QString chosen() const { return files.file(QStringLiteral("chosen")); }
    BackupScreenModel *screen() const { return screenOf<BackupScreenModel>(QStringLiteral("backup-screen")); }
    // The chooser the host shows for a save, or null.
    static FileChooserDialogModel *saveChooser(ScreenContext *context)
    {
        auto *host = qobject_cast<ViewUiHost *>(context->uiHost());
        return host ? qobject_cast<FileChooserDialogModel *>(
                          host->hostedDialog().value(QStringLiteral("model")).value<QObject *>())
                    : nullptr;
    }
    LocalArchiveControlsModel *card() const
    {
        QQuickItem *found = item(QStringLiteral("local-archive-controls"));
        return found ? found->property("model").value<LocalArchiveControlsModel *>() : nullptr;
    }
    QString textOf(const QString &name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QString();
    }

    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    test::TempDir files;
};

} // namespace

TEST_F(BackupScreenUi, SavesToAFolderSharesInspectsAndRestores)
{
    // The shell is hidden under a pushed page: its router is kept for later.
    ScreenContext *context = homeShell()->context();
    context->push(QStringLiteral("/settings"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("local-protection-tile")) != nullptr; }));
    EXPECT_EQ(item(QStringLiteral("local-protection-tile"))->property("title").toString(),
              QStringLiteral("Time for a backup"));
    shootEveryLook(QStringLiteral("backup-tile-never"));

    context->push(QStringLiteral("/backup"));
    ASSERT_TRUE(waitUntil([&] { return screen() && card(); }));
    EXPECT_EQ(textOf(QStringLiteral("page-title")), QStringLiteral("Backup and restore"));
    shootEveryLook(QStringLiteral("backup-card-idle"));

    // The folder, chosen once; its first backup is saved and checked. The
    // busy card is pictured while the pass runs.
    picker->answers.enqueue(chosen());
    press(QStringLiteral("backup-choose-folder"));
    ASSERT_TRUE(waitUntil([&] { return card()->busy(); }));
    test::saveScreenshot(window, QStringLiteral("backup-card-busy-1280-dark"));
    ASSERT_TRUE(waitUntil([&] { return !card()->busy(); }, std::chrono::seconds(90)));
    EXPECT_EQ(textOf(QStringLiteral("backup-folder-message")), QStringLiteral("Backup saved and checked."));
    const QStringList archives =
        QDir(chosen() + QStringLiteral("/Veltrane/local-v1")).entryList({QStringLiteral("*.vlt-backup")}, QDir::Files);
    ASSERT_EQ(archives.size(), 1);
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *tile = item(QStringLiteral("local-protection-tile"));
        return tile && tile->property("title").toString() == QStringLiteral("Backed up and checked");
    }));
    shootEveryLook(QStringLiteral("backup-card-saved"));

    // A full backup: first the offer to save it, under its own name, in the
    // Documents folder (our own chooser: no desktop portal here). Saved
    // there, the message says where, and no copy stays in the temporary folder.
    auto *host = qobject_cast<ViewUiHost *>(context->uiHost());
    ASSERT_NE(host, nullptr);
    const QString documents = userDocumentsFolder();
    press(QStringLiteral("backup-create"));
    ASSERT_TRUE(waitUntil([&] { return saveChooser(context) && item(QStringLiteral("file-chooser-name")); },
                          std::chrono::seconds(90)));
    EXPECT_TRUE(saveChooser(context)->saveMode());
    EXPECT_EQ(saveChooser(context)->folder(), documents);
    const QString archiveName = saveChooser(context)->fileName();
    EXPECT_TRUE(archiveName.startsWith(QStringLiteral("veltrane-")) && archiveName.endsWith(QStringLiteral(".vlt-backup")))
        << archiveName.toStdString();
    EXPECT_EQ(textOf(QStringLiteral("file-chooser-name")), archiveName);
    shootEveryLook(QStringLiteral("backup-save-chooser"));
    press(QStringLiteral("file-chooser-accept"));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy(); }, std::chrono::seconds(30)));
    const QString saved = QDir(documents).filePath(archiveName);
    EXPECT_TRUE(QFileInfo::exists(saved));
    EXPECT_EQ(textOf(QStringLiteral("backup-message")),
              QStringLiteral("Full backup created and saved to %1.").arg(saved));
    const QString privateTemp = files.file(QStringLiteral("tmp/veltrane-%1").arg(::getuid()));
    EXPECT_EQ(QDir(privateTemp).entryList({QStringLiteral("*.vlt-backup")}, QDir::Files), QStringList());
    shootEveryLook(QStringLiteral("backup-saved-to-documents"));

    // Not saved there: the share sheet offers the other ways, and a copy is
    // saved from it.
    press(QStringLiteral("backup-create"));
    ASSERT_TRUE(waitUntil([&] { return saveChooser(context) && item(QStringLiteral("file-chooser-cancel")); },
                          std::chrono::seconds(90)));
    press(QStringLiteral("file-chooser-cancel"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("share-sheet-file")) != nullptr; }, std::chrono::seconds(30)));
    EXPECT_TRUE(textOf(QStringLiteral("share-sheet-file")).startsWith(QStringLiteral("veltrane-")));
    // Saved as the sheet's chooser would on acceptance.
    auto *sheet =
        qobject_cast<ShareSheetModel *>(host->hostedDialog().value(QStringLiteral("model")).value<QObject *>());
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(item(QStringLiteral("share-save-copy")), nullptr);
    shootEveryLook(QStringLiteral("backup-share-sheet"));
    const QString sharedCopy = files.file(QStringLiteral("shared.vlt-backup"));
    sheet->saveCopy(QUrl::fromLocalFile(sharedCopy));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(sharedCopy); }));
    press(QStringLiteral("share-close"));
    ASSERT_TRUE(waitUntil([&] { return !host->hostedDialog().value(QStringLiteral("model")).value<QObject *>(); }));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy(); }));
    EXPECT_EQ(textOf(QStringLiteral("backup-message")),
              QStringLiteral("Full backup created. Save the shared file somewhere safe."));

    // The weekly archive is the latest saved one; the shared copy is not.
    picker->answers.enqueue(chosen() + QStringLiteral("/Veltrane/local-v1/") + archives[0]);
    press(QStringLiteral("backup-choose"));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy() && screen()->hasInspection(); }, std::chrono::seconds(90)));
    EXPECT_EQ(textOf(QStringLiteral("backup-message")),
              QStringLiteral("This backup matches the latest one saved for this library."));
    EXPECT_EQ(textOf(QStringLiteral("backup-inspection-copies")), QStringLiteral("250 copies"));
    shootEveryLook(QStringLiteral("backup-inspection"));

    picker->answers.enqueue(sharedCopy);
    press(QStringLiteral("backup-choose"));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy() && screen()->message().startsWith(QStringLiteral("Backup file")); },
                          std::chrono::seconds(90)));

    press(QStringLiteral("backup-restore"));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy() && screen()->hasRestored(); }, std::chrono::seconds(90)));
    EXPECT_TRUE(textOf(QStringLiteral("backup-message")).startsWith(QStringLiteral("Restored as a separate")));
    shootEveryLook(QStringLiteral("backup-restored"));

    press(QStringLiteral("backup-open-recovered"));
    ASSERT_TRUE(waitUntil([&] { return libraryShown() != QStringLiteral("local-v1") && homeShell() != nullptr; },
                          std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] {
        const auto &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        return scope.state() == AsyncState::value && scope.value().kind() == LibraryKind::recovered
            && registry->facet<LibraryFacet>().database() && registry->facet<BooksFacet>().bookRepository();
    }));
    EXPECT_EQ(test::runTask(registry->facet<BooksFacet>().bookRepository()->getAll()).size(), 250);
}

// A library with one missing and one undecodable cover: the folder backup
// and the full backup are both made, each says in one sentence that two
// pictures were left out, and the backup restores with those copies bare.
TEST_F(BackupScreenUi, BackupsWithCoversThatCannotGoInAreMadeAndSaySo)
{
    const QString library = QFileInfo(registry->facet<LibraryFacet>().database()->file()).absolutePath();
    QDir().mkpath(library + QStringLiteral("/assets"));
    const QString garbled = QStringLiteral("assets/") + QString(64, u'd') + QStringLiteral(".jpg");
    // The shelf beneath the backup page may try the garbled cover while its
    // cards are drawn.
    test::tolerateQmlWarning(QStringLiteral("Error decoding: .*/assets/d{64}\\.jpg"));
    QFile bad(library + QLatin1Char('/') + garbled);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("these bytes stopped being a picture");
    bad.close();
    test::runTask(toTask(registry->facet<LibraryFacet>().database()->run([](Connection &c, const QString &g) {
        c.execute("UPDATE books SET local_cover_path = ? WHERE rowid = 1",
                  QStringLiteral("assets/") + QString(64, u'e') + QStringLiteral(".jpg"));
        c.execute("UPDATE books SET local_cover_path = ? WHERE rowid = 2", g);
    }, garbled)));
    const QString sentence = QStringLiteral("2 cover pictures were left out of this backup (1 missing, 1 not a "
                                            "picture of a supported format); copies that use them restore without a cover.");

    ScreenContext *context = homeShell()->context();
    context->push(QStringLiteral("/backup"));
    ASSERT_TRUE(waitUntil([&] { return screen() && card(); }));
    picker->answers.enqueue(chosen());
    press(QStringLiteral("backup-choose-folder"));
    ASSERT_TRUE(waitUntil([&] { return card()->busy(); }));
    ASSERT_TRUE(waitUntil([&] { return !card()->busy(); }, std::chrono::seconds(90)));
    EXPECT_EQ(textOf(QStringLiteral("backup-folder-message")), QStringLiteral("Backup saved and checked."));
    ASSERT_TRUE(waitUntil([&] { return textOf(QStringLiteral("backup-cover-notice")) == sentence; }));
    const QStringList archives =
        QDir(chosen() + QStringLiteral("/Veltrane/local-v1")).entryList({QStringLiteral("*.vlt-backup")}, QDir::Files);
    ASSERT_EQ(archives.size(), 1);
    shootEveryLook(QStringLiteral("backup-cover-notice"));

    // The save it offers first declined, then the share sheet.
    press(QStringLiteral("backup-create"));
    ASSERT_TRUE(waitUntil([&] { return saveChooser(context) && item(QStringLiteral("file-chooser-cancel")); },
                          std::chrono::seconds(90)));
    press(QStringLiteral("file-chooser-cancel"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("share-sheet-file")) != nullptr; }, std::chrono::seconds(90)));
    press(QStringLiteral("share-close"));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy(); }, std::chrono::seconds(30)));
    EXPECT_EQ(textOf(QStringLiteral("backup-message")),
              QStringLiteral("Full backup created. Save the shared file somewhere safe. ") + sentence);

    picker->answers.enqueue(chosen() + QStringLiteral("/Veltrane/local-v1/") + archives[0]);
    press(QStringLiteral("backup-choose"));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy() && screen()->hasInspection(); }, std::chrono::seconds(90)));
    press(QStringLiteral("backup-restore"));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy() && screen()->hasRestored(); }, std::chrono::seconds(90)));
    press(QStringLiteral("backup-open-recovered"));
    ASSERT_TRUE(waitUntil([&] {
        const auto &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        return scope.state() == AsyncState::value && scope.value().kind() == LibraryKind::recovered
            && registry->facet<LibraryFacet>().database() && registry->facet<LibraryFacet>().database()->file().contains(scope.value().id())
            && registry->facet<BooksFacet>().bookRepository();
    }, std::chrono::seconds(30)));
    const auto covered = test::runTask(toTask(registry->facet<LibraryFacet>().database()->run([](Connection &c) {
        return c.queryInt64("SELECT count(*) AS n FROM books WHERE local_cover_path IS NOT NULL").value_or(-1);
    })));
    EXPECT_EQ(covered, 0);
    EXPECT_EQ(test::runTask(registry->facet<BooksFacet>().bookRepository()->getAll()).size(), 250);
}
