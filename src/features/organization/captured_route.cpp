/*
 * Turns change signals from the library scope and the database into at most one queued check at a
 * time, and ends in a single lost signal after which the route stays invalid.
 */
#include "features/organization/captured_route.h"

#include "data/graph/provider_entries.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"

#include <QTimer>

namespace veltrane {

CapturedRoute::CapturedRoute(ProviderRegistry *registry, std::shared_ptr<AppDatabase> database,
                             std::function<bool()> isCurrent, QObject *parent)
    : QObject(parent), m_session(registry), m_database(std::move(database)), m_isCurrent(std::move(isCurrent))
{
    if (registry) {
        connect(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), &ProviderNode::changed, this, &CapturedRoute::scheduleRecheck);
        connect(registry->facet<LibraryFacet>().databaseProvider(), &ProviderNode::changed, this, &CapturedRoute::scheduleRecheck);
    }
}

CapturedRoute::~CapturedRoute() = default;

bool CapturedRoute::isCurrent() const
{
    return m_isCurrent && m_isCurrent();
}

bool CapturedRoute::validate() const
{
    // Nothing sets m_lost back to false, so the same database coming back does not make the route
    // valid again.
    if (!m_database || m_lost || !m_session.stillCurrent() || !m_session.settled())
        return false;
    // The caller's library may have been replaced before the dialog opened.
    return m_session.holds(m_database) && isCurrent();
}

void CapturedRoute::scheduleRecheck()
{
    if (m_scheduled || m_lost)
        return;
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the check, so a change signalled while validate() runs can queue another
        // one.
        m_scheduled = false;
        recheck();
    });
}

void CapturedRoute::recheck()
{
    if (m_lost || validate())
        return;
    // Set before the signal, so a slot that calls recheck() again cannot make it emit twice.
    m_lost = true;
    emit lost();
}

} // namespace veltrane
