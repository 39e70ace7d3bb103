#include "data/db/schema.h"

#include "data/db/books_table.h"
#include "data/logging.h"
#include "data/models/isbn.h"
#include "util/crypto.h"
#include "util/errors.h"

#include <QDateTime>
#include <QtDebug>

#include <algorithm>
#include <optional>
#include <vector>

namespace veltrane {

namespace {

void step(const Schema::StepHook &hook, const char *name)
{
    if (hook)
        hook(QString::fromLatin1(name));
}

void addColumns(Connection &c, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        c.exec(BooksTable::addColumnStatement(name));
}

std::vector<qint64> ids(Connection &c, const char *sql)
{
    return c.queryList(sql, [](Statement &s) { return s.int64(0); });
}

} // namespace

QString Schema::newerVersionMessage()
{
    return QStringLiteral(
        "This library was created by a newer version of Veltrane. Update the app to open it.");
}

namespace {

std::vector<std::function<Schema::OwnObjects()>> &ownObjectLists()
{
    static std::vector<std::function<Schema::OwnObjects()>> lists;
    return lists;
}

} // namespace

bool Schema::addOwnObjects(std::function<OwnObjects()> objects)
{
    ownObjectLists().push_back(std::move(objects));
    return true;
}

Schema::OwnObjects Schema::ownObjects()
{
    OwnObjects all;
    for (const auto &list : ownObjectLists())
        all.merge(list());
    return all;
}

int Schema::removeForeignObjects(Connection &c)
{
    static const char *const kFound = "SELECT type, name, sql FROM main.sqlite_master WHERE type IN ('trigger', 'view')";
    struct Found {
        std::string type;
        std::string name;
        std::optional<std::string> sql;
    };
    const auto read = [&] {
        return c.queryList(kFound, [](Statement &s) {
            return Found{s.utf8(0), s.utf8(1), s.isNull(2) ? std::nullopt : std::optional(s.utf8(2))};
        });
    };
    const OwnObjects own = ownObjects();
    const auto foreign = [&](const Found &f) {
        const auto it = own.find(f.name);
        return it == own.end() || !f.sql || it->second != *f.sql;
    };
    // Reading the schema alone is the whole cost for a file of ours.
    const auto first = read();
    if (std::none_of(first.begin(), first.end(), foreign))
        return 0;
    return c.transaction([&] {
        int dropped = 0;
        for (const Found &f : read()) {
            if (!foreign(f))
                continue;
            // Dropping a view drops its triggers: IF EXISTS for those.
            c.exec((f.type == "view" ? "DROP VIEW IF EXISTS main." : "DROP TRIGGER IF EXISTS main.") +
                   quotedName(f.name));
            ++dropped;
        }
        qCWarning(lcData, "Removed %d trigger(s) and view(s) of %s that this application did not make", dropped,
                 qPrintable(c.path()));
        return dropped;
    });
}

void Schema::open(Connection &c, const StepHook &hook)
{
    const int stored = c.userVersion();
    if (stored > version)
        throw NewerLibraryError(newerVersionMessage());
    // Before anything writes to the file: a trigger of another origin would
    // run on the upgrade's updates already.
    removeForeignObjects(c);
    if (stored == version) {
        dropRetiredObjects(c);
        createShelfIndexes(c);
        return;
    }
    c.transaction([&] {
        // Read again under the write lock: another connection may have
        // migrated the file meanwhile.
        const int from = c.userVersion();
        if (from > version)
            throw NewerLibraryError(newerVersionMessage());
        if (from == version)
            return;
        if (from == 0)
            create(c, hook);
        else
            upgrade(c, from, version, hook);
        c.setUserVersion(version);
        step(hook, "version");
    });
    dropRetiredObjects(c);
    createShelfIndexes(c);
}

void Schema::dropRetiredObjects(Connection &c)
{
    // The shelf's search is answered from texts held in memory; the stored
    // trigram table cost every write its upkeep and answered nothing. The
    // facts' delete trigger that named it goes with it (the facts make it
    // anew without the table on their next refresh). As with the indexes, a
    // file that cannot be written now keeps both until the next open.
    if (!c.queryInt64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'book_search_fts'").value_or(0))
        return;
    try {
        c.transaction([&] {
            c.exec("DROP TRIGGER IF EXISTS book_shelf_facts_books_delete");
            c.exec("DROP TABLE IF EXISTS book_search_fts");
        });
    } catch (const SqliteError &e) {
        qCWarning(lcData, "The stored search of %s was left for now: %s", qPrintable(c.path()), qPrintable(e.message()));
    }
}

void Schema::createShelfIndexes(Connection &c)
{
    // Without these every shelf page scans and sorts the whole books table
    // (seconds on a 100,000-copy library). They are our own addition on top of
    // the version-7 layout, so a file without them is still a version-7 file;
    // each open adds what is missing. Being only for speed, they must never
    // keep a file from opening: one that cannot be built now (a read-only
    // file or folder, a full disk, a writer holding the file) is left out,
    // and the next open tries again.
    static const std::string statements[] = {
        "CREATE INDEX IF NOT EXISTS books_shelf_added ON books(list, created_at DESC, id, ownership_state, "
        "status, rating, deleted, authors, categories) WHERE deleted = 0",
        "CREATE INDEX IF NOT EXISTS books_shelf_title ON books(list, ownership_state, title COLLATE NOCASE) "
        "WHERE deleted = 0",
        "CREATE INDEX IF NOT EXISTS books_shelf_author ON books(list, ownership_state, authors COLLATE NOCASE) "
        "WHERE deleted = 0",
        "CREATE INDEX IF NOT EXISTS books_shelf_rating ON books(list, ownership_state, rating DESC) "
        "WHERE deleted = 0",
        "CREATE INDEX IF NOT EXISTS books_shelf_no_cover ON books(list, created_at DESC, id, ownership_state, "
        "deleted, cover_url, local_cover_path, uuid) WHERE deleted = 0 AND COALESCE(cover_url, '') = '' AND "
        "COALESCE(local_cover_path, '') = ''",
        // A search's count looks each match up here: narrow rows, so the
        // lookups stay in a few hundred pages where the rows themselves
        // span the whole file (10,000 matches of 100,000 copies: a tenth of
        // the time of walking the shelf).
        "CREATE INDEX IF NOT EXISTS books_shelf_copy ON books(id, list, ownership_state, status, rating) "
        "WHERE deleted = 0",
        // The insights summary's counts and sums, values, next read and
        // half-cent rows, in id order: without it each load reads every
        // copy's whole row (about a second on a 100,000-copy library).
        // Deleted is listed so the partial index covers queries that name it.
        std::string("CREATE INDEX IF NOT EXISTS ") + insightsIndex +
            " ON books(id, list, ownership_state, status, rating, page_count, series, estimated_value, deleted) "
            "WHERE deleted = 0",
        // Inbox pages in their order: without it a deep page sorts every
        // stored record (30 ms at 10,000 notifications).
        "CREATE INDEX IF NOT EXISTS notification_inbox_order ON notification_inbox(revision DESC, id)",
        // The movement history in its order (movementHistoryOrder): without
        // it every page decodes and sorts every record (0.3 s at 50,000
        // movements); its validity check keeps one damaged record from
        // failing the index's build, and with it the open.
        std::string("CREATE INDEX IF NOT EXISTS book_movements_history ON book_movements(") +
            movementHistoryOrder + ")",
        // The tracking feed's copies away (or on loan) in id order: without
        // them each page sorts every away copy's whole row (0.1 s for a deep
        // page at 100,000 copies) and its count walks the shelf. The
        // equality columns in front outrank the shelf indexes, which the
        // planner otherwise prefers for list = 0; the state column at the
        // end lets the count read the index alone.
        std::string("CREATE INDEX IF NOT EXISTS books_tracking_away ON books(list, deleted, id, ownership_state) "
                    "WHERE ") + trackingAwayCondition,
        std::string("CREATE INDEX IF NOT EXISTS books_tracking_loaned ON books(list, ownership_state, deleted, id) "
                    "WHERE ") + trackingLoanedCondition,
        // The copies with a cover issue, which the sync tile counts after
        // every pass: without it each count decodes every extension record
        // (0.5 s on a 100,000-copy library). The validity check comes first
        // so that a damaged record can still be written and read.
        "CREATE INDEX IF NOT EXISTS book_extensions_cover_issue ON book_extensions(uuid) "
        "WHERE json_valid(record) AND json_type(record, '$.coverIssue') = 'object'",
        // The cover sync's pending and repair queries, which run in every
        // sync pass: without these each compares every copy with its
        // extension record (almost a second on a 100,000-copy library with
        // nothing to do). Copies with a cover path, in id order for the
        // repair walk's cursor; records still naming a cover path; records
        // whose server cover is not the one applied.
        "CREATE INDEX IF NOT EXISTS books_cover_set ON books(id, uuid, local_cover_path, deleted) "
        "WHERE local_cover_path IS NOT NULL",
        "CREATE INDEX IF NOT EXISTS book_extensions_cover_source ON book_extensions(uuid) "
        "WHERE json_valid(record) AND json_type(record, '$.coverLocalSource') <> 'null'",
        "CREATE INDEX IF NOT EXISTS book_extensions_cover_download ON book_extensions(uuid) "
        "WHERE json_valid(record) AND COALESCE(json_extract(record, '$.remoteCover.sha256'), '') "
        "<> COALESCE(json_extract(record, '$.coverAppliedHash'), '')",
        // The series screen's copies (SeriesCopies), read again after every
        // write: a covering index of just the columns the cards show, so the
        // read takes a few megabytes instead of the whole table. Its columns
        // and condition must stay those of SeriesCopies::selectStatement.
        "CREATE INDEX IF NOT EXISTS books_series_cards ON books(series, series_index, id, title, list, "
        "ownership_state, status, cover_url, local_cover_path, deleted) WHERE deleted = 0 AND series IS NOT NULL",
    };
    for (const std::string &statement : statements) {
        try {
            c.exec(statement);
        } catch (const SqliteError &e) {
            // Each statement is its own transaction, already rolled back.
            qCWarning(lcData, "A shelf index of %s was left out for now: %s", qPrintable(c.path()),
                     qPrintable(e.message()));
        }
    }
}

void Schema::create(Connection &c, const StepHook &hook)
{
    c.exec(BooksTable::createStatement());
    createIntegrityTables(c);
    createEventTables(c);
    step(hook, "create");
}

void Schema::upgrade(Connection &c, int from, int to, const StepHook &hook)
{
    Q_UNUSED(to);
    // Newest columns first, as the history of the file was rebuilt.
    if (from < 5) {
        addColumns(c, {"estimated_value", "ownership_state", "acquired_at", "reading_started_at",
                       "reading_finished_at"});
        step(hook, "columns-5");
    }
    if (from < 4) {
        addColumns(c, {"target_price"});
        step(hook, "columns-4");
    }
    if (from < 3) {
        addColumns(c, {"series", "series_index"});
        step(hook, "columns-3");
    }
    if (from < 2) {
        addColumns(c, {"updated_at", "deleted", "dirty"});
        c.exec("ALTER TABLE books ADD COLUMN uuid TEXT NOT NULL DEFAULT ''");
        step(hook, "columns-2");
        // One time for every row, so the back-filled rows share it.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (qint64 id : ids(c, "SELECT id FROM books WHERE uuid = ''"))
            c.execute("UPDATE books SET uuid = ?, updated_at = ?, dirty = 1 WHERE id = ?", uuidV4(), now, id);
        step(hook, "identities");
    }
    if (from < 6) {
        createIntegrityTables(c);
        step(hook, "integrity");
    }
    if (from < 7) {
        createEventTables(c);
        step(hook, "events");
    }
}

void Schema::createIntegrityTables(Connection &c)
{
    // Of each group of rows sharing an identity, the newest (then the greatest
    // id) keeps it; the others get identities of their own. Nothing else of
    // those rows changes and nothing is queued for sync.
    const auto duplicates =
        ids(c, "SELECT id FROM books b WHERE EXISTS (SELECT 1 FROM books o WHERE o.uuid = b.uuid AND "
               "(o.updated_at > b.updated_at OR (o.updated_at = b.updated_at AND o.id > b.id)))");
    for (qint64 id : duplicates)
        c.execute("UPDATE books SET uuid = ? WHERE id = ?", uuidV4(), id);

    c.exec("CREATE UNIQUE INDEX IF NOT EXISTS books_copy_uuid ON books(uuid)");
    c.exec("CREATE INDEX IF NOT EXISTS books_isbn ON books(isbn)");
    c.exec("CREATE TABLE IF NOT EXISTS book_local_state (uuid TEXT PRIMARY KEY, "
           "local_revision INTEGER NOT NULL DEFAULT 0, canonical_isbn TEXT, original_isbn TEXT, "
           "protected_fields TEXT NOT NULL DEFAULT \"[]\")");
    c.exec("CREATE INDEX IF NOT EXISTS local_canonical_isbn ON book_local_state(canonical_isbn)");
    c.exec("CREATE TABLE IF NOT EXISTS sync_outbox (sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
           "mutation_id TEXT NOT NULL UNIQUE, uuid TEXT NOT NULL, base_revision INTEGER NOT NULL, "
           "patch TEXT NOT NULL, base_record TEXT NOT NULL DEFAULT \"{}\", "
           "frozen INTEGER NOT NULL DEFAULT 0, blocked INTEGER NOT NULL DEFAULT 0)");
    c.exec("CREATE INDEX IF NOT EXISTS outbox_copy ON sync_outbox(uuid, sequence)");
    c.exec("CREATE TABLE IF NOT EXISTS server_book_shadows (uuid TEXT PRIMARY KEY, "
           "revision INTEGER NOT NULL, record TEXT NOT NULL)");
    c.exec("CREATE TABLE IF NOT EXISTS sync_conflicts (mutation_id TEXT PRIMARY KEY, "
           "uuid TEXT NOT NULL, payload TEXT NOT NULL)");
    c.exec("CREATE TABLE IF NOT EXISTS scope_sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    c.exec("CREATE TABLE IF NOT EXISTS import_provenance (uuid TEXT PRIMARY KEY, "
           "source_uuid TEXT NOT NULL, imported_at INTEGER NOT NULL)");

    // Every copy gets a local-state row; one that has it keeps it unchanged.
    struct Row {
        QString uuid;
        std::optional<QString> isbn;
    };
    const auto rows = c.queryList("SELECT uuid,isbn FROM books", [](Statement &s) {
        return Row{s.text(0), s.optionalText(1)};
    });
    for (const Row &row : rows)
        c.execute("INSERT OR IGNORE INTO book_local_state(uuid,canonical_isbn,original_isbn) VALUES(?,?,?)",
                  row.uuid, canonicalIsbn13(row.isbn), row.isbn);
}

void Schema::createEventTables(Connection &c)
{
    c.exec("ALTER TABLE sync_outbox ADD COLUMN kind TEXT NOT NULL DEFAULT 'book'");
    c.exec("ALTER TABLE sync_outbox ADD COLUMN command TEXT");
    c.exec("CREATE TABLE book_movements (event_id TEXT PRIMARY KEY, uuid TEXT NOT NULL, "
           "revision INTEGER NOT NULL DEFAULT 0, record TEXT NOT NULL)");
    c.exec("CREATE INDEX movements_copy ON book_movements(uuid)");
    c.exec("CREATE TABLE movement_shadows (event_id TEXT PRIMARY KEY, revision INTEGER NOT NULL, "
           "record TEXT NOT NULL)");
    c.exec("CREATE TABLE notification_inbox (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, "
           "record TEXT NOT NULL, persisted_ack INTEGER NOT NULL DEFAULT 0, "
           "read_pending INTEGER NOT NULL DEFAULT 0)");
    c.exec("CREATE TABLE book_extensions (uuid TEXT PRIMARY KEY, record TEXT NOT NULL)");
    c.exec("CREATE TABLE import_jobs (digest TEXT PRIMARY KEY, next_row INTEGER NOT NULL DEFAULT 0, "
           "result TEXT NOT NULL DEFAULT \"{}\")");
}

} // namespace veltrane
