#pragma once

// How a Book is stored: the columns of the books table in the order of Book's
// fields, and the conversions of the one field whose stored unit differs. The
// table code (data/db/books_table.h) builds its statements from these, and
// Book::toColumns names its values by them: one source of truth for both.

#include <QtGlobal>

#include <array>

namespace veltrane {

struct BooksColumn {
    const char *name;       // SQL column name
    const char *field;      // Book field name, as in the JSON map and messages
    const char *definition; // full column definition for CREATE / ADD COLUMN
    bool nullable;
};

// name, field, definition, nullable. Each definition spells out NULL or NOT
// NULL, then the DEFAULT clause if any, then the constraint.
inline constexpr std::array<BooksColumn, 28> kBookColumns{{
    {"id", "id", "id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT", false},
    {"uuid", "uuid", "uuid TEXT NOT NULL", false},
    {"isbn", "isbn", "isbn TEXT NULL", true},
    {"title", "title", "title TEXT NOT NULL", false},
    {"authors", "authors", "authors TEXT NOT NULL DEFAULT ''", false},
    {"description", "description", "description TEXT NULL", true},
    {"publisher", "publisher", "publisher TEXT NULL", true},
    {"published_date", "publishedDate", "published_date TEXT NULL", true},
    {"page_count", "pageCount", "page_count INTEGER NULL", true},
    {"categories", "categories", "categories TEXT NOT NULL DEFAULT ''", false},
    {"cover_url", "coverUrl", "cover_url TEXT NULL", true},
    {"local_cover_path", "localCoverPath", "local_cover_path TEXT NULL", true},
    {"list", "list", "list INTEGER NOT NULL", false},
    {"status", "status", "status INTEGER NOT NULL DEFAULT 0", false},
    {"rating", "rating", "rating REAL NULL", true},
    {"notes", "notes", "notes TEXT NULL", true},
    {"created_at", "createdAt",
     "created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))", false},
    {"series", "series", "series TEXT NULL", true},
    {"series_index", "seriesIndex", "series_index REAL NULL", true},
    {"target_price", "targetPrice", "target_price REAL NULL", true},
    {"estimated_value", "estimatedValue", "estimated_value REAL NULL", true},
    {"ownership_state", "ownershipState", "ownership_state INTEGER NOT NULL DEFAULT 0", false},
    {"acquired_at", "acquiredAt", "acquired_at INTEGER NULL", true},
    {"reading_started_at", "readingStartedAt", "reading_started_at INTEGER NULL", true},
    {"reading_finished_at", "readingFinishedAt", "reading_finished_at INTEGER NULL", true},
    {"updated_at", "updatedAt", "updated_at INTEGER NOT NULL DEFAULT 0", false},
    {"deleted", "deleted", "deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1))", false},
    {"dirty", "dirty", "dirty INTEGER NOT NULL DEFAULT 1 CHECK (dirty IN (0, 1))", false},
}};

// created_at: epoch milliseconds to whole seconds (remainder dropped) and back.
constexpr qint64 createdAtToSql(qint64 epochMs)
{
    return epochMs / 1000;
}
constexpr qint64 createdAtFromSql(qint64 seconds)
{
    return seconds * 1000;
}

} // namespace veltrane
