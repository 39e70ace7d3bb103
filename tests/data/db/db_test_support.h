#pragma once

// Helpers for the database tests: awaiting QFutures on the test's event loop
// and building library files of older schema versions.

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "support/async.h"
#include "util/async.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFile>

#include <initializer_list>
#include <string>

namespace veltrane::test {

// Waits for the future on a local event loop; rethrows its error with its type.
template <typename T>
T await(QFuture<T> future)
{
    return runTask(toTask(std::move(future)));
}

// After this, every notice and watch result caused by earlier jobs has been
// delivered: both travel as events posted before a later job's completion.
// A job that is already finished when awaited resumes at once without the
// event loop running, so the posted events are delivered explicitly.
inline void settle(AppDatabase &db)
{
    for (int i = 0; i < 3; ++i) {
        await(db.run([](Connection &) {}));
        QCoreApplication::sendPostedEvents();
    }
}

inline std::string columnDefinitions(std::initializer_list<const char *> names)
{
    std::string out;
    for (const char *name : names) {
        for (const auto &column : BooksTable::columns()) {
            if (std::string(column.name) == name) {
                if (!out.empty())
                    out += ", ";
                out += column.definition;
            }
        }
    }
    return out;
}

// The books table as a file of version 1 held it.
inline std::string booksV1()
{
    return "CREATE TABLE books (" +
           columnDefinitions({"id", "isbn", "title", "authors", "description", "publisher",
                              "published_date", "page_count", "categories", "cover_url",
                              "local_cover_path", "list", "status", "rating", "notes", "created_at"}) +
           ")";
}

// The books table as a file of version 5 held it (identity added in version 2).
inline std::string booksV5()
{
    return "CREATE TABLE books (" +
           columnDefinitions({"id", "isbn", "title", "authors", "description", "publisher",
                              "published_date", "page_count", "categories", "cover_url",
                              "local_cover_path", "list", "status", "rating", "notes", "created_at",
                              "updated_at", "deleted", "dirty"}) +
           ", uuid TEXT NOT NULL DEFAULT '', " +
           columnDefinitions({"series", "series_index", "target_price", "estimated_value",
                              "ownership_state", "acquired_at", "reading_started_at",
                              "reading_finished_at"}) +
           ")";
}

inline QStringList columnsOf(Connection &c, const char *table)
{
    QStringList out;
    Statement s = c.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
    while (s.step())
        out << s.text(0);
    return out;
}

inline QStringList schemaNames(Connection &c, const char *type)
{
    QStringList out;
    Statement s = c.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                          "ORDER BY name",
                          type);
    while (s.step())
        out << s.text(0);
    return out;
}

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace veltrane::test
