/*
 * Decides whether a book row belongs in an inventory report and gives each scope its text name. A
 * deleted row is turned away before the scope is looked at, so even the widest scope leaves it
 * out.
 */
#include "data/reports/inventory_report_scope.h"

#include "data/models/book.h"

namespace veltrane {

QString InventoryReportScope::name() const
{
    switch (m_value) {
    case all: return QStringLiteral("all");
    case owned: return QStringLiteral("owned");
    case wishlist: return QStringLiteral("wishlist");
    case history: return QStringLiteral("history");
    case currentLoans: return QStringLiteral("currentLoans");
    }
    return {};
}

QString InventoryReportScope::toString() const
{
    return QStringLiteral("InventoryReportScope.") + name();
}

bool InventoryReportScope::includes(const Book &book) const
{
    if (book.deleted)
        return false;
    const bool inLibrary = book.list == BookList::library;
    const bool loaned = book.ownershipState == OwnershipState::loaned;
    // Scopes overlap: a loaned library copy is in owned and in currentLoans. History is the rest
    // of the library list, so a sold copy lands there, while a wishlist row never does.
    const bool onShelfOrLent = loaned || book.ownershipState == OwnershipState::active;
    switch (m_value) {
    case all: return true;
    case owned: return inLibrary && onShelfOrLent;
    case wishlist: return book.list == BookList::wishlist;
    case history: return inLibrary && !onShelfOrLent;
    case currentLoans: return inLibrary && loaned;
    }
    return false;
}

} // namespace veltrane
