// A copy's side-table records read back from a library file with a value
// nested past the limit: the copy's details fail as a damaged record does,
// and the copy's row is still there.
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/db_test_support.h"
#include "data/outbox/book_sync_store.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/deep_json.h"
#include "support/temp_dir.h"
#include "util/errors.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::Nesting;

// Checks that a side-table record nested too deeply makes reading the copy's details fail with
// that table's own message, while the book row stays readable. For each table and depth, a book
// and a handmade record are written to a library file, the file is closed and reopened, and the
// store reads the details. The entries here pair the raw insert with the message expected for its
// table.
struct SideTable {
    const char *table;
    const char *insert; // uuid, record
    QString damaged;
};

// Two tables with six depths each make twelve runs, each on a library file of its own.
TEST(NestedSideRecord, ARecordNestedPastTheLimitReadsAsDamagedWhenItsCopyIsRead)
{
    const SideTable tables[] = {
        {"book_extensions", "INSERT INTO book_extensions(uuid, record) VALUES(?, ?)",
         QStringLiteral("The stored extension record is not valid JSON.")},
        {"server_book_shadows", "INSERT INTO server_book_shadows(uuid, revision, record) VALUES(?, 3, ?)",
         QStringLiteral("The stored server copy is not valid JSON.")},
    };
    // The record's outer object counts as a level: 63 inside it makes 64 and still reads, while 64
    // makes 65 and fails. Objects and arrays are tried separately, and 100000 shows that a value
    // far past the limit ends in the same ordinary error.
    const struct {
        int depth; // of the value inside the record, itself one level
        Nesting kind;
        bool reads;
    } depths[] = {
        {63, Nesting::objects, true}, {63, Nesting::arrays, true},       {64, Nesting::objects, false},
        {64, Nesting::arrays, false}, {100000, Nesting::objects, false}, {100000, Nesting::arrays, false},
    };
    for (const SideTable &side : tables) {
        for (const auto &d : depths) {
            SCOPED_TRACE(std::string(side.table) + ", " + std::to_string(d.depth) + " " + test::nestingName(d.kind));
            test::TempDir dir;
            const QString file = dir.file(QStringLiteral("library.sqlite"));
            QString uuid;
            {
                // The block ends this object's life before the file is opened again, so the
                // details come from what was stored.
                AppDatabase db(file);
                uuid = test::sql(db, [](Connection &c) {
                    const qint64 id = BooksTable::insertBook(
                        c, BooksCompanion::insert(QStringLiteral("Deep"), BookList::library, false));
                    return BooksTable::getById(c, id)->uuid;
                });
                const std::string record =
                    R"({"shelfName":"Attic","notes":)" + test::nestedJson(d.depth, d.kind) + "}";
                // Inserted with plain SQL, so the text reaches the table without passing through
                // the store.
                test::sql(db, [&side, uuid, record](Connection &c) { c.execute(side.insert, uuid, record); });
            }

            AppDatabase reopened(file);
            BookSyncStore store(reopened);
            std::optional<Json> details;
            QString failure;
            // Just one of the two results gets set: the details on success, or the message on a
            // FormatError. Any other exception fails the test.
            try {
                details = test::runTask(store.details(uuid));
            } catch (const FormatError &e) {
                failure = e.message();
            }
            if (d.reads) {
                ASSERT_TRUE(details);
                EXPECT_EQ(details->value("shelfName", std::string()), "Attic");
            } else {
                EXPECT_EQ(failure, side.damaged);
            }
            // Reads the book through its own table and not through the store, to show that the
            // damaged record costs only the details.
            const std::optional<Book> row =
                test::sql(reopened, [uuid](Connection &c) { return BooksTable::getByUuid(c, uuid); });
            ASSERT_TRUE(row);
            EXPECT_EQ(row->title, QStringLiteral("Deep"));
        }
    }
}

} // namespace
} // namespace veltrane
