#pragma once

// The schema of a library file: the creation step for a new file, the upgrade
// steps from every older version, and the open sequence that picks between
// them. The version lives in SQLite's user_version.

#include "data/db/connection.h"

#include <QString>

#include "util/errors.h"

#include <functional>
#include <map>
#include <string>

namespace veltrane {

// A library file written by a newer version of the application: refused,
// and left as it is.
class NewerLibraryError : public StateError {
public:
    using StateError::StateError;
};

class Schema {
public:
    static constexpr int version = 7;

    // The movement history's sort key, as its index (book_movements_history)
    // holds it: a query must order by exactly this text to read the index. A
    // damaged record has none and sorts last instead of failing the build.
    static constexpr const char *movementHistoryOrder =
        "(CASE WHEN json_valid(record) THEN record ->> '$.eventAt' END) DESC, event_id";

    // The narrow copy of books that the insights summary reads (counts,
    // sums, values, next read, half-cent rows) instead of the wide rows.
    static constexpr const char *insightsIndex = "books_insights";

    // The copies away from the shelf, and of them the ones on loan, as their
    // indexes (books_tracking_away, books_tracking_loaned) hold them: SQLite
    // reads a partial index only for a query whose WHERE repeats the index's
    // own, so the tracking feed builds its statements from exactly these.
    // IS, not =, for list and state (the same rows: a null matches neither):
    // against an index term "list = 0" SQLite tries every "list = ?" of any
    // statement on books, and then prepares that statement again on each new
    // binding, as the shelf's statements would be on every page.
    static constexpr const char *trackingAwayCondition = "deleted = 0 AND list IS 0 AND ownership_state <> 0";
    static constexpr const char *trackingLoanedCondition = "deleted = 0 AND list IS 0 AND ownership_state IS 1";

    // The bulk organize actions' receipts. Not made by open: the undo
    // service creates the table on its first use, and backups leave it out.
    static constexpr const char *organizationReceiptsTable =
        "CREATE TABLE IF NOT EXISTS organization_receipts "
        "(id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, record TEXT NOT NULL)";

    // Called with a step's name right after the step ran, inside the
    // migration's transaction; an exception from it aborts the migration as a
    // failing statement would. Steps: "create", "columns-5", "columns-4",
    // "columns-3", "columns-2", "identities", "integrity", "events", "version".
    // Meant for tests that cut an upgrade off part-way.
    using StepHook = std::function<void(const QString &step)>;

    // The message every job gets for a file written by a newer schema.
    static QString newerVersionMessage();

    // The triggers and views of ours that code above this layer keeps in a
    // library file, by name, with the text SQLite keeps for each. A file
    // copied in from elsewhere may carry code of its own that would run on
    // our writes; open() drops every trigger and view that is not one of
    // these. The lists are added once per process, before any file opens
    // (a static initialiser beside the code that creates the objects).
    using OwnObjects = std::map<std::string, std::string>;
    static bool addOwnObjects(std::function<OwnObjects()> objects);
    static OwnObjects ownObjects();
    // Drops every trigger and view of the file that is not one of ours, in
    // one transaction; the number dropped. Throws when they cannot be
    // dropped (a read-only file): such a file must not be worked on.
    static int removeForeignObjects(Connection &c);

    // Brings the file on `c` to the current version. A file at the current
    // version is left alone. Otherwise the creation (stored version 0) or the
    // upgrade (1 to 6) and the write of the new version run as ONE
    // transaction, so a failure part-way leaves the file at its old version
    // and the next open starts again cleanly. A stored version above the
    // current one raises NewerLibraryError(newerVersionMessage()) and writes
    // nothing. Before any step, every trigger and view that is not ours goes.
    static void open(Connection &c, const StepHook &hook = {});

    // The steps themselves; they expect to run inside open's transaction.
    static void create(Connection &c, const StepHook &hook = {});
    static void upgrade(Connection &c, int from, int to, const StepHook &hook = {});
    // Repairs duplicate identities, creates the indexes and the sync side
    // tables (all guarded) and seeds book_local_state for every row.
    static void createIntegrityTables(Connection &c);
    // Adds kind and command to sync_outbox and creates the movement,
    // notification, extension and import tables (not guarded).
    static void createEventTables(Connection &c);
    // The indexes behind the shelf pages (sorts, status and switch filters,
    // deep offsets) and the inbox pages; run after every open.
    static void createShelfIndexes(Connection &c);
    // Drops the derived objects that older versions of the application
    // kept in the file and this one no longer reads (the stored full-text
    // search of the shelf); run after every open, before anything writes.
    static void dropRetiredObjects(Connection &c);
};

} // namespace veltrane
