#pragma once

// The copies the series screen groups, read through the narrow covering index
// books_series_cards instead of the whole books table.
//
// Each Book carries only what the cards show: id, title, cover URL, local
// cover path, list, reading status, series, series number, ownership state
// and the deleted flag. Every other field holds its empty value (none, the
// empty text or 0). Reading whole rows read the whole ~200 MB table after
// every write; this reads a few megabytes.

#include "data/db/watch.h"
#include "data/models/book.h"

#include <QList>

#include <array>
#include <string>

namespace veltrane {

class AppDatabase;
class Connection;

class SeriesCopies {
public:
    // The columns read; the index holds exactly these.
    static const std::array<const char *, 10> &columns();
    // The statement: live copies whose series is set. Its WHERE repeats the
    // index's, which SQLite needs to use a partial index.
    static const std::string &selectStatement();

    static QList<Book> read(Connection &c);
    // Re-read after every write of books.
    static WatchStream<QList<Book>> watch(AppDatabase &db);
};

} // namespace veltrane
