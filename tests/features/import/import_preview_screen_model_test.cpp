// The import screen's model on a registry's local library with a scripted
// file picker: reading a file, matching columns, the preview's texts,
// importing with pause and resume, and a library switch under an import.

#include "features/import/import_preview_screen_model.h"

#include "data/imports/import_service.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "support/model_tester.h"
#include "support/async.h"
#include "support/fake_file_picker.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "support/fake_screen_context.h"
#include "support/registry_fixture.h"
#include "support/test_files.h"
#include "providers/startup_chain.h"
#include "util/text.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::runTask;
using test::waitUntil;

// Three refusals share this text: an empty file, a file one byte over the limit, and a mapping
// that gives Title to two columns.
const QString kDamaged = QStringLiteral(
    "This file has an unsupported or damaged format. Check the file and choose a supported complete export.");

// Gives the model a registry with an open local library and a picker that answers from a queue.
// The member order matters: members are destroyed in reverse, so the columns tester goes before
// the model, and the model before the context and the registry behind it.
class ImportScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before make() so that the registry is built with this picker. The lambda holds a
        // copy of the shared pointer, so the registry and the tests use the same picker object.
        fixture.configure = [picker = picker](ProviderRegistry::Options &o) { o.filePicker = picker; };
        fixture.make();
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs on a
        // model without its context.
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        model->setContext(&context->context);
    }

    QString file(const QString &name, const QByteArray &bytes) { return test::writeFile(files.file(name), bytes); }
    // Picks `path` (none: a cancelled pick) and waits for the preview.
    void choose(std::optional<QString> path)
    {
        // Queued first, so the answer is there when _chooseFile() asks for a file.
        picker->answers.enqueue(std::move(path));
        runTask(model->_chooseFile());
        // The preview can still be running when _chooseFile() has ended, so both flags are waited
        // for. A timeout returns from this helper alone; the test body goes on with a recorded
        // failure.
        ASSERT_TRUE(waitUntil([&] { return !model->previewing() && !model->busy(); }));
    }
    // A header and `rows` books counted from 0, with the ISBN left empty: numbered(2) holds "Book
    // 0," and "Book 1,". Without an ISBN none of them is taken for a duplicate of another. The
    // text ends in a line break, so a test can append rows directly.
    static QByteArray numbered(int rows)
    {
        QByteArray csv = "Title,ISBN\n";
        for (int i = 0; i < rows; ++i)
            csv += "Book " + QByteArray::number(i) + ",\n";
        return csv;
    }
    // Asks the registry for the repository on each call, so after a library switch it counts the
    // books of the library open by then.
    qint64 books() { return runTask(fixture.registry->facet<BooksFacet>().bookRepository()->getAll()).size(); }
    QStringList errorTexts() { return model->errors()->stringList(); }

    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    test::TempDir files;
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<ImportPreviewScreenModel> model = std::make_unique<ImportPreviewScreenModel>();
    // Declared after the model because this initializer already reads model->columns().
    test::ModelTester columnsTester{model->columns()};
};

// A file just under the size limit whose one cell holds 19 MiB, beside a
// header and cells of 100,000 characters: the preview shows the start of
// each, and reading and previewing it takes seconds, not minutes.
TEST_F(ImportScreenTest, AFileWithAHugeCellIsPreviewedWithItsTextsCut)
{
    // The header, title, author and notes are built from different words, so a text shown in the
    // wrong place fails its comparison.
    const QString title = test::mebibyteText(QStringLiteral("Title ")).left(100'000);
    const QString author = test::mebibyteText(QStringLiteral("Author ")).left(100'000);
    const QString header = test::mebibyteText(QStringLiteral("Column ")).left(100'000);
    // The file limit counts bytes, so the notes are measured as UTF-8: nineteen copies, cut to at
    // most 19 * kMebibyte bytes. That leaves about one mebibyte for the three shorter texts and
    // the punctuation.
    const QByteArray notes = test::mebibyteText(QStringLiteral("Notes ")).toUtf8().repeated(19).left(19 * test::kMebibyte);
    // Quoted: the texts hold line breaks.
    QByteArray csv = "Title,Author,Notes,\"" + header.toUtf8() + "\"\n";
    csv += "\"" + title.toUtf8() + "\",\"" + author.toUtf8() + "\",\"" + notes + "\",x\n";
    csv += "Emma,Jane Austen,Signed,y\n";
    // Guards the test's own premise: a file over the limit is refused with kDamaged, and no cut
    // text would be looked at.
    ASSERT_LT(csv.size(), 20 * test::kMebibyte);

    QElapsedTimer clock;
    clock.start();
    choose(file("huge-cell.csv", csv));
    ASSERT_TRUE(model->hasPreview()) << model->message().toStdString();
    // An expectation rather than an assertion, so a slow run still has its texts checked.
    EXPECT_LT(clock.elapsed(), 60'000) << "reading and previewing took " << clock.elapsed() << " ms";

    const test::LongestText longest = test::longestShownText(*model);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
    // Index 3 is the fourth column, the one whose name is the long header text.
    EXPECT_TRUE(test::showsStartOf(
        model->columns()->data(model->columns()->index(3), ImportColumnsModel::LabelRole).toString(), header,
        kShownLineLength));
    ASSERT_EQ(model->firstBooks().size(), 2);
    const QVariantMap first = model->firstBooks()[0].toMap();
    EXPECT_TRUE(test::showsStartOf(first[QStringLiteral("title")].toString(), title, kShownLineLength));
    // The line after the author starts with the list's name, so this parts the author from the
    // rest. Splitting at every line break would not do, since the long texts hold line breaks
    // themselves.
    const QStringList summary = first[QStringLiteral("summary")].toString().split(QStringLiteral("\nLibrary"));
    ASSERT_EQ(summary.size(), 2);
    EXPECT_TRUE(summary[0].startsWith(QStringLiteral("By Author ")));
    EXPECT_TRUE(test::showsStartOf(summary[0], author, kShownLineLength));
    // Notes come last in a summary, so all that follows the label belongs to them; 7 is the length
    // of "Notes: ".
    const QString notesLine = summary[1].mid(summary[1].indexOf(QStringLiteral("Notes: ")) + 7);
    // Comparing the start needs no more than the start, so a short piece of the notes is decoded
    // instead of all 19 MiB.
    EXPECT_TRUE(test::showsStartOf(notesLine, QString::fromUtf8(notes.left(kShownTextLength * 2)), kShownTextLength));
    EXPECT_EQ(model->firstBooks()[1].toMap()[QStringLiteral("title")].toString(), QStringLiteral("Emma"));
}

TEST_F(ImportScreenTest, ReadsAFileAndShowsItsPreview)
{
    EXPECT_TRUE(model->canChoose());
    EXPECT_TRUE(model->fileLibraryCurrent()) << "before a file the page counts as same-library";
    QByteArray csv = "Title,,Author,Rating\n";
    for (int i = 1; i <= 21; ++i)
        csv += "Book " + QByteArray::number(i) + ",x,Ann,4\n";
    // The header is row 1 and the 21 books are rows 2 to 22. The row of bare commas takes no
    // number, so the next one is row 23: its title is empty, but its other cells are not, which
    // makes it invalid rather than empty.
    csv += ",,,\n\"\",y,Bob,\n";
    choose(file("books.csv", csv));

    ASSERT_EQ(picker->asked.size(), 1);
    EXPECT_EQ(picker->asked[0].type, PickedFileType::csv);
    EXPECT_EQ(model->fileName(), QStringLiteral("books.csv"));
    ASSERT_EQ(model->columns()->rowCount(), 4);
    const auto label = [&](int row) {
        return model->columns()->data(model->columns()->index(row), ImportColumnsModel::LabelRole).toString();
    };
    const auto choice = [&](int row) {
        return model->columns()->data(model->columns()->index(row), ImportColumnsModel::ChoiceRole).toInt();
    };
    // Labels count columns from 1, while the model's rows count from 0.
    EXPECT_EQ(label(0), QStringLiteral("1. Title"));
    EXPECT_EQ(label(1), QStringLiteral("2. Unnamed column"));
    // ChoiceRole holds an index into choices(), so the index is turned into its name before
    // comparing.
    EXPECT_EQ(model->choices().value(choice(0)), QStringLiteral("Title"));
    EXPECT_EQ(model->choices().value(choice(1)), QStringLiteral("Ignore"));
    EXPECT_EQ(model->choices().size(), 18);

    ASSERT_TRUE(model->hasPreview());
    EXPECT_EQ(model->bookCountText(), QStringLiteral("21 books"));
    EXPECT_EQ(model->rowCountsText(), QStringLiteral("21 valid rows; 1 invalid row"));
    EXPECT_EQ(errorTexts(), QStringList({"Row 23: title is missing."})) << "the all-empty row is dropped uncounted";
    // With 21 books the list of 20 leaves one over, which is what brings up the "Showing the
    // first" text.
    EXPECT_EQ(model->firstBooks().size(), 20);
    EXPECT_EQ(model->moreBooksText(), QStringLiteral("Showing the first 20 of 21 books."));
    // The x in the unnamed column appears nowhere, because that column is ignored. The file has no
    // ISBN column, and the rating 4 is written with one decimal.
    EXPECT_EQ(model->firstBooks()[0].toMap()[QStringLiteral("summary")].toString(),
              QStringLiteral("By Ann\nLibrary · Not started · No ISBN\nRating: 4.0"));
    EXPECT_EQ(model->importLabel(), QStringLiteral("Import valid rows"));
    EXPECT_TRUE(model->canImport());

    // A cancelled pick leaves everything as it was.
    choose(std::nullopt);
    EXPECT_EQ(model->fileName(), QStringLiteral("books.csv"));
    EXPECT_TRUE(model->hasPreview());
    EXPECT_FALSE(model->busy());
}

// The cover address an ISBN gives is on the lookup's cover host, which a
// harness points at its own server like every other host.
TEST_F(ImportScreenTest, CoverAddressesUseTheLookupsCoverHost)
{
    // The ten-digit ISBN becomes a thirteen-digit one: 978 is put in front, the old check digit 2
    // is dropped and a new one is worked out. The digits 978030640615, weighted 1 and 3 in turn,
    // add up to 93, so the new check digit is 7.
    choose(file("isbn.csv", "Title,ISBN\nDune,0306406152\n"));
    ASSERT_TRUE(model->preview().has_value());
    ASSERT_EQ(model->preview()->books().size(), 1);
    EXPECT_EQ(model->preview()->books()[0].coverUrl, QStringLiteral("https://127.0.0.1:1/b/isbn/9780306406157-L.jpg"));
}

TEST_F(ImportScreenTest, SummaryListsEveryPresentDetail)
{
    // No author is set, so the expected summary starts with the list instead of a "By" line.
    // Designated initializers have to follow the declaration order of ParsedBook, so a field added
    // here goes in its declared place.
    ParsedBook b{.title = QStringLiteral("Dune"), .isbn13 = QStringLiteral("9780306406157"),
                 .list = BookList::wishlist, .status = ReadingStatus::reading, .rating = 3.5,
                 .notes = QStringLiteral("n"), .publisher = QStringLiteral("Ace"), .published = QStringLiteral("1965"),
                 .pageCount = 412, .categories = QStringLiteral("SF")};
    EXPECT_EQ(ImportPreviewScreenModel::summaryOf(b),
              QStringLiteral("Wishlist · Reading · ISBN 9780306406157\nRating: 3.5\nPublisher: Ace\nPublished: "
                             "1965\nPages: 412\nGenres: SF\nNotes: n"));
    // A null author counts as none. The list and the status fall back to Library and Not started.
    EXPECT_EQ(ImportPreviewScreenModel::summaryOf({.title = QStringLiteral("x"), .author = QString()}),
              QStringLiteral("Library · Not started · No ISBN"));
    EXPECT_EQ(ImportPreviewScreenModel::summaryOf({.title = QStringLiteral("x"), .pageCount = 1024}),
              QStringLiteral("Library · Not started · No ISBN\nPages: 1,024"));
}

// setColumnChoice() takes a column and an index into choices(), both from 0. Choice 0 is Ignore
// and choice 1 is Title.
TEST_F(ImportScreenTest, MappingChangesRefreshThePreview)
{
    choose(file("two.csv", "Title,Notes\nDune,a\n"));
    ASSERT_TRUE(model->hasPreview());
    // Notes as a second Title: no preview, the damaged-format message.
    model->setColumnChoice(1, 1);
    // Relies on previewing() being true as soon as setColumnChoice() returns; otherwise the wait
    // would end at once on the earlier preview.
    ASSERT_TRUE(waitUntil([&] { return !model->previewing(); }));
    EXPECT_FALSE(model->hasPreview());
    EXPECT_EQ(model->message(), kDamaged);
    // A bad mapping keeps the file, so the user can correct the columns; a file that cannot be
    // read leaves hasFile() false.
    EXPECT_TRUE(model->hasFile());
    // Back to Ignore: the preview returns and the message goes.
    model->setColumnChoice(1, 0);
    ASSERT_TRUE(waitUntil([&] { return !model->previewing(); }));
    EXPECT_TRUE(model->hasPreview());
    EXPECT_EQ(model->message(), QString());
    // An ignored column has no entry in the mapping, so column 0 alone is left.
    EXPECT_EQ(model->mapping(), ColumnMapping({{0, "title"}}));
}

TEST_F(ImportScreenTest, FilesThatCannotBeReadShowTheirText)
{
    choose(file("empty.csv", ""));
    EXPECT_EQ(model->message(), kDamaged);
    EXPECT_FALSE(model->hasFile());
    // One byte over the limit, the smallest size that is too large.
    choose(file("big.csv", QByteArray(ImportService::kMaxFileBytes + 1, 'a')));
    EXPECT_EQ(model->message(), kDamaged);
    // files.file() gives a path without writing anything, unlike the fixture's file(), so the read
    // itself fails and another text is shown.
    choose(files.file("missing.csv"));
    EXPECT_EQ(model->message(),
              QStringLiteral("Could not access the file or folder. Check access and available storage, then choose it again."));
    EXPECT_FALSE(model->busy());

    // A header only: a preview without books, the import button off.
    choose(file("header.csv", "Title\n"));
    // A header without rows is a valid file with nothing to import, while a file of no bytes is
    // refused.
    ASSERT_TRUE(model->hasPreview());
    EXPECT_FALSE(model->canImport());
}

TEST_F(ImportScreenTest, AVeryWideHeaderIsOneRowPerColumn)
{
    // 99,999 commas after "Title" make 100,000 columns. The book's row has a single cell, so a row
    // shorter than the header must still be read.
    choose(file("wide.csv", "Title" + QByteArray(99999, ',') + "\nDune\n"));
    EXPECT_EQ(model->columns()->rowCount(), 100000);
    EXPECT_EQ(model->bookCountText(), QStringLiteral("1 book"));
}

TEST_F(ImportScreenTest, ImportsPausesAndResumes)
{
    // Of 253 rows, 252 are valid. The two Dup rows hold one ISBN, first in thirteen digits and
    // then in ten, so the second is the duplicate: 250 + 1 books are added. The last row has no
    // title and is invalid.
    choose(file("many.csv", numbered(250) + "Dup,9780306406157\nDup again,0306406152\n,x\n"));
    ASSERT_TRUE(model->canImport());

    model->startImport();
    EXPECT_TRUE(model->importing());
    // Asked for before the event loop has turned since startImport(), so the request is there
    // early in the run.
    model->pause();
    EXPECT_TRUE(model->pauseRequested());
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    EXPECT_EQ(model->message(),
              QStringLiteral("Paused. Books already imported are saved. Choose Resume import to carry on."));
    EXPECT_TRUE(model->resumable());
    EXPECT_EQ(model->importLabel(), QStringLiteral("Resume import"));
    const qint64 afterPause = model->progress()->nextRow;
    // How far the import got depends on timing, so the remainder is checked and not the row: 0,
    // 100 and 200 all pass.
    EXPECT_EQ(afterPause % 100, 0) << "a pause lands on a batch boundary";

    runTask(model->_import());
    // The totals cover both runs, so the books added before the pause are counted too.
    EXPECT_EQ(model->message(), QStringLiteral("Added 251 books. Skipped 1 duplicate and 1 invalid row."));
    EXPECT_FALSE(model->resumable());
    EXPECT_EQ(model->progressText(),
              QStringLiteral("252 of 252 valid rows processed • 251 added • 1 duplicates skipped • 1 invalid rows"));
    EXPECT_DOUBLE_EQ(model->progressFraction(), 1.0);
    // Counted in the library itself: resuming added no book a second time.
    EXPECT_EQ(books(), 251);
}

// Each progress notice redraws the window: while an import runs they come at
// most every tenth of a second, and the end shows at once.
TEST_F(ImportScreenTest, TheProgressRedrawsAtMostEveryTenthOfASecond)
{
    choose(file("many.csv", numbered(3000)));
    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<qint64, qint64>> shown; // time, next row
    // Declared after `shown`, so it is destroyed first and its connection ends before the vector
    // that the lambda fills.
    QObject probe;
    QObject::connect(model.get(), &ImportPreviewScreenModel::progressChanged, &probe, [&] {
        // The signal can also come while there is no progress to read.
        if (model->progress())
            shown.emplace_back(clock.elapsed(), model->progress()->nextRow);
    });
    runTask(model->_import());
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.front().second, 0);
    EXPECT_EQ(shown.back().second, 3000);
    for (std::size_t i = 1; i < shown.size(); ++i) {
        // The last notice is exempt, as it may follow the one before it at any distance.
        if (shown[i].second == 3000)
            continue;
        // The time is taken in the slot, a moment after the model decided to notify, so a gap may
        // measure a millisecond short.
        EXPECT_GE(shown[i].first - shown[i - 1].first, ImportPreviewScreenModel::kProgressRedrawMs - 1)
            << "at row " << shown[i].second;
    }
}

// Every count on the page is spelt the one way, grouped from a thousand on.
TEST_F(ImportScreenTest, CountsOfAThousandAndMoreAreGrouped)
{
    // 1,100 numbered books and 1,001 rows with one shared ISBN make 2,101 valid rows. The first of
    // the shared ones is added and the other 1,000 are duplicates, so 1,101 books are added. The
    // 1,002 rows without a title are invalid.
    QByteArray csv = numbered(1100);
    for (int i = 0; i < 1001; ++i)
        csv += "Dup,9780306406157\n";
    for (int i = 0; i < 1002; ++i)
        csv += ",x\n";
    choose(file("many.csv", csv));
    EXPECT_EQ(model->bookCountText(), QStringLiteral("2,101 books"));
    EXPECT_EQ(model->rowCountsText(), QStringLiteral("2,101 valid rows; 1,002 invalid rows"));
    EXPECT_EQ(model->moreBooksText(), QStringLiteral("Showing the first 20 of 2,101 books."));

    runTask(model->_import());
    // The spoken text holds the row count alone, without the counts the visible text adds.
    EXPECT_EQ(model->progressSpoken(), QStringLiteral("2,101 of 2,101 valid rows processed"));
    EXPECT_EQ(model->progressText(), QStringLiteral("2,101 of 2,101 valid rows processed • 1,101 added • "
                                                    "1,000 duplicates skipped • 1,002 invalid rows"));
    EXPECT_EQ(model->message(), QStringLiteral("Added 1,101 books. Skipped 1,000 duplicates and 1,002 invalid rows."));
}

TEST_F(ImportScreenTest, ALibrarySwitchPausesTheImportAndLocksThePage)
{
    choose(file("many.csv", numbered(300)));
    model->startImport();
    // Switched while the import is under way, with no wait in between, so there are still rows
    // left to import.
    fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    EXPECT_FALSE(model->fileLibraryCurrent());
    EXPECT_FALSE(model->canImport());
    EXPECT_FALSE(model->columnsEnabled());
    // The paused import can still be resumed, although canImport() is false while another library
    // than the file's is open.
    EXPECT_TRUE(model->resumable());
    EXPECT_LT(model->progress()->nextRow, 300);
    EXPECT_EQ(books(), 0) << "nothing reached the library now open";

    // Choosing the file again previews it for this library.
    choose(files.file("many.csv"));
    EXPECT_TRUE(model->fileLibraryCurrent());
    EXPECT_TRUE(model->canImport());
}

} // namespace
} // namespace veltrane
