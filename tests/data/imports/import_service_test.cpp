/*
 * Follows an import from the bytes of a CSV file to rows in the database. readFile checks size and
 * encoding and gives the text, suggestMapping ties its columns to fields, and preview turns both
 * into books, numbered errors and a digest. importPreview then writes the books in batches of 100
 * and keeps its position in import_jobs under that digest, which is how a paused or failed import
 * goes on later. The first tests need only text, ImportFileTest adds a temporary directory, and
 * ImportRunTest runs against a real database.
 */
#include "data/imports/import_service.h"

#include "data/books/repository_fixture.h"
#include "data/books/shelf_facts.h"
#include "data/books/shelf_query_service.h"
#include "data/imports/csv_codec.h"
#include "support/failure.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include "support/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

namespace veltrane {
namespace {

using test::failureOf;
using test::runTask;

// A header and one data row through the preview with the suggested mapping.
ImportPreview previewOf(const QString &csv)
{
    // Both calls must get the same text, because a mapping holds column positions in that text's
    // header. If no column maps to the title, preview throws a FormatError.
    return ImportService::preview(csv, ImportService::suggestMapping(csv));
}

// The header counts as row 1, so the data row is the "Row 2" that the error messages name.
QString oneRow(const QString &header, const QString &row)
{
    return header + QStringLiteral("\r\n") + row + QStringLiteral("\r\n");
}

TEST(ImportColumns, TrimsCellsAndRefusesAnEmptyText)
{
    // The semicolon is the only candidate in the text and so becomes the delimiter. A no-break
    // space is trimmed like an ordinary one.
    EXPECT_EQ(ImportService::columns(QStringLiteral(" Title ;\u00A0Author\n")), QStringList({"Title", "Author"}));
    // Rows with nothing but empty cells are dropped by the reader, so ",," between two line breaks
    // leaves no header to return.
    EXPECT_EQ(failureOf<FormatError>([] { ImportService::columns(QStringLiteral("\r\n,,\r\n")); }), "CSV is empty.");
}

TEST(ImportSuggestMapping, PrefersAuthorByNameAndTheLeftmostColumn)
{
    const QString gr = QStringLiteral("Title,Author l-f,Author,ISBN,ISBN13,My Rating,Exclusive Shelf\n");
    // Each pair is a column position and a lower-case field name. "Author l-f" at position 1 is
    // passed over although it stands left of "Author" at position 2, so the authors come from the
    // plainly named column.
    const ColumnMapping expected{{0, "title"},     {2, "authors"},  {3, "isbn"},
                                 {4, "isbn13"},    {5, "my rating"}, {6, "exclusive shelf"}};
    EXPECT_EQ(ImportService::suggestMapping(gr), expected);
    // Position 0 has already taken the title, so the second Title at position 2 gets no field; an
    // unknown heading is left out as well.
    EXPECT_EQ(ImportService::suggestMapping(QStringLiteral("Title,Authors,Title,Nonsense")),
              ColumnMapping({{0, "title"}, {1, "authors"}}));
    // The key is compact JSON in column order. It is hashed into the digest of a custom mapping,
    // so spelling it differently would cut stored import jobs off from their files.
    EXPECT_EQ(ImportService::mappingKey(expected),
              R"([[0,"title"],[2,"authors"],[3,"isbn"],[4,"isbn13"],[5,"my rating"],[6,"exclusive shelf"]])");
}

// One header and one data row with their outcome: a whole book, or an error text without the "Row
// 2: " prefix, which the test puts in front.
struct RowCase {
    const char *name;
    QString header;
    QString row;
    std::optional<ParsedBook> book; // nullopt: the row fails
    QString error{};
};

void PrintTo(const RowCase &c, std::ostream *os)
{
    *os << c.name;
}

class ImportRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(ImportRowTest, ReadsTheRow)
{
    const RowCase &c = GetParam();
    const ImportPreview p = previewOf(oneRow(c.header, c.row));
    if (c.book) {
        // ASSERT ends the test when the row gave no book, so the next line never indexes an empty
        // list, and the joined errors say why.
        ASSERT_EQ(p.books().size(), 1) << p.errors().join(u'|').toStdString();
        EXPECT_EQ(p.books()[0], *c.book);
        EXPECT_TRUE(p.errors().isEmpty());
    } else {
        EXPECT_TRUE(p.books().isEmpty());
        EXPECT_EQ(p.errors(), QStringList({QStringLiteral("Row 2: ") + c.error}));
    }
}

// Starts from a book with only a title and applies the setters from left to right through a fold
// over the comma operator, so a later setter wins over an earlier one. Fields that no setter
// touches keep the defaults of ParsedBook, and the comparison then also catches a value the parser
// should not have set.
ParsedBook book(const QString &title, auto &&...set)
{
    ParsedBook b{.title = title};
    (set(b), ...);
    return b;
}
// An accepted ISBN also gives the book its cover address, so the two are set together. The setter
// keeps its own copy of the ISBN because it runs after this function has returned.
auto withIsbn(const QString &isbn)
{
    return [isbn](ParsedBook &b) {
        b.isbn13 = isbn;
        b.coverUrl = QStringLiteral("https://covers.openlibrary.org/b/isbn/%1-L.jpg").arg(isbn);
    };
}
// List and status go together because one shelf cell can decide both: "to-read" means wishlist and
// unread.
auto on(BookList list, ReadingStatus status)
{
    return [=](ParsedBook &b) {
        b.list = list;
        b.status = status;
    };
}
auto rated(double r)
{
    return [=](ParsedBook &b) { b.rating = r; };
}
auto pages(qint64 n)
{
    return [=](ParsedBook &b) { b.pageCount = n; };
}

// The ISBN-13 form of 0306406152. Put 978 before its first nine digits and weigh the twelve by 1
// and 3 in turn: the sum is 93, and 7 more reach the next multiple of ten, which makes 7 the check
// digit.
const QString kIsbn13 = QStringLiteral("9780306406157");
// The message carries the title of the row, so a case that expects it has to name its book Dune.
const QString kBadIsbn = QStringLiteral("Invalid ISBN for Dune.");
const QString kBadRating = QStringLiteral("Rating must be a number from 0 to 5.");
const QString kBadPages = QStringLiteral("Pages must be a whole number from 0 to 1000000.");

// In "isbn13 first choice" 0000000000 passes the ISBN-10 checksum, so only the order of the
// columns can make the other number win. An invalid candidate is an error only when no other one
// is valid: 12345 alone fails, but with 0306406152 beside it the row is read. A My Rating of 0
// means unrated and lets the Rating column speak. Ratings take a sign and a point but no exponent,
// hex or comma; the comma case uses semicolons as delimiters so that "3,5" stays one cell.
INSTANTIATE_TEST_SUITE_P(
    Rules, ImportRowTest,
    ::testing::Values(
        // ISBNs
        RowCase{"isbn10 as equals quoted", "Title,ISBN", "Dune,\"=\"\"0306406152\"\"\"", book("Dune", withIsbn(kIsbn13))},
        RowCase{"isbn10 as bare equals quote", "Title,ISBN", "Dune,=\"0306406152\"", book("Dune", withIsbn(kIsbn13))},
        RowCase{"equals and quotes only is empty", "Title,ISBN", "Dune,=\"\"", book("Dune")},
        RowCase{"isbn13 first choice", "Title,ISBN,ISBN13", "Dune,0000000000,978-0-306-40615-7",
                book("Dune", withIsbn(kIsbn13))},
        RowCase{"a bad first candidate falls back", "Title,ISBN13,ISBN/UID", "Dune,12345,0306406152",
                book("Dune", withIsbn(kIsbn13))},
        RowCase{"five digits", "Title,ISBN", "Dune,12345", std::nullopt, kBadIsbn},
        RowCase{"storygraph identifier", "Title,ISBN/UID", "Dune,sg-5f2a9c", std::nullopt, kBadIsbn},
        // Shelves and statuses
        RowCase{"to-read", "Title,Exclusive Shelf", "Dune,to-read",
                book("Dune", on(BookList::wishlist, ReadingStatus::unread))},
        RowCase{"wishlist report shelf", "Title,Shelf,Status", "Dune,wishlist,read",
                book("Dune", on(BookList::wishlist, ReadingStatus::read))},
        RowCase{"currently-reading", "Title,Read Status", "Dune,currently-reading",
                book("Dune", on(BookList::library, ReadingStatus::reading))},
        RowCase{"Read any case", "Title,Exclusive Shelf", "Dune,READ",
                book("Dune", on(BookList::library, ReadingStatus::read))},
        RowCase{"did-not-finish", "Title,Read Status", "Dune,did-not-finish", book("Dune")},
        RowCase{"a shelf beyond ASCII lowers as text", "Title,Exclusive Shelf", "Dune,TO-READ \u00C4RGER",
                book("Dune", on(BookList::wishlist, ReadingStatus::unread))},
        RowCase{"a shelf beyond ASCII matches whole", "Title,Exclusive Shelf", "Dune,R\u00C9AD", book("Dune")},
        RowCase{"goodreads shelf before storygraph", "Title,Read Status,Exclusive Shelf", "Dune,to-read,read",
                book("Dune", on(BookList::library, ReadingStatus::read))},
        RowCase{"status with a capital stays the shelf's", "Title,Shelf,Status", "Dune,read,Reading",
                book("Dune", on(BookList::library, ReadingStatus::read))},
        // Ratings
        RowCase{"goodreads zero falls through", "Title,My Rating,Rating", "Dune,0,4", book("Dune", rated(4))},
        RowCase{"three and a half", "Title,Star Rating", "Dune,3.5", book("Dune", rated(3.5))},
        RowCase{"plus sign and point", "Title,Rating", "Dune,+4.", book("Dune", rated(4))},
        RowCase{"above five", "Title,Rating", "Dune,5.5", std::nullopt, kBadRating},
        RowCase{"minus one", "Title,Rating", "Dune,-1", std::nullopt, kBadRating},
        RowCase{"a word", "Title,Rating", "Dune,four", std::nullopt, kBadRating},
        RowCase{"exponent", "Title,Rating", "Dune,4e0", std::nullopt, kBadRating},
        RowCase{"decimal comma", "Title;Rating", "Dune;3,5", std::nullopt, kBadRating},
        RowCase{"nan", "Title,Rating", "Dune,nan", std::nullopt, kBadRating},
        RowCase{"hex", "Title,Rating", "Dune,0x4", std::nullopt, kBadRating},
        // Pages
        RowCase{"a million pages", "Title,Pages", "Dune,1000000", book("Dune", pages(1000000))},
        RowCase{"signed zero", "Title,Pages", "Dune,-0", book("Dune", pages(0))},
        RowCase{"one more", "Title,Pages", "Dune,1000001", std::nullopt, kBadPages},
        RowCase{"fraction", "Title,Pages", "Dune,12.5", std::nullopt, kBadPages},
        RowCase{"negative", "Title,Pages", "Dune,-3", std::nullopt, kBadPages},
        RowCase{"huge", "Title,Pages", "Dune,99999999999999999999999", std::nullopt, kBadPages},
        // Missing titles
        RowCase{"blank title", "Title,Author", " ,Herbert", std::nullopt, "title is missing."},
        RowCase{"row ends before the title", "Author,Title", "Herbert", std::nullopt, "title is missing."}),
    [](const auto &info) { return test::caseName(info.param.name); });

TEST(ImportFormats, ReadsTheThreeExports)
{
    // Goodreads: "=" forms in both ISBN columns, both quoted and bare.
    const QString goodreads = QStringLiteral(
        "Book Id,Title,Author,Author l-f,Additional Authors,ISBN,ISBN13,My Rating,Average Rating,Publisher,"
        "Binding,Number of Pages,Year Published,Exclusive Shelf,My Review\r\n"
        "1,Dune (Dune #1),Frank Herbert,\"Herbert, Frank\",,\"=\"\"0306406152\"\"\",=\"\",5,4.25,Ace,"
        "Paperback,412,1965,read,\"Long; review; with; many; semicolons; and a \"\"quote\"\"\"\r\n"
        "2,Emma,Jane Austen,\"Austen, Jane\",,=\"\",=\"\",0,3.9,,,,,to-read,\r\n");
    // The delimiter must still come out as the comma, although the quoted review holds more
    // semicolons than many rows hold commas.
    const ImportPreview gr = previewOf(goodreads);
    ASSERT_EQ(gr.books().size(), 2) << gr.errors().join(u'|').toStdString();
    // The ISBN13 cell is an empty "=" form, so the book takes its number from the ISBN column. The
    // rating is the reader's own 5, not the average 4.25. Number of Pages, Year Published and My
    // Review are not read into the book, so 412, 1965 and the review do not show up here.
    EXPECT_EQ(gr.books()[0], book("Dune (Dune #1)", withIsbn(kIsbn13), rated(5), [](ParsedBook &b) {
                  b.author = QStringLiteral("Frank Herbert");
                  b.publisher = QStringLiteral("Ace");
                  b.status = ReadingStatus::read;
              }));
    // A My Rating of 0 leaves the rating unset, and the average of 3.9 does not stand in for it.
    // Two empty "=" cells mean no ISBN, not an invalid one.
    EXPECT_EQ(gr.books()[1], book("Emma", on(BookList::wishlist, ReadingStatus::unread),
                                  [](ParsedBook &b) { b.author = QStringLiteral("Jane Austen"); }));

    const QString storygraph = QStringLiteral(
        "Title,Authors,Contributors,ISBN/UID,Format,Read Status,Date Added,Star Rating,Review,Tags,Owned?\n"
        "Piranesi,Susanna Clarke,,9781635575637,digital,currently-reading,2024/01/02,4.25,,,No\n"
        "Circe,Madeline Miller,,,paperback,read,2024/01/03,,,,Yes\n");
    const ImportPreview sg = previewOf(storygraph);
    // Circe has neither identifier nor rating; empty cells leave a field unset and must not turn
    // the row into an error.
    ASSERT_EQ(sg.books().size(), 2) << sg.errors().join(u'|').toStdString();
    EXPECT_EQ(sg.books()[0].status, ReadingStatus::reading);
    EXPECT_EQ(sg.books()[0].rating, 4.25);
    EXPECT_EQ(sg.books()[0].isbn13, QStringLiteral("9781635575637"));
    EXPECT_EQ(sg.books()[1].status, ReadingStatus::read);
    EXPECT_EQ(sg.books()[1].author, QStringLiteral("Madeline Miller"));

    // Our own report: a guarded cell keeps its apostrophe.
    const QString report = QStringLiteral(
        "Title,Authors,ISBN,Copy UUID,Shelf,Named shelf,Tags,Status,Rating,Publisher,Published,Pages,"
        "Categories,Notes\r\n"
        "'=1+1,\"Doe, J\",9780306406157,u-1,wishlist,Attic,[],reading,4.0,Acme,2001-02,320,\"Sci, Fi\",'-5 "
        "notes\r\n");
    const ImportPreview own = previewOf(report);
    ASSERT_EQ(own.books().size(), 1) << own.errors().join(u'|').toStdString();
    // Shelf decides the list and Status the reading status, which is how a wishlist book can be
    // one that is being read. The columns Copy UUID, Named shelf and Tags leave no trace in the
    // book.
    EXPECT_EQ(own.books()[0], book("'=1+1", withIsbn(kIsbn13), rated(4), pages(320), [](ParsedBook &b) {
                  b.author = QStringLiteral("Doe, J");
                  b.list = BookList::wishlist;
                  b.status = ReadingStatus::reading;
                  b.publisher = QStringLiteral("Acme");
                  b.published = QStringLiteral("2001-02");
                  b.categories = QStringLiteral("Sci, Fi");
                  b.notes = QStringLiteral("'-5 notes");
              }));
}

TEST(ImportPreviewRules, ChecksTheMappingAndNumbersTheRows)
{
    const QString csv = QStringLiteral("Title,Author,Pages\r\nDune,Herbert,1\r\n\r\n , ,\r\nEmma,,x\r\n,Nobody,\r\n");
    // Counting from the header as row 1, Dune is row 2, the blank row is 3, Emma is 4 and the row
    // with only an author is 5.
    const ImportPreview p = previewOf(csv);
    EXPECT_EQ(p.books().size(), 1);
    // The empty line is dropped by the reader and not counted; the blank one is counted and passed over.
    EXPECT_EQ(p.errors(), QStringList({"Row 4: Pages must be a whole number from 0 to 1000000.",
                                       "Row 5: title is missing."}));

    const QString title = QStringLiteral("Map one CSV column to Title.");
    const QString once = QStringLiteral("Map each supported field once, using a column from this file.");
    // Author is mapped and valid, but a mapping without a title cannot name any book, so it gets a
    // message of its own.
    EXPECT_EQ(failureOf<FormatError>([&] { ImportService::preview(csv, {{1, "authors"}}); }), title);
    // An empty text has no column 0 to hold the title, and this is reported as a missing title,
    // not as a bad column.
    EXPECT_EQ(failureOf<FormatError>([&] { ImportService::preview(QString(), {{0, "title"}}); }), title);
    // The remaining cases each break one rule of the second message: a field used twice, a
    // position past the last column (the file has 0 to 2), a negative position, and a field name
    // the importer does not know.
    EXPECT_EQ(failureOf<FormatError>([&] { ImportService::preview(csv, {{0, "title"}, {1, "title"}}); }), once);
    EXPECT_EQ(failureOf<FormatError>([&] { ImportService::preview(csv, {{0, "title"}, {3, "pages"}}); }), once);
    EXPECT_EQ(failureOf<FormatError>([&] { ImportService::preview(csv, {{-1, "pages"}, {0, "title"}}); }), once);
    EXPECT_EQ(failureOf<FormatError>([&] { ImportService::preview(csv, {{0, "title"}, {1, "writer"}}); }), once);

    // A custom mapping renames the header: the Pages column ignored, Author read as notes.
    const ImportPreview custom = ImportService::preview(csv, {{0, "title"}, {1, "notes"}});
    // Emma's "x" fails only as a page count. With that column unmapped the value is never checked,
    // and her row becomes the second book.
    ASSERT_EQ(custom.books().size(), 2);
    EXPECT_EQ(custom.books()[0].notes, QStringLiteral("Herbert"));
    EXPECT_FALSE(custom.books()[0].author);
    EXPECT_EQ(custom.errors(), QStringList({"Row 5: title is missing."}));

    // Only a header: nothing, no errors.
    const ImportPreview empty = previewOf(QStringLiteral("Title\r\n"));
    EXPECT_TRUE(empty.books().isEmpty());
    EXPECT_TRUE(empty.errors().isEmpty());
}

// NUL is no text: it leaves a title, and a title of nothing else is missing.
TEST(ImportPreviewRules, NulCharactersAreNoPartOfAnyCell)
{
    const QString csv = QStringLiteral("Title,Author\r\nNul%1Title,A%1\r\n%1%1,B\r\n%1,%1\r\nLast,C\r\n").arg(QChar(0));
    const ImportPreview p = previewOf(csv);
    // arg() puts a NUL at every %1, so the third line has a title of two NULs and an author, and
    // the fourth has nothing else at all. The title is judged after the NULs are gone, which makes
    // the third line an error and not a book with an invisible title.
    ASSERT_EQ(p.books().size(), 2);
    EXPECT_EQ(p.books()[0].title, QStringLiteral("NulTitle"));
    EXPECT_EQ(p.books()[0].author, QStringLiteral("A"));
    EXPECT_EQ(p.books()[1].title, QStringLiteral("Last"));
    // The row of nothing but NULs is an empty row, which the reader drops.
    EXPECT_EQ(p.errors(), QStringList({"Row 3: title is missing."}));
}

TEST(ImportPreviewRules, ARowOfManySemicolonsStaysOneRow)
{
    // Parsing a lone row again would sniff ";" and lose the book.
    const ImportPreview p =
        previewOf(QStringLiteral("Title,Notes\nDune,a;b;c;d;e;f\nEmma,\"x|y|z\tw\""));
    // Dune's row holds five semicolons and one comma. The comma chosen for the whole file must
    // also split this row, or the title would come out as "Dune,a".
    ASSERT_EQ(p.books().size(), 2);
    EXPECT_EQ(p.books()[0].notes, QStringLiteral("a;b;c;d;e;f"));
    EXPECT_EQ(p.books()[1].notes, QStringLiteral("x|y|z\tw"));
}

TEST(ImportPreviewRules, ALongFileKeepsItsRowOrderAndNumbers)
{
    // Long enough to be parsed in several runs: bad rows, blank rows and
    // dropped empty lines on both sides of where the runs meet keep their
    // numbers, and the books their order.
    QString csv = QStringLiteral("Title,Pages\r\n");
    QStringList books;
    QStringList errors;
    // The row number as the preview counts it, starting at the header. It goes up once per pass
    // below, whatever the pass writes.
    qint64 n = 1;
    for (int i = 0; i < 20000; ++i) {
        ++n;
        // The three divisors lie close together without sharing multiples in this range, so each
        // odd row comes up five times, at i = 0, 4093, 8186, 12279 and 16372 for this one, and the
        // three kinds stay near each other all through the file.
        if (i % 4093 == 0) {
            csv += QStringLiteral(",12\r\n");
            errors << QStringLiteral("Row %1: title is missing.").arg(n);
        } else if (i % 4099 == 1) {
            csv += QStringLiteral("Bad %1,x\r\n").arg(i);
            errors << QStringLiteral("Row %1: Pages must be a whole number from 0 to 1000000.").arg(n);
        } else if (i % 4097 == 2) {
            // One blank row and one empty line. The blank row uses the number already taken by
            // this pass; the empty line is dropped before counting, so n must not go up a second
            // time.
            csv += QStringLiteral(" , \r\n\r\n");
        } else {
            csv += QStringLiteral("Book %1,%2\r\n").arg(i).arg(i % 500);
            books << QStringLiteral("Book %1").arg(i);
        }
    }
    const ImportPreview p = previewOf(csv);
    QStringList titles;
    for (const ParsedBook &book : p.books())
        titles << book.title;
    // Whole lists are compared, so a run that is joined in the wrong place, lost or read twice
    // shows up as a difference in order or length.
    EXPECT_EQ(titles, books);
    EXPECT_EQ(p.errors(), errors);
    // The last pass, i = 19999, matches none of the three odd cases and so writes an ordinary book
    // with 499 pages.
    EXPECT_EQ(p.books().last().pageCount, 19999 % 500);
}

TEST(ImportPreviewRules, QuotedLineBreaksWhereTheRunsMeetKeepEveryCell)
{
    // Every row quotes a note over two lines with doubled quotes, in
    // columns on both sides of the title, under each kind of line end, with
    // empty lines and blank rows between: wherever the file is cut into
    // runs, each cell is read whole and each row keeps its number.
    const QString ends[] = {QStringLiteral("\r\n"), QStringLiteral("\n"), QStringLiteral("\r")};
    // Publisher stands left of the title and Notes right of it, so a quoted cell can be open on
    // either side when the text is cut.
    QString csv = QStringLiteral("Publisher,Title,Notes\r\n");
    QList<ParsedBook> books;
    QStringList errors;
    qint64 n = 1;
    for (int i = 0; i < 5000; ++i) {
        const QString &end = ends[i % 3];
        ++n;
        // Publisher and Notes have text while the title is a blank, so the row counts as an error.
        // If they were blank too, it would be passed over in silence like the next kind.
        if (i % 13 == 5) {
            csv += QStringLiteral("\"\"\"p\"\"\",\" \",\"x\"") + end;
            errors << QStringLiteral("Row %1: title is missing.").arg(n);
            continue;
        }
        // All three cells are blank, so the row takes a number but gives neither book nor error.
        // The second line end makes an empty line, which takes no number.
        if (i % 17 == 3) {
            csv += QStringLiteral(" , ,\t") + end + end;
            continue;
        }
        // The break inside the note is the same kind that ends the row, so only the quotes tell
        // the two apart. The tail of 0 to 39 letters varies the row lengths, which moves the
        // quotes and breaks to ever different offsets in the text.
        const QString note = QStringLiteral("say \"%1\"%2and %3.").arg(i).arg(end).arg(QString(i % 40, u'y'));
        QString quoted = note;
        // A quote inside a quoted cell is written twice. The expected book keeps the plain note,
        // so the preview has to undo the doubling and leave CR, LF or CRLF as they were.
        quoted.replace(u'"', QStringLiteral("\"\""));
        csv += QStringLiteral("\"P\"\"%1\",Book %1,\"%2\"").arg(i).arg(quoted) + end;
        books.append(ParsedBook{.title = QStringLiteral("Book %1").arg(i),
                                .notes = note,
                                .publisher = QStringLiteral("P\"%1").arg(i)});
    }
    const ImportPreview p = previewOf(csv);
    // The sizes must agree before the loop, which indexes both lists by the same i. Comparing book
    // by book then names the first one that differs.
    ASSERT_EQ(p.books().size(), books.size());
    for (qsizetype i = 0; i < books.size(); ++i)
        ASSERT_EQ(p.books()[i], books[i]) << "book " << i;
    EXPECT_EQ(p.errors(), errors);
}

TEST(ImportParseCsv, FailsAtTheFirstBadValue)
{
    EXPECT_TRUE(ImportService::parseCsv(QStringLiteral("Title\n")).isEmpty());
    // The row ",x" has no title and is left out without an error here, so two books remain. In a
    // preview the same row is reported.
    EXPECT_EQ(ImportService::parseCsv(QStringLiteral("Title,Author\nDune,\n,x\nEmma,Austen")).size(), 2);
    // A bad value throws instead of being collected, the message has no row number, and the valid
    // row for Emma is not returned.
    EXPECT_EQ(failureOf<FormatError>([] { ImportService::parseCsv(QStringLiteral("Title,Rating\nDune,9\nEmma,1")); }),
              "Rating must be a number from 0 to 5.");
}

class ImportFileTest : public ::testing::Test {
protected:
    // Returns what writeFile gives back, so a call can stand directly as the argument of readFile.
    // The directory belongs to the fixture, and GoogleTest builds a new fixture for each test.
    QString write(const QString &name, const QByteArray &bytes) { return test::writeFile(dir.file(name), bytes); }
    test::TempDir dir;
};

TEST_F(ImportFileTest, DigestOfTheSuggestedMappingIsTheFilesHash)
{
    const QByteArray bytes = QByteArrayLiteral("\xEF\xBB\xBFTitle,Author\r\nDune,Herbert\r\nCaf\xC3\xA9,X\r\n");
    const QString csv = ImportService::readFile(write("export.csv", bytes));
    // The byte order mark stays in the text that readFile returns but is no part of the first
    // heading; otherwise "Title" would not be recognised.
    EXPECT_EQ(ImportService::columns(csv), QStringList({"Title", "Author"}));
    const ColumnMapping suggested = ImportService::suggestMapping(csv);
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // With the suggested mapping the digest is the SHA-256 of the file's own bytes. This works
    // because the text still has its byte order mark, so writing it as UTF-8 gives the same bytes
    // again.
    EXPECT_EQ(ImportService::preview(csv, suggested).digest(), hash);

    // Changing a column and back gives the same digest; the changed one is the custom digest.
    const ImportPreview changed = ImportService::preview(csv, {{0, "title"}});
    // The custom digest hashes a JSON array of three strings: a version tag, the whole text and
    // the mapping key. Line breaks and quotes are escaped in it, while the byte order mark and the
    // accented letter stay as raw UTF-8.
    const QByteArray customText =
        QByteArrayLiteral("[\"csv-mapping-v1\",\"") + QByteArrayLiteral("\xEF\xBB\xBF")
        + QByteArrayLiteral("Title,Author\\r\\nDune,Herbert\\r\\nCaf\xC3\xA9,X\\r\\n\",\"[[0,\\\"title\\\"]]\"]");
    EXPECT_EQ(changed.digest(),
              QString::fromLatin1(QCryptographicHash::hash(customText, QCryptographicHash::Sha256).toHex()));
    // What counts is the content of the mapping and not how it came about: written by hand, the
    // same pairs as the suggestion give the plain file hash.
    EXPECT_EQ(ImportService::preview(csv, {{0, "title"}, {1, "authors"}}).digest(), hash);
}

// The digests are hashed as they are written; they must stay those of the
// whole texts: the JSON array as dumpJson writes it, and the text's UTF-8.
TEST(ImportDigest, StreamedDigestsMatchTheWholeTexts)
{
    // Characters with a short JSON escape, control characters that need the long form, DEL,
    // letters of two and three UTF-8 bytes, and a surrogate pair that makes four.
    const QString controls = QStringLiteral("Ti\"tle\\ \b\f\t\x01\x1f\x7f é € ") + QChar(0xD83D) + QChar(0xDCDA);
    struct Case {
        const char *name;
        QString text;
    };
    const QString head = QStringLiteral("Title,Notes\r\nDune,");
    // A surrogate pair whose halves fall on both sides of 65,536 characters,
    // and a lone half after it.
    const QString straddling = head + QString(65535 - head.size(), u'a') + QChar(0xD83D) + QChar(0xDCDA) + controls +
                               QChar(0xDC00) + QStringLiteral("\r\n");
    // The head has 18 characters and is followed by 65,517 letters, so the high half of the pair
    // sits at index 65,535 and the low half at 65,536. A digest that encoded each slice of 65,536
    // by itself would see two lone halves there and hash other bytes than the whole text gives.
    const std::vector<Case> cases = {
        {"escapes", head + controls + QStringLiteral("\r\n")},
        {"slice edges", straddling},
        {"lone half", head + QChar(0xD800) + QStringLiteral("x\r\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto sha = [](const QByteArray &bytes) {
            return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        };
        // Notes is left out so that this differs from the suggested mapping, which would give the
        // plain hash instead of the JSON one.
        const ColumnMapping custom{{0, "title"}};
        const Json parts = Json::array({"csv-mapping-v1", c.text.toStdString(), ImportService::mappingKey(custom).toStdString()});
        // A lone half has no UTF-8 form of its own. The streamed digest must replace it just as
        // the conversion of the whole text does, or the two hashes part.
        EXPECT_EQ(ImportService::preview(c.text, custom).digest(), sha(QByteArray::fromStdString(dumpJson(parts))));
        EXPECT_EQ(ImportService::preview(c.text, ImportService::suggestMapping(c.text)).digest(), sha(c.text.toUtf8()));
    }
}

TEST_F(ImportFileTest, RefusesWhatIsNoFitFile)
{
    // C3 opens a two-byte sequence. Here "(" follows, which cannot continue it; in the next file
    // the text simply ends there. The second case needs a check at the end of the input, not only
    // on each following byte.
    EXPECT_EQ(failureOf<FormatError>([&] { ImportService::readFile(write("bad.csv", "Title\nCaf\xC3(\n")); }),
              "CSV is not valid UTF-8 text.");
    EXPECT_EQ(failureOf<FormatError>([&] { ImportService::readFile(write("cut.csv", "Title\nCaf\xC3")); }),
              "CSV is not valid UTF-8 text.");
    // One byte over the limit is refused and the limit itself is accepted below. The letters are
    // ASCII, so the number of characters read can be compared with the number of bytes.
    EXPECT_EQ(failureOf<FormatError>(
                  [&] { ImportService::readFile(write("big.csv", QByteArray(ImportService::kMaxFileBytes + 1, 'a'))); }),
              "CSV exceeds 20 MB.");
    const QByteArray limit(ImportService::kMaxFileBytes, 'a');
    EXPECT_EQ(ImportService::readFile(write("limit.csv", limit)).size(), limit.size());

    const QString fifo = dir.file("pipe.csv");
    // Opening a FIFO for reading normally blocks until a writer appears. With no writer here, a
    // readFile that opened it plainly would hang the test instead of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // For the FIFO, the missing file and the directory only the kind of error is fixed, not its
    // wording.
    EXPECT_NE(failureOf<FileSystemError>([&] { ImportService::readFile(fifo); }), "no failure");
    EXPECT_NE(failureOf<FileSystemError>([&] { ImportService::readFile(dir.file("missing.csv")); }), "no failure");
    EXPECT_NE(failureOf<FileSystemError>([&] { ImportService::readFile(dir.path()); }), "no failure");
}

TEST_F(ImportFileTest, HostileTextsEndInAPreviewOrAClearError)
{
    const QString noTitle = QStringLiteral("Map one CSV column to Title.");
    // 20 MiB of quotes: one cell, no title column.
    const QString quotes = ImportService::readFile(write("quotes.csv", QByteArray(20 * 1024 * 1024, '"')));
    // The text passes readFile, so it is within the size limit; what stops it is that its single
    // heading is no known field.
    EXPECT_EQ(failureOf<FormatError>([&] { previewOf(quotes); }), noTitle);
    // A huge cell under a title.
    const QString huge =
        ImportService::readFile(write("huge.csv", "Title,Notes\nDune,\"" + QByteArray(19 * 1024 * 1024, 'n') + "\"\n"));
    const ImportPreview h = previewOf(huge);
    ASSERT_EQ(h.books().size(), 1);
    // The cell must arrive whole, without being cut or split, at 19,922,944 characters.
    EXPECT_EQ(h.books()[0].notes->size(), 19 * 1024 * 1024);
    // A million delimiters in the header.
    const ImportPreview wide =
        previewOf(QStringLiteral("Title") + QString(1000000, u',') + QStringLiteral("\nDune\n"));
    // The header has 1,000,001 columns and the data row only one. A row shorter than the header is
    // no error as long as it reaches the title.
    EXPECT_EQ(wide.books().size(), 1);
    // NUL bytes read from the file are no part of the title.
    const QString nul = ImportService::readFile(write("nul.csv", QByteArray("Title\nDu\0ne\n", 12)));
    // The bytes were given with their length of 12, since a plain C string would have ended at the
    // NUL after "Du".
    const ImportPreview n = previewOf(nul);
    ASSERT_EQ(n.books().size(), 1);
    EXPECT_EQ(n.books()[0].title, QStringLiteral("Dune"));
}

class ImportRunTest : public test::RepositoryFixture {
protected:
    // The repository is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing; the default one would delete an object it does not own.
    ImportService service{std::shared_ptr<BookRepository>(&repo, [](BookRepository *) {})};

    // The ISBN cells are empty, so no row can be taken for a duplicate. The text, and with it the
    // digest, depends on the number of rows, so two different counts make two separate jobs.
    static QString numberedCsv(int rows)
    {
        QString csv = QStringLiteral("Title,ISBN\r\n");
        for (int i = 0; i < rows; ++i)
            csv += QStringLiteral("Book %1,\r\n").arg(i);
        return csv;
    }
    // Runs an import to its end or pause and returns the result. Without a pause function nothing
    // stops it; with seen, each progress report is kept in order.
    ImportResult import(const ImportPreview &p, std::function<bool()> pause = {},
                        std::vector<ImportProgress> *seen = nullptr)
    {
        return runTask(service.importPreview(
            p, [seen](const ImportProgress &progress) { if (seen) seen->push_back(progress); }, std::move(pause)));
    }
    // The row at which the next run would start, or -1 when no job is stored for the digest.
    qint64 storedNextRow(const QString &digest)
    {
        return sql([digest](Connection &c) {
            return c.queryInt64("SELECT next_row FROM import_jobs WHERE digest=?", digest).value_or(-1);
        });
    }
};

TEST_F(ImportRunTest, PausesAtABatchBoundaryAndResumesWithAllCounts)
{
    // The added row has no title, so it becomes the one error and no book. The import counts
    // positions over the 250 books, not over the lines of the file.
    const ImportPreview p = ImportService::preview(numberedCsv(250) + QStringLiteral(",x\r\n"),
                                                   {{0, "title"}, {1, "isbn"}});
    ASSERT_EQ(p.books().size(), 250);
    ASSERT_EQ(p.errors().size(), 1);

    // The flag the interface thread sets; the batch reads it on the database thread.
    auto pause = std::make_shared<std::atomic<bool>>(false);
    std::vector<ImportProgress> seen;
    // The report after the first batch has nextRow 100 and sets the flag. The pause function is
    // asked before the next batch begins, finds it set, and the import returns with its position
    // already stored.
    const ImportResult first = runTask(service.importPreview(
        p,
        [&seen, pause](const ImportProgress &progress) {
            seen.push_back(progress);
            if (progress.nextRow == 100)
                pause->store(true);
        },
        [pause] { return pause->load(); }));
    // 100 added, no duplicates, one bad row, paused. The error of the preview is counted from the
    // start and not spread over the batches.
    EXPECT_EQ(first, (ImportResult{100, 0, 1, true}));
    EXPECT_EQ(storedNextRow(p.digest()), 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 100);
    // One report before the first batch and one after it. The second gives 100 of 250, a fraction
    // of 0.4.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (ImportProgress{0, 250, 0, 0, 1}));
    EXPECT_DOUBLE_EQ(seen[1].fraction(), 0.4);

    seen.clear();
    const ImportResult rest = import(p, [] { return false; }, &seen);
    // The result covers the whole job, so the 100 rows of the first run are included although this
    // run added only 150.
    EXPECT_EQ(rest, (ImportResult{250, 0, 1, false}));
    ASSERT_EQ(seen.size(), 3u) << "the start and two batches";
    // The first report of a resumed run already shows the stored position, so progress does not
    // jump back to zero.
    EXPECT_EQ(seen[0].nextRow, 100);
    EXPECT_EQ(seen[2].nextRow, 250);
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 250);
    // Each book has one queued change, which shows that the resumed run did not queue the first
    // 100 again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 250);

    // A complete job adds nothing and reports its totals again.
    EXPECT_EQ(import(p), rest);
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 250);
}

TEST_F(ImportRunTest, EveryBatchLeavesTheShelfFactsCurrent)
{
    const auto current = [this] { return sql([](Connection &c) { return ShelfFacts::current(c); }); };
    // Counts the facts of one title that are not marked stale. A missing fact and a stale one both
    // give 0.
    const auto found = [this](const QString &text) {
        return sql([text](Connection &c) {
            return c.queryInt64("SELECT COUNT(*) FROM book_shelf_facts f JOIN books b ON b.id = f.id "
                                "WHERE f.stale = 0 AND b.title = ?",
                                text)
                .value_or(-1);
        });
    };
    // A library whose shelf never searched: the first batch makes the facts.
    EXPECT_EQ(import(previewOf(numberedCsv(150))), (ImportResult{150, 0, 0, false}));
    EXPECT_TRUE(current());
    EXPECT_EQ(found(QStringLiteral("Book 149")), 1);

    // Paused after its first batch, and resumed: current at each stop.
    QString csv = QStringLiteral("Title,ISBN\r\n");
    for (int i = 0; i < 250; ++i)
        csv += QStringLiteral("Novel %1,\r\n").arg(i);
    const ImportPreview p = previewOf(csv);
    auto pause = std::make_shared<std::atomic<bool>>(false);
    // The flag is written at every report and is true only at 100, so the report at the start
    // leaves it false and the first batch can run.
    const ImportResult first = runTask(service.importPreview(
        p, [pause](const ImportProgress &progress) { pause->store(progress.nextRow == 100); },
        [pause] { return pause->load(); }));
    EXPECT_TRUE(first.paused);
    EXPECT_TRUE(current());
    EXPECT_EQ(found(QStringLiteral("Novel 99")), 1);
    // The second run has no pause function and goes from row 100 to the end; its result again
    // counts all 250.
    EXPECT_EQ(import(p), (ImportResult{250, 0, 0, false}));
    EXPECT_TRUE(current());
    EXPECT_EQ(found(QStringLiteral("Novel 249")), 1);
}

// The shelf's search texts take in each batch's rows as it commits: the
// first search after the import has nothing left to take in, and finds
// what the direct reading finds.
TEST_F(ImportRunTest, TheSearchTextsTakeInEachBatchAsItCommits)
{
    // The same search can be evaluated through the stored facts or directly on the books, which
    // lets the last loop hold one against the other.
    const auto total = [this](const QString &text, ShelfQueryService::Evaluation evaluation) {
        const auto statements = ShelfQueryService::build(ShelfQuery({.search = text}), evaluation);
        return sql([statements](Connection &c) {
            return ShelfQueryService::page(c, statements, QDateTime::currentMSecsSinceEpoch()).total();
        });
    };
    // Changes that the search texts have not taken in yet. The table is a temporary one, so it
    // exists only on the connection that made it.
    const auto pending = [this] {
        return count("SELECT COUNT(*) FROM temp.shelf_search_changes");
    };
    EXPECT_EQ(import(previewOf(numberedCsv(30))), (ImportResult{30, 0, 0, false}));
    // The texts read by a first search.
    EXPECT_EQ(total(QStringLiteral("book 2"), ShelfQueryService::Evaluation::facts), 11);

    QString csv = QStringLiteral("Title,ISBN\r\n");
    for (int i = 0; i < 250; ++i)
        csv += QStringLiteral("Novel %1,\r\n").arg(i);
    EXPECT_EQ(import(previewOf(csv)), (ImportResult{250, 0, 0, false}));
    // This must be read before the searches below, since a search could take in waiting changes
    // itself and hide that a batch had left some.
    EXPECT_EQ(pending(), 0);
    // A narrow and a broad search for the new rows, one for rows from the first import, and "l 1",
    // which runs across the gap between two words.
    for (const char *text : {"novel 24", "novel", "book 2", "l 1"}) {
        const QString search = QString::fromLatin1(text);
        EXPECT_EQ(total(search, ShelfQueryService::Evaluation::facts),
                  total(search, ShelfQueryService::Evaluation::direct))
            << text;
    }
}

TEST_F(ImportRunTest, AFailureMidBatchWritesNothingOfThatBatch)
{
    const ImportPreview p = ImportService::preview(numberedCsv(250), {{0, "title"}, {1, "isbn"}});
    // The trigger is temporary and raises an error just before Book 150 is inserted, so the second
    // batch fails after writing rows 100 to 149.
    sql([](Connection &c) {
        c.exec("CREATE TEMP TRIGGER boom BEFORE INSERT ON books WHEN NEW.title='Book 150' "
               "BEGIN SELECT RAISE(ABORT,'injected'); END");
    });
    EXPECT_THROW(import(p), SqliteError);
    // Those 50 rows are rolled back together with their queued changes, and the stored position
    // stays at 100. Rows, queue and position have to move in one transaction, or a new run would
    // skip books or add them twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 100);
    EXPECT_EQ(storedNextRow(p.digest()), 100);

    sql([](Connection &c) { c.exec("DROP TRIGGER boom"); });
    // The same preview goes on at row 100 once the trigger is gone, and its totals show no trace
    // of the failed attempt.
    EXPECT_EQ(import(p), (ImportResult{250, 0, 0, false}));
}

TEST_F(ImportRunTest, BatchesLeaveTheConnectionsPageCacheAsTheyFoundIt)
{
    // A batch enlarges the cache for its length; after it the connection
    // must hold no more memory than before, whether it committed or failed.
    const auto cacheSize = [this] {
        return sql([](Connection &c) { return c.queryInt64("PRAGMA cache_size").value_or(0); });
    };
    // A negative cache_size is a limit in KiB. An unusual value shows that the batch puts back
    // what it found and not some default of its own.
    sql([](Connection &c) { c.exec("PRAGMA cache_size=-3000"); });
    const ImportPreview done = ImportService::preview(numberedCsv(150), {{0, "title"}, {1, "isbn"}});
    EXPECT_EQ(import(done), (ImportResult{150, 0, 0, false}));
    EXPECT_EQ(cacheSize(), -3000);

    // Twenty rows fit in one batch, so this import fails before anything has been committed. That
    // is a different way out of the batch than the normal end above.
    const ImportPreview failing = previewOf(numberedCsv(20));
    sql([](Connection &c) {
        c.exec("CREATE TEMP TRIGGER boom BEFORE INSERT ON books WHEN NEW.title='Book 10' "
               "BEGIN SELECT RAISE(ABORT,'injected'); END");
    });
    EXPECT_THROW(import(failing), SqliteError);
    EXPECT_EQ(cacheSize(), -3000);

    // Paused after its first batch.
    const ImportPreview paused = previewOf(numberedCsv(150).replace(QStringLiteral("Book"), QStringLiteral("Tome")));
    // The titles were changed from Book to Tome for two reasons: the text needs a new digest,
    // since the job for these 150 rows is already complete and would not pause, and the trigger
    // still in place would stop a Book 10.
    auto pause = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(runTask(service.importPreview(
                            paused, [pause](const ImportProgress &progress) { pause->store(progress.nextRow == 100); },
                            [pause] { return pause->load(); }))
                    .paused);
    EXPECT_EQ(cacheSize(), -3000);
}

TEST_F(ImportRunTest, DuplicatesAreSkippedAndAChangedMappingStartsItsOwnJob)
{
    add(QStringLiteral("Owned"), {.isbn = QStringLiteral("0306406152")});
    const QString csv = QStringLiteral(
        "Title,ISBN,Notes\n"
        "Known,9780306406157,a\n"
        "Piranesi,9781635575637,b\n"
        "Piranesi again,978-1-63557-563-7,c\n"
        "No isbn,,d\n"
        "No isbn,,e\n");
    const ImportPreview suggested = previewOf(csv);
    // "Known" has the ISBN-13 of the owned book, which was added with the ISBN-10, and "Piranesi
    // again" repeats a number from two lines before, written with hyphens. Both are found because
    // ISBNs are compared in one form. The two rows without an ISBN are both added, as an equal
    // title alone makes no duplicate.
    EXPECT_EQ(import(suggested), (ImportResult{3, 2, 0, false}));
    // The owned book and the three added ones.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books WHERE deleted=0"), 4);

    // Another mapping is another digest: its job starts at row 0 (and finds only duplicates of the ISBN rows).
    const ImportPreview custom = ImportService::preview(csv, {{0, "title"}, {1, "isbn"}});
    EXPECT_NE(custom.digest(), suggested.digest());
    // All three rows with an ISBN are duplicates now, and the two without one are added a second
    // time. Only the stored job keeps an import from repeating such rows, which is why its digest
    // matters.
    EXPECT_EQ(import(custom), (ImportResult{2, 3, 0, false}));

    // Back to the suggested mapping: the stored totals come back.
    EXPECT_EQ(import(ImportService::preview(csv, ImportService::suggestMapping(csv))), (ImportResult{3, 2, 0, false}));
}

// A live copy on either list holds its ISBN against a row for the other list;
// a removed copy holds nothing.
TEST_F(ImportRunTest, ALiveCopyOfTheOtherListIsADuplicate)
{
    add(QStringLiteral("Owned"), {.list = BookList::library, .isbn = QStringLiteral("9780306406157")});
    add(QStringLiteral("Wished"), {.list = BookList::wishlist, .isbn = QStringLiteral("9781635575637")});
    const Book removed = add(QStringLiteral("Removed"), {.list = BookList::wishlist,
                                                         .isbn = QStringLiteral("9780141439518")});
    // The copy stays in the table and is only marked as deleted, so the duplicate check has to
    // look at the mark and not just at the ISBN.
    setColumns(removed, "deleted = 1");
    const QString csv = QStringLiteral(
        "Title,ISBN,Shelf\n"
        "Owned and wished for,9780306406157,wishlist\n"
        "Wished and now owned,978-1-63557-563-7,read\n"
        "Removed and owned again,9780141439518,read\n");
    const ImportPreview p = ImportService::preview(csv, {{0, "title"}, {1, "isbn"}, {2, "shelf"}});
    // These checks make sure each row really aims at the other list than the copy that holds its
    // ISBN; otherwise the counts below would prove nothing about lists.
    ASSERT_EQ(p.books().size(), 3);
    ASSERT_EQ(p.books()[0].list, BookList::wishlist);
    ASSERT_EQ(p.books()[1].list, BookList::library);
    EXPECT_EQ(import(p), (ImportResult{1, 2, 0, false}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM books WHERE deleted=0"), 3);
    // The shelf "read" puts the book in the library, which is stored as list 0. The removed copy
    // was on the wishlist and is not brought back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books WHERE deleted=0 AND title='Removed and owned again' AND list=0"), 1);
}

TEST_F(ImportRunTest, EachAddedCopyIsQueuedAsItsStoredRow)
{
    // What a batch writes beside each copy: a local state and a queued
    // change of every synced column, exactly as the stored row reads back
    // (an ISBN-10 cell stored as its ISBN-13; null and absent details; a
    // title whose series comes from it; text beyond ASCII).
    const QString csv = QStringLiteral(
        "Title,ISBN,Authors,My Rating,Exclusive Shelf,Pages,Publisher,Published,Notes,Categories\n"
        "\"Tr\u00e4ume (Nacht, #2)\",0306406152,\"A, B\",3.5,to-read,412,Ace,1965,\"line\nbreak\",SF\n"
        "Bare,,,,,,,,,\n");
    EXPECT_EQ(import(previewOf(csv)), (ImportResult{2, 0, 0, false}));

    // One imported copy with what was written beside it. The numbers start at -1 because 0 is a
    // value the test expects, so a column that was not read cannot pass for a correct one.
    struct Written {
        Book book;
        std::string patch;
        Json wire;
        qint64 baseRevision = -1;
        std::string baseRecord, kind, mutationId;
        qint64 frozen = -1, blocked = -1, localRevision = -1;
        // Optional, so that a null in the database stays different from an empty text.
        std::optional<QString> canonical, original;
        std::string protectedFields;
    };
    // Joins the three tables by uuid and sorts by id, so index 0 is the first row of the CSV. A
    // copy without its local state or its queued change would drop out and show in the number of
    // results.
    const auto written = sql([](Connection &c) {
        return c.queryList(
            "SELECT b.id,o.patch,o.base_revision,o.base_record,o.kind,o.mutation_id,o.frozen,o.blocked,"
            "s.local_revision,s.canonical_isbn,s.original_isbn,s.protected_fields,o.command IS NULL "
            "FROM books b JOIN sync_outbox o ON o.uuid=b.uuid JOIN book_local_state s ON s.uuid=b.uuid ORDER BY b.id",
            [&c](Statement &s) {
                Written w;
                // Reads the book back through the ordinary table code inside the same call, so the
                // patch is compared with what is stored and not with what the importer held in
                // memory.
                w.book = *BooksTable::getById(c, s.int64(0));
                w.patch = s.utf8(1);
                w.wire = BookSyncStore::wire(w.book);
                w.baseRevision = s.int64(2);
                w.baseRecord = s.utf8(3);
                w.kind = s.utf8(4);
                w.mutationId = s.utf8(5);
                w.frozen = s.int64(6);
                w.blocked = s.int64(7);
                w.localRevision = s.int64(8);
                w.canonical = s.optionalText(9);
                w.original = s.optionalText(10);
                w.protectedFields = s.utf8(11);
                EXPECT_EQ(s.int64(12), 1) << "a book change carries no command";
                return w;
            });
    });
    ASSERT_EQ(written.size(), 2u);
    // Counted without the join, so a queued change that belongs to no book would be noticed too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 2) << "one queued change a copy";

    const Book &first = written[0].book;
    EXPECT_EQ(first.title, QStringLiteral("Tr\u00e4ume (Nacht, #2)"));
    EXPECT_EQ(first.isbn, QStringLiteral("9780306406157"));
    // The CSV has no series column. Name and number are taken from the brackets at the end of the
    // title, and the title itself keeps them.
    EXPECT_EQ(first.series, QStringLiteral("Nacht"));
    EXPECT_EQ(first.seriesIndex, 2.0);
    EXPECT_EQ(first.list, BookList::wishlist);
    EXPECT_EQ(first.rating, 3.5);
    EXPECT_EQ(first.notes, QStringLiteral("line\nbreak"));
    EXPECT_TRUE(first.dirty);
    EXPECT_EQ(written[0].canonical, QStringLiteral("9780306406157"));
    // The original ISBN is the converted number as well; the ten digits from the cell are not kept
    // anywhere here.
    EXPECT_EQ(written[0].original, QStringLiteral("9780306406157"));
    // Missing authors read back as empty text, while a missing ISBN is null in the book and in the
    // local state.
    EXPECT_EQ(written[1].book.authors, QString());
    EXPECT_EQ(written[1].book.isbn, std::nullopt);
    EXPECT_EQ(written[1].canonical, std::nullopt);
    EXPECT_EQ(written[1].original, std::nullopt);
    EXPECT_NE(written[0].mutationId, written[1].mutationId);
    for (const Written &w : written) {
        SCOPED_TRACE(w.book.title.toStdString());
        // The plain amount travels as money only (null here).
        Json expected = w.wire;
        // The fixed count makes this test fail when a synced field is added or removed, so that
        // the patch written by the batch is looked at again.
        ASSERT_EQ(expected.size(), 23u);
        ASSERT_TRUE(expected.at("estimatedValue").is_null());
        expected.erase("estimatedValue");
        // The texts are compared and not the parsed values, so the order of the fields and the
        // spelling of numbers have to agree as well.
        EXPECT_EQ(w.patch, dumpJson(expected)) << "the patch is the stored row's synced fields, in their order";
        // Base revision 0 and an empty base record fit a copy that no earlier synced version
        // stands behind.
        EXPECT_EQ(w.baseRevision, 0);
        EXPECT_EQ(w.baseRecord, "{}");
        EXPECT_EQ(w.kind, "book");
        EXPECT_TRUE(isUuidV4(QString::fromStdString(w.mutationId)));
        EXPECT_EQ(w.frozen, 0);
        EXPECT_EQ(w.blocked, 0);
        EXPECT_EQ(w.localRevision, 1);
        EXPECT_EQ(w.protectedFields, "[]") << "an imported value is no local edit to protect";
    }
}

TEST_F(ImportRunTest, AnEmptyPreviewFinishesAtOnceAndAForeignPositionIsRefused)
{
    std::vector<ImportProgress> seen;
    const ImportPreview empty = previewOf(QStringLiteral("Title\n"));
    EXPECT_EQ(import(empty, {}, &seen), (ImportResult{0, 0, 0, false}));
    ASSERT_EQ(seen.size(), 1u);
    // With no rows the fraction is 1.0, not zero divided by zero, and the single report at the
    // start already shows the import as done.
    EXPECT_DOUBLE_EQ(seen[0].fraction(), 1.0);

    const ImportPreview p = previewOf(QStringLiteral("Title\nDune\n"));
    const QString digest = p.digest();
    // Stores position 5 for a preview that has one book. Going on from there would report a
    // finished import without having added Dune.
    sql([digest](Connection &c) {
        c.execute("INSERT INTO import_jobs(digest,next_row,result) VALUES(?,5,'{\"added\":5}')", digest);
    });
    // The position is checked before any batch runs, so the refusal leaves the library empty.
    EXPECT_EQ(failureOf<StateError>([&] { import(p); }), "Saved import progress does not match this preview.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
}

} // namespace
} // namespace veltrane
