/*
 * Wires loan tracking and reminders into the graph: two families of streams drawn from the feed
 * service, and one reminder service over the settings store. The stream entries have nothing to
 * follow while the feed service is null, and they are recomputed when it is replaced. The reminder
 * service is made even without a store, with reads and writes that fail once awaited.
 */
#include "providers/loans_facet.h"

#include "data/db/watch.h"
#include "data/feeds/native_feed_service.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/loans/loan_reminder_service.h"
#include "data/settings/settings_store.h"
#include "platform/loan_reminder_backend.h"
#include "providers/feeds_facet.h"
#include "providers/settings_facet.h"
#include "util/errors.h"

#include <QCoroTask>

namespace veltrane {

namespace {

QCoro::Task<std::optional<QString>> unavailableRead()
{
    throw StateError(QStringLiteral("The settings could not be opened."));
    // Never reached, but it makes the function a coroutine: the throw is then stored in the task
    // and raised where the task is awaited. Without it the exception would leave the call itself.
    co_return std::nullopt;
}

QCoro::Task<void> unavailableWrite()
{
    throw StateError(QStringLiteral("The settings could not be opened."));
    co_return;
}

} // namespace

LoansFacet::LoansFacet(ProviderRegistry &registry, std::shared_ptr<NativeLoanReminderBackend> backend)
    : RegistryFacet(registry)
{
    SettingsFacet *settings = &registry.facet<SettingsFacet>();
    auto *feeds = registry.facet<FeedsFacet>().nativeFeedServiceProvider();
    ProviderGraph &g = graph();
    // Resolved once and captured by value below, so each rebuild of the reminder service gets the
    // same backend.
    if (!backend)
        backend = platformLoanReminderBackend();

    m_trackingPage = addFamily(new Family<TrackingKey, Tracking, TrackingKeyHash>([this, feeds](const TrackingKey &key) {
        // The name spells out the key: history 1, loansOnly 0 and page 2 give trackingPage(1,0,2).
        return new Tracking(graph(),
                            QStringLiteral("trackingPage(%1,%2,%3)").arg(int(key.history)).arg(int(key.loansOnly)).arg(key.page),
                            [feeds, key](EntryReader &r) -> std::optional<Tracking::Followed> {
                                auto service = r.watch(feeds);
                                if (!service)
                                    return std::nullopt;
                                return Tracking::Followed{service->watchTracking(key), service};
                            });
    }));

    m_loanReminderService = add(new ServiceEntry<LoanReminderService>(
        g, QStringLiteral("loanReminderServiceProvider"),
        [this, settings, backend](EntryReader &r) {
            // Settings that could not be opened fail each read and write
            // (and with them a pass), not the service the card shows.
            std::shared_ptr<SettingsStore> store = settings->watchOrNull(r);
            // The callbacks hold the store by value, so it lives at least as long as they do; a
            // newly published store reaches the service only through a rebuild, which makes new
            // callbacks.
            auto service = std::make_shared<LoanReminderService>(
                backend,
                [store](QString key) {
                    return store ? store->read(std::move(key)) : unavailableRead();
                },
                [store](QString key, QString value) {
                    return store ? store->writeLocalReminderSetting(std::move(key), std::move(value))
                                 : unavailableWrite();
                },
                [this] { return now(); });
            return service;
        },
        [](std::shared_ptr<LoanReminderService> &service) {
            if (service)
                service->dispose();
        }));

    m_reminderCandidates = addFamily(new Family<QString, Candidates>([this, feeds](const QString &libraryId) {
        return new Candidates(graph(), QStringLiteral("reminderCandidates(%1)").arg(libraryId),
                              [this, feeds, libraryId](EntryReader &r) -> std::optional<Candidates::Followed> {
                                  // Both inputs are watched before the null check, so the
                                  // subscriptions exist even when there is no stream yet. The
                                  // reminder service's value is discarded: watching it serves to
                                  // recompute this stream whenever that service is rebuilt.
                                  auto service = r.watch(feeds);
                                  (void)r.watch(m_loanReminderService);
                                  if (!service)
                                      return std::nullopt;
                                  return Candidates::Followed{service->watchReminders(libraryId), service};
                              });
    }));
}

} // namespace veltrane
