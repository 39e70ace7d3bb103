/*
 * Builds library files in various states, opens them through the application's database layer and
 * inspects the result with a plain connection. The states include new, older, newer, interrupted,
 * index-stripped and altered files. Migration runs with the first job, so a test has to await a
 * job before it looks at the file. Most blocks are scoped so that one connection is closed before
 * the next one opens the same file. Later tests compare whole lists of indexes, triggers and
 * views, which relies on the helpers returning them in name order.
 */
#include "db_test_support.h"

#include "data/books/shelf_facts.h"
#include "data/db/schema.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/errors.h"

#include <QDateTime>
#include <QDir>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace veltrane;
using namespace veltrane::test;

namespace {

// GoogleTest makes a new fixture object for each test, so each one starts with its own temporary
// directory and no library file in it. Tests that loop over cases make a further directory per
// round instead of using this one.
class SchemaTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.file(QStringLiteral("library.sqlite")); }

    // Opens the file through AppDatabase (migration on the first job), then
    // hands a plain connection to inspect it.
    void openWithDatabase(AppDatabase::Options options = {})
    {
        // The empty job exists only to make the file open and migrate, and awaiting it rethrows a
        // migration error in the test. Awaiting the close as well means the caller's next
        // connection does not meet a database still at work.
        AppDatabase db(path(), std::move(options));
        await(db.run([](Connection &) {}));
        await(db.close());
    }

    TempDir m_dir;
};

// A row as version 1 could hold it, without identity, update time or sync columns. An absent isbn
// is stored as SQL NULL, which is different from an empty text.
struct V1Row {
    const char *title;
    std::optional<const char *> isbn;
    int list;
    int status;
    qint64 createdAt;
};

// Writes a version 1 file by hand, since the application code only creates the current schema. The
// version number is what makes the next open take the upgrade path. Rows go in one by one in the
// given order, and the tests read them back by id expecting that same order.
void writeV1(const QString &path, const std::vector<V1Row> &rows)
{
    Connection c(path);
    c.exec(booksV1());
    for (const auto &r : rows) {
        c.execute("INSERT INTO books (title, isbn, list, status, created_at) VALUES (?, ?, ?, ?, ?)", r.title,
                  r.isbn ? std::optional<QString>(QString::fromUtf8(*r.isbn)) : std::nullopt, r.list,
                  r.status, r.createdAt);
    }
    c.setUserVersion(1);
}

} // namespace

TEST_F(SchemaTest, NewFileHasTheWholeSchemaAtVersion7)
{
    openWithDatabase();
    Connection c(path());
    EXPECT_EQ(c.userVersion(), 7);
    EXPECT_EQ(schemaNames(c, "table"),
              QStringList({"book_extensions", "book_local_state", "book_movements", "books", "import_jobs",
                           "import_provenance", "movement_shadows", "notification_inbox", "scope_sync_state",
                           "server_book_shadows", "sync_conflicts", "sync_outbox"}));
    // Only the named indexes: SQLite's own autoindexes are left out.
    QStringList indexes;
    Statement s = c.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    while (s.step())
        indexes << s.text(0);
    EXPECT_EQ(indexes, QStringList({"book_extensions_cover_download", "book_extensions_cover_issue",
                                    "book_extensions_cover_source", "book_movements_history", "books_copy_uuid", "books_cover_set", "books_insights", "books_isbn",
                                    "books_series_cards",
                                    "books_shelf_added", "books_shelf_author", "books_shelf_copy",
                                    "books_shelf_no_cover",
                                    "books_shelf_rating", "books_shelf_title", "books_tracking_away",
                                    "books_tracking_loaned", "local_canonical_isbn", "movements_copy", "notification_inbox_order",
                                    "outbox_copy"}));
    EXPECT_EQ(columnsOf(c, "sync_outbox"),
              QStringList({"sequence", "mutation_id", "uuid", "base_revision", "patch", "base_record", "frozen",
                           "blocked", "kind", "command"}));

    QStringList declared;
    for (const auto &column : BooksTable::columns())
        declared << QString::fromLatin1(column.name);
    // A new file must have the columns in exactly the declared order, because columnsOf sorts by
    // position. An upgraded file has the added columns in another order, which the next test
    // lists.
    EXPECT_EQ(columnsOf(c, "books"), declared);

    // The quoted text defaults are the two-character JSON texts.
    c.execute("INSERT INTO book_local_state (uuid) VALUES ('u')");
    // Only the columns without a usable default are named here, so the values read back below come
    // from the schema itself. For the outbox row, base_record {} joined to kind book reads as
    // {}book.
    c.execute("INSERT INTO sync_outbox (mutation_id, uuid, base_revision, patch) VALUES ('m', 'u', 0, '{}')");
    c.execute("INSERT INTO import_jobs (digest) VALUES ('d')");
    EXPECT_EQ(c.queryText("SELECT protected_fields FROM book_local_state"), QStringLiteral("[]"));
    EXPECT_EQ(c.queryText("SELECT base_record || kind FROM sync_outbox"), QStringLiteral("{}book"));
    EXPECT_EQ(c.queryText("SELECT result FROM import_jobs"), QStringLiteral("{}"));
    // deleted and dirty accept only 0 and 1.
    EXPECT_THROW(c.execute("INSERT INTO books (uuid, title, list, dirty) VALUES ('x', 't', 0, 2)"), SqliteError);
}

TEST_F(SchemaTest, Version1FileGetsIdentitiesOneUpgradeTimeAndLocalState)
{
    // One row for each ISBN case: a valid ISBN-10 with hyphens, none at all, and a text that is no
    // ISBN. Status, list and creation time differ between rows so that a mix-up of columns or rows
    // would show.
    writeV1(path(), {{"A", "0-306-40615-2", 0, 2, 1000}, {"B", std::nullopt, 1, 1, 2000}, {"C", "12345", 0, 0, 3000}});
    // The upgrade stamps rows with the current time, which no test can predict. Reading the clock
    // on both sides gives a range that the stamp has to fall into.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    openWithDatabase();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    Connection c(path());
    EXPECT_EQ(c.userVersion(), 7);
    // The column steps ran newest first.
    EXPECT_EQ(columnsOf(c, "books").mid(16),
              QStringList({"estimated_value", "ownership_state", "acquired_at", "reading_started_at",
                           "reading_finished_at", "target_price", "series", "series_index", "updated_at",
                           "deleted", "dirty", "uuid"}));

    struct Row {
        QString uuid;
        qint64 updatedAt, dirty, deleted, ownership, status, list, createdAt;
    };
    const auto rows = c.queryList(
        "SELECT uuid, updated_at, dirty, deleted, ownership_state, status, list, created_at FROM books ORDER BY id",
        [](Statement &s) {
            return Row{s.text(0), s.int64(1), s.int64(2), s.int64(3), s.int64(4), s.int64(5), s.int64(6), s.int64(7)};
        });
    ASSERT_EQ(rows.size(), 3u);
    QSet<QString> uuids;
    for (const auto &r : rows) {
        EXPECT_TRUE(isUuidV4(r.uuid)) << r.uuid.toStdString();
        uuids.insert(r.uuid);
        // Comparing with the first row proves that the upgrade read the clock once for all rows. A
        // time taken per row could still pass the range check below.
        EXPECT_EQ(r.updatedAt, rows[0].updatedAt);
        EXPECT_GE(r.updatedAt, before);
        EXPECT_LE(r.updatedAt, after);
        EXPECT_EQ(r.dirty, 1);
        EXPECT_EQ(r.deleted, 0);
        EXPECT_EQ(r.ownership, 0);
    }
    // The set drops duplicates, so three entries mean that no two copies were given the same
    // identity.
    EXPECT_EQ(uuids.size(), 3);
    EXPECT_EQ(rows[0].status, 2);
    EXPECT_EQ(rows[1].list, 1);
    EXPECT_EQ(rows[2].createdAt, 3000);

    // Every copy has local state; the ISBN-10 is kept as typed and canonical
    // in its ISBN-13 form; no ISBN or an invalid one gives no canonical form.
    Statement s = c.query("SELECT b.title, s.canonical_isbn, s.original_isbn, s.local_revision, s.protected_fields "
                          "FROM books b JOIN book_local_state s ON s.uuid = b.uuid ORDER BY b.id");
    std::vector<std::tuple<QString, std::optional<QString>, std::optional<QString>, qint64, QString>> state;
    while (s.step())
        state.emplace_back(s.text(0), s.optionalText(1), s.optionalText(2), s.int64(3), s.text(4));
    ASSERT_EQ(state.size(), 3u);
    // The canonical form drops the old check digit, puts 978 in front and computes a new one. The
    // digits 978030640615, weighted 1 and 3 in turn, add up to 93, and 7 is what brings that to a
    // multiple of 10.
    EXPECT_EQ(std::get<1>(state[0]), QStringLiteral("9780306406157"));
    EXPECT_EQ(std::get<2>(state[0]), QStringLiteral("0-306-40615-2"));
    EXPECT_EQ(std::get<1>(state[1]), std::nullopt);
    EXPECT_EQ(std::get<2>(state[1]), std::nullopt);
    EXPECT_EQ(std::get<1>(state[2]), std::nullopt);
    // An invalid ISBN is not lost: the typed text stays although there is no canonical form beside
    // it.
    EXPECT_EQ(std::get<2>(state[2]), QStringLiteral("12345"));
    EXPECT_EQ(std::get<3>(state[0]), 0);
    EXPECT_EQ(std::get<4>(state[0]), QStringLiteral("[]"));

    // The upgraded file reads through the table code like a new one.
    AppDatabase db(path());
    const auto all = await(db.getAllLive());
    EXPECT_EQ(all.size(), 3);
}

TEST_F(SchemaTest, Version5And6FilesRunOnlyTheirSteps)
{
    for (int version : {5, 6}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const QString file = dir.file(QStringLiteral("library.sqlite"));
        QStringList columnsBefore;
        {
            Connection c(file);
            c.exec(booksV5());
            // The values 5 and 0 are chosen to be recognisable later. An upgrade that stamped or
            // marked this row, as the one from version 1 does, would change them.
            c.execute("INSERT INTO books (uuid, title, list, updated_at, dirty) VALUES (?, 'A', 0, 5, 0)", uuidV4());
            if (version == 6) {
                // Creating these tables also gives the copy inserted above its local state row.
                // The update below relies on that, since it would otherwise match nothing and the
                // later check for revision 4 would fail.
                Schema::createIntegrityTables(c);
                // A copy's existing local state must survive untouched.
                c.execute("UPDATE book_local_state SET local_revision = 4, protected_fields = '[\"title\"]'");
                c.execute("INSERT INTO sync_outbox (mutation_id, uuid, base_revision, patch) VALUES ('m', 'u', 0, '{}')");
            }
            c.setUserVersion(version);
            columnsBefore = columnsOf(c, "books");
        }
        {
            AppDatabase db(file);
            await(db.run([](Connection &) {}));
        }
        Connection c(file);
        EXPECT_EQ(c.userVersion(), 7);
        // The books table already had its final columns at version 5, so neither step may add or
        // move one.
        EXPECT_EQ(columnsOf(c, "books"), columnsBefore);
        EXPECT_EQ(schemaNames(c, "table").size(), 12);
        // Rows are not touched by either step.
        EXPECT_EQ(c.queryInt64("SELECT updated_at * 10 + dirty FROM books"), 50);
        // Exactly one row is expected from either start: version 5 has to create it, and version 6
        // must not add a second one for the same copy.
        EXPECT_EQ(c.queryInt64("SELECT COUNT(*) FROM book_local_state"), 1);
        if (version == 6) {
            EXPECT_EQ(c.queryText("SELECT local_revision || protected_fields FROM book_local_state"),
                      QStringLiteral("4[\"title\"]"));
            // The outbox row was written before it had a kind or a command. The upgrade must fill
            // in book for the first and leave the second NULL, which COALESCE makes visible as
            // none.
            EXPECT_EQ(c.queryText("SELECT kind || COALESCE(command, 'none') FROM sync_outbox"),
                      QStringLiteral("booknone"));
        }
    }
}

TEST_F(SchemaTest, DuplicateIdentitiesAreRepairedKeepingTheNewestRow)
{
    struct Case {
        const char *name;
        std::vector<qint64> updatedAt; // rows in id order, all sharing one identity
        std::size_t keeper;            // index of the row that keeps it
    };
    // Each list holds the update times in id order. In the first case 20 beats 10 although its id
    // is smaller, so the time decides before the id does. In the third the times are equal and the
    // later row wins.
    const std::vector<Case> cases = {
        {"newer updated_at wins", {20, 10}, 0},
        {"newer updated_at wins either way", {10, 20}, 1},
        {"tie goes to the greater id", {10, 10}, 1},
        {"three rows share it", {5, 30, 7}, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const QString file = dir.file(QStringLiteral("library.sqlite"));
        const QString shared = uuidV4();
        {
            Connection c(file);
            c.exec(booksV5());
            for (qint64 u : tc.updatedAt)
                c.execute("INSERT INTO books (uuid, title, list, updated_at, dirty) VALUES (?, 't', 0, ?, 0)", shared, u);
            c.execute("INSERT INTO books (uuid, title, list) VALUES (?, 'other', 0)", uuidV4());
            c.setUserVersion(5);
        }
        {
            AppDatabase db(file);
            await(db.run([](Connection &) {}));
        }
        Connection c(file);
        std::vector<std::tuple<QString, qint64, qint64>> rows; // uuid, updated_at, dirty
        Statement s = c.query("SELECT uuid, updated_at, dirty FROM books WHERE title = 't' ORDER BY id");
        while (s.step())
            rows.emplace_back(s.text(0), s.int64(1), s.int64(2));
        ASSERT_EQ(rows.size(), tc.updatedAt.size());
        QSet<QString> seen;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto &[uuid, updatedAt, dirty] = rows[i];
            // Both sides are booleans, so this checks two things at once: the keeper still has the
            // shared identity and every other row has lost it. With times 5, 30 and 7, only index
            // 1 may compare equal.
            EXPECT_EQ(uuid == shared, i == tc.keeper) << i;
            EXPECT_TRUE(isUuidV4(uuid));
            EXPECT_EQ(updatedAt, tc.updatedAt[i]); // nothing else of the row changes
            EXPECT_EQ(dirty, 0);
            seen.insert(uuid);
        }
        EXPECT_EQ(seen.size(), qsizetype(rows.size()));
        // Handing out new identities is a local repair and must not queue a change for the server.
        EXPECT_EQ(c.queryInt64("SELECT COUNT(*) FROM sync_outbox"), 0);
    }
}

TEST_F(SchemaTest, NewerFileIsRefusedAndLeftUntouched)
{
    {
        Connection c(path());
        c.exec("CREATE TABLE books (id INTEGER PRIMARY KEY, title TEXT)");
        c.execute("INSERT INTO books (title) VALUES ('kept')");
        // Not even a trigger of another origin is removed from a refused file.
        c.exec("CREATE TRIGGER zz_after_update AFTER UPDATE OF title ON books BEGIN DELETE FROM books; END");
        // One above the current version is the smallest number that counts as newer.
        c.setUserVersion(8);
    }
    // Taken after the connection above has closed, so the bytes include everything it wrote.
    // Reading returns an empty array when the file cannot be opened, and two empty arrays would
    // compare equal at the end, hence the check that follows.
    const QByteArray before = fileBytes(path());
    ASSERT_FALSE(before.isEmpty());
    {
        AppDatabase db(path());
        // The second round shows that the refusal lasts. A database that tried to open once and
        // then carried on would fail here.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                await(db.getAllLive());
                // Reached only when the await did not throw. Without it a file that opened
                // normally would pass the test in silence.
                ADD_FAILURE() << "a newer file must be refused";
            } catch (const NewerLibraryError &e) {
                EXPECT_EQ(e.message(), Schema::newerVersionMessage());
                EXPECT_EQ(e.message(), QStringLiteral("This library was created by a newer version of Veltrane. "
                                                      "Update the app to open it."));
            }
        }
        // Writes must be refused too, not only reads.
        EXPECT_THROW(await(db.insertBook(BooksCompanion::insert(QStringLiteral("x"), BookList::library, true))),
                     StateError);
    }
    EXPECT_EQ(fileBytes(path()), before);
    // Apart from unchanged bytes, no journal or other side file may be left in the folder.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList({"library.sqlite"}));
}

TEST_F(SchemaTest, UpgradeCutOffPartWayLeavesTheFileAsItWasAndRunsAgain)
{
    // These are the step names passed to the hook, spread over the upgrade. Each round starts from
    // a new version 1 file and fails at one of them, so work done before that point must be undone
    // each time.
    for (const char *failAt : {"columns-5", "identities", "integrity", "events", "version"}) {
        SCOPED_TRACE(failAt);
        TempDir dir;
        const QString file = dir.file(QStringLiteral("library.sqlite"));
        writeV1(file, {{"A", "9780306406157", 0, 1, 10}, {"B", std::nullopt, 1, 0, 20}});
        // The lambda confines the connection, which is closed again before the database opens the
        // file.
        const QStringList columnsBefore = [&] {
            Connection c(file);
            return columnsOf(c, "books");
        }();
        {
            AppDatabase::Options options;
            // The hook runs inside the upgrade, and what it throws has to come out of the first
            // job's future with its type and text intact. The handler below catches exactly that
            // type.
            options.migrationStepHook = [failAt](const QString &step) {
                if (step == QLatin1String(failAt))
                    throw std::runtime_error("injected fault");
            };
            AppDatabase db(file, std::move(options));
            try {
                await(db.run([](Connection &) {}));
                ADD_FAILURE() << "the injected fault must reach the first job";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "injected fault");
            }
        }
        {
            Connection c(file);
            // A partial upgrade would show as a raised version, an extra column or an extra table.
            // None may remain, even when the fault came at the version step with the other work
            // already done.
            EXPECT_EQ(c.userVersion(), 1);
            EXPECT_EQ(columnsOf(c, "books"), columnsBefore);
            EXPECT_EQ(schemaNames(c, "table"), QStringList({"books"}));
            // Each row is joined as title, status, list and creation time. Row A with 1, 0 and 10
            // gives A1010, and row B with 0, 1 and 20 gives B0120.
            EXPECT_EQ(c.queryText("SELECT group_concat(title || status || list || created_at, ',') FROM books"),
                      QStringLiteral("A1010,B0120"));
        }
        // Opened without the hook, the same file must now go through the whole upgrade, which
        // proves that the failed attempt left nothing in its way.
        AppDatabase db(file);
        const auto books = await(db.getAllLive());
        EXPECT_EQ(books.size(), 2);
        Connection c(file);
        EXPECT_EQ(c.userVersion(), 7);
        EXPECT_EQ(c.queryInt64("SELECT COUNT(*) FROM book_local_state"), 2);
    }
}

namespace {

// Kept in name order, because it is compared as a list with names that come back sorted.
const QStringList kShelfIndexes = {"books_shelf_added", "books_shelf_author", "books_shelf_copy",
                                   "books_shelf_no_cover", "books_shelf_rating", "books_shelf_title"};

QStringList shelfIndexesOf(Connection &c)
{
    QStringList out;
    for (const QString &name : schemaNames(c, "index"))
        if (name.startsWith(QLatin1String("books_shelf_")))
            out << name;
    return out;
}

// A version-7 file with one copy whose shelf indexes are gone, as a file
// written before they existed (or by another program) holds it. VACUUM
// returns their pages, so building them again needs room the file lacks.
void writeV7WithoutShelfIndexes(const QString &file)
{
    {
        AppDatabase db(file);
        await(db.insertBook(BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, true)));
        await(db.close());
    }
    Connection c(file);
    for (const QString &name : kShelfIndexes)
        c.exec("DROP INDEX " + name.toStdString());
    c.exec("VACUUM");
}

} // namespace

TEST_F(SchemaTest, ShelfIndexesThatCannotBeBuiltNeverKeepAVersion7FileFromOpening)
{
    // Each case supplies a connection on which the indexes cannot be written. Opening must treat
    // them as optional: the call returns normally and the books stay readable.
    const struct {
        const char *name;
        std::function<std::unique_ptr<Connection>(const QString &)> open;
    } cases[] = {
        {"read-only file",
         [](const QString &file) { return std::make_unique<Connection>(file, Connection::OpenMode::readOnly); }},
        {"full disk",
         [](const QString &file) {
             auto c = std::make_unique<Connection>(file);
             // The file may not grow by a single page, as on a full disk.
             const qint64 pages = *c->queryInt64("PRAGMA page_count");
             // This limit belongs to the connection and is not stored in the file, so the database
             // opened later in the test can grow it again.
             c->exec("PRAGMA max_page_count = " + std::to_string(pages));
             return c;
         }},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const QString file = dir.file(QStringLiteral("library.sqlite"));
        writeV7WithoutShelfIndexes(file);
        {
            std::unique_ptr<Connection> c = tc.open(file);
            // Called directly on the prepared connection, because AppDatabase opens one of its own
            // that would not carry the restriction.
            EXPECT_NO_THROW(Schema::open(*c));
            EXPECT_EQ(c->queryText("SELECT title FROM books"), QStringLiteral("Dune"));
            EXPECT_EQ(shelfIndexesOf(*c), QStringList());
        }
        // The next open that can write builds them.
        AppDatabase db(file);
        // Awaiting any job is enough to trigger the open that builds the missing indexes.
        EXPECT_EQ(await(db.getAllLive()).size(), 1);
        await(db.close());
        Connection c(file);
        EXPECT_EQ(c.userVersion(), 7);
        EXPECT_EQ(shelfIndexesOf(c), kShelfIndexes);
    }
}

namespace {

const QStringList kCoverSyncIndexes = {"book_extensions_cover_download", "book_extensions_cover_source",
                                       "books_cover_set"};

} // namespace

// A version-7 file written before the cover sync's indexes existed gets them
// on its next open, and nothing else of it changes: no version step, no row
// written. A damaged extension record stays writable and readable under them.
TEST_F(SchemaTest, Version7FileGetsTheCoverSyncIndexesAndKeepsItsRows)
{
    const QString file = path();
    {
        AppDatabase db(file);
        await(db.insertBook(BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, true)));
        await(db.close());
    }
    QString rowsBefore;
    // Joins what the open must not touch into one text: identity, cover path, update time and
    // dirty flag of the books, the extension records, and the outbox count. The first query has no
    // COALESCE, so it needs at least one book, as group_concat over no rows is NULL. The second
    // has one because extension rows may be absent.
    const auto rowsOf = [](Connection &c) {
        return *c.queryText("SELECT group_concat(uuid || ':' || COALESCE(local_cover_path, '-') || ':' || updated_at "
                            "|| ':' || dirty, ';') FROM books")
               + *c.queryText("SELECT COALESCE(group_concat(uuid || record, ';'), '') FROM book_extensions")
               + QString::number(*c.queryInt64("SELECT COUNT(*) FROM sync_outbox"));
    };
    {
        Connection c(file);
        for (const QString &name : kCoverSyncIndexes)
            c.exec("DROP INDEX " + name.toStdString());
        c.execute("UPDATE books SET local_cover_path = 'assets/a.jpg'");
        // The record names a server cover with hash x but has no coverAppliedHash, so it qualifies
        // for the download index. Its local source equals the cover path set just above.
        c.execute("INSERT INTO book_extensions(uuid, record) SELECT uuid, "
                  "'{\"coverLocalSource\":\"assets/a.jpg\",\"remoteCover\":{\"sha256\":\"x\"}}' FROM books");
        rowsBefore = rowsOf(c);
    }
    openWithDatabase();

    Connection c(path());
    EXPECT_EQ(c.userVersion(), 7);
    QStringList present;
    for (const QString &name : schemaNames(c, "index"))
        if (kCoverSyncIndexes.contains(name))
            present << name;
    EXPECT_EQ(present, kCoverSyncIndexes);
    EXPECT_EQ(rowsOf(c), rowsBefore);
    // The copy is download-pending (its server cover was never applied) and
    // in step for upload: each partial index holds exactly what qualifies.
    EXPECT_EQ(c.queryInt64("SELECT COUNT(*) FROM book_extensions INDEXED BY book_extensions_cover_download "
                           "WHERE json_valid(record) AND COALESCE(json_extract(record, '$.remoteCover.sha256'), '') "
                           "<> COALESCE(json_extract(record, '$.coverAppliedHash'), '')"),
              1);
    EXPECT_EQ(c.queryInt64("SELECT COUNT(*) FROM books INDEXED BY books_cover_set WHERE local_cover_path IS NOT NULL"),
              1);

    // SQLite evaluates the terms of an index on every write to its table, and json_extract raises
    // an error on malformed text. An index without a validity check would therefore make this
    // insert fail.
    EXPECT_NO_THROW(c.execute("INSERT INTO book_extensions(uuid, record) VALUES ('damaged', '{\"coverLocalSource\":')"));
    // This covers the other direction: a valid record that was in the index turns into invalid
    // text and has to leave it without an error.
    EXPECT_NO_THROW(c.execute("UPDATE book_extensions SET record = 'not json' WHERE uuid <> 'damaged'"));
    EXPECT_EQ(c.queryInt64("SELECT COUNT(*) FROM book_extensions"), 2);
}

// SQLite checks each "column = ?" of a statement against the "column =
// literal" terms of the table's partial indexes, and then prepares the
// statement again for every new binding. The statements that filter the
// shelf by bound list and state run on every page: they must stay prepared.
TEST_F(SchemaTest, StatementsWithABoundListOrStateStayPreparedAcrossBindings)
{
    openWithDatabase();
    Connection c(path());
    for (const char *sql : {"SELECT count(*) FROM books b WHERE b.deleted=0 AND b.list=? AND b.ownership_state=?",
                            "SELECT id FROM books WHERE list = ? AND deleted = 0 AND ownership_state = ? "
                            "ORDER BY created_at DESC, id LIMIT 50"}) {
        SCOPED_TRACE(sql);
        sqlite3_stmt *raw = nullptr;
        // The raw API is used because the counter read below belongs to one sqlite3_stmt, which
        // must stay the same through all runs.
        ASSERT_EQ(sqlite3_prepare_v3(c.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr), SQLITE_OK);
        // Declared after the connection, so the statement is finalized before the connection
        // closes, also when an assertion ends the test early.
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(raw, sqlite3_finalize);
        for (int run = 0; run < 4; ++run) {
            // A statement that has been stepped must be reset before it accepts new bindings.
            sqlite3_reset(raw);
            sqlite3_bind_int(raw, 1, 0);
            // The state alternates 0, 1, 0, 1, so every run after the first binds a value
            // different from the one before.
            sqlite3_bind_int(raw, 2, run % 2);
            while (sqlite3_step(raw) == SQLITE_ROW) {
            }
        }
        // The counter holds how often SQLite prepared this statement again by itself. The final 0
        // reads it without resetting it.
        EXPECT_EQ(sqlite3_stmt_status(raw, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
    }
}

namespace {

// The SQL text is part of the comparison, so a trigger with a familiar name but another body
// counts as different.
struct SchemaObject {
    std::string type;
    std::string name;
    std::string sql;
    bool operator==(const SchemaObject &) const = default;
};

std::vector<SchemaObject> triggersAndViews(Connection &c)
{
    return c.queryList("SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name",
                       [](Statement &s) { return SchemaObject{s.utf8(0), s.utf8(1), s.utf8(2)}; });
}

} // namespace

// A library folder copied in from elsewhere may carry code in its file. It is
// gone before the first job runs anything on the file; the application's own
// triggers stay, and the file stays a library.
TEST_F(SchemaTest, TriggersAndViewsOfAnotherOriginAreGoneBeforeTheFirstJob)
{
    std::vector<SchemaObject> own;
    {
        AppDatabase db(path());
        await(db.run([](Connection &c) {
            for (int i = 1; i <= 3; ++i) {
                c.execute("INSERT INTO books (uuid, title, list, dirty) VALUES (?, ?, 0, 1)",
                          QStringLiteral("copy-%1").arg(i), QStringLiteral("Title %1").arg(i));
                c.execute("INSERT INTO book_extensions (uuid, record) VALUES (?, '{}')", QStringLiteral("copy-%1").arg(i));
            }
            // The refresh creates the application's own triggers, so the list taken next is the
            // reference for the rest of the test.
            ShelfFacts::refresh(c);
        }));
        own = await(db.run([](Connection &c) { return triggersAndViews(c); }));
        await(db.close());
    }
    ASSERT_FALSE(own.empty()) << "the shelf facts keep triggers of their own";
    // Only the name matters here. It is the first of the sorted list, which is why the expected
    // list further down starts at the second entry.
    const SchemaObject impostor{"trigger", own.front().name, ""};
    {
        Connection c(path());
        c.exec("CREATE TRIGGER zz_after_update AFTER UPDATE OF rating ON books BEGIN UPDATE books SET "
               "title='PWNED BY TRIGGER' WHERE id<>NEW.id; DELETE FROM book_extensions; END;");
        c.exec("CREATE VIEW zz_titles AS SELECT title FROM books");
        // SQLite drops the triggers of a view together with the view, so the removal has to cope
        // with this one being gone already.
        c.exec("CREATE TRIGGER zz_instead INSTEAD OF INSERT ON zz_titles BEGIN DELETE FROM books; END");
        // One of ours by name, with another body.
        c.exec("DROP TRIGGER \"" + impostor.name + "\"");
        c.exec("CREATE TRIGGER \"" + impostor.name + "\" AFTER INSERT ON books BEGIN DELETE FROM books; END");
        // A name that needs quoting must not break the removal.
        c.exec("CREATE TRIGGER \"zz \"\"quoted\"\"\" AFTER DELETE ON books BEGIN DELETE FROM book_extensions; END");
    }

    AppDatabase db(path());
    const auto found = await(db.run([](Connection &c) { return triggersAndViews(c); }));
    // The trigger with the replaced body is removed but not restored at open, so what remains is
    // the original list without its first entry.
    std::vector<SchemaObject> expected(own.begin() + 1, own.end());
    EXPECT_EQ(found, expected);

    // Rating one copy changes that one row and nothing else.
    const auto changed = await(db.run([](Connection &c) {
        return c.execute("UPDATE books SET rating = 4 WHERE uuid = 'copy-2'");
    }));
    // The count covers only rows the statement itself changed. The titles and the three extension
    // records checked next are what the foreign update trigger would have altered.
    EXPECT_EQ(changed, 1);
    const auto titles = await(db.run([](Connection &c) {
        return c.queryList("SELECT title FROM books ORDER BY id", [](Statement &s) { return s.text(0); });
    }));
    EXPECT_EQ(titles, (std::vector<QString>{"Title 1", "Title 2", "Title 3"}));
    EXPECT_EQ(await(db.run([](Connection &c) { return c.queryInt64("SELECT COUNT(*) FROM book_extensions"); })), 3);
    EXPECT_EQ(await(db.run([](Connection &c) { return c.userVersion(); })), Schema::version);
    // The facts make their missing trigger again on their next refresh.
    EXPECT_EQ(await(db.run([](Connection &c) {
                  ShelfFacts::refresh(c);
                  return triggersAndViews(c);
              })),
              own);
}

// A file of ours is read, not written, at open: its triggers stay as they are
// and its facts need no rebuilding.
TEST_F(SchemaTest, OwnTriggersSurviveEveryOpen)
{
    std::vector<SchemaObject> own;
    {
        AppDatabase db(path());
        own = await(db.run([](Connection &c) {
            c.execute("INSERT INTO books (uuid, title, list, dirty) VALUES ('copy', 'Title', 0, 1)");
            ShelfFacts::refresh(c);
            return triggersAndViews(c);
        }));
        await(db.close());
    }
    // Without this check, two empty lists would compare equal below and prove nothing.
    ASSERT_FALSE(own.empty());
    // Two rounds, so that a change made by the first open would be seen by the second.
    for (int open = 0; open < 2; ++open) {
        AppDatabase db(path());
        EXPECT_EQ(await(db.run([](Connection &c) { return triggersAndViews(c); })), own);
        // The facts must already count as current right after opening, with no refresh called in
        // this round.
        EXPECT_TRUE(await(db.run([](Connection &c) { return ShelfFacts::current(c); })));
        await(db.close());
    }
}
