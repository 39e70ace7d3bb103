/*
 * Pins down which parts of a ShelfQuery make two queries the same key. The first test builds two
 * queries that differ in page size and in the order and repetition of their statuses, and expects
 * them equal, with equal hashes and one shared entry in hashed containers. The second changes one
 * field at a time and expects the result to differ from the untouched query.
 */
#include "data/books/shelf_query.h"

#include <QHash>

#include <gtest/gtest.h>

#include <unordered_set>

using namespace veltrane;

TEST(ShelfQueryModel, StatusOrderAndPageSizeTakeNoPartInEqualityOrHash)
{
    const ShelfQuery a({.search = QStringLiteral("dune"),
                        .statuses = {ReadingStatus::read, ReadingStatus::unread},
                        .pageSize = 100,
                        .offset = 200});
    const ShelfQuery b({.search = QStringLiteral("dune"),
                        .statuses = {ReadingStatus::unread, ReadingStatus::read, ReadingStatus::unread},
                        .pageSize = 50,
                        .offset = 200});
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // A seed may change the hash value, but equal queries must still hash alike under it, since
    // QHash mixes in a seed of its own.
    EXPECT_EQ(qHash(a, 7), qHash(b, 7));
    EXPECT_EQ(std::hash<ShelfQuery>()(a), std::hash<ShelfQuery>()(b));
    EXPECT_EQ(b.statuses(), (QList<ReadingStatus>{ReadingStatus::unread, ReadingStatus::read}))
        << "repeats dropped, first order kept";

    QHash<ShelfQuery, int> streams;
    streams.insert(a, 1);
    // Stored under a and looked up through b: a hash or an equality that told them apart would
    // give the default 0.
    EXPECT_EQ(streams.value(b), 1);
    std::unordered_set<ShelfQuery> set{a, b};
    EXPECT_EQ(set.size(), 1u);
}

TEST(ShelfQueryModel, EveryOtherFieldCounts)
{
    const ShelfQuery::Fields base{};
    // Every entry starts as a copy of base and gets one change, so the traced index names the
    // field that equality overlooks. Page size is left out because it does not count.
    std::vector<ShelfQuery::Fields> variants(15, base);
    variants[0].list = BookList::wishlist;
    variants[1].search = QStringLiteral("x");
    variants[2].sort = QStringLiteral("titleAsc");
    variants[3].author = QStringLiteral("x");
    variants[4].genre = QStringLiteral("x");
    variants[5].shelfName = QStringLiteral("x");
    variants[6].physicalLocation = QStringLiteral("x");
    variants[7].tag = QStringLiteral("x");
    variants[8].statuses = {ReadingStatus::reading};
    variants[9].unvalued = true;
    variants[10].noCover = true;
    variants[11].loaned = true;
    variants[12].unrated = true;
    variants[13].includeLoaned = true;
    variants[14].offset = 100;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(ShelfQuery(variants[i]) == ShelfQuery(base));
    }
    // Same size, different members.
    EXPECT_FALSE(ShelfQuery({.statuses = {ReadingStatus::read}}) == ShelfQuery({.statuses = {ReadingStatus::unread}}));
    // The search is kept as typed: blanks count.
    EXPECT_FALSE(ShelfQuery({.search = QStringLiteral("dune ")}) == ShelfQuery({.search = QStringLiteral("dune")}));
}
