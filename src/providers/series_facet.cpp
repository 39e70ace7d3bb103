/*
 * Builds the two entries behind the series screen: a collection service for the active library and
 * a live list of the copies that belong to a series. Both draw on entries owned by the settings,
 * account and library facets, which are looked up once in the constructor. When the scope or
 * database changes, the build functions run again, so neither entry stays on the former library.
 */
#include "providers/series_facet.h"

#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/models/book.h"
#include "data/series/collection_service.h"
#include "data/series/series_copies.h"
#include "data/settings/settings_store.h"
#include "data/api/api_client.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"

namespace veltrane {

SeriesFacet::SeriesFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    // The build functions below capture these plain entry pointers, so the entries they point to
    // must outlive the two made here.
    auto *settings = registry.facet<SettingsFacet>().settingsStoreProvider();
    auto *api = registry.facet<AccountFacet>().apiClientProvider();
    LibraryFacet &library = registry.facet<LibraryFacet>();
    auto *scope = library.activeLibraryScopeProvider();
    auto *database = library.databaseProvider();
    ProviderGraph &g = graph();

    m_collectionService = add(new ServiceEntry<CollectionService>(
        g, QStringLiteral("collectionServiceProvider"), [scope, api, settings](EntryReader &r) {
            // Raises when there is no scope, which fails the entry instead of giving a null
            // service.
            LibraryScope active = requireScope(r.watch(scope));
            return std::make_shared<CollectionService>(r.watch(api), r.watch(settings), std::move(active),
                                                       r.stillAlive());
        }));

    using Books = StreamEntry<QList<Book>>;
    m_seriesBooks = add(new Books(g, QStringLiteral("seriesBooksProvider"),
                                  [database](EntryReader &r) -> std::optional<Books::Followed> {
                                      auto db = r.watch(database);
                                      // No database means no stream to follow, which is not
                                      // treated as a failure.
                                      if (!db)
                                          return std::nullopt;
                                      // The screen shows only a few fields of each copy; reading
                                      // just those, from their own index, keeps a write to one
                                      // copy from reading the whole table again.
                                      return Books::Followed{SeriesCopies::watch(*db), db};
                                  }));
}

} // namespace veltrane
