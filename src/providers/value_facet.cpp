/*
 * Provides the valuation service of the open library and, on top of it, one followed value per
 * book copy. The rows watch the service entry, which in turn watches the scope and the database,
 * so a library switch passes through the service to each row that is in use.
 */
#include "providers/value_facet.h"

#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/models/book_value_state.h"
#include "data/settings/settings_store.h"
#include "data/api/api_client.h"
#include "data/value/valuation_service.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"

namespace veltrane {

ValueFacet::ValueFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    auto *settings = registry.facet<SettingsFacet>().settingsStoreProvider();
    auto *api = registry.facet<AccountFacet>().apiClientProvider();
    LibraryFacet &library = registry.facet<LibraryFacet>();
    auto *scope = library.activeLibraryScopeProvider();
    auto *database = library.databaseProvider();

    m_valuationService = add(new ServiceEntry<ValuationService>(
        graph(), QStringLiteral("valuationServiceProvider"),
        [scope, database, api, settings](EntryReader &r) -> std::shared_ptr<ValuationService> {
            LibraryScope active = requireScope(r.watch(scope));
            std::shared_ptr<AppDatabase> db = r.watch(database);
            // A closed database gives a null service, which the rows treat as still loading; a
            // scope without a value has already failed the entry one step earlier.
            if (!db)
                return nullptr;
            return std::make_shared<ValuationService>(db, r.watch(api), r.watch(settings), std::move(active),
                                                      r.stillAlive());
        }));

    // Rows are made by uuid, and the uuid is part of the entry's name: "ab12" becomes
    // "bookValueProvider(ab12)".
    m_bookValue = addFamily(new Family<QString, ValueRow>([this](const QString &uuid) {
        return new ValueRow(graph(), QStringLiteral("bookValueProvider(%1)").arg(uuid),
                            [this, uuid](EntryReader &r) -> std::optional<ValueRow::Followed> {
                                auto service = r.watch(m_valuationService);
                                if (!service)
                                    return std::nullopt;
                                // The service is handed over beside its stream, so the row follows
                                // both as one pair.
                                return ValueRow::Followed{service->watch(uuid), service};
                            });
    }));
}

} // namespace veltrane
