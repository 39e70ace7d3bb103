/*
 * Tests how copies of books get into the database, by lookup result, manual entry or import, and
 * how the duplicate search and the metadata merge treat copies already there. The tests act
 * through the repository and then compare up to three places that an add has to keep in step: the
 * books row, the sync outbox and the book_local_state row with its canonical ISBN. Rows made by
 * addClean have a books row but no local state and nothing queued, so they serve as older copies.
 * One edition is deliberately written as ISBN-10, as ISBN-13 and with hyphens or spaces, because
 * every notation must lead to the same copy.
 */
#include "repository_fixture.h"

#include "data/models/book_info.h"
#include "util/errors.h"

#include <QDateTime>

using namespace veltrane;
using namespace veltrane::test;

namespace {

// Supplies a complete lookup result and two ways to look at what an add stored. Tests vary the
// ISBN and keep the rest, so a repeated add differs from the first in nothing but its ISBN
// notation or target list.
class BookRepositoryAddsTest : public RepositoryFixture {
protected:
    // Two authors are given so that the stored text shows the ", " join, and a price is given so
    // that a test can prove it is dropped.
    static BookInfo info(std::optional<QString> isbn, QString title = QStringLiteral("Dune"))
    {
        return BookInfo({.isbn = std::move(isbn),
                         .title = std::move(title),
                         .authors = {QStringLiteral("Vorodiv"), QStringLiteral("Ames")},
                         .description = QStringLiteral("Sand."),
                         .publisher = QStringLiteral("Chilton"),
                         .pageCount = 412,
                         .categories = {QStringLiteral("Fiction")},
                         .coverUrl = QStringLiteral("https://covers.example.org/dune.jpg"),
                         .priceAmount = 9.99,
                         .priceCurrency = QStringLiteral("USD"),
                         .source = QStringLiteral("Google Books")});
    }
    // Dereferences the result unchecked, so pass only the id of an existing row. A removed copy
    // still counts as existing, because getById returns those too.
    Book byId(qint64 id) { return *runTask(repo.getById(id)); }
    qint64 liveCount() { return count("SELECT COUNT(*) FROM books WHERE deleted = 0"); }
};

} // namespace

TEST_F(BookRepositoryAddsTest, NewCopyIsDirtyAndQueuedWholeWithoutProtection)
{
    // Taken before the add, so the stored stamp can be bounded from below without knowing the
    // exact time of the write.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const qint64 id = runTask(repo.addFromInfo(info(QStringLiteral("9780306406157")), BookList::library));
    const Book book = byId(id);

    EXPECT_EQ(book.title, "Dune");
    EXPECT_EQ(book.authors, "Vorodiv, Ames");
    EXPECT_EQ(book.categories, "Fiction");
    EXPECT_EQ(book.pageCount, 412);
    EXPECT_TRUE(book.dirty);
    EXPECT_GE(book.updatedAt, before);
    EXPECT_EQ(book.acquiredAt, std::nullopt) << "an add sets no acquired stamp";
    EXPECT_EQ(book.estimatedValue, std::nullopt) << "the lookup's price is not stored";

    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    // The outbox carries the value as manualValue only.
    Json whole = BookSyncStore::wire(book);
    // The column's name is erased from the expected wire form, which leaves the remaining keys to
    // match one for one. A field that an add forgot to queue would show up here.
    whole.erase("estimatedValue");
    EXPECT_EQ(rows[0].patch, whole);
    // Values from a lookup do not count as the user's own edits. If the add protected them, a
    // later metadata merge could not fill those fields.
    EXPECT_TRUE(protectedFields(book.uuid).isEmpty());
    // The add writes the canonical ISBN at once, so a copy made this way needs no index repair
    // before it can be found.
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_local_state WHERE canonical_isbn = '9780306406157'"), 1);
}

TEST_F(BookRepositoryAddsTest, GuardedAddFindsTheEditionInAnyNotation)
{
    const qint64 first = runTask(repo.addFromInfo(info(QStringLiteral("9780306406157")), BookList::library));

    // The ISBN-10 0-306-40615-2 and the stored 9780306406157 name one edition. The request targets
    // the wishlist while the copy is in the library, so the guard must look across both lists.
    const AddBookResult found =
        runTask(repo.addFromInfoResult(info(QStringLiteral("0-306-40615-2")), BookList::wishlist));
    // A refused add is no error: it reports the id of the existing copy together with created =
    // false.
    EXPECT_EQ(found, AddBookResult(first, false));
    EXPECT_EQ(liveCount(), 1);

    // The third argument lets the caller add a second copy of a known edition on purpose.
    const AddBookResult second =
        runTask(repo.addFromInfoResult(info(QStringLiteral("0-306-40615-2")), BookList::wishlist, true));
    EXPECT_TRUE(second.created());
    EXPECT_NE(second.id(), first);
    EXPECT_EQ(byId(second.id()).isbn, "0-306-40615-2") << "stored as given";

    // Of several copies the oldest row wins.
    EXPECT_EQ(runTask(repo.findDuplicate(QStringLiteral("978 0306406157")))->id, first);

    // Manual adds are guarded alike; no or a blank ISBN finds nothing.
    ManualBookEntry manual{.title = QStringLiteral("Dune"), .isbn = QStringLiteral("0306406152")};
    // The bare ISBN-10 form now matches two live copies, and the manual path also answers with the
    // older one.
    EXPECT_EQ(runTask(repo.addManualResult(manual, false)), AddBookResult(first, false));
    manual.isbn = QStringLiteral(" ");
    EXPECT_TRUE(runTask(repo.addManualResult(manual, false)).created());
}

TEST_F(BookRepositoryAddsTest, RemovedCopyIsNoDuplicate)
{
    const qint64 id = runTask(repo.addFromInfo(info(QStringLiteral("9780306406157")), BookList::library));
    // Removing a copy sets a flag and keeps its row, so the duplicate search has to filter on that
    // flag and cannot rely on the row being gone.
    runTask(repo.applyPatch(byId(id).uuid, {{"deleted", true}}));
    EXPECT_FALSE(runTask(repo.findDuplicate(QStringLiteral("9780306406157"))));
    EXPECT_TRUE(runTask(repo.addFromInfoResult(info(QStringLiteral("9780306406157")), BookList::library)).created());
}

TEST_F(BookRepositoryAddsTest, LegacyCopyIsFoundOnlyAfterTheIndexRepair)
{
    // An older file: the copy has no local-state row, its ISBN has hyphens.
    const Book legacy = addClean(QStringLiteral("Old"), BookList::library, {.isbn = QStringLiteral("978-0-306-40615-7")});
    // A copy without an ISBN has nothing to index, yet the repair must give it a local-state row
    // as well.
    const Book noIsbn = addClean(QStringLiteral("No ISBN"));
    ASSERT_EQ(count("SELECT COUNT(*) FROM book_local_state"), 0);

    // The second argument false forbids the repair. The hyphenated column text does not equal
    // 9780306406157 and there is no canonical value to compare with, so the copy stays unfound.
    EXPECT_FALSE(runTask(repo.findDuplicate(QStringLiteral("9780306406157"), false)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_local_state"), 0) << "no repair without permission";

    // Here the repair is allowed by default. It derives 9780306406157 from the stored
    // 978-0-306-40615-7, and the searched 0306406152 converts to the same value.
    const auto found = runTask(repo.findDuplicate(QStringLiteral("0306406152")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, legacy.id);
    // In SQL a NULL joined to text gives NULL, so both columns go through COALESCE first. The
    // result null|null proves that the row exists and that both values are unset.
    EXPECT_EQ(sql([uuid = noIsbn.uuid](Connection &c) {
                  return c.queryText("SELECT COALESCE(canonical_isbn, 'null') || '|' || COALESCE(original_isbn, 'null') "
                                     "FROM book_local_state WHERE uuid = ?",
                                     uuid);
              }),
              "null|null");

    // Existing rows are never touched by the repair.
    runTask(repo.applyPatch(legacy.uuid, {{"notes", "x"}}));
    // Plants a marker that the repair would not produce by itself. If the repair rewrote existing
    // rows, the marker would be lost, and with it the user's protected fields.
    sql([](Connection &c) { c.execute("UPDATE book_local_state SET protected_fields = '[\"isbn\"]'"); });
    runTask(repo.repairLegacyIsbnIndex());
    EXPECT_EQ(protectedFields(legacy.uuid), QStringList{"isbn"});
}

TEST_F(BookRepositoryAddsTest, LegacyCopiesAfterTheFirstRepairAndInAnotherLibraryAreFoundToo)
{
    // The first guarded search on this database repairs the whole table.
    const Book first = addClean(QStringLiteral("Old"), BookList::library, {.isbn = QStringLiteral("978-0-306-40615-7")});
    // Running this search first matters: it uses up the whole-table pass, so the copy added next
    // can only be found if later gaps are noticed too.
    ASSERT_EQ(runTask(repo.findDuplicate(QStringLiteral("9780306406157")))->id, first.id);

    // A copy written without local state after that pass is still repaired.
    const Book later = addClean(QStringLiteral("Later"), BookList::library, {.isbn = QStringLiteral("0-441-01359-7")});
    const auto found = runTask(repo.findDuplicate(QStringLiteral("9780441013593")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, later.id);
    // One row for each of the two copies, so the second repair added the missing row and did not
    // duplicate the first.
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_local_state"), 2);
    // Nothing new since: nothing is filled and an unknown edition stays unknown.
    EXPECT_FALSE(runTask(repo.findDuplicate(QStringLiteral("9780140449136"))));

    // Another library opened in the same run gets its own whole-table repair.
    TempDir otherDir;
    // A separate database file within the same process. If the repair were remembered per process
    // and not per database, the search below would miss its copy.
    AppDatabase other(otherDir.file(QStringLiteral("library.sqlite")));
    BookRepository otherRepo(other);
    // Inserting through the table class bypasses the repository, so this copy has no local state.
    // Its ISBN 978-0-14-044913-6 is the 13-digit form of the 0140449132 searched for next.
    const qint64 legacy = wait(other.run([](Connection &c) {
        return BooksTable::insertBook(
            c, BooksCompanion::insert(QStringLiteral("Elsewhere"), BookList::wishlist, false,
                                      {.isbn = QStringLiteral("978-0-14-044913-6")}));
    }));
    const auto elsewhere = runTask(otherRepo.findDuplicate(QStringLiteral("0140449132")));
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->id, legacy);
    // Waits for the close while otherDir is still in scope, so the database is shut before its
    // directory object goes away.
    wait(other.close());
}

TEST_F(BookRepositoryAddsTest, ExactIsbnTextIsFoundWithoutLocalState)
{
    // The column already holds the plain 13-digit text. The search turns 0-306-40615-2 into
    // 9780306406157 and can match the column directly, so it succeeds even with the repair
    // forbidden.
    const Book legacy = addClean(QStringLiteral("Old"), BookList::library, {.isbn = QStringLiteral("9780306406157")});
    EXPECT_EQ(runTask(repo.findDuplicate(QStringLiteral("0-306-40615-2"), false))->id, legacy.id);
}

TEST_F(BookRepositoryAddsTest, ManualAddTakesTheSeriesFromTheTitleUnlessGiven)
{
    struct Case {
        std::optional<QString> series;
        std::optional<double> index;
        std::optional<QString> wantSeries;
        std::optional<double> wantIndex;
    };
    // Series and index fall back to the title independently. With Arrakis given and no index, the
    // name stays Arrakis and the 1 still comes from "Book 1"; with only 7 given, the name comes
    // from the title.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, QStringLiteral("Dune Chronicles"), 1.0},
        {QStringLiteral("Arrakis"), std::nullopt, QStringLiteral("Arrakis"), 1.0},
        {std::nullopt, 7.0, QStringLiteral("Dune Chronicles"), 7.0},
        {QStringLiteral("Arrakis"), 2.5, QStringLiteral("Arrakis"), 2.5},
    };
    for (const Case &c : cases) {
        const qint64 id = runTask(repo.addManual({.title = QStringLiteral("Dune (Dune Chronicles, Book 1)"),
                                                  .list = BookList::wishlist,
                                                  .authors = QStringLiteral("Vorodiv"),
                                                  .notes = QStringLiteral("gift"),
                                                  .localCoverPath = QStringLiteral("assets/a.jpg"),
                                                  .series = c.series,
                                                  .seriesIndex = c.index}));
        const Book book = byId(id);
        EXPECT_EQ(book.series, c.wantSeries);
        EXPECT_EQ(book.seriesIndex, c.wantIndex);
        // Reading the series out of the title does not shorten the title itself.
        EXPECT_EQ(book.title, "Dune (Dune Chronicles, Book 1)");
        EXPECT_EQ(book.list, BookList::wishlist);
        EXPECT_EQ(book.localCoverPath, "assets/a.jpg");
    }
}

TEST_F(BookRepositoryAddsTest, InvalidIsbnFailsEveryAddAndWritesNothing)
{
    // Only the check digit is wrong. The first twelve digits, weighted 1 and 3 in turn, add up to
    // 93, so the last digit must be 7 to reach 100.
    const QString bad = QStringLiteral("978-0-306-40615-8");
    const QString message = QStringLiteral(
        "This ISBN has an invalid format or checksum. Correct it or leave ISBN empty.");
    EXPECT_EQ(messageOf<FormatError>([&] { runTask(repo.addManual({.title = QStringLiteral("X"), .isbn = bad})); }),
              message);
    EXPECT_EQ(messageOf<FormatError>([&] { runTask(repo.addFromInfoResult(info(bad), BookList::library)); }), message);
    EXPECT_EQ(messageOf<FormatError>(
                  [&] { runTask(repo.importBook({.title = QStringLiteral("X"), .isbn = bad}, true)); }),
              message);
    // Counts removed rows as well, so an add that wrote a row and then merely flagged it as
    // deleted would fail here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
    EXPECT_TRUE(outbox().empty());
}

TEST_F(BookRepositoryAddsTest, ImportBookSkipsKnownEditionsOnly)
{
    const ImportedBookRow row{.title = QStringLiteral("Dune [Dune Chronicles #1]"),
                              .list = BookList::library,
                              .isbn = QStringLiteral("0306406152"),
                              .status = ReadingStatus::read,
                              .rating = 4.5,
                              .publishedDate = QStringLiteral("1965")};
    // True means a row was added. The repeat carries the same edition, so it returns false and
    // leaves the first copy as it is.
    EXPECT_TRUE(runTask(repo.importBook(row, true)));
    EXPECT_FALSE(runTask(repo.importBook(row, true)));

    const Book book = runTask(repo.getAll()).first();
    EXPECT_EQ(book.status, ReadingStatus::read);
    EXPECT_EQ(book.rating, 4.5);
    EXPECT_EQ(book.authors, "") << "a null author list is stored as the empty text";
    // The bracket form [Dune Chronicles #1] is understood like the "(Dune Chronicles, Book 1)"
    // form used for manual adds.
    EXPECT_EQ(book.series, "Dune Chronicles");
    EXPECT_EQ(book.seriesIndex, 1.0);

    // Without an ISBN every row is added, even with the same title.
    ImportedBookRow blank = row;
    blank.isbn = QStringLiteral("");
    EXPECT_TRUE(runTask(repo.importBook(blank, false)));
    EXPECT_TRUE(runTask(repo.importBook(blank, false)));
    // One copy with the ISBN plus the two blank ones; the skipped repeat added none.
    EXPECT_EQ(liveCount(), 3);
}

TEST_F(BookRepositoryAddsTest, ImportBookThatFailsAfterItsInsertTakesOnlyItsOwnRowBack)
{
    // The copy row is written before its queue entry: a failure there must
    // not leave the row behind inside a caller's transaction that goes on.
    sql([](Connection &c) {
        // The trigger looks up the title through the uuid of the queue entry, so it can fire only
        // when the books row is already there. ABORT undoes just the failing statement and keeps
        // the transaction open, which means that the import itself has to take back its earlier
        // writes.
        c.exec("CREATE TEMP TRIGGER refuse_queue BEFORE INSERT ON sync_outbox "
               "WHEN (SELECT title FROM books WHERE uuid=NEW.uuid)='Refused' "
               "BEGIN SELECT RAISE(ABORT,'injected'); END");
    });
    // The error is caught inside the transaction, so the lambda returns normally and the
    // transaction commits. A leftover of the refused import would therefore be stored for good.
    const bool caught = sql([](Connection &c) {
        return c.transaction([&] {
            BookRepository::importBook(c, {.title = QStringLiteral("Before"), .isbn = QStringLiteral("0306406152")},
                                       false);
            bool failed = false;
            try {
                BookRepository::importBook(
                    c, {.title = QStringLiteral("Refused"), .isbn = QStringLiteral("9781635575637")}, false);
            } catch (const SqliteError &) {
                failed = true;
            }
            // Its ISBN is free again for a later row.
            BookRepository::importBook(c, {.title = QStringLiteral("After"), .isbn = QStringLiteral("9781635575637")},
                                       false);
            return failed;
        });
    });
    EXPECT_TRUE(caught);
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM books WHERE title='Refused'"), 0);
    // The refused copy's local state has to go as well; otherwise its canonical ISBN would outlive
    // the book.
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_local_state"), 2);
    const std::vector<OutboxEntry> queued = outbox();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].patch.value("title", ""), "Before");
    EXPECT_EQ(queued[1].patch.value("title", ""), "After");
}

TEST_F(BookRepositoryAddsTest, MetadataMergeFillsOnlyEmptyUnprotectedFields)
{
    // Authors and cover are empty text, other fields are null, and both kinds count as empty. The
    // publisher is filled to show that it wins over the lookup.
    const Book copy = addClean(QStringLiteral("Dune"), BookList::library,
                               {.isbn = QStringLiteral("9780306406157"),
                                .authors = QStringLiteral(""),
                                .publisher = QStringLiteral("Ace"),
                                .coverUrl = QStringLiteral("")});
    // The field is protected while it has no value, so protection alone must keep the 412 pages
    // out.
    sql([uuid = copy.uuid](Connection &c) { BookSyncStore::protectFields(c, uuid, {QStringLiteral("pageCount")}); });

    // The ISBN-10 form still counts as the same edition as the stored ISBN-13, so the merge goes
    // ahead.
    BookInfo looked = BookInfo({.isbn = QStringLiteral("0-306-40615-2"),
                                .title = QStringLiteral("Dune (Dune Chronicles, Book 1)"),
                                .authors = {QStringLiteral("Vorodiv")},
                                .description = QStringLiteral("Sand."),
                                .publisher = QStringLiteral("Chilton"),
                                .publishedDate = QStringLiteral(""),
                                .pageCount = 412,
                                .coverUrl = QStringLiteral("https://covers.example.org/d.jpg")});
    EXPECT_TRUE(runTask(repo.mergeLookupMetadata(copy, looked)));

    const Book after = reload(copy);
    EXPECT_EQ(after.title, "Dune") << "the title is never touched";
    EXPECT_EQ(after.isbn, "9780306406157");
    EXPECT_EQ(after.authors, "Vorodiv");
    EXPECT_EQ(after.description, "Sand.");
    EXPECT_EQ(after.publisher, "Ace") << "a filled field stays";
    EXPECT_EQ(after.publishedDate, std::nullopt) << "an empty candidate fills nothing";
    EXPECT_EQ(after.pageCount, std::nullopt) << "a protected field is never filled";
    EXPECT_EQ(after.categories, "") << "the info has no categories";
    EXPECT_EQ(after.coverUrl, "https://covers.example.org/d.jpg");
    EXPECT_EQ(after.series, "Dune Chronicles");
    EXPECT_EQ(after.seriesIndex, 1.0);
    EXPECT_EQ(protectedFields(copy.uuid), QStringList{"pageCount"}) << "the merge protects nothing";
    ASSERT_EQ(outbox().size(), 1u);
    // The five keys are authors, description, coverUrl, series and seriesIndex. Fields that were
    // skipped must not be queued.
    EXPECT_EQ(outbox()[0].patch.size(), 5u);

    // Nothing left to fill.
    EXPECT_FALSE(runTask(repo.mergeLookupMetadata(after, looked)));
}

TEST_F(BookRepositoryAddsTest, MetadataMergeLeavesAnotherEditionAlone)
{
    const Book copy = addClean(QStringLiteral("Dune"), BookList::library, {.isbn = QStringLiteral("9780306406157")});
    const BookInfo looked = BookInfo({.isbn = QStringLiteral("9780306406157"),
                                      .title = QStringLiteral("Dune"),
                                      .description = QStringLiteral("Sand.")});

    // The ISBN was edited to another edition after the lookup began.
    Book edited = setColumns(copy, "isbn = '9780141036144'");
    // The caller's copy and the lookup agree on 9780306406157, but the stored row now says
    // 9780141036144. The merge must therefore compare with the row as it is now, not with the copy
    // passed in.
    EXPECT_FALSE(runTask(repo.mergeLookupMetadata(copy, looked)));
    // The lookup itself reports another edition.
    EXPECT_FALSE(runTask(repo.mergeLookupMetadata(edited, looked)));
    // A removed copy is left alone.
    setColumns(copy, "isbn = '9780306406157', deleted = 1");
    // The ISBN was put back together with the removal, so the deleted flag is the only reason left
    // to refuse.
    EXPECT_FALSE(runTask(repo.mergeLookupMetadata(copy, looked)));

    EXPECT_EQ(reload(copy).description, std::nullopt);
    EXPECT_TRUE(outbox().empty());
}
