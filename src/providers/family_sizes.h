#pragma once

// How many instances each family of the registry holds now, for diagnostics
// and tests; only the facets made so far hold any.

#include <QtGlobal>

namespace veltrane {

class ProviderRegistry;

struct FamilySizes {
    qsizetype bookById = 0;
    qsizetype bookValue = 0;
    qsizetype bookLookup = 0;
    qsizetype shelfPage = 0;
    qsizetype inboxPage = 0;
};

FamilySizes familySizes(const ProviderRegistry &registry);

} // namespace veltrane
