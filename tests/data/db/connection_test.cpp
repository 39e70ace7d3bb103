/*
 * Exercises the SQLite connection wrapper on files in a temporary directory, with no application
 * schema involved. One test follows change marks through a transaction with nested savepoints and
 * checks that they share the fate of the rows written beside them. Another sends typed values
 * through a cached statement and back, and a third tries to edit the schema table through writable
 * and read-only connections.
 */
#include "data/db/connection.h"
#include "support/temp_dir.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace veltrane;

TEST(Connection, ChangeMarksFollowCommitsAndRollbacks)
{
    test::TempDir dir;
    Connection c(dir.file(QStringLiteral("t.sqlite")));
    c.exec("CREATE TABLE t (v INTEGER)");

    // Made outside any transaction, this mark already counts as committed, which is why the take
    // inside the transaction below returns it alone.
    c.markChanged(QStringLiteral("outside"));
    c.transaction([&] {
        c.markChanged(QStringLiteral("outer"));
        try {
            c.savepoint([&] {
                c.execute("INSERT INTO t VALUES (1)");
                c.markChanged(QStringLiteral("failed-part"));
                // Leaving the savepoint by an exception must undo both row 1 and its mark, while
                // the outer transaction goes on.
                throw FormatError(QStringLiteral("x"));
            });
        } catch (const FormatError &) {
        }
        c.savepoint([&] {
            c.execute("INSERT INTO t VALUES (2)");
            c.markChanged(QStringLiteral("kept-part"));
        });
        // Nothing counts before the outermost commit.
        EXPECT_TRUE(c.takeCommittedChanges() == QSet<QString>({QStringLiteral("outside")}));
    });
    EXPECT_EQ(c.takeCommittedChanges(), QSet<QString>({QStringLiteral("outer"), QStringLiteral("kept-part")}));
    // One surviving row gives the text 2. Had row 1 stayed, the joined text would hold both values
    // and not read as 2.
    EXPECT_EQ(c.queryInt64("SELECT group_concat(v) FROM t"), 2);

    EXPECT_THROW(c.transaction([&] {
        c.execute("INSERT INTO t VALUES (3)");
        c.markChanged(QStringLiteral("rolled-back"));
        throw StateError(QStringLiteral("no"));
    }),
                 StateError);
    EXPECT_TRUE(c.takeCommittedChanges().isEmpty());
    EXPECT_FALSE(c.inTransaction());
    EXPECT_EQ(c.queryInt64("SELECT COUNT(*) FROM t"), 1);
}

TEST(Connection, StatementsBindTypedValuesAndRefuseScripts)
{
    test::TempDir dir;
    Connection c(dir.file(QStringLiteral("t.sqlite")));
    c.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
    for (int round = 0; round < 2; ++round) // the second round reuses the cached statement
        c.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", qint64(1) << 40, 2.5, QStringLiteral("é ✓"),
                  QByteArray("\0x", 2), std::optional<QString>());
    // The key is wider than 32 bits, so a binding cut to int would find no row.
    Statement s = c.query("SELECT i, r, s, b, n FROM t WHERE i = ?", qint64(1) << 40);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.int64(0), qint64(1) << 40);
    EXPECT_EQ(s.real(1), 2.5);
    EXPECT_EQ(s.text(2), QStringLiteral("é ✓"));
    EXPECT_EQ(s.blob(3), QByteArray("\0x", 2));
    EXPECT_TRUE(s.isNull(4));
    EXPECT_EQ(s.columnIndex("s"), 2);
    EXPECT_EQ(s.columnIndex("missing"), -1);
    // Both rounds inserted the same values, so a second row matches before the end.
    EXPECT_TRUE(s.step());
    EXPECT_FALSE(s.step());

    EXPECT_THROW(c.prepare("SELECT 1; DROP TABLE t"), SqliteError);
    EXPECT_EQ(c.queryInt64("SELECT COUNT(*) FROM t"), 2);
}

// Nothing may rewrite the schema table through any connection, read-only
// ones included, whatever the file asks for.
TEST(Connection, EveryConnectionRunsInDefensiveMode)
{
    test::TempDir dir;
    const QString path = dir.file(QStringLiteral("t.sqlite"));
    {
        Connection c(path);
        c.exec("CREATE TABLE t (v INTEGER)");
    }
    for (const auto mode : {Connection::OpenMode::readWriteCreate, Connection::OpenMode::readOnly}) {
        SCOPED_TRACE(mode == Connection::OpenMode::readOnly ? "read-only" : "read-write");
        Connection c(path, mode);
        int on = 0;
        // The value -1 only asks for the current setting and changes nothing.
        sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
        EXPECT_EQ(on, 1);
        c.exec("PRAGMA writable_schema=ON");
        // A read-only file refuses this update anyway, so there the flag read above is the telling
        // check.
        EXPECT_THROW(c.exec("UPDATE sqlite_master SET sql = replace(sql, 'INTEGER', 'TEXT') WHERE name = 't'"),
                     SqliteError);
    }
    Connection c(path);
    EXPECT_EQ(c.queryText("SELECT sql FROM sqlite_master WHERE name = 't'"),
              QStringLiteral("CREATE TABLE t (v INTEGER)"));
}
