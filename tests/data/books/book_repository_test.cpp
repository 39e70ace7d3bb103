/*
 * Tests how existing copies are edited, moved and read. Most edits are JSON patches: a key whose
 * value really differs goes to the books row or the extension record, and synced keys also go to
 * the outbox, while the touched keys become protected. The tests therefore check these places
 * together, and after a refused edit they check that none of them moved. setColumns changes a row
 * without queueing anything, which lets a test stand in for another writer between a caller's read
 * and its save. The reading tests cover chunked selection, paged batches and the two live lists.
 */
#include "repository_fixture.h"

#include "util/errors.h"

#include <QCoroAsyncGenerator>
#include <QDateTime>

#include <sqlite3.h>

using namespace veltrane;
using namespace veltrane::test;

namespace {

class BookRepositoryTest : public RepositoryFixture {
protected:
    // Runs one patch to its end and returns whether anything changed. Without an original there is
    // no check for changes made since the caller read the copy; with protect = false the keys are
    // not added to the protected fields.
    bool patch(const Book &book, Json p, std::optional<Book> original = std::nullopt, bool protect = true)
    {
        return runTask(repo.applyPatch(book.uuid, std::move(p), std::move(original), protect));
    }
};

// Keeps the order of the query, so comparisons made with it also check sorting.
QStringList titles(const QList<Book> &books)
{
    QStringList out;
    for (const Book &b : books)
        out << b.title;
    return out;
}

} // namespace

TEST_F(BookRepositoryTest, PatchThatChangesNothingWritesNothingButProtectsItsKeys)
{
    const Book book = addClean(QStringLiteral("Dune"), BookList::library, {.rating = 3.0});

    // 3 and 3.0 are the same value; a null for a null is no change either.
    EXPECT_FALSE(patch(book, {{"title", "Dune"}, {"rating", 3}, {"notes", nullptr}}));

    // Compares the whole row, including the stamp and the dirty flag, so even a write of equal
    // values would be noticed.
    EXPECT_EQ(reload(book), book);
    EXPECT_TRUE(outbox().empty());
    // Protection follows what the user submitted, not what changed: confirming the title as Dune
    // is enough to keep it from being overwritten by a lookup.
    EXPECT_EQ(protectedFields(book.uuid), (QStringList{"title", "rating", "notes"}));
    EXPECT_FALSE(extensions(book.uuid)) << "no change, no extension record";

    // The series key would be new to the list, so its absence shows that protect = false took
    // effect.
    EXPECT_FALSE(patch(book, {{"title", "Dune"}, {"series", nullptr}}, std::nullopt, false));
    EXPECT_EQ(protectedFields(book.uuid), (QStringList{"title", "rating", "notes"}));
}

TEST_F(BookRepositoryTest, PatchWritesRowStampsDirtyAndQueuesTheChange)
{
    const Book book = addClean(QStringLiteral("Dune"));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();

    // A patch gives the status as a number, where 2 is read, but the ownership state as a name.
    EXPECT_TRUE(patch(book, {{"title", "Dune Messiah"}, {"status", 2}, {"ownershipState", "loaned"}}));

    const Book after = reload(book);
    EXPECT_EQ(after.title, "Dune Messiah");
    EXPECT_EQ(after.status, ReadingStatus::read);
    EXPECT_EQ(after.ownershipState, OwnershipState::loaned);
    EXPECT_GE(after.updatedAt, before);
    EXPECT_TRUE(after.dirty);
    // The name loaned is stored as the integer 1, while the outbox keeps the name. The count
    // helper serves here just to read a single integer.
    EXPECT_EQ(count("SELECT ownership_state FROM books"), 1);

    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].patch, (Json{{"title", "Dune Messiah"}, {"status", 2}, {"ownershipState", "loaned"}}));
    EXPECT_EQ(protectedFields(book.uuid), (QStringList{"title", "status", "ownershipState"}));
    EXPECT_EQ(*extensions(book.uuid), Json::object()) << "the extension record is written on every change";
}

TEST_F(BookRepositoryTest, UpdatedAtGrowsEvenWhenTheStoredStampIsInTheFuture)
{
    // One hour ahead, as a device with a fast clock could have left it. Taking the current time
    // would move the stamp backwards, so each write has to go at least one past the stored value:
    // future + 1, then future + 2.
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 3'600'000;
    const Book book = setColumns(addClean(QStringLiteral("Dune")), "updated_at = " + std::to_string(future));

    EXPECT_TRUE(patch(book, {{"notes", "signed"}}));
    EXPECT_EQ(reload(book).updatedAt, future + 1);
    EXPECT_TRUE(patch(book, {{"notes", "signed twice"}}));
    EXPECT_EQ(reload(book).updatedAt, future + 2);
}

TEST_F(BookRepositoryTest, LocalCoverPathAloneLeavesACleanCopyCleanAndQueuesNothing)
{
    const Book book = addClean(QStringLiteral("Dune"));

    EXPECT_TRUE(patch(book, {{"localCoverPath", "assets/abc.jpg"}}));

    const Book after = reload(book);
    EXPECT_EQ(after.localCoverPath, "assets/abc.jpg");
    // The stamp still grows although nothing is queued, so the change is visible locally without
    // making the copy dirty.
    EXPECT_GT(after.updatedAt, book.updatedAt);
    EXPECT_FALSE(after.dirty);
    EXPECT_TRUE(outbox().empty());
    EXPECT_EQ(*extensions(book.uuid), Json::object());
    EXPECT_EQ(protectedFields(book.uuid), QStringList{"localCoverPath"});

    // Together with a synced key the copy becomes dirty and only that key is queued.
    EXPECT_TRUE(patch(book, {{"localCoverPath", "assets/def.jpg"}, {"notes", "n"}}));
    EXPECT_TRUE(reload(book).dirty);
    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    // The cover path was written by the same patch but stays on this device, so it is left out of
    // the queued change.
    EXPECT_EQ(rows[0].patch, (Json{{"notes", "n"}}));
}

TEST_F(BookRepositoryTest, ManualValueSetsTheEstimatedValueAndIsQueuedAsMoney)
{
    const Book book = addClean(QStringLiteral("Dune"));
    // The amount is text with exactly two decimals. The row stores it as the number 12.5, and the
    // outbox passes on the original money object.
    const Json money = {{"amount", "12.50"}, {"currency", "USD"}};

    EXPECT_TRUE(patch(book, {{"manualValue", money}}));
    EXPECT_EQ(reload(book).estimatedValue, 12.5);
    ASSERT_EQ(outbox().size(), 1u);
    EXPECT_EQ(outbox()[0].patch, (Json{{"manualValue", money}}));

    // The same amount again is unchanged; null clears it.
    EXPECT_FALSE(patch(book, {{"manualValue", money}}));
    EXPECT_TRUE(patch(book, {{"manualValue", nullptr}}));
    EXPECT_EQ(reload(book).estimatedValue, std::nullopt);
    // The clearing replaced the earlier amount in the waiting outbox entry. The null has to stay
    // as an explicit value, because a missing key would mean that the amount did not change.
    EXPECT_EQ(outbox()[0].patch, (Json{{"manualValue", nullptr}}));
}

TEST_F(BookRepositoryTest, BadPatchesAreRefusedWithoutATrace)
{
    struct Case {
        const char *name;
        Json patch;
        const char *message; // empty: only the kind is checked
    };
    // The limits are probed just beyond the edge: 1000000.01 is one cent over. A manualValue is
    // refused with a message about input, an estimatedValue with one about the saved amount, since
    // the two keys take different forms.
    const std::vector<Case> formatCases = {
        {"other currency", {{"manualValue", {{"amount", "12.50"}, {"currency", "EUR"}}}},
         "Enter a USD amount with two decimal places."},
        {"one decimal", {{"manualValue", {{"amount", "12.5"}, {"currency", "USD"}}}},
         "Enter a USD amount with two decimal places."},
        {"amount as number", {{"manualValue", {{"amount", 12.5}, {"currency", "USD"}}}},
         "Enter a USD amount with two decimal places."},
        {"too large", {{"manualValue", {{"amount", "1000000.01"}, {"currency", "USD"}}}},
         "Amount exceeds 1,000,000 USD."},
        {"negative saved amount", {{"estimatedValue", -1}}, "Invalid saved amount."},
        {"saved amount too large", {{"estimatedValue", 1000000.5}}, "Invalid saved amount."},
        {"saved amount as text", {{"estimatedValue", "12"}}, "Invalid saved amount."},
        {"bad ISBN", {{"isbn", "978-0-306-40615-8"}},
         "This ISBN has an invalid format or checksum. Correct it or leave ISBN empty."},
    };
    const Book book = addClean(QStringLiteral("Dune"));
    for (const Case &c : formatCases) {
        SCOPED_TRACE(c.name);
        // A good entry before the bad one must not be written either.
        Json p = {{"title", "Changed"}};
        // The bad entry joins the valid title in a single patch, so a patch that was applied key
        // by key would leave the title Changed behind.
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it)
            p[it.key()] = it.value();
        EXPECT_EQ(messageOf<FormatError>([&] { patch(book, p); }), QString::fromUtf8(c.message));
    }

    // Three more kinds of failure, each with its own exception type: an unknown key, an unknown
    // state name and a value of the wrong type. The last shows up late, so whatever was done
    // before it has to be undone.
    EXPECT_EQ(messageOf<ArgumentError>([&] { patch(book, {{"title", "Changed"}, {"uuid", "x"}}); }),
              "Unsupported book field: uuid");
    EXPECT_THROW(patch(book, {{"ownershipState", "borrowed"}}), StateError);
    EXPECT_THROW(patch(book, {{"pageCount", "many"}}), TypeError) << "fails when the row is rebuilt";

    // All refused patches above went to this one copy, so a trace left by any of them would show
    // here.
    EXPECT_EQ(reload(book), book);
    EXPECT_TRUE(outbox().empty());
    EXPECT_TRUE(protectedFields(book.uuid).isEmpty());
    EXPECT_FALSE(extensions(book.uuid));
}

TEST_F(BookRepositoryTest, BlankIsbnIsAcceptedAndStoredAsGiven)
{
    const Book book = addClean(QStringLiteral("Dune"));
    // The text is stored with its hyphens as typed; validation does not rewrite it to the
    // canonical form.
    EXPECT_TRUE(patch(book, {{"isbn", "0-306-40615-2"}}));
    EXPECT_EQ(reload(book).isbn, "0-306-40615-2");
    // Two spaces pass although they have no checksum, because blank text counts as no ISBN. They
    // are not trimmed or turned into null.
    EXPECT_TRUE(patch(book, {{"isbn", "  "}}));
    EXPECT_EQ(reload(book).isbn, "  ");
}

TEST_F(BookRepositoryTest, RemovedCopyTakesOnlyARestore)
{
    const Book book = addClean(QStringLiteral("Dune"));
    EXPECT_TRUE(patch(book, {{"deleted", true}}, book));
    EXPECT_TRUE(runTask(repo.getAll()).isEmpty());
    EXPECT_TRUE(runTask(repo.getById(book.id))->deleted) << "getById includes removed copies";

    EXPECT_EQ(messageOf<StateError>([&] { patch(book, {{"notes", "x"}}); }),
              "This book was removed. Restore it before editing.");
    EXPECT_EQ(messageOf<StateError>([&] { patch(book, {{"deleted", 0}}); }),
              "This book was removed. Restore it before editing.")
        << "only the boolean false restores";

    // Read again after the removal, so that the deleted flag of the original agrees with the row
    // when the restore is checked against it.
    const Book removed = reload(book);
    EXPECT_TRUE(patch(book, {{"deleted", false}, {"notes", "back"}}, removed));
    EXPECT_EQ(titles(runTask(repo.getAll())), QStringList{"Dune"});
    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u) << "consecutive edits merge into one outbox row";
    // The later false replaced the queued true for the same key, so the removal itself is no
    // longer waiting to be sent.
    EXPECT_EQ(rows[0].patch, (Json{{"deleted", false}, {"notes", "back"}}));
}

TEST_F(BookRepositoryTest, MissingCopyIsNoError)
{
    // An unknown uuid gives false and an unknown id is passed over in silence. Callers may thus
    // act on a copy that has vanished meanwhile, and cannot tell this false from an unchanged one.
    EXPECT_FALSE(runTask(repo.applyPatch(QStringLiteral("no-such-uuid"), {{"title", "x"}})));
    Book ghost;
    ghost.uuid = QStringLiteral("no-such-uuid");
    EXPECT_FALSE(runTask(repo.save(ghost)));
    runTask(repo.setReadingStatus(999, ReadingStatus::read));
    runTask(repo.moveToLibrary(999));
    EXPECT_FALSE(runTask(repo.getById(999)));
    EXPECT_TRUE(outbox().empty());
    // Protecting keys must not create a local-state row for a uuid that has no book.
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_local_state"), 0);
}

TEST_F(BookRepositoryTest, ExtensionKeysGoToTheExtensionRecordAndTheOutbox)
{
    const Book book = addClean(QStringLiteral("Dune"));
    // An extension key that the patch does not mention, there to show that the record is merged
    // and not replaced.
    setExtensions(book.uuid, {{"coverIssue", "kept"}});

    EXPECT_TRUE(patch(book, {{"tags", {"sci-fi", "desert"}}, {"shelfName", "Hall"}, {"title", "Dune"}}));

    EXPECT_EQ(*extensions(book.uuid),
              (Json{{"coverIssue", "kept"}, {"shelfName", "Hall"}, {"tags", {"sci-fi", "desert"}}}));
    const Book after = reload(book);
    EXPECT_GT(after.updatedAt, book.updatedAt) << "the shelf refreshes on a books write";
    EXPECT_TRUE(after.dirty);
    ASSERT_EQ(outbox().size(), 1u);
    // The title was sent with its present value, so it is missing from the queue even though the
    // patch contained it.
    EXPECT_EQ(outbox()[0].patch, (Json{{"tags", {"sci-fi", "desert"}}, {"shelfName", "Hall"}}));

    // Lists compare element by element, in order.
    EXPECT_FALSE(patch(book, {{"tags", {"sci-fi", "desert"}}}));
    EXPECT_TRUE(patch(book, {{"tags", {"desert", "sci-fi"}}}));
}

TEST_F(BookRepositoryTest, ThreeWayCheckRefusesOnlyFieldsChangedSinceTheCallerRead)
{
    const Book seen = addClean(QStringLiteral("Dune"), BookList::library, {.notes = QStringLiteral("a")});
    setColumns(seen, "title = 'Dune (sync)', notes = 'b'");

    // Three values meet here: the caller read Dune, the row holds "Dune (sync)" and the patch
    // wants "Dune (mine)". The row differs from both others, so writing would silently discard the
    // other change.
    EXPECT_EQ(messageOf<StateError>([&] { patch(seen, {{"title", "Dune (mine)"}}, seen); }),
              "The title field changed. Review it before saving.");
    // Asking for exactly the value it has now passes (and changes nothing).
    EXPECT_FALSE(patch(seen, {{"title", "Dune (sync)"}}, seen));
    // A field nobody else touched is written.
    EXPECT_TRUE(patch(seen, {{"rating", 4}}, seen));
    // The notes had changed from a to b as well, but the patch did not contain them, so they do
    // not block the rating.
    EXPECT_EQ(reload(seen).rating, 4.0);

    // The local cover path is compared with the caller's copy too.
    setColumns(seen, "local_cover_path = 'assets/other.png'");
    EXPECT_EQ(messageOf<StateError>([&] { patch(seen, {{"localCoverPath", "assets/mine.png"}}, seen); }),
              "The localCoverPath field changed. Review it before saving.");

    // The caller's copy has no extension keys, so a set one always differs.
    setExtensions(seen.uuid, {{"shelfName", "Hall"}});
    // The row object passed as the original holds no extension record, so the present Hall counts
    // as changed and Study is refused.
    EXPECT_EQ(messageOf<StateError>([&] { patch(seen, {{"shelfName", "Study"}}, seen); }),
              "The shelfName field changed. Review it before saving.");
}

TEST_F(BookRepositoryTest, SaveWithOriginalChecksFieldByField)
{
    const Book original = addClean(QStringLiteral("Dune"), BookList::library, {.notes = QStringLiteral("a")});
    setColumns(original, "title = 'Dune (sync)'");

    Book form = original;
    form.title = QStringLiteral("Dune (mine)");
    form.notes = QStringLiteral("mine");
    // The save turns the differences between form and original into a patch, here title and notes.
    // Only the title conflicts, yet the notes are held back with it.
    EXPECT_EQ(messageOf<StateError>([&] { runTask(repo.save(form, original)); }),
              "The title field changed. Review it before saving.");
    EXPECT_EQ(reload(original).notes, "a") << "nothing of the refused save is written";

    // The form left the title as it was read: the title is not in the patch.
    form.title = original.title;
    // The form now says Dune while the row says "Dune (sync)". Since form and original agree on
    // the title, this is no request to change it back.
    form.ownershipState = OwnershipState::gifted;
    EXPECT_TRUE(runTask(repo.save(form, original)));
    const Book after = reload(original);
    EXPECT_EQ(after.title, "Dune (sync)");
    EXPECT_EQ(after.notes, "mine");
    EXPECT_EQ(after.ownershipState, OwnershipState::gifted);
    ASSERT_EQ(outbox().size(), 1u);
    EXPECT_EQ(outbox()[0].patch, (Json{{"notes", "mine"}, {"ownershipState", "gifted"}}));
    // Only fields the user really changed become protected, not everything the form contained.
    EXPECT_EQ(protectedFields(original.uuid), (QStringList{"notes", "ownershipState"}));
}

TEST_F(BookRepositoryTest, StaleSaveWithoutOriginalIsRefusedWhole)
{
    const Book read = addClean(QStringLiteral("Dune"));
    Book form = read;
    form.notes = QStringLiteral("mine");
    // Changes a different field than the form does, so there is no real conflict. Without an
    // original the save cannot know that, and has to refuse the form as a whole.
    runTask(repo.applyPatch(read.uuid, {{"rating", 5}}));

    EXPECT_EQ(messageOf<StateError>([&] { runTask(repo.save(form)); }),
              "This book changed. Reload it before saving.");
    EXPECT_EQ(reload(read).notes, std::nullopt);

    // The way out after a refusal is to read the copy again and repeat the edit on that; the
    // rating of 5 is then part of the form and survives.
    Book fresh = reload(read);
    fresh.notes = QStringLiteral("mine");
    EXPECT_TRUE(runTask(repo.save(fresh)));
    EXPECT_EQ(reload(read).notes, "mine");
}

TEST_F(BookRepositoryTest, ReadingStatusStamps)
{
    const Book book = addClean(QStringLiteral("Dune"));

    // Follows one copy through the states. Starting sets the started stamp, finishing adds the
    // finished stamp and keeps the other, and going back to unread clears only the finished one.
    runTask(repo.setReadingStatus(book.id, ReadingStatus::reading));
    const Book reading = reload(book);
    EXPECT_EQ(reading.status, ReadingStatus::reading);
    ASSERT_TRUE(reading.readingStartedAt);
    EXPECT_FALSE(reading.readingFinishedAt);

    runTask(repo.setReadingStatus(book.id, ReadingStatus::read));
    const Book read = reload(book);
    EXPECT_EQ(read.readingStartedAt, reading.readingStartedAt);
    ASSERT_TRUE(read.readingFinishedAt);

    // Read again keeps the finished stamp.
    runTask(repo.setReadingStatus(book.id, ReadingStatus::read));
    // Choosing read twice must not move the date on which the book was finished.
    EXPECT_EQ(reload(book).readingFinishedAt, read.readingFinishedAt);

    runTask(repo.setReadingStatus(book.id, ReadingStatus::unread));
    const Book unread = reload(book);
    EXPECT_EQ(unread.status, ReadingStatus::unread);
    EXPECT_EQ(unread.readingStartedAt, reading.readingStartedAt);
    EXPECT_FALSE(unread.readingFinishedAt);
}

TEST_F(BookRepositoryTest, MovesBetweenLists)
{
    // State 2 is not active, so the move has something to reset: a copy that enters the library
    // from the wishlist becomes active and receives its acquired stamp.
    const Book sold = setColumns(addClean(QStringLiteral("Wish"), BookList::wishlist), "ownership_state = 2");
    runTask(repo.moveToLibrary(sold.id));
    const Book moved = reload(sold);
    EXPECT_EQ(moved.list, BookList::library);
    EXPECT_EQ(moved.ownershipState, OwnershipState::active);
    ASSERT_TRUE(moved.acquiredAt);
    // The reset state must be queued along with the list, or other devices would keep the old
    // state.
    EXPECT_EQ(outbox()[0].patch.value("ownershipState", ""), "active");

    // Moving to the wishlist keeps state and stamp; back to the library keeps the stamp.
    const Book loaned = setColumns(moved, "ownership_state = 1");
    runTask(repo.moveToShelf(loaned.id, BookList::wishlist));
    EXPECT_EQ(reload(sold).ownershipState, OwnershipState::loaned);
    EXPECT_EQ(reload(sold).acquiredAt, moved.acquiredAt);
    runTask(repo.moveToLibrary(sold.id));
    // The stamp from the first move is kept on the second, so a detour through the wishlist does
    // not change when the book was acquired.
    EXPECT_EQ(reload(sold).acquiredAt, moved.acquiredAt);
}

namespace {

// Counts the statements run on the connection that read books by id lists.
struct SelectCounter {
    // One entry per matching statement; its value is the number of bound parameters, which is the
    // size of that chunk of ids.
    std::vector<int> placeholders;
    // Static because SQLite takes a plain function pointer; the counter itself arrives through the
    // context argument.
    static int trace(unsigned, void *ctx, void *stmt, void *)
    {
        auto *self = static_cast<SelectCounter *>(ctx);
        const std::string text = sqlite3_sql(static_cast<sqlite3_stmt *>(stmt));
        if (text.find("id IN (") != std::string::npos)
            self->placeholders.push_back(sqlite3_bind_parameter_count(static_cast<sqlite3_stmt *>(stmt)));
        return 0;
    }
};

} // namespace

TEST_F(BookRepositoryTest, GetSelectedReadsInChunksOf200)
{
    QList<qint64> ids;
    sql([&ids](Connection &c) {
        // A single transaction spares 460 separate commits.
        c.transaction([&] {
            for (int i = 0; i < 460; ++i)
                ids << BooksTable::insertBook(
                    c, BooksCompanion::insert(QStringLiteral("Book %1").arg(i), BookList::library, false));
            c.execute("UPDATE books SET deleted = 1 WHERE id = ?", ids[5]);
        });
    });

    SelectCounter counter;
    sql([&counter](Connection &c) {
        sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &SelectCounter::trace, &counter);
    });
    // 450 distinct ids given newest first with repeats, plus ids that do not exist.
    QList<qint64> asked;
    // The order is reversed on purpose, so that the sorting inside a chunk can be told apart from
    // the order of the chunks.
    for (int i = 449; i >= 0; --i)
        asked << ids[i];
    asked << ids[0] << ids[1] << 100000 << 100001;
    const QList<Book> books = runTask(repo.getSelected(asked));
    // The trace holds the address of a local variable, so it must be switched off before the
    // counter goes out of scope.
    sql([](Connection &c) { sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });

    // Repeats are dropped before chunking: 450 distinct ids and 2 unknown ones make 452, hence
    // 200, 200 and 52. Removed and unknown ids still use up places.
    EXPECT_EQ(counter.placeholders, (std::vector<int>{200, 200, 52}));
    ASSERT_EQ(books.size(), 449) << "each copy once; the removed one is absent";
    // Each chunk comes back by ascending id; the chunks follow the given order.
    EXPECT_EQ(books.first().id, ids[250]);
    // The first chunk asked for ids[449] down to ids[250] and comes back ascending, so it ends
    // with the highest. The second starts again at ids[50], and the last, 49 rows without the
    // removed ids[5], ends at ids[49].
    EXPECT_EQ(books[199].id, ids[449]);
    EXPECT_EQ(books[200].id, ids[50]);
    EXPECT_EQ(books.last().id, ids[49]);

    counter.placeholders.clear();
    EXPECT_TRUE(runTask(repo.getSelected({})).isEmpty());
    EXPECT_TRUE(counter.placeholders.empty());
}

namespace {

// Walks the asynchronous generator and records the size of each batch. The default of -1 matches
// no size, so the walk then goes on to the end. The repository is held by reference and must
// outlive the task.
QCoro::Task<std::vector<qsizetype>> batchSizes(BookRepository &repo, std::optional<QSet<qint64>> ids,
                                               int stopAfter = -1)
{
    std::vector<qsizetype> sizes;
    auto batches = repo.liveBatches(std::move(ids));
    auto it = co_await batches.begin();
    while (it != batches.end()) {
        sizes.push_back((*it).size());
        if (int(sizes.size()) == stopAfter)
            co_return sizes; // the generator is destroyed while suspended
        co_await ++it;
    }
    co_return sizes;
}

} // namespace

TEST_F(BookRepositoryTest, LiveBatchesPageByIdAndEnd)
{
    QList<qint64> ids;
    sql([&ids](Connection &c) {
        c.transaction([&] {
            for (int i = 0; i < 253; ++i)
                ids << BooksTable::insertBook(
                    c, BooksCompanion::insert(QStringLiteral("Book %1").arg(i), BookList::library, false));
            // Removed copies are skipped without breaking the paging.
            for (int i : {0, 120, 252})
                c.execute("UPDATE books SET deleted = 1 WHERE id = ?", ids[i]);
        });
    });

    // 253 copies less 3 removed leave 250. The pages are full although copies are missing at the
    // start and in the middle, so the limit counts live rows only.
    EXPECT_EQ(runTask(batchSizes(repo, std::nullopt)), (std::vector<qsizetype>{100, 100, 50}));
    EXPECT_EQ(runTask(batchSizes(repo, std::nullopt, 1)), (std::vector<qsizetype>{100}));

    // With ids: sorted, chunks of 100 ids, chunks without a live copy are not delivered.
    QSet<qint64> chosen;
    for (int i = 0; i < 120; ++i)
        chosen << ids[i];
    chosen << ids[252] << 99999;
    // The 122 ids form chunks of 100 and 22. The first loses the removed ids[0] and gives 99; the
    // second loses ids[252] and the unknown 99999 and gives 20. Unlike the paging without ids,
    // short chunks are not topped up.
    EXPECT_EQ(runTask(batchSizes(repo, chosen)), (std::vector<qsizetype>{99, 20}));
    EXPECT_TRUE(runTask(batchSizes(repo, QSet<qint64>{ids[252], 99999})).empty());
}

TEST_F(BookRepositoryTest, WatchesFollowTheListsAndRerunOnChanges)
{
    const Book active = addClean(QStringLiteral("Active"));
    // The library shows active copies only, so this one starts hidden, whereas the wishlist
    // ignores the ownership state and leaves out just removed copies.
    const Book loaned = setColumns(addClean(QStringLiteral("Loaned")), "ownership_state = 1");
    setColumns(addClean(QStringLiteral("Sold wish"), BookList::wishlist), "ownership_state = 2");
    setColumns(addClean(QStringLiteral("Removed wish"), BookList::wishlist), "deleted = 1");

    std::vector<QStringList> library;
    std::vector<QStringList> wishlist;
    // Declared after the two vectors and so destroyed before them, since the callbacks write into
    // both.
    QObject context;
    repo.watchLibrary().listen(&context, [&](const QList<Book> &b) { library.push_back(titles(b)); });
    repo.watchWishlist().listen(&context, [&](const QList<Book> &b) { wishlist.push_back(titles(b)); });
    // The first results arrive asynchronously, and back() on an empty vector is undefined, so both
    // lists need an entry before they are examined.
    ASSERT_TRUE(waitUntil([&] { return !library.empty() && !wishlist.empty(); }));
    EXPECT_EQ(library.back(), QStringList{"Active"});
    EXPECT_EQ(wishlist.back(), QStringList{"Sold wish"});

    runTask(repo.applyPatch(loaned.uuid, {{"ownershipState", "active"}}));
    // Waits for the content and not for a number of runs, because a query may rerun more often
    // than its result changes.
    ASSERT_TRUE(waitUntil([&] { return library.back().size() == 2; }));
    runTask(repo.applyPatch(active.uuid, {{"deleted", true}}));
    ASSERT_TRUE(waitUntil([&] { return library.back() == QStringList{"Loaned"}; }));
}
