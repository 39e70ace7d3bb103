/*
 * Reads the family sizes through madeFacet(), so that taking the count does not itself make a
 * facet.
 */
#include "providers/family_sizes.h"

#include "data/graph/family.h"
#include "data/models/book_value_state.h"
#include "providers/books_facet.h"
#include "providers/feeds_facet.h"
#include "providers/lookup_facet.h"
#include "providers/value_facet.h"

namespace veltrane {

FamilySizes familySizes(const ProviderRegistry &registry)
{
    // Each count starts at 0 and stays so for a missing facet. With only the books facet made,
    // holding three rows and two shelf pages, the result is bookById 3, shelfPage 2 and 0
    // elsewhere.
    FamilySizes sizes;
    if (const BooksFacet *books = registry.madeFacet<BooksFacet>()) {
        sizes.bookById = books->bookById().size();
        sizes.shelfPage = books->shelfPage().size();
    }
    if (const ValueFacet *value = registry.madeFacet<ValueFacet>())
        sizes.bookValue = value->bookValue().size();
    if (const LookupFacet *lookup = registry.madeFacet<LookupFacet>())
        sizes.bookLookup = lookup->bookLookup().size();
    if (const FeedsFacet *feeds = registry.madeFacet<FeedsFacet>())
        sizes.inboxPage = feeds->inboxPage().size();
    return sizes;
}

} // namespace veltrane
