#pragma once

// The registry's valuation of the open library and the family of one copy's
// value.

#include "data/graph/family.h"
#include "providers/provider_registry.h"

#include <QString>

namespace veltrane {

class BookValueState;
template <typename T>
class StreamEntry;
class ValuationService;

class ValueFacet : public RegistryFacet {
public:
    explicit ValueFacet(ProviderRegistry &registry);

    // Null while no database is open; fails while the active scope has no value.
    ServiceEntry<ValuationService> *valuationServiceProvider() const { return m_valuationService; }
    // ValuationService::watch(uuid).
    using ValueRow = StreamEntry<BookValueState>;
    Family<QString, ValueRow> &bookValue() const { return *m_bookValue; }

private:
    ServiceEntry<ValuationService> *m_valuationService = nullptr;
    Family<QString, ValueRow> *m_bookValue = nullptr;
};

} // namespace veltrane
