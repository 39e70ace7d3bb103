/*
 * Builds the notification and feed services over the open database and follows one inbox stream
 * per page number. A library switch changes the database entry, which rebuilds both services and,
 * through the feed service, the inbox pages. With no database the services are null and the pages
 * follow nothing.
 */
#include "providers/feeds_facet.h"

#include "data/db/app_database.h"
#include "data/feeds/inbox_page.h"
#include "data/feeds/native_feed_service.h"
#include "data/feeds/notification_service.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "providers/library_facet.h"

namespace veltrane {

FeedsFacet::FeedsFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    auto *database = registry.facet<LibraryFacet>().databaseProvider();
    ProviderGraph &g = graph();

    m_notificationService = add(new ServiceEntry<NotificationService>(
        g, QStringLiteral("notificationServiceProvider"),
        [this, database](EntryReader &r) -> std::shared_ptr<NotificationService> {
            auto db = r.watch(database);
            // The service receives the shared database pointer itself. Its clock calls now() on
            // this facet, so it may be used only while the facet lives.
            return db ? std::make_shared<NotificationService>(db, [this] { return now(); }) : nullptr;
        }));

    m_nativeFeedService = add(new ServiceEntry<NativeFeedService>(
        g, QStringLiteral("nativeFeedServiceProvider"),
        [this, database](EntryReader &r) -> std::shared_ptr<NativeFeedService> {
            auto db = r.watch(database);
            return db ? std::make_shared<NativeFeedService>(db, [this] { return now(); }) : nullptr;
        }));

    m_inboxPage = addFamily(new Family<int, Inbox>([this](const int &page) {
        return new Inbox(graph(), QStringLiteral("inboxPageProvider(%1)").arg(page),
                         [this, page](EntryReader &r) -> std::optional<Inbox::Followed> {
                             auto feeds = r.watch(m_nativeFeedService);
                             if (!feeds)
                                 return std::nullopt;
                             // The feed service goes along with the stream it made, so the two can
                             // be kept together.
                             return Inbox::Followed{feeds->watchInbox(page), feeds};
                         });
    }));
}

} // namespace veltrane
