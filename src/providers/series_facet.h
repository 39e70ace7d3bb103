#pragma once

// The registry's series: the collection service and the live copies that
// belong to a series.

#include "providers/provider_registry.h"

#include <QList>

namespace veltrane {

struct Book;
class CollectionService;
template <typename T>
class StreamEntry;

class SeriesFacet : public RegistryFacet {
public:
    explicit SeriesFacet(ProviderRegistry &registry);

    // Fails while the active scope has no value.
    ServiceEntry<CollectionService> *collectionServiceProvider() const { return m_collectionService; }
    // Live copies of either list whose series is set, with the fields the
    // series screen shows (SeriesCopies).
    StreamEntry<QList<Book>> *seriesBooksProvider() const { return m_seriesBooks; }

private:
    ServiceEntry<CollectionService> *m_collectionService = nullptr;
    StreamEntry<QList<Book>> *m_seriesBooks = nullptr;
};

} // namespace veltrane
