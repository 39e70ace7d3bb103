#pragma once

// Builds the single-file database of the earlier application version, and
// reads SQLite files back, for the migration tests.
#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace veltrane::test {

struct LegacyBook {
    QString title;
    std::optional<QString> coverPath; // stored local_cover_path; nullopt is NULL
};

// Creates `path` with user_version `schema` and a books table holding `books`
// in order (ids 1, 2, ...).
void writeLegacyDatabase(const QString &path, const std::vector<LegacyBook> &books, int schema = 5);

// Runs plain SQL (several statements allowed) on a database file, creating it when missing.
void execSql(const QString &path, const QString &sql);

// Every row of a query, each column as text or nullopt for NULL.
using SqlRow = std::vector<std::optional<QString>>;
std::vector<SqlRow> queryRows(const QString &path, const QString &sql);

// Writes bytes to a file, creating its folders.
void writeBytes(const QString &path, const QByteArray &bytes);
QByteArray readBytes(const QString &path);

} // namespace veltrane::test
