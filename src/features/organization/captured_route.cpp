#include "features/organization/captured_route.h"

#include "data/graph/provider_entries.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"

#include <QTimer>

namespace veltrane {

CapturedRoute::CapturedRoute(ProviderRegistry *registry, std::shared_ptr<AppDatabase> database,
                             std::function<bool()> isCurrent, QObject *parent)
    : QObject(parent), m_registry(registry), m_database(std::move(database)), m_isCurrent(std::move(isCurrent))
{
    if (m_registry) {
        connect(m_registry->activeLibraryScopeProvider(), &ProviderNode::changed, this,
                &CapturedRoute::scheduleRecheck);
        connect(m_registry->databaseProvider(), &ProviderNode::changed, this, &CapturedRoute::scheduleRecheck);
    }
}

CapturedRoute::~CapturedRoute() = default;

bool CapturedRoute::isCurrent() const
{
    return m_isCurrent && m_isCurrent();
}

bool CapturedRoute::validate() const
{
    ProviderRegistry *r = m_registry;
    if (!r || !m_database || m_lost)
        return false;
    if (r->activeLibraryScopeProvider()->state().state() != AsyncState::value)
        return false;
    std::shared_ptr<AppDatabase> open;
    try {
        open = r->database();
    } catch (...) {
        return false;
    }
    return open == m_database && isCurrent();
}

void CapturedRoute::scheduleRecheck()
{
    if (m_scheduled || m_lost)
        return;
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_scheduled = false;
        recheck();
    });
}

void CapturedRoute::recheck()
{
    if (m_lost || validate())
        return;
    m_lost = true;
    emit lost();
}

} // namespace veltrane
