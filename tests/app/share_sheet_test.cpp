// The desktop share sheet behind the view's host: a share completes once the
// sheet is handed to the view, which then shows the sheet's model; the copy
// it saves appears whole or not at all.
#include "app/view_ui_host.h"
#include "platform/share_sheet.h"
#include "support/async.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "util/errors.h"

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


} // namespace

TEST(ShareSheet, ASharedFileShowsTheSheetAndTheShareCompletes)
{
    test::TempDir dir;
    const QString report = dir.file(QStringLiteral("veltrane_inventory_1.csv"));
    test::writeFile(report, "Title\r\nDune\r\n");
    auto host = std::make_unique<ViewUiHost>();
    test::runTask(host->share({.text = QStringLiteral("Veltrane inventory (1 copies)"),
                               .subject = QStringLiteral("Veltrane inventory"),
                               .files = {report},
                               .mimeTypes = {QStringLiteral("text/csv")}}));
    const QVariantMap shown = host->hostedDialog();
    EXPECT_EQ(shown.value(QStringLiteral("source")).toUrl(), ShareSheetModel::source());
    auto *sheet = qobject_cast<ShareSheetModel *>(shown.value(QStringLiteral("model")).value<QObject *>());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->hasFile());
    EXPECT_EQ(sheet->fileName(), QStringLiteral("veltrane_inventory_1.csv"));
    EXPECT_EQ(sheet->subject(), QStringLiteral("Veltrane inventory"));
    EXPECT_EQ(sheet->nameFilters(), QStringList({QStringLiteral("*.csv (*.csv)")}));

    // "Save a copy…" into a chosen place, over an older file of that name.
    const QString target = dir.file(QStringLiteral("saved.csv"));
    test::writeFile(target, "old");
    sheet->saveCopy(QUrl::fromLocalFile(target));
    EXPECT_EQ(readAll(target), QByteArray("Title\r\nDune\r\n"));
    EXPECT_TRUE(sheet->status().startsWith(QStringLiteral("Saved to ")));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".partial")));

    // The view closing it ends the sheet; a text alone gets a sheet too.
    host->hostedDialogFinished(shown.value(QStringLiteral("id")).toInt());
    test::runTask(host->share({.text = QStringLiteral("A shelf personality")}));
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
