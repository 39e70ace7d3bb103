// The series screen's narrow read of the series copies: the same cards as
// the whole rows give, read from the covering index.
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/db/schema.h"
#include "data/series/series_copies.h"
#include "data/series/series_groups.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>

using namespace veltrane;
using veltrane::test::TempDir;

namespace {

// Everything a card shows of a list of copies, tile by tile.
QStringList cardsOf(const QList<Book> &copies)
{
    QStringList out;
    for (const SeriesGroup &group : SeriesGroups::group(copies)) {
        out << QStringLiteral("[%1] %2 | %3").arg(group.series, SeriesGroups::subtitle(group),
                                                 SeriesGroups::missingPills(group).join(QLatin1Char(',')));
        for (const Book &copy : group.copies)
            out << QStringLiteral("  %1 %2 | %3 | %4 | %5")
                       .arg(copy.id)
                       .arg(copy.title, SeriesGroups::tileLabel(copy), copy.coverUrl.value_or(QStringLiteral("-")),
                            copy.localCoverPath.value_or(QStringLiteral("-")));
    }
    return out;
}

class SeriesCopiesTest : public ::testing::Test {
protected:
    TempDir dir;
    Connection c{dir.file(QStringLiteral("library.sqlite"))};

    void SetUp() override { Schema::open(c); }

    void add(const char *title, std::optional<QString> series, std::optional<double> number, BookList list,
             OwnershipState state, ReadingStatus status = ReadingStatus::unread, bool deleted = false,
             std::optional<QString> cover = std::nullopt, std::optional<QString> localCover = std::nullopt)
    {
        static int uuid = 0;
        c.execute("INSERT INTO books(uuid, title, authors, description, notes, list, ownership_state, status, "
                  "series, series_index, deleted, cover_url, local_cover_path) "
                  "VALUES (?, ?, 'Someone', 'A long description', 'A note', ?, ?, ?, ?, ?, ?, ?, ?)",
                  QStringLiteral("u-%1").arg(++uuid), QString::fromUtf8(title), BooksTable::listToSql(list),
                  BooksTable::ownershipStateToSql(state), BooksTable::statusToSql(status), series, number,
                  qint64(deleted), cover, localCover);
    }

    void expectSameCards()
    {
        const QStringList whole = cardsOf(BooksTable::seriesBooks(c));
        EXPECT_EQ(cardsOf(SeriesCopies::read(c)), whole);
    }
};

TEST_F(SeriesCopiesTest, GivesTheCardsOfTheWholeRowsBeforeAndAfterWrites)
{
    using L = BookList;
    using O = OwnershipState;
    using R = ReadingStatus;
    const QString dune = QStringLiteral("Dune");
    add("Dune", dune, 1, L::library, O::active, R::read, false, QStringLiteral("https://c.example/1.jpg"));
    add("Messiah", dune, 2, L::library, O::loaned, R::unread, false, std::nullopt, QStringLiteral("covers/2.jpg"));
    add("Children", dune, 4, L::library, O::sold);
    add("Heretics", dune, 2.5, L::wishlist, O::active);
    add("Chapterhouse", dune, std::nullopt, L::library, O::loaned, R::read);
    add("Gone", dune, 3, L::library, O::active, R::unread, true);
    add("lower", QStringLiteral("dune"), 1984, L::library, O::active, R::reading);
    add("astral", QStringLiteral("\U0001D504 astral"), 1, L::library, O::gifted);
    add("private use", QStringLiteral("\uFFFD high"), 1e15, L::library, O::active);
    add("blank", QStringLiteral(""), 1, L::library, O::lost);
    add("loose", std::nullopt, 1, L::library, O::active);
    add("zero", QStringLiteral("Zero"), 0, L::library, O::donated);
    ASSERT_EQ(SeriesGroups::group(SeriesCopies::read(c)).size(), 6);
    expectSameCards();

    // The index follows the table: a copy moved to another series, one
    // removed, one restored, a status and a number changed.
    c.execute("UPDATE books SET series = 'dune' WHERE title = 'Children'");
    c.execute("UPDATE books SET deleted = 1 WHERE title = 'Messiah'");
    c.execute("UPDATE books SET deleted = 0 WHERE title = 'Gone'");
    c.execute("UPDATE books SET status = ?, series_index = 7 WHERE title = 'Dune'",
              BooksTable::statusToSql(ReadingStatus::unread));
    c.execute("UPDATE books SET series = NULL WHERE title = 'zero'");
    expectSameCards();
}

// The read stays on the narrow index: a column added to the statement but
// not to the index (or the other way round) would read the whole table again.
TEST_F(SeriesCopiesTest, ReadsOnlyTheCoveringIndex)
{
    Statement plan = c.query("EXPLAIN QUERY PLAN " + SeriesCopies::selectStatement());
    QStringList steps;
    while (plan.step())
        steps << plan.text(3);
    EXPECT_EQ(steps, QStringList({QStringLiteral("SEARCH books USING COVERING INDEX books_series_cards (series>?)")}));
}

} // namespace
