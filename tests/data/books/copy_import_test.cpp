/*
 * Checks how chosen books are copied from one library database into another through
 * BookRepository::importCopies. A shared fixture holds two libraries, each a folder with its own
 * database and cover files; the tests fill the source, call import(), then read back the target's
 * tables and folders. Source data comes partly from the normal movement service and partly from
 * direct inserts, which can store states that the import has to refuse. Together the tests pin
 * down the outcome: loan history is checked before anything is written, unusable source covers are
 * dropped, and database rows arrive for the whole selection or not at all.
 */
#include "data/books/book_repository.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/db_test_support.h"
#include "data/outbox/book_sync_store.h"
#include "data/covers/cover_asset_store.h"
#include "data/movements/movement_service.h"
#include "support/failure.h"
#include "support/outbox.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::await;
using veltrane::test::runTask;
using veltrane::test::TempDir;
using veltrane::test::failureOf;
using veltrane::test::OutboxRow;
using veltrane::test::readOutbox;

namespace {

// The ASSERT macros return from this helper only, which is why it must return void. After a
// failure here the calling test is marked failed but keeps running. The file is closed, and so
// flushed, when `file` goes out of scope.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The instant depends on the time zone of the machine, so results should be compared with the same
// QDateTime and not with a fixed epoch value.
QDateTime local(int y, int m, int d, int h)
{
    return QDateTime(QDate(y, m, d), QTime(h, 0), Qt::LocalTime);
}

class CopyImportTest : public ::testing::Test {
protected:
    // Declared first because the folder paths below are initialised from it. Members are destroyed
    // in reverse order, so both databases are gone before the directory object is.
    TempDir dir;
    QString sourceFolder = dir.file(QStringLiteral("libraries/recovered-v1"));
    QString targetFolder = dir.file(QStringLiteral("libraries/account-1"));
    std::unique_ptr<AppDatabase> source;
    std::unique_ptr<AppDatabase> target;

    // The folders are made first, as each database file is placed directly inside its library
    // folder. Cover references are relative to that same folder.
    void SetUp() override
    {
        QDir().mkpath(sourceFolder);
        QDir().mkpath(targetFolder);
        source = std::make_unique<AppDatabase>(sourceFolder + QStringLiteral("/library.sqlite"));
        target = std::make_unique<AppDatabase>(targetFolder + QStringLiteral("/library.sqlite"));
    }

    // Inserts through the table code alone, without the repository or the movement service. That
    // lets tests store a loaned copy that has no loan event, or a malformed ISBN. The row starts
    // with dirty false, so a dirty copy in the target shows that the import set the flag. The
    // fixed values, such as the rating of 4.5, are what the tests later expect to find in the
    // copy.
    QString addSource(const QString &title, OwnershipState state = OwnershipState::active,
                      std::optional<QString> cover = std::nullopt, bool deleted = false,
                      std::optional<QString> isbn = std::nullopt)
    {
        BooksCompanion row;
        row.isbn = isbn;
        row.title = title;
        row.authors = QStringLiteral("Frank Herbert");
        row.coverUrl = QStringLiteral("https://covers.example/dune.jpg");
        row.localCoverPath = cover;
        row.list = BookList::library;
        row.status = ReadingStatus::read;
        row.rating = 4.5;
        row.notes = QStringLiteral("Signed");
        row.createdAt = qint64(1'600'000'000'000);
        row.estimatedValue = 20.0;
        row.ownershipState = state;
        row.acquiredAt = qint64(1'500'000'000'000);
        row.deleted = deleted;
        row.dirty = false;
        const QString uuid = uuidV4();
        row.uuid = uuid;
        await(source->run([row](Connection &c) { BooksTable::insertBook(c, row); }));
        return uuid;
    }

    // An event as a server feed would have stored it, bypassing the checks.
    void storeSourceEvent(const QString &bookUuid, const char *type, std::optional<qint64> returnedAt)
    {
        Json e = Json::object();
        e["id"] = toStd(uuidV4());
        e["bookUuid"] = toStd(bookUuid);
        e["type"] = type;
        e["eventAt"] = qint64(1'700'000'000'000);
        // A null returnedAt makes a loan count as open, while a time marks it as returned.
        e["returnedAt"] = returnedAt ? Json(*returnedAt) : Json(nullptr);
        e["revision"] = 5;
        await(source->run([e, bookUuid](Connection &c) {
            // The event id, book uuid and revision are stored twice, in columns and inside the
            // JSON record, so a change to one here needs the same change in the other.
            c.execute("INSERT INTO book_movements(event_id, uuid, revision, record) VALUES(?, ?, 5, ?)",
                      toQ(e["id"].get<std::string>()), bookUuid, dumpJsonQ(e));
        }));
    }

    // The file is named after the SHA-256 of its content, so equal bytes give the same reference
    // and share one file. Tests that count assets need different bytes for each cover. The
    // returned reference is relative to the source folder.
    QString assetOf(const QByteArray &bytes, const char *ext = ".jpg")
    {
        const QString reference = QStringLiteral("assets/") + sha256Hex(bytes) + QLatin1String(ext);
        writeFile(sourceFolder + u'/' + reference, bytes);
        return reference;
    }

    // Builds a repository over whatever `target` holds at the moment, so a test may replace the
    // database between calls. It returns the number of copies imported, and exceptions from the
    // import pass through to failureOf.
    int import(const QStringList &uuids)
    {
        BookRepository repository(*target);
        return runTask(repository.importCopies(*source, uuids));
    }

    // Sorting by id gives the order of insertion, which the tests use to match copies to the order
    // of the selection.
    QList<Book> targetBooks()
    {
        return await(target->run([](Connection &c) {
            Statement s = c.query("SELECT * FROM books ORDER BY id");
            return BooksTable::readAll(s);
        }));
    }

    QList<BookMovement> targetHistory(const QString &uuid)
    {
        return await(target->run([uuid](Connection &c) { return MovementService::forBook(c, uuid); }));
    }

    std::vector<OutboxRow> targetOutbox(const QString &uuid)
    {
        return await(target->run([uuid](Connection &c) { return readOutbox(c, uuid); }));
    }

    // A table name cannot be bound as an SQL parameter, so it is joined into the text; pass only
    // literals. The result can be dereferenced because count(*) yields one row even for an empty
    // table.
    qint64 targetCount(const char *table)
    {
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        return await(target->run([sql](Connection &c) { return *c.queryInt64(sql); }));
    }

    // QDir lists nothing for a path that does not exist or is not a folder, so an empty result
    // does not prove that the folder is there. Subfolders are not counted.
    QStringList targetFiles(const char *sub)
    {
        return QDir(targetFolder + u'/' + QLatin1String(sub)).entryList(QDir::Files);
    }
};

} // namespace

// Follows one copy with a returned loan, an open loan, extension values and a cover through the
// whole import, then checks each place where the result is stored.
TEST_F(CopyImportTest, LoanedCopyArrivesWithItsLoanHistoryExtensionsProvenanceAndCover)
{
    const QByteArray picture("not really a jpeg, but bytes to hash");
    const QString cover = assetOf(picture);
    const QString original = addSource(QStringLiteral("Dune"), OwnershipState::active, cover);

    MovementService sourceMovements(*source);
    const QString firstLoan = runTask(sourceMovements.recordMovement(
        original, OwnershipState::loaned, {.destination = QStringLiteral("Ben"), .eventAt = local(2023, 6, 1, 10)}));
    // The first loan has to be closed before the import, because a loaned copy must have exactly
    // one open loan. Its id is kept to check the link back to the source event later.
    runTask(sourceMovements.returnBook(original, firstLoan));
    const MovementDetails current{.amount = Money::parse(QStringLiteral("5.00")),
                                  .destination = QStringLiteral("Ana"),
                                  .dueAt = local(2024, 4, 1, 12),
                                  .eventAt = local(2024, 3, 5, 15),
                                  .notes = QStringLiteral("Second reading")};
    runTask(sourceMovements.recordMovement(original, OwnershipState::loaned, current));

    // A mix of values that are carried over (shelfName, tags, format) and values that must stay
    // behind (remoteCover, valuation).
    const Json extensions = Json::parse(R"({"shelfName":"Study","tags":["sf","signed"],"format":"hardcover",
        "remoteCover":{"hash":"abc"},"valuation":{"status":"ok"}})");
    await(source->run([original, extensions](Connection &c) {
        BookSyncStore::updateExtensions(c, original, extensions);
    }));

    // Taken before the import as a lower bound for the times that it reads from the clock,
    // updatedAt and imported_at.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(import({original}), 1);

    const QList<Book> books = targetBooks();
    ASSERT_EQ(books.size(), 1);
    const Book &copy = books.front();
    // The copy gets an identity of its own; the link to the original is kept in import_provenance.
    EXPECT_NE(copy.uuid, original);
    EXPECT_TRUE(isUuidV4(copy.uuid));
    EXPECT_EQ(copy.title, "Dune");
    EXPECT_EQ(copy.status, ReadingStatus::read);
    EXPECT_EQ(copy.rating, 4.5);
    EXPECT_EQ(copy.notes, "Signed");
    EXPECT_EQ(copy.createdAt, 1'600'000'000'000);
    EXPECT_EQ(copy.acquiredAt, 1'500'000'000'000);
    EXPECT_EQ(copy.estimatedValue, 20.0);
    EXPECT_EQ(copy.coverUrl, "https://covers.example/dune.jpg");
    EXPECT_EQ(copy.ownershipState, OwnershipState::loaned);
    EXPECT_TRUE(copy.dirty);
    EXPECT_GE(copy.updatedAt, before);

    // The cover is an asset of this library, and no draft is left behind.
    ASSERT_TRUE(copy.localCoverPath.has_value());
    EXPECT_TRUE(CoverAssetStore::isManagedReference(*copy.localCoverPath, QStringLiteral("assets")));
    EXPECT_EQ(test::fileBytes(targetFolder + u'/' + *copy.localCoverPath), picture);
    EXPECT_TRUE(targetFiles("drafts").isEmpty());

    // One open loan, recorded anew; the returned loan is history kept here only.
    const QList<BookMovement> events = targetHistory(copy.uuid);
    // The history lists the later loan first: the open one from March 2024 is at index 0, the
    // returned one from June 2023 at index 1. The checks below depend on that order.
    ASSERT_EQ(events.size(), 2);
    const BookMovement &loan = events[0];
    EXPECT_TRUE(loan.isOpenLoan());
    EXPECT_EQ(loan.destination(), "Ana");
    EXPECT_EQ(loan.notes(), "Second reading");
    EXPECT_EQ(loan.eventAt(), current.eventAt);
    EXPECT_EQ(loan.dueAt(), current.dueAt);
    // The amount was given as "5.00", which is 500 cents.
    EXPECT_EQ(loan.amount()->cents(), 500);
    // The loan counts as a new event in this library, so it starts at revision 0. The localOnly
    // key must be absent, not merely false.
    EXPECT_EQ(loan.record()["revision"], 0);
    EXPECT_FALSE(loan.record().contains("localOnly"));

    // The past event also gets a new id and points to the new copy, while sourceEventId and
    // sourceBookUuid keep the ids it had in the source.
    const Json &past = events[1].record();
    EXPECT_FALSE(events[1].isOpenLoan());
    EXPECT_EQ(past["localOnly"], true);
    EXPECT_EQ(past["sourceEventId"], toStd(firstLoan));
    EXPECT_EQ(past["sourceBookUuid"], toStd(original));
    EXPECT_EQ(past["bookUuid"], toStd(copy.uuid));
    EXPECT_NE(past["id"], toStd(firstLoan));
    EXPECT_EQ(past["revision"], 0);
    EXPECT_EQ(past["destination"], "Ben");

    // Queued: the whole copy with its carried extension values, then the
    // loan command. The local-only history sends nothing.
    const std::vector<OutboxRow> rows = targetOutbox(copy.uuid);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, "book");
    EXPECT_EQ(rows[0].patch["title"], "Dune");
    // The patch says active although the stored copy is loaned. The change to loaned travels in
    // the movement command queued after it, so the order of the two rows matters.
    EXPECT_EQ(rows[0].patch["ownershipState"], "active");
    EXPECT_EQ(rows[0].patch["shelfName"], "Study");
    EXPECT_EQ(rows[0].patch["tags"], Json::parse(R"(["sf","signed"])"));
    EXPECT_FALSE(rows[0].patch.contains("remoteCover"));
    EXPECT_FALSE(rows[0].patch.contains("localCoverPath"));
    EXPECT_EQ(rows[1].kind, "movement");
    EXPECT_EQ(rows[1].command["movementType"], "loaned");
    // The command carries the id of the event stored locally, so both describe the same loan.
    EXPECT_EQ(rows[1].command["eventId"], toStd(loan.id()));
    EXPECT_EQ(rows[1].command["destination"], "Ana");

    const QStringList protectedFields = await(
        target->run([uuid = copy.uuid](Connection &c) { return BookSyncStore::protectedFields(c, uuid); }));
    // The comparison includes the order of the names. Only the carried extension values are
    // protected.
    EXPECT_EQ(protectedFields, (QStringList{"format", "shelfName", "tags"}));
    const Json details
        = await(target->run([uuid = copy.uuid](Connection &c) { return BookSyncStore::details(c, uuid); }));
    EXPECT_EQ(details["format"], "hardcover");
    EXPECT_FALSE(details.contains("remoteCover"));
    EXPECT_FALSE(details.contains("valuation"));

    const auto provenance = await(target->run([](Connection &c) {
        // Read without a filter on the uuid, so the size check below covers the whole table.
        Statement s = c.query("SELECT uuid, source_uuid, imported_at FROM import_provenance");
        std::vector<std::tuple<QString, QString, qint64>> out;
        while (s.step())
            out.emplace_back(s.text(0), s.text(1), s.int64(2));
        return out;
    }));
    ASSERT_EQ(provenance.size(), 1u);
    EXPECT_EQ(std::get<0>(provenance[0]), copy.uuid);
    EXPECT_EQ(std::get<1>(provenance[0]), original);
    EXPECT_GE(std::get<2>(provenance[0]), before);

    // The source library is left as it was.
    const std::optional<Book> stillThere = await(source->getByUuid(original));
    ASSERT_TRUE(stillThere.has_value());
    EXPECT_EQ(stillThere->ownershipState, OwnershipState::loaned);
}

// Unlike an open loan, a sale is not sent as a movement. The state goes out in the book patch
// itself, and the event is kept as local history, so a single outbox row is expected.
TEST_F(CopyImportTest, DisposedStatesAreKeptAndTheirEventsStayLocal)
{
    const QString sold = addSource(QStringLiteral("Emma"));
    MovementService sourceMovements(*source);
    runTask(sourceMovements.recordMovement(sold, OwnershipState::sold, {.eventAt = local(2024, 2, 1, 9)}));

    EXPECT_EQ(import({sold}), 1);
    // Held by value because targetBooks() returns a temporary list; a reference to its front
    // element would dangle after this line.
    const Book copy = targetBooks().front();
    EXPECT_EQ(copy.ownershipState, OwnershipState::sold);
    const QList<BookMovement> events = targetHistory(copy.uuid);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].type(), "sold");
    EXPECT_EQ(events[0].record()["localOnly"], true);
    const std::vector<OutboxRow> rows = targetOutbox(copy.uuid);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "book");
    EXPECT_EQ(rows[0].patch["ownershipState"], "sold");
}

TEST_F(CopyImportTest, SelectionIsDeduplicatedAndSkipsMissingAndRemovedCopies)
{
    const QString a = addSource(QStringLiteral("A"));
    const QString b = addSource(QStringLiteral("B"));
    // The last argument marks the row as deleted, so it is still in the source table but must not
    // be imported.
    const QString removed = addSource(QStringLiteral("Removed"), OwnershipState::active, std::nullopt, true);
    // The repeats of b and a, the unknown uuid and the deleted copy drop out. That leaves b, a in
    // order of first appearance, hence 2 copies and the titles B, A.
    EXPECT_EQ(import({b, a, b, uuidV4(), removed, a}), 2);
    QStringList titles;
    for (const Book &book : targetBooks())
        titles << book.title;
    EXPECT_EQ(titles, (QStringList{"B", "A"}));
    EXPECT_EQ(targetCount("import_provenance"), 2);
}

TEST_F(CopyImportTest, LoanHistoryThatDoesNotFitStopsTheImportBeforeAnyWrite)
{
    // This valid copy goes first in each selection below. Its cover would show up in the assets
    // folder if files were copied before the whole selection had been checked.
    const QString fine = addSource(QStringLiteral("Fine"), OwnershipState::active, assetOf("cover bytes"));

    // The four bad cases are a loaned copy with no open loan, a loaned copy with two, and an
    // active and a sold copy that each have one. The first two give the "ambiguous" message, the
    // others the "disagrees" one.
    const QString loanedWithoutLoan = addSource(QStringLiteral("Lost Loan"), OwnershipState::loaned);
    const QString loanedTwice = addSource(QStringLiteral("Twice"), OwnershipState::loaned);
    storeSourceEvent(loanedTwice, "loaned", std::nullopt);
    storeSourceEvent(loanedTwice, "loaned", std::nullopt);
    const QString activeWithLoan = addSource(QStringLiteral("Stray Loan"));
    storeSourceEvent(activeWithLoan, "loaned", std::nullopt);
    const QString soldWithLoan = addSource(QStringLiteral("Sold Loan"), OwnershipState::sold);
    storeSourceEvent(soldWithLoan, "loaned", std::nullopt);

    const QString ambiguous = QStringLiteral(
        ": Current loan details are missing or ambiguous. Keep this original in its recovered library; add a "
        "separate copy to your account and record the loan details manually.");
    const QString disagrees = QString::fromUtf8(
        ": Loan history disagrees with this copy\u2019s ownership. Resolve the open loan in the original library "
        "before importing.");
    const struct {
        QString uuid;
        QString message;
    } cases[] = {
        {loanedWithoutLoan, QStringLiteral("Lost Loan") + ambiguous},
        {loanedTwice, QStringLiteral("Twice") + ambiguous},
        {activeWithLoan, QStringLiteral("Stray Loan") + disagrees},
        {soldWithLoan, QStringLiteral("Sold Loan") + disagrees},
    };
    // The four imports share one target, so the zero counts after the loop hold for all of them
    // together.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(failureOf<StateError>([&] { import({fine, c.uuid}); }), c.message);
    }
    EXPECT_EQ(targetCount("books"), 0);
    EXPECT_EQ(targetCount("book_movements"), 0);
    EXPECT_EQ(targetCount("sync_outbox"), 0);
    EXPECT_EQ(targetCount("import_provenance"), 0);
    EXPECT_TRUE(targetFiles("assets").isEmpty());

    // A returned loan on an active copy fits.
    const QString returned = addSource(QStringLiteral("Returned"));
    // Returned 100 seconds after the event time set by storeSourceEvent, so no loan is open. The
    // import also shows that the target still works after the refusals.
    storeSourceEvent(returned, "loaned", qint64(1'700'000'100'000));
    EXPECT_EQ(import({returned}), 1);
}

// Here the loan checks pass and the failure comes from the ISBN instead. The valid copy has a loan
// and a cover, so rows in several tables would remain if the import were not undone as a whole.
TEST_F(CopyImportTest, AFailureWhileWritingRollsBackTheWholeSelection)
{
    const QString good = addSource(QStringLiteral("Good"), OwnershipState::active, assetOf("good cover"));
    MovementService sourceMovements(*source);
    runTask(sourceMovements.recordMovement(good, OwnershipState::loaned, {.eventAt = local(2024, 1, 1, 9)}));
    // "12345" has neither 10 nor 13 digits. The source accepts it because addSource inserts the
    // row directly.
    const QString badIsbn = addSource(QStringLiteral("Bad"), OwnershipState::active, std::nullopt, false,
                                      QStringLiteral("12345"));

    EXPECT_EQ(failureOf<FormatError>([&] { import({good, badIsbn}); }),
              QStringLiteral("This ISBN has an invalid format or checksum. Correct it or leave ISBN empty."));
    EXPECT_EQ(targetCount("books"), 0);
    EXPECT_EQ(targetCount("book_movements"), 0);
    EXPECT_EQ(targetCount("sync_outbox"), 0);
    EXPECT_EQ(targetCount("book_local_state"), 0);
    EXPECT_EQ(targetCount("import_provenance"), 0);
    // The committed asset stays, unreferenced.
    EXPECT_EQ(targetFiles("assets").size(), 1);
}

// A cover that cannot be taken from the source costs the copy only its local cover; the book is
// still imported and keeps its coverUrl.
TEST_F(CopyImportTest, CoversThatCannotBeStagedAreLeftBehind)
{
    // The file really exists, inside the temporary directory but outside the source library. From
    // libraries/recovered-v1, the reference "assets/../../../elsewhere/secret.jpg" climbs out of
    // assets, recovered-v1 and libraries and lands on it, so a missing file cannot be the reason
    // that this case is skipped.
    const QString outside = dir.file(QStringLiteral("elsewhere/secret.jpg"));
    writeFile(outside, "private bytes");
    writeFile(sourceFolder + QStringLiteral("/assets/legacy.gif"), "gif bytes");
    writeFile(sourceFolder + QStringLiteral("/covers/old.jpg"), "old bytes");

    const struct {
        const char *name;
        QString reference;
    } cases[] = {
        {"absolute path", outside},
        {"unsupported extension", QStringLiteral("assets/legacy.gif")},
        {"missing file", QStringLiteral("assets/") + sha256Hex("gone") + QStringLiteral(".jpg")},
        {"unreadable file (a folder)", QStringLiteral("assets/") + sha256Hex("folder") + QStringLiteral(".jpg")},
        {"outside the cover folders", QStringLiteral("covers/old.jpg")},
        {"escaping the folder", QStringLiteral("assets/../../../elsewhere/secret.jpg")},
    };
    // A folder with a well-formed asset name: the path exists, but it cannot be read as a file.
    QDir().mkpath(sourceFolder + QStringLiteral("/assets/") + sha256Hex("folder") + QStringLiteral(".jpg"));
    QStringList uuids;
    for (const auto &c : cases)
        uuids << addSource(QString::fromLatin1(c.name), OwnershipState::active, c.reference);
    // Added last so that it becomes the last copy in the target. The loop below stops one short of
    // the end, and books.back() is this copy.
    const QString withCover = addSource(QStringLiteral("with cover"), OwnershipState::active, assetOf("real"));
    uuids << withCover;

    // Six unusable covers and one usable one give seven imported copies.
    EXPECT_EQ(import(uuids), int(uuids.size()));
    const QList<Book> books = targetBooks();
    ASSERT_EQ(books.size(), uuids.size());
    for (qsizetype i = 0; i + 1 < books.size(); ++i) {
        SCOPED_TRACE(books[i].title.toStdString());
        EXPECT_FALSE(books[i].localCoverPath.has_value());
        EXPECT_EQ(books[i].coverUrl, "https://covers.example/dune.jpg");
    }
    ASSERT_TRUE(books.back().localCoverPath.has_value());
    EXPECT_EQ(test::fileBytes(targetFolder + u'/' + *books.back().localCoverPath), "real");
    // Nothing but the one real cover reached this library.
    EXPECT_EQ(targetFiles("assets").size(), 1);
    EXPECT_TRUE(targetFiles("drafts").isEmpty());
}

TEST_F(CopyImportTest, AFailureOfThisLibrarysCoverFoldersFailsTheImportAndWritesNothing)
{
    // Only the source decides whether a cover can be skipped; a destination
    // that cannot take the file must not turn into copies without covers.
    for (const char *blocked : {"drafts", "assets"}) {
        SCOPED_TRACE(blocked);
        // Each round gets a fresh folder and database, so nothing carries over in the target. The
        // source does keep the books of the first round, but only the two new uuids are imported.
        targetFolder = dir.file(QStringLiteral("libraries/blocked-") + QLatin1String(blocked));
        QDir().mkpath(targetFolder);
        target = std::make_unique<AppDatabase>(targetFolder + QStringLiteral("/library.sqlite"));
        // A regular file now has the name that the import needs for a folder, so creating the
        // folder fails.
        writeFile(targetFolder + u'/' + QLatin1String(blocked), "not a folder");
        // This copy needs no cover folder at all, yet it must not be imported either, since the
        // failure applies to the whole selection.
        const QString bare = addSource(QStringLiteral("Without cover"));
        // The bytes include the blocked name, so each round has a different asset.
        const QString covered = addSource(QStringLiteral("With cover"), OwnershipState::active,
                                          assetOf(QByteArray("cover of ") + blocked));

        EXPECT_TRUE(failureOf<FileSystemError>([&] { import({bare, covered}); })
                        .startsWith(QStringLiteral("Could not create the folder")));
        EXPECT_EQ(targetCount("books"), 0);
        EXPECT_EQ(targetCount("sync_outbox"), 0);
        EXPECT_EQ(targetCount("book_local_state"), 0);
        EXPECT_EQ(targetCount("import_provenance"), 0);
        // For the blocked name this holds anyway, as a regular file lists no entries. The useful
        // check is on the other folder: when assets is blocked, no draft may remain.
        EXPECT_TRUE(targetFiles("drafts").isEmpty());
        EXPECT_TRUE(targetFiles("assets").isEmpty());
    }
}
