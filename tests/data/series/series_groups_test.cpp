// Grouping a library's copies into series cards: the order of cards and
// tiles, the card figures and the missing volume numbers.
#include "data/series/series_groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace veltrane;

namespace {

// One input copy of a case. The values are filled by position, so the field order matters, and the
// defaults make {S, 4} an owned, unread library copy; a case spells out only what differs.
struct CopySpec {
    QString series;
    std::optional<double> number;
    BookList list = BookList::library;
    OwnershipState state = OwnershipState::active;
    ReadingStatus reading = ReadingStatus::unread;
};

// The state stays active and the reading status unread, so the wishlist alone has to turn the tile
// into "Wanted" and keep the copy out of the owned count.
CopySpec wantedCopy(const QString &series, std::optional<double> number)
{
    return {series, number, BookList::wishlist};
}

// Ids run from 1 in list order. That order stands for the row order, which the case with two
// copies numbered 2 relies on.
QList<Book> seriesCopies(const QList<CopySpec> &specs)
{
    QList<Book> out;
    qint64 id = 0;
    for (const CopySpec &spec : specs) {
        Book book;
        book.id = ++id;
        book.title = QStringLiteral("Copy %1").arg(id);
        book.series = spec.series;
        book.seriesIndex = spec.number;
        book.list = spec.list;
        book.ownershipState = spec.state;
        book.status = spec.reading;
        out.append(book);
    }
    return out;
}

// What one card should show, already as text: tiles holds the labels in their order, and pills the
// lines about missing numbers.
struct CardSpec {
    QString series;
    QString subtitle;
    QStringList tiles;
    QStringList pills;
};

// Flattens the groups into the form of the expected cards. It sorts nothing, so the order of cards
// and tiles under test comes through as the grouping gave it.
QList<CardSpec> seriesCards(const QList<SeriesGroup> &groups)
{
    QList<CardSpec> out;
    for (const SeriesGroup &group : groups) {
        CardSpec card{group.series, SeriesGroups::subtitle(group), {}, SeriesGroups::missingPills(group)};
        for (const Book &copy : group.copies)
            card.tiles.append(SeriesGroups::tileLabel(copy));
        out.append(card);
    }
    return out;
}

// Turns each card into one line, such as "Saga | 3 books · 2 owned | #1 · Owned, #2 · Sold, #3 ·
// Owned | Not owned #2". Comparing text needs no equality operator on CardSpec, and a failure
// prints both sides readably.
std::string describeCards(const QList<CardSpec> &cards)
{
    QStringList lines;
    for (const CardSpec &card : cards)
        lines << card.series + " | " + card.subtitle + " | " + card.tiles.join(", ") + " | " + card.pills.join(", ");
    return lines.join('\n').toStdString();
}

} // namespace

TEST(SeriesGroups, CardsTilesAndGaps)
{
    const QString S = QStringLiteral("Saga");
    struct Case {
        const char *name;
        QList<CopySpec> copies;
        QList<CardSpec> cards;
    };
    // Gaps are whole numbers from 1 up to the highest whole number in the series, whatever the
    // state of the copy that sets it, less those held by an owned copy. With 1, 2.5, 4 and 2.3 the
    // top is 4, only 1 and 4 are held, and 2 and 3 are missing. A loaned copy still counts as
    // owned; a sold, gifted, donated, lost or wanted one does not.
    const Case cases[] = {
        {"owned 1, 2 and 4 miss 3",
         {{S, 4}, {S, 1}, {S, 2}},
         {{S, "3 books · 3 owned", {"#1 · Owned", "#2 · Owned", "#4 · Owned"}, {"Not owned #3"}}}},
        {"a wanted 5 raises the top but holds nothing",
         {{S, 1}, {S, 2}, {S, 3}, wantedCopy(S, 5)},
         {{S, "4 books · 3 owned", {"#1 · Owned", "#2 · Owned", "#3 · Owned", "#5 · Wanted"},
           {"Not owned #4", "Not owned #5"}}}},
        {"a sold 2 is missing",
         {{S, 1}, {S, 2, BookList::library, OwnershipState::sold}, {S, 3}},
         {{S, "3 books · 2 owned", {"#1 · Owned", "#2 · Sold", "#3 · Owned"}, {"Not owned #2"}}}},
        {"a fraction neither raises the top nor fills a gap",
         {{S, 1}, {S, 2.5}, {S, 4}, {S, 2.3}},
         {{S, "4 books · 4 owned", {"#1 · Owned", "#2.3 · Owned", "#2.5 · Owned", "#4 · Owned"},
           {"Not owned #2", "Not owned #3"}}}},
        {"no numbers, or only 0, leave no gaps",
         {{S, std::nullopt}, {S, 0}, {QStringLiteral("Other"), std::nullopt}},
         {{QStringLiteral("Other"), "1 book · 1 owned", {"Owned"}, {}},
          {S, "2 books · 2 owned", {"#0 · Owned", "Owned"}, {}}}},
        {"letter case makes two cards, upper case first",
         {{QStringLiteral("dune"), 1}, {QStringLiteral("Dune"), 2}},
         {{QStringLiteral("Dune"), "1 book · 1 owned", {"#2 · Owned"}, {"Not owned #1"}},
          {QStringLiteral("dune"), "1 book · 1 owned", {"#1 · Owned"}, {}}}},
        {"code units, not UTF-8 bytes, beyond the basic plane",
         {{QStringLiteral("ｚ"), 1}, {QStringLiteral("𝔄"), 1}},
         {{QStringLiteral("𝔄"), "1 book · 1 owned", {"#1 · Owned"}, {}},
          {QStringLiteral("ｚ"), "1 book · 1 owned", {"#1 · Owned"}, {}}}},
        {"one wanted copy owns nothing",
         {wantedCopy(S, std::nullopt)},
         {{S, "1 book · 0 owned", {"Wanted"}, {}}}},
        {"states of the tiles; read wins over on loan",
         {{S, 1, BookList::library, OwnershipState::active, ReadingStatus::read},
          {S, 2, BookList::library, OwnershipState::loaned},
          {S, 3, BookList::library, OwnershipState::loaned, ReadingStatus::read},
          {S, 4, BookList::library, OwnershipState::gifted},
          {S, 5, BookList::library, OwnershipState::donated},
          {S, 6, BookList::library, OwnershipState::lost},
          {S, 7, BookList::library, OwnershipState::active, ReadingStatus::reading}},
         {{S, "7 books · 4 owned",
           {"#1 · Owned · read", "#2 · On loan", "#3 · Owned · read", "#4 · Given away", "#5 · Donated", "#6 · Lost",
            "#7 · Owned"},
           {"Not owned #4", "Not owned #5", "Not owned #6"}}}},
        {"a copy without a number last; equal numbers in row order",
         {{S, std::nullopt}, {S, 2, BookList::library, OwnershipState::sold}, {S, 2}, {S, 1}},
         {{S, "4 books · 3 owned", {"#1 · Owned", "#2 · Sold", "#2 · Owned", "Owned"}, {}}}},
        {"copies of two series interleaved in the list",
         {{QStringLiteral("B"), 2}, {S, 2}, {QStringLiteral("B"), 1}, {S, 1}, {QStringLiteral("B"), 3}},
         {{QStringLiteral("B"), "3 books · 3 owned", {"#1 · Owned", "#2 · Owned", "#3 · Owned"}, {}},
          {S, "2 books · 2 owned", {"#1 · Owned", "#2 · Owned"}, {}}}},
        {"negative numbers hold nothing and set no top",
         {{S, -3}},
         {{S, "1 book · 1 owned", {"#-3 · Owned"}, {}}}},
    };
    for (const Case &c : cases) {
        // Expected and actual cards both pass through describeCards, so they differ only where the
        // content or the order does.
        const QList<CardSpec> cards = seriesCards(SeriesGroups::group(seriesCopies(c.copies)));
        EXPECT_EQ(describeCards(cards), describeCards(c.cards)) << c.name;
    }
}

// A year, or a number far beyond any series, costs no more than a small one.
TEST(SeriesGroups, AHighNumberShowsAHundredGapsAndCountsTheRest)
{
    struct Case {
        double top;
        QString rest;
    };
    // With 2 and 1984 held, 1,982 numbers are missing; 100 are listed and 1,882 counted. For 1e15
    // the same sum gives 999,999,999,999,898, which a double still holds exactly.
    const Case cases[] = {
        {1984, QStringLiteral("…and 1,882 more")},
        {1e15, QStringLiteral("…and 999,999,999,999,898 more")},
    };
    for (const Case &c : cases) {
        const QList<SeriesGroup> groups =
            SeriesGroups::group(seriesCopies({{QStringLiteral("Years"), c.top}, {QStringLiteral("Years"), 2}}));
        ASSERT_EQ(groups.size(), 1);
        const QStringList pills = SeriesGroups::missingPills(groups[0]);
        // A hundred gaps and one closing line for the rest.
        ASSERT_EQ(pills.size(), 101) << c.top;
        EXPECT_EQ(pills.first(), QStringLiteral("Not owned #1"));
        EXPECT_EQ(pills[1], QStringLiteral("Not owned #3")); // 2 is held
        // Since 2 is skipped, each index from 1 on stands for the number two higher: index 99 is
        // 101.
        EXPECT_EQ(pills[99], QStringLiteral("Not owned #101"));
        EXPECT_EQ(pills.last(), c.rest);
        // The high number was given first but sorts last. Format 'f' with no decimals writes 1e15
        // in full digits, as the tile label must, not with an exponent.
        EXPECT_EQ(SeriesGroups::tileLabel(groups[0].copies.last()),
                  QStringLiteral("#") + QString::number(c.top, 'f', 0) + QStringLiteral(" · Owned"));
    }
}

TEST(SeriesGroups, NumbersReadAsWritten)
{
    struct Case {
        double number;
        const char *text;
    };
    // The edges are a negative zero that loses its sign, a large number that must not turn into
    // exponent form, and a third, which keeps its sixteen digits.
    const Case cases[] = {{3, "3"},     {2.5, "2.5"},   {2.3, "2.3"},  {0.1, "0.1"},
                          {-0.0, "0"},  {1e15, "1000000000000000"},
                          {-4, "-4"},   {1.0 / 3, "0.3333333333333333"}};
    for (const Case &c : cases)
        EXPECT_EQ(SeriesGroups::numberText(c.number), QString::fromUtf8(c.text)) << c.text;
    // Neither NaN nor infinity may pass as whole, or it could be taken for a volume number and set
    // the top of a series.
    EXPECT_FALSE(SeriesGroups::isWhole(std::nan("")));
    EXPECT_FALSE(SeriesGroups::isWhole(HUGE_VAL));
}
