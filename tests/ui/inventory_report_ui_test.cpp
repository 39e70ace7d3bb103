// The shelf's report of a selection in the real application under Xvfb:
// "Report selected", the options dialog, and the report saved from the
// share sheet as CSV and as HTML; pictures of the dialog at three widths in
// both themes.
#include "features/common/inventory_report_dialog.h"
#include "features/shelf/shelf_bulk_run.h"
#include "platform/documents_dir.h"
#include "platform/file_chooser_dialog.h"
#include "platform/share_sheet.h"
#include "providers/books_facet.h"
#include "support/database_sql.h"
#include "support/temp_dir.h"
#include "support/ui/shelf_window.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::settleWindow;
using veltrane::test::waitUntil;

namespace {

class InventoryReportUi : public test::ShelfWindowTest {
protected:
    void SetUp() override
    {
        test::ShelfWindowTest::SetUp();
        dirs = std::make_unique<ScopedDirectoryOverride>(fixture.docs.path(), temp.path());
    }

    QQuickItem *waitForItem(const QString &name)
    {
        QQuickItem *found = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (found = item(name)) != nullptr; })) << name.toStdString();
        return found;
    }
    void click(const QString &name)
    {
        QQuickItem *target = waitForItem(name);
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isEnabled()) << name.toStdString();
        clickCentre(target);
    }

    // "Report selected" with the options set as given; the saved report's
    // text: saved where the save offer starts when no target is given, else
    // from the share sheet at `target`.
    QString reportSaved(bool html, const QString &target)
    {
        click(QStringLiteral("shelf-report-selected"));
        EXPECT_TRUE(waitUntil([&] { return openModel<InventoryReportDialog>() != nullptr; }));
        InventoryReportDialog *dialog = openModel<InventoryReportDialog>();
        if (!dialog)
            return {};
        settleWindow(window);
        click(QStringLiteral("report-selected-only-switch"));
        if (html)
            click(QStringLiteral("report-html-switch"));
        EXPECT_TRUE(dialog->selectedOnly());
        EXPECT_EQ(dialog->html(), html);
        click(QStringLiteral("report-create"));
        // First the offer to save it, under its own name, in Documents.
        EXPECT_TRUE(waitUntil([&] { return openModel<FileChooserDialogModel>() != nullptr; }));
        FileChooserDialogModel *chooser = openModel<FileChooserDialogModel>();
        if (!chooser)
            return {};
        EXPECT_TRUE(chooser->saveMode());
        EXPECT_EQ(chooser->folder(), userDocumentsFolder());
        const QString name = chooser->fileName();
        EXPECT_TRUE(name.startsWith(QStringLiteral("veltrane_inventory_"))) << name.toStdString();
        EXPECT_TRUE(name.endsWith(html ? QStringLiteral(".html") : QStringLiteral(".csv"))) << name.toStdString();
        if (target.isEmpty()) {
            // Saved there: the snack bar says where.
            click(QStringLiteral("file-chooser-accept"));
            const QString where = QDir(userDocumentsFolder()).filePath(name);
            EXPECT_TRUE(waitUntil([&] { return QFile::exists(where); }));
            EXPECT_TRUE(waitUntil([&] {
                QQuickItem *bar = item(QStringLiteral("snack-bar-text"));
                return bar && bar->property("text").toString() == QStringLiteral("Report saved to ") + where;
            }));
            EXPECT_TRUE(waitUntil([&] { return !shelf()->bulk()->reporting(); }));
            EXPECT_EQ(QDir(temp.path()).entryList({QStringLiteral("veltrane_inventory_*")}, QDir::Files), QStringList());
            QFile file(where);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        }
        // Not saved there: the share sheet.
        click(QStringLiteral("file-chooser-cancel"));
        EXPECT_TRUE(waitUntil([&] { return openModel<ShareSheetModel>() != nullptr; }));
        ShareSheetModel *sheet = openModel<ShareSheetModel>();
        if (!sheet)
            return {};
        EXPECT_EQ(sheet->text(), QStringLiteral("Velt inventory (2 copies)"));
        EXPECT_TRUE(waitForItem(QStringLiteral("share-save-copy")));
        sheet->saveCopy(QUrl::fromLocalFile(target));
        EXPECT_TRUE(waitUntil([&] { return QFile::exists(target); }));
        click(QStringLiteral("share-close"));
        EXPECT_TRUE(waitUntil([&] { return openModel<ShareSheetModel>() == nullptr; }));
        QFile file(target);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QString title(qint64 id) const { return test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(id))->title; }

    test::TempDir temp;
    test::TempDir saved;
    std::unique_ptr<ScopedDirectoryOverride> dirs;
};

TEST_F(InventoryReportUi, TheSelectionReportedAsCsvAndHtmlFromTheShareSheet)
{
    click(QStringLiteral("shelf-more"));
    click(QStringLiteral("shelf-select-mode"));
    ASSERT_TRUE(waitForItem(QStringLiteral("shelf-selection-bar")));
    const QList<qint64> chosen{live[2], live[5]};
    // One of them holds a stored value out of range (over a million): it is
    // reported without a value, and does not fail the report.
    test::execute(*database, "UPDATE books SET estimated_value = 2000000 WHERE id = " + std::to_string(chosen[1]));
    for (const qint64 id : chosen)
        shelf()->bulk()->toggleSelected(id);
    settleWindow(window);

    // The dialog as it opens, in every look.
    click(QStringLiteral("shelf-report-selected"));
    ASSERT_TRUE(waitUntil([&] { return openModel<InventoryReportDialog>() != nullptr; }));
    QQuickItem *scope = waitForItem(QStringLiteral("report-scope-text"));
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->property("text").toString(), QStringLiteral("All copies"));
    EXPECT_TRUE(waitForItem(QStringLiteral("report-selected-only")));
    shootEveryLook(QStringLiteral("inventory-report-dialog"), 800);
    click(QStringLiteral("report-cancel"));
    ASSERT_TRUE(waitUntil([&] { return openModel<InventoryReportDialog>() == nullptr; }));
    // The pictures' width changes rebuild the shelf: select again.
    if (!shelf()->bulk()->selecting())
        shelf()->bulk()->toggleSelectionMode();
    for (const qint64 id : chosen)
        if (!shelf()->bulk()->selection().contains(id))
            shelf()->bulk()->toggleSelected(id);
    ASSERT_TRUE(waitUntil([&] { return shelf()->bulk()->reportEnabled(); }));

    const QString csv = reportSaved(false, QString());
    const QStringList lines = csv.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 4) << csv.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Title,Authors,Shelf,")));
    EXPECT_TRUE(lines[1].contains(title(chosen[0])));
    EXPECT_TRUE(lines[2].contains(title(chosen[1])));
    EXPECT_FALSE(lines[2].contains(QStringLiteral("2000000"))) << lines[2].toStdString();

    ASSERT_TRUE(waitUntil([&] { return shelf()->bulk()->reportEnabled(); }));
    const QString html = reportSaved(true, saved.file(QStringLiteral("report.html")));
    EXPECT_TRUE(html.startsWith(QStringLiteral("<!DOCTYPE html>")));
    EXPECT_EQ(html.count(QStringLiteral("<tr><td>")), 2);
    EXPECT_TRUE(html.contains(QStringLiteral("<strong>2 copies reported.</strong>")));
}

} // namespace
