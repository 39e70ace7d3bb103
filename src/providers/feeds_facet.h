#pragma once

// The registry's notifications and in-app feed of the open library, and the
// family of inbox pages.

#include "data/graph/family.h"
#include "providers/provider_registry.h"

namespace veltrane {

struct InboxPage;
class NativeFeedService;
class NotificationService;
template <typename T>
class StreamEntry;

class FeedsFacet : public RegistryFacet {
public:
    explicit FeedsFacet(ProviderRegistry &registry);

    // Null while no database is open.
    ServiceEntry<NotificationService> *notificationServiceProvider() const { return m_notificationService; }
    ServiceEntry<NativeFeedService> *nativeFeedServiceProvider() const { return m_nativeFeedService; }
    // NativeFeedService::watchInbox(page).
    using Inbox = StreamEntry<InboxPage>;
    Family<int, Inbox> &inboxPage() const { return *m_inboxPage; }

private:
    ServiceEntry<NotificationService> *m_notificationService = nullptr;
    ServiceEntry<NativeFeedService> *m_nativeFeedService = nullptr;
    Family<int, Inbox> *m_inboxPage = nullptr;
};

} // namespace veltrane
