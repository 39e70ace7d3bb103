#pragma once

// The registry's stats: the live summary of the open library. The stats
// screen is its one reader, so the facet lives beside it; the registry makes
// it on that screen's first ask, like any facet.

#include "data/graph/family.h"
#include "data/graph/provider_entries.h"
#include "data/stats/insights_summary_service.h"
#include "providers/provider_registry.h"

#include <QHash>

#include <memory>

namespace veltrane {

class AppDatabase;

// InsightsSummaryService::watch of a new service over the open library's
// database, made anew with every database (a library switch ends the old
// feed). Loading while no library is open.
//
// Readers that show the summary say so with setShown(reader, …): while
// readers have told it and none of them is shown (a tab not selected, a page
// under another), the feed is paused; shown again it loads once and the
// minute's timer runs again.
class InsightsSummaryEntry : public AsyncEntry<InsightsSummary> {
public:
    InsightsSummaryEntry(ProviderGraph &graph, PlainEntry<std::shared_ptr<AppDatabase>> *database,
                         InsightsSummaryService::Clock clock);
    ~InsightsSummaryEntry() override;

    void setShown(const void *reader, bool shown);
    // The reader is gone.
    void forget(const void *reader);
    bool paused() const;
    // The feed of the current computation (null while no library is open).
    InsightsSummaryWatch *watch() const { return m_watch.get(); }

protected:
    void recompute() override;
    void disposeValue() override;

private:
    void applyPause();

    PlainEntry<std::shared_ptr<AppDatabase>> *m_database;
    InsightsSummaryService::Clock m_clock;
    std::unique_ptr<InsightsSummaryWatch> m_watch;
    QHash<const void *, bool> m_readers;
};

class StatsFacet : public RegistryFacet {
public:
    struct Options {
        // The minute's timer; default: a QTimer. The value expression's
        // time is the registry's clock.
        InsightsSummaryService::StartTimer startTimer;
    };

    explicit StatsFacet(ProviderRegistry &registry);
    StatsFacet(ProviderRegistry &registry, Options options);

    // The one summary feed, alive while a reader holds it.
    EntryHandle<InsightsSummaryEntry> insightsSummaryProvider() const { return m_summary->get(0); }

private:
    Options m_options;
    Family<int, InsightsSummaryEntry> *m_summary = nullptr;
};

} // namespace veltrane
