// The desktop share sheet behind the view's host: a share completes once the
// sheet is handed to the view, which then shows the sheet's model; the copy
// it saves appears whole or not at all.
#include "app/view_ui_host.h"
#include "platform/documents_dir.h"
#include "platform/file_chooser_dialog.h"
#include "platform/share_sheet.h"
#include "support/async.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

using namespace veltrane;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A chooser that answers as scripted and records what it was asked.
class ScriptedFileChooser : public FileChooser {
public:
    QList<FileChooserRequest> asked;
    QList<std::optional<QString>> answers;

    QCoro::Task<std::optional<QString>> choose(FileChooserRequest request, ChooserDialogShow) override
    {
        asked.append(request);
        co_return answers.isEmpty() ? std::nullopt : answers.takeFirst();
    }
};

} // namespace

// A backup or a report is first offered for saving, under its own name, in
// the user's Documents folder: saved, nothing else shows and the share says
// where; declined or failed, the share sheet shows (saying why it failed).
TEST(ShareSheet, AFileOfferedForSavingIsSavedWhereTheUserSays)
{
    test::TempDir dir;
    const QString archive = dir.file(QStringLiteral("veltrane-42.vlt-backup"));
    test::writeFile(archive, "archive bytes");
    auto chooser = std::make_shared<ScriptedFileChooser>();
    auto host = std::make_unique<ViewUiHost>();
    host->setFileChooser(chooser);
    ShareRequest request;
    request.subject = QStringLiteral("Veltrane full backup");
    request.files = {archive};
    request.offerSave = true;

    const QString target = dir.file(QStringLiteral("kept/mine.vlt-backup"));
    ASSERT_TRUE(QDir().mkpath(dir.file(QStringLiteral("kept"))));
    chooser->answers = {target, std::nullopt, dir.file(QStringLiteral("no such folder/x.vlt-backup"))};
    EXPECT_EQ(test::runTask(host->share(request)).savedTo, target);
    EXPECT_EQ(readAll(target), QByteArray("archive bytes"));
    EXPECT_TRUE(host->hostedDialog().isEmpty());
    ASSERT_EQ(chooser->asked.size(), 1);
    EXPECT_EQ(chooser->asked[0].mode, FileChooserMode::saveFile);
    EXPECT_EQ(chooser->asked[0].fileName, QStringLiteral("veltrane-42.vlt-backup"));
    EXPECT_EQ(chooser->asked[0].folder, userDocumentsFolder());
    EXPECT_FALSE(userDocumentsFolder().isEmpty());
    EXPECT_EQ(chooser->asked[0].nameFilters, QStringList{QStringLiteral("Veltrane backups (*.vlt-backup)")});

    // Declined: the sheet.
    EXPECT_EQ(test::runTask(host->share(request)).savedTo, std::nullopt);
    auto *sheet = qobject_cast<ShareSheetModel *>(host->hostedDialog().value(QStringLiteral("model")).value<QObject *>());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->status(), QString());
    host->hostedDialogFinished(host->hostedDialog().value(QStringLiteral("id")).toInt());

    // A place that cannot be written: the sheet says so.
    EXPECT_EQ(test::runTask(host->share(request)).savedTo, std::nullopt);
    sheet = qobject_cast<ShareSheetModel *>(host->hostedDialog().value(QStringLiteral("model")).value<QObject *>());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->status().startsWith(QStringLiteral("Could not access the file or folder.")));
    host->hostedDialogFinished(host->hostedDialog().value(QStringLiteral("id")).toInt());

    // A share that offers no saving asks nothing.
    ShareRequest plain = request;
    plain.offerSave = false;
    EXPECT_EQ(test::runTask(host->share(plain)).savedTo, std::nullopt);
    EXPECT_EQ(chooser->asked.size(), 3);
    host.reset();
    test::settleEvents();
}

// The sheet's "Save a copy…" asks the chooser too; where the desktop has
// none, our own dialog shows inside the sheet (the view shows one hosted
// dialog at a time, and the sheet is that one).
TEST(ShareSheet, SaveACopyAsksTheChooserAndShowsOurOwnInsideTheSheet)
{
    test::TempDir dir;
    const QString report = dir.file(QStringLiteral("veltrane_inventory_7.csv"));
    test::writeFile(report, "Title\r\n");
    auto unconnected = std::make_shared<DesktopFileChooser>(QDBusConnection(QStringLiteral("never-connected")));
    ShareRequest request;
    request.files = {report};
    ShareSheetModel sheet(request, unconnected);
    sheet.saveCopy();
    ASSERT_TRUE(test::waitUntil([&] { return sheet.saveChooser() != nullptr; }));
    auto *chooser = qobject_cast<FileChooserDialogModel *>(sheet.saveChooser());
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(chooser->saveMode());
    EXPECT_EQ(chooser->fileName(), QStringLiteral("veltrane_inventory_7.csv"));
    EXPECT_EQ(chooser->folder(), userDocumentsFolder());
    // A second press while it shows asks nothing more.
    sheet.saveCopy();
    chooser->goTo(dir.path());
    chooser->setFileName(QStringLiteral("copy.csv"));
    chooser->accept();
    ASSERT_TRUE(test::waitUntil([&] { return sheet.saveChooser() == nullptr && !sheet.status().isEmpty(); }));
    EXPECT_EQ(readAll(dir.file(QStringLiteral("copy.csv"))), QByteArray("Title\r\n"));
    EXPECT_EQ(sheet.status(), QStringLiteral("Saved to ") + dir.file(QStringLiteral("copy.csv")));

    // Cancelled: nothing saved, nothing said.
    sheet.saveCopy();
    ASSERT_TRUE(test::waitUntil([&] { return sheet.saveChooser() != nullptr; }));
    qobject_cast<FileChooserDialogModel *>(sheet.saveChooser())->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return sheet.saveChooser() == nullptr; }));
    EXPECT_EQ(sheet.status(), QStringLiteral("Saved to ") + dir.file(QStringLiteral("copy.csv")));
    test::settleEvents();
}

TEST(ShareSheet, ASharedFileShowsTheSheetAndTheShareCompletes)
{
    test::TempDir dir;
    const QString report = dir.file(QStringLiteral("veltrane_inventory_1.csv"));
    test::writeFile(report, "Title\r\nDune\r\n");
    auto host = std::make_unique<ViewUiHost>();
    ShareRequest request;
    request.text = QStringLiteral("Veltrane inventory (1 copies)");
    request.subject = QStringLiteral("Veltrane inventory");
    request.files = {report};
    request.mimeTypes = {QStringLiteral("text/csv")};
    test::runTask(host->share(request));
    const QVariantMap shown = host->hostedDialog();
    EXPECT_EQ(shown.value(QStringLiteral("source")).toUrl(), ShareSheetModel::source());
    auto *sheet = qobject_cast<ShareSheetModel *>(shown.value(QStringLiteral("model")).value<QObject *>());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->hasFile());
    EXPECT_EQ(sheet->fileName(), QStringLiteral("veltrane_inventory_1.csv"));
    EXPECT_EQ(sheet->subject(), QStringLiteral("Veltrane inventory"));
    EXPECT_EQ(sheet->nameFilters(), QStringList({QStringLiteral("CSV files (*.csv)")}));

    // "Save a copy…" into a chosen place, over an older file of that name.
    const QString target = dir.file(QStringLiteral("saved.csv"));
    test::writeFile(target, "old");
    sheet->saveCopy(QUrl::fromLocalFile(target));
    EXPECT_EQ(readAll(target), QByteArray("Title\r\nDune\r\n"));
    EXPECT_TRUE(sheet->status().startsWith(QStringLiteral("Saved to ")));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".partial")));

    // The view closing it ends the sheet; a text alone gets a sheet too.
    host->hostedDialogFinished(shown.value(QStringLiteral("id")).toInt());
    ShareRequest textOnly;
    textOnly.text = QStringLiteral("A shelf personality");
    test::runTask(host->share(textOnly));
    auto *textSheet = qobject_cast<ShareSheetModel *>(host->hostedDialog().value(QStringLiteral("model")).value<QObject *>());
    ASSERT_NE(textSheet, nullptr);
    EXPECT_FALSE(textSheet->hasFile());
    EXPECT_EQ(textSheet->text(), QStringLiteral("A shelf personality"));

    EXPECT_EQ(test::failureOf<ArgumentError>([&] { test::runTask(host->share({})); }),
              QStringLiteral("There is nothing to share."));
    host.reset();
    test::settleEvents();
}

TEST(ShareSheet, AFailedCopyLeavesTheTargetAsItWas)
{
    test::TempDir dir;
    const QString source = dir.file(QStringLiteral("a.csv"));
    test::writeFile(source, "new");
    const QString target = dir.file(QStringLiteral("kept.csv"));
    test::writeFile(target, "old");

    EXPECT_NE(test::failureOf<FileSystemError>([&] { copyFileIntoPlace(dir.file(QStringLiteral("none")), target); }),
              QStringLiteral("no failure"));
    EXPECT_EQ(readAll(target), QByteArray("old"));

    // A folder where the target should go: the rename fails, nothing is left behind.
    const QString folder = dir.file(QStringLiteral("taken"));
    ASSERT_TRUE(QDir().mkdir(folder));
    test::writeFile(folder + QStringLiteral("/inside"), "x");
    EXPECT_NE(test::failureOf<FileSystemError>([&] { copyFileIntoPlace(source, folder); }), QStringLiteral("no failure"));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral(".partial")));
    EXPECT_EQ(readAll(folder + QStringLiteral("/inside")), QByteArray("x"));
}
