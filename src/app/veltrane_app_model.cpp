/*
 * Ties together what one application view needs: router, screen context, theme and the moments
 * that start a sync. The registry has to be set before componentComplete(), which makes the
 * missing services, the navigator and the context once. From then on events drive it: the first
 * frame, a return to the foreground and the start of a session each lead to runSync(), and waiting
 * snack bars move to this view's host. Connections to objects that can be replaced are kept in
 * members, so a setter cuts the old one before it makes the new.
 */
#include "app/veltrane_app_model.h"

#include "app/router.h"
#include "app/view_ui_host.h"
#include "platform/app_lifecycle.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "theme/app_theme.h"


namespace veltrane {

namespace {

bool holdsSession(const AuthController::State &state)
{
    // A state without a value and a value that is empty both count as no session.
    return state.hasValue() && state.value().has_value();
}

} // namespace

VeltraneAppModel::VeltraneAppModel(QObject *parent)
    : QObject(parent), m_uiHost(new ViewUiHost(this))
{
    // The application's lifecycle, as long as this view lives.
    m_ownLifecycle = new ApplicationLifecycle(this);
    setLifecycle(m_ownLifecycle);
}

VeltraneAppModel::~VeltraneAppModel()
{
    // Stop observing the lifecycle first, then let the router go.
    disconnect(m_lifecycleConnection);
    // What this view had still to show goes to the next one (not back here).
    disconnect(m_handOverConnection);
    // The host is a child of this object and is destroyed only after this body, so its bars can
    // still be read here.
    if (m_handOver)
        m_handOver->put(m_uiHost->plainSnackBars());
    // Screens holding the context see the navigator and the host go with it.
    delete m_context;
    m_context = nullptr;
    // router() makes it without a parent, so it is deleted here. The navigator outlives it
    // briefly, and its guarded pointer turns null.
    delete m_router;
    m_router = nullptr;
}

void VeltraneAppModel::componentComplete()
{
    if (m_complete)
        return;
    // Set before the signals below: a listener that calls setServices() now gets its services
    // attached, and setRegistry() is refused from here on.
    m_complete = true;
    // Services set from outside take precedence. With neither services nor registry the view still
    // works: the theme mode is "dark" and runSync() does nothing.
    if (!m_services && m_registry) {
        m_ownServices = new RegistryViewServices(m_registry, this);
        m_services = m_ownServices;
        emit servicesChanged();
    }
    attachServices();
    m_navigator = new RouterNavigator(router(), this);
    m_context = new ScreenContext(m_registry, m_uiHost, m_navigator, this);
    emit contextChanged();
    takeHandedOver();
}

void VeltraneAppModel::setSnackBarHandOver(SnackBarHandOver *handOver)
{
    if (handOver == m_handOver)
        return;
    disconnect(m_handOverConnection);
    m_handOver = handOver;
    if (handOver)
        m_handOverConnection =
            connect(handOver, &SnackBarHandOver::waiting, this, &VeltraneAppModel::takeHandedOver);
    emit snackBarHandOverChanged();
    // Fetches bars that were put there before the connection was made; their signal has already
    // passed. Before completion this is left to componentComplete().
    if (m_complete)
        takeHandedOver();
}

void VeltraneAppModel::takeHandedOver()
{
    if (!m_handOver || !m_complete)
        return;
    for (const SnackBarRequest &bar : m_handOver->take())
        m_uiHost->showSnackBar(bar);
}

ProviderRegistry *VeltraneAppModel::registry() const
{
    return m_registry.data();
}

void VeltraneAppModel::setRegistry(ProviderRegistry *registry)
{
    // The context holds the registry it was made with: one per view.
    if (registry == m_registry || m_complete)
        return;
    m_registry = registry;
    emit registryChanged();
}

void VeltraneAppModel::setLibraryId(const QString &id)
{
    if (id == m_libraryId)
        return;
    m_libraryId = id;
    emit libraryIdChanged();
}

void VeltraneAppModel::setServices(AppViewServices *services)
{
    if (services == m_services)
        return;
    m_services = services;
    emit servicesChanged();
    if (m_complete)
        attachServices();
}

void VeltraneAppModel::attachServices()
{
    disconnect(m_themeConnection);
    disconnect(m_authConnection);
    m_hadSession.reset();
    if (m_services) {
        m_themeConnection = connect(m_services, &AppViewServices::themeModeChanged, this,
                                    &VeltraneAppModel::themeChanged);
        m_authConnection = connect(m_services, &AppViewServices::authStateChanged, this,
                                   &VeltraneAppModel::authStateChanged);
        // The state at this moment is the baseline: with services that already hold a session, the
        // next authStateChanged() does not take it for a new one.
        m_hadSession = holdsSession(m_services->authState());
    }
    // Sent even when the services are null, because themeMode() then falls back to its default.
    emit themeChanged();
}

Router *VeltraneAppModel::createRouter(QObject *parent)
{
    return new Router(QStringLiteral("/"), parent);
}

Router *VeltraneAppModel::router()
{
    if (!m_router)
        m_router = createRouter(nullptr);
    return m_router;
}

QString VeltraneAppModel::themeMode() const
{
    return m_services ? m_services->themeModeName() : QStringLiteral("dark");
}

bool VeltraneAppModel::dark() const
{
    const QString mode = themeMode();
    return AppTheme::usesDark(AppTheme::modeFromStored(mode), m_platformDark);
}

void VeltraneAppModel::setPlatformDark(bool dark)
{
    if (dark == m_platformDark)
        return;
    m_platformDark = dark;
    // Sent without checking whether dark() really changes; listeners may read the same value
    // again.
    emit themeChanged();
}

void VeltraneAppModel::firstFrameShown()
{
    if (m_firstFrameSeen)
        return;
    m_firstFrameSeen = true;
    emit firstFrameDoneChanged();
    runSync();
}

void VeltraneAppModel::setLifecycle(AppLifecycle *lifecycle)
{
    if (lifecycle == m_lifecycle)
        return;
    disconnect(m_lifecycleConnection);
    m_lifecycle = lifecycle;
    // Null is allowed; the view then hears of no return to the foreground.
    if (lifecycle)
        m_lifecycleConnection = connect(lifecycle, &AppLifecycle::changed, this, &VeltraneAppModel::lifecycleChanged);
}

void VeltraneAppModel::lifecycleChanged(bool resumed)
{
    // Back in the foreground; leaving it starts nothing.
    if (!resumed)
        return;
    runSync();
    emit returnedToForeground();
}

void VeltraneAppModel::authStateChanged()
{
    if (!m_services)
        return;
    const bool now = holdsSession(m_services->authState());
    const bool before = m_hadSession.value_or(false);
    // Stored before runSync(), so a change reported during that call is compared with the new
    // value. No session, session, session starts one sync, at the second state.
    m_hadSession = now;
    // Only the start of a session: sign-out, expiry and a change from one
    // session to another start nothing here.
    if (now && !before)
        runSync();
}

void VeltraneAppModel::runSync()
{
    if (m_services)
        m_services->runSync();
}

} // namespace veltrane
