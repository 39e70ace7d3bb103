#pragma once

// The registry's shelf tracking and loan reminders: the tracking feed's
// pages, the whole run's reminder service and the open library's reminder
// candidates.

#include "data/feeds/reminder_candidates.h"
#include "data/feeds/tracking_page.h"
#include "data/graph/family.h"
#include "providers/provider_registry.h"

#include <QString>

#include <functional>
#include <memory>

namespace veltrane {

class LoanReminderService;
class NativeLoanReminderBackend;

class LoansFacet : public RegistryFacet {
public:
    // `backend` null: the platform's.
    explicit LoansFacet(ProviderRegistry &registry, std::shared_ptr<NativeLoanReminderBackend> backend = {});

    // NativeFeedService::watchTracking(key) of the open library.
    using Tracking = StreamEntry<TrackingPage>;
    Family<TrackingKey, Tracking, TrackingKeyHash> &trackingPage() const { return *m_trackingPage; }
    // Whole run, over the settings store; disposed with its entry.
    ServiceEntry<LoanReminderService> *loanReminderServiceProvider() const { return m_loanReminderService; }
    // NativeFeedService::watchReminders(library id). Each delivery is a new
    // object, so a reader can tell a new result from a repeated one.
    using Candidates = StreamEntry<std::shared_ptr<const ReminderCandidates>>;
    Family<QString, Candidates> &reminderCandidates() const { return *m_reminderCandidates; }

private:
    Family<TrackingKey, Tracking, TrackingKeyHash> *m_trackingPage = nullptr;
    ServiceEntry<LoanReminderService> *m_loanReminderService = nullptr;
    Family<QString, Candidates> *m_reminderCandidates = nullptr;
};

} // namespace veltrane
