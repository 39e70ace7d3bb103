#pragma once

// The registry's book lookup and what hangs on it: the enrichment, the scan
// cues, the batch scan queue and the family of lookups by ISBN.

#include "data/graph/family.h"
#include "data/models/book_info.h"
#include "providers/provider_registry.h"

#include <QList>
#include <QString>

#include <optional>

namespace veltrane {

class BookLookupService;
class EnrichmentService;
class ScanBatchItem;
class ScanBatchStore;
class ScanFeedback;
template <typename T>
class StreamEntry;
template <typename T>
class TaskEntry;

class LookupFacet : public RegistryFacet {
public:
    explicit LookupFacet(ProviderRegistry &registry);

    // Rebuilt (with an empty cache) when the configuration is published;
    // disposal stops new lookups and closes the service's HTTP client once
    // the lookups running then have ended.
    ServiceEntry<BookLookupService> *lookupServiceProvider() const { return m_lookupService; }
    // Null while no database is open.
    ServiceEntry<EnrichmentService> *enrichmentServiceProvider() const { return m_enrichmentService; }
    // Whole run: the scan cues over the settings store.
    ServiceEntry<ScanFeedback> *scanFeedbackProvider() const { return m_scanFeedback; }
    // The open library's batch scan queue and its rows (ScanBatchStore::watch).
    ServiceEntry<ScanBatchStore> *scanBatchStoreProvider() const { return m_scanBatchStore; }
    // The current value of scanFeedbackProvider.
    std::shared_ptr<ScanFeedback> scanFeedback() const;
    StreamEntry<QList<ScanBatchItem>> *scanBatchItemsProvider() const { return m_scanBatchItems; }
    // BookLookupService::lookupByIsbn(isbn).
    using Lookup = TaskEntry<std::optional<BookInfo>>;
    Family<QString, Lookup> &bookLookup() const { return *m_bookLookup; }

private:
    ServiceEntry<BookLookupService> *m_lookupService = nullptr;
    ServiceEntry<EnrichmentService> *m_enrichmentService = nullptr;
    ServiceEntry<ScanFeedback> *m_scanFeedback = nullptr;
    ServiceEntry<ScanBatchStore> *m_scanBatchStore = nullptr;
    StreamEntry<QList<ScanBatchItem>> *m_scanBatchItems = nullptr;
    Family<QString, Lookup> *m_bookLookup = nullptr;
};

} // namespace veltrane
