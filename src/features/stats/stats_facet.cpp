/*
 * Keeps one live summary of the open library and decides when its feed runs. Each computation
 * drops the old feed, reads the database and listens to a new feed, whose answers count only while
 * that computation is the current one. Readers report whether they are shown, and from those
 * reports the feed is paused or resumed, including a feed made after the reports came in.
 */
#include "features/stats/stats_facet.h"

#include "data/db/app_database.h"
#include "providers/library_facet.h"
#include "screen/registry_clock.h"

namespace veltrane {

InsightsSummaryEntry::InsightsSummaryEntry(ProviderGraph &graph, PlainEntry<std::shared_ptr<AppDatabase>> *database,
                                           InsightsSummaryService::Clock clock)
    : AsyncEntry<InsightsSummary>(graph, QStringLiteral("insightsSummaryProvider")), m_database(database),
      m_clock(std::move(clock))
{
}

InsightsSummaryEntry::~InsightsSummaryEntry() { m_watch.reset(); }

void InsightsSummaryEntry::recompute()
{
    disposeValue();
    const quint64 computation = beginComputation();
    publishLoading();
    if (!isCurrent(computation))
        return;
    // If publishing the loading state has led to a newer computation, that one makes the feed, and
    // this one must not replace it.
    std::shared_ptr<AppDatabase> db = reader().watch(m_database);
    if (!db)
        return;
    m_watch = InsightsSummaryService(std::move(db), m_clock).watch();
    m_watch->listen(
        [this, computation](const InsightsSummary &summary) {
            if (isCurrent(computation))
                publishValue(summary);
        },
        [this, computation](std::exception_ptr error) {
            if (isCurrent(computation))
                publishFailure(std::move(error));
        });
    // A new feed has not heard the earlier reports, so a page that is already hidden has to pause
    // it here.
    applyPause();
}

void InsightsSummaryEntry::disposeValue()
{
    if (m_watch)
        m_watch->cancel();
    m_watch.reset();
}

bool InsightsSummaryEntry::paused() const
{
    // With no reports the feed runs, so a reader that never calls setShown() still gets its
    // summary. One hidden reader alone pauses it; one hidden and one shown keep it running.
    if (m_readers.isEmpty())
        return false;
    for (bool shown : m_readers)
        if (shown)
            return false;
    return true;
}

void InsightsSummaryEntry::setShown(const void *reader, bool shown)
{
    m_readers.insert(reader, shown);
    applyPause();
}

void InsightsSummaryEntry::forget(const void *reader)
{
    m_readers.remove(reader);
    applyPause();
}

void InsightsSummaryEntry::applyPause()
{
    if (!m_watch)
        return;
    if (paused())
        m_watch->pause();
    else
        m_watch->resume();
}

StatsFacet::StatsFacet(ProviderRegistry &registry) : StatsFacet(registry, Options{}) {}

StatsFacet::StatsFacet(ProviderRegistry &registry, Options options)
    : RegistryFacet(registry), m_options(std::move(options))
{
    auto *database = registry.facet<LibraryFacet>().databaseProvider();
    InsightsSummaryService::Clock clock;
    // The clock is copied into entries made later, so it holds a guarded pointer instead of a bare
    // reference to the registry.
    QPointer<ProviderRegistry> r = registryPointer();
    clock.now = [r] { return registryNowMs(r); };
    clock.startTimer = m_options.startTimer;
    m_summary = addFamily(new Family<int, InsightsSummaryEntry>([this, database, clock](const int &) {
        return new InsightsSummaryEntry(graph(), database, clock);
    }));
}

} // namespace veltrane
