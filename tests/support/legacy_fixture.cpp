/*
 * Writes and reads SQLite files directly through the C API, and plain files as raw bytes. Each
 * database function opens its own connection and closes it on return through the owning pointers,
 * so no state is shared between calls. Failures become std::runtime_error carrying SQLite's
 * message or the path.
 */
#include "support/legacy_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace veltrane::test {

namespace {

struct DbCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
// sqlite3_close refuses a connection that still has statements, so a Stmt is declared after its Db
// and thus destroyed before it.
struct StmtFinalizer {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

[[noreturn]] void fail(sqlite3 *db, const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

Db open(const QString &path, int flags)
{
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &raw, flags, nullptr);
    // SQLite usually hands back a connection even when opening fails, so it is owned before the
    // check and closed as fail throws.
    Db db(raw);
    if (rc != SQLITE_OK)
        fail(raw, "open");
    return db;
}

Stmt prepare(sqlite3 *db, const QByteArray &sql)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &raw, nullptr) != SQLITE_OK)
        fail(db, "prepare");
    return Stmt(raw);
}

} // namespace

void writeLegacyDatabase(const QString &path, const std::vector<LegacyBook> &books, int schema)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    Db db = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const QByteArray ddl = QStringLiteral(
                               "CREATE TABLE books (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "title TEXT NOT NULL, author TEXT NOT NULL DEFAULT '', "
                               "local_cover_path TEXT, created_at INTEGER NOT NULL DEFAULT 0);"
                               "PRAGMA user_version=%1;")
                               .arg(schema)
                               .toUtf8();
    if (sqlite3_exec(db.get(), ddl.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db.get(), "schema");
    Stmt insert = prepare(db.get(), "INSERT INTO books (title, local_cover_path) VALUES (?, ?)");
    for (const LegacyBook &book : books) {
        // Reset keeps the old bindings, so both parameters are bound again each round, NULL
        // included; otherwise a book without a cover would take the previous one's path.
        sqlite3_reset(insert.get());
        const QByteArray title = book.title.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the text; the cover buffer below is gone before the
        // step runs.
        sqlite3_bind_text(insert.get(), 1, title.constData(), -1, SQLITE_TRANSIENT);
        if (book.coverPath) {
            const QByteArray cover = book.coverPath->toUtf8();
            sqlite3_bind_text(insert.get(), 2, cover.constData(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(insert.get(), 2);
        }
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            fail(db.get(), "insert");
    }
}

void execSql(const QString &path, const QString &sql)
{
    Db db = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Execution stops at the first failing statement; those before it keep their effect unless the
    // SQL opened a transaction.
    if (sqlite3_exec(db.get(), sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db.get(), "exec");
}

std::vector<SqlRow> queryRows(const QString &path, const QString &sql)
{
    Db db = open(path, SQLITE_OPEN_READONLY);
    Stmt stmt = prepare(db.get(), sql.toUtf8());
    std::vector<SqlRow> rows;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        SqlRow row;
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            // The type is asked first because reading as text may convert the value; it also keeps
            // NULL apart from empty text. An integer 5 comes back as "5".
            if (sqlite3_column_type(stmt.get(), i) == SQLITE_NULL)
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), i))));
        }
        rows.push_back(std::move(row));
    }
    // The loop also ends on an error, which must not pass for a complete result.
    if (rc != SQLITE_DONE)
        fail(db.get(), "step");
    return rows;
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

} // namespace veltrane::test
