/*
 * Checks which copies each report scope takes in and how a scope is written as text. The first
 * test builds a book from each row of a table and asks every scope about it; the second walks the
 * same list of scopes and compares name and number. Both take the scopes from values(), so a newly
 * added scope is tested at once and needs its entries in the tables here.
 */
#include "data/reports/inventory_report_scope.h"

#include "data/models/book.h"

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

constexpr BookList library = BookList::library;
constexpr BookList wishlistList = BookList::wishlist;
using enum OwnershipState;

} // namespace

TEST(InventoryReportScope, IncludesByListAndOwnership)
{
    using S = InventoryReportScope;
    // The removed flag beats everything else, and on the wishlist the ownership state has no say:
    // a sold wishlist copy is not history.
    const struct {
        const char *name;
        bool deleted;
        BookList list;
        OwnershipState ownership;
        std::vector<S::Value> in; // every other scope excludes the row
    } cases[] = {
        {"removed loaned copy", true, library, loaned, {}},
        {"removed wishlist copy", true, wishlistList, active, {}},
        {"active library copy", false, library, active, {S::all, S::owned}},
        {"loaned library copy", false, library, loaned, {S::all, S::owned, S::currentLoans}},
        {"sold copy", false, library, sold, {S::all, S::history}},
        {"gifted copy", false, library, gifted, {S::all, S::history}},
        {"donated copy", false, library, donated, {S::all, S::history}},
        {"lost copy", false, library, lost, {S::all, S::history}},
        {"wishlist copy", false, wishlistList, active, {S::all, S::wishlist}},
        {"wishlist copy in another state", false, wishlistList, sold, {S::all, S::wishlist}},
    };
    for (const auto &c : cases) {
        Book book;
        book.title = QStringLiteral("T");
        book.deleted = c.deleted;
        book.list = c.list;
        book.ownershipState = c.ownership;
        for (S::Value value : S::values()) {
            // Scopes missing from the row are checked as well, so a scope that takes in too much
            // fails just like one that takes in too little.
            const bool expected = std::find(c.in.begin(), c.in.end(), value) != c.in.end();
            EXPECT_EQ(S(value).includes(book), expected)
                << c.name << " in " << S(value).toString().toStdString();
        }
    }
}

TEST(InventoryReportScope, TextForm)
{
    const char *names[] = {"all", "owned", "wishlist", "history", "currentLoans"};
    int i = 0;
    for (InventoryReportScope::Value value : InventoryReportScope::values()) {
        EXPECT_EQ(InventoryReportScope(value).toString(),
                  QStringLiteral("InventoryReportScope.") + QLatin1String(names[i]));
        // The number has to equal the position in the list, so reordering the scopes or inserting
        // one in the middle fails here.
        EXPECT_EQ(int(value), i);
        ++i;
    }
    const InventoryReportScope scope = InventoryReportScope::owned;
    EXPECT_TRUE(scope == InventoryReportScope::owned);
    EXPECT_FALSE(scope == InventoryReportScope::all);
}
