/*
 * Gives view-models one object through which to reach the registry, the UI host and the navigator.
 * Each of the three may be null, so navigation calls quietly do nothing without a navigator, and
 * callers of the getters have to check the result.
 */
#include "screen/screen_context.h"

#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "screen/ui_host.h"

namespace veltrane {

Navigator::~Navigator() = default;

ScreenContext::ScreenContext(ProviderRegistry *registry, UiHost *uiHost, Navigator *navigator, QObject *parent)
    : QObject(parent), m_registry(registry), m_uiHost(uiHost), m_navigator(navigator)
{
}

ScreenContext::~ScreenContext() = default;

ProviderRegistry *ScreenContext::registry() const
{
    return m_registry.data();
}

UiHost *ScreenContext::uiHost() const
{
    return m_uiHost.data();
}

Navigator *ScreenContext::navigator() const
{
    return m_navigator.data();
}

LibrarySession ScreenContext::session() const
{
    // Each call takes a new snapshot. Keep the one from the start of an action across a wait,
    // since asking again afterwards would describe whichever library is open by then.
    return LibrarySession(m_registry.data());
}

void ScreenContext::push(const QString &location) const
{
    if (m_navigator)
        m_navigator->push(location);
}

void ScreenContext::go(const QString &location) const
{
    if (m_navigator)
        m_navigator->go(location);
}

void ScreenContext::pushScreen(const QString &screen) const
{
    if (m_navigator)
        m_navigator->pushScreen(screen);
}

void ScreenContext::pushThen(const QString &location, Navigator::PageClosed closed) const
{
    // Without a navigator the callback is dropped and never called.
    if (m_navigator)
        m_navigator->pushThen(location, std::move(closed));
}

void ScreenContext::pushScreenThen(const QString &screen, Navigator::PageClosed closed) const
{
    if (m_navigator)
        m_navigator->pushScreenThen(screen, std::move(closed));
}

bool ScreenContext::pop() const
{
    return m_navigator && m_navigator->pop();
}

} // namespace veltrane
