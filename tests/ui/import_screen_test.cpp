// The CSV import in the real application under Xvfb, on the local library,
// with a scripted file picker: the empty page, a file with bad rows read
// and previewed, the import run to its end; pictures of the preview (its
// top, and its lower part with the rejected rows and the import button) and
// of the finished import at three widths in both themes.
#include "features/import/import_preview_screen_model.h"
#include "support/fake_file_picker.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

class ImportScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        fixture.configure = [p = picker](ProviderRegistry::Options &o) { o.filePicker = p; };
        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
    }
    void TearDown() override { closeOpenPopup(); }

    ImportPreviewScreenModel *screen() const { return screenOf<ImportPreviewScreenModel>(QStringLiteral("import-screen")); }
    // The page scrolled so that `name` comes near the top, as far as the
    // content reaches; after a width change the column is laid out anew
    // first.
    void scrollTo(const QString &name)
    {
        test::settleWindow(window, std::chrono::milliseconds(100));
        test::scrollIntoView(item(QStringLiteral("import-list")), item(name), 8);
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

TEST_F(ImportScreenUi, ChoosesAFilePreviewsItAndImports)
{
    homeShell()->context()->push(QStringLiteral("/import"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("import-choose")) != nullptr; }));
    EXPECT_EQ(textOf(QStringLiteral("page-title")), QStringLiteral("Import CSV"));
    EXPECT_EQ(item(QStringLiteral("import-columns")), nullptr) << "no columns before a file";
    shootEveryLook(QStringLiteral("import-empty"));

    // No ISBNs on the valid rows: a copy with one gets a cover address on
    // the public cover host, which the shelf behind would try to fetch.
    const QString path = files.file(QStringLiteral("goodreads_library_export.csv"));
    ASSERT_EQ(test::writeFile(path, "Book Id,Title,Author,Author l-f,ISBN,ISBN13,My Rating,Publisher,Number of Pages,Exclusive Shelf,\n"
                "1,Dune (Dune Chronicles #1),Frank Herbert,\"Herbert, Frank\",=\"\",=\"\",5,Ace,"
                "604,read,\n"
                "2,<b>Piranesi</b>,Susanna Clarke,\"Clarke, Susanna\",=\"\",=\"\",0,Bloomsbury,272,"
                "currently-reading,\n"
                "3,Circe,Madeline Miller,\"Miller, Madeline\",=\"\",=\"\",4,,,to-read,\n"
                "4,The Left Hand of Darkness,Ursula K. Le Guin,,12345,,3,,,read,\n"
                "5,The Unbearable Lightness of Being Told Everything Twice: A Very Long Subtitle Indeed,"
                "Milan Someone,,,978-0-00-000000-1,2,,,read,\n"),
              path);
    picker->answers.enqueue(path);
    press(QStringLiteral("import-choose"));
    ASSERT_TRUE(waitUntil([&] { return screen() && screen()->hasPreview() && !screen()->busy(); }));
    EXPECT_EQ(textOf(QStringLiteral("import-book-count")), QStringLiteral("3 books"));
    EXPECT_EQ(textOf(QStringLiteral("import-row-counts")), QStringLiteral("3 valid rows; 2 invalid rows"));
    EXPECT_EQ(textOf(QStringLiteral("import-file-name")), QStringLiteral("goodreads_library_export.csv"));
    ASSERT_NE(item(QStringLiteral("csv-column-3")), nullptr);
    EXPECT_EQ(item(QStringLiteral("csv-column-choice-1"))->property("currentText").toString(), QStringLiteral("Title"));
    shootEveryLook(QStringLiteral("import-preview"));
    shootEveryLook(QStringLiteral("import-preview-lower"), 800, [&] { scrollTo(QStringLiteral("import-errors")); });

    press(QStringLiteral("import-start"));
    ASSERT_TRUE(waitUntil([&] { return !screen()->busy() && screen()->message() != QString(); }));
    EXPECT_EQ(textOf(QStringLiteral("import-message")), QStringLiteral("Added 3 books. Skipped 0 duplicates and 2 invalid rows."));
    // The result is brought into view, below the long preview.
    EXPECT_TRUE(waitUntil([&] {
        QQuickItem *list = item(QStringLiteral("import-list"));
        QQuickItem *message = item(QStringLiteral("import-message"));
        if (!list || !message)
            return false;
        const QRectF shown = message->mapRectToItem(list, QRectF(0, 0, message->width(), message->height()));
        return shown.top() >= 0 && shown.bottom() <= list->height();
    })) << "the import's result lies outside the view";
    EXPECT_EQ(textOf(QStringLiteral("import-progress-text")),
              QStringLiteral("3 of 3 valid rows processed • 3 added • 0 duplicates skipped • 2 invalid rows"));
    shootEveryLook(QStringLiteral("import-done"));
    shootEveryLook(QStringLiteral("import-done-lower"), 800, [&] { scrollTo(QStringLiteral("import-start")); });
}

// A file of more than a thousand books: the line under the first twenty
// spells its count as the rest of the page does (the progress line's counts
// are the model test's); pictures at three widths in both themes.
TEST_F(ImportScreenUi, CountsOfALargeFileAreGrouped)
{
    // No ISBNs: a cover address would send the shelf behind to the cover host.
    QByteArray csv = "Title,ISBN\n";
    for (int i = 0; i < 1024; ++i)
        csv += "Book " + QByteArray::number(i) + ",\n";
    const QString path = test::writeFile(files.file(QStringLiteral("large.csv")), csv);
    homeShell()->context()->push(QStringLiteral("/import"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("import-choose")) != nullptr; }));
    picker->answers.enqueue(path);
    press(QStringLiteral("import-choose"));
    ASSERT_TRUE(waitUntil([&] { return screen() && screen()->hasPreview() && !screen()->busy(); }));
    EXPECT_EQ(textOf(QStringLiteral("import-book-count")), QStringLiteral("1,024 books"));
    EXPECT_EQ(textOf(QStringLiteral("import-more-books")), QStringLiteral("Showing the first 20 of 1,024 books."));
    shootEveryLook(QStringLiteral("import-large-preview"), 800, [&] { scrollTo(QStringLiteral("import-more-books")); });
}
