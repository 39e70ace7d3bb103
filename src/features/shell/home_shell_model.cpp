/*
 * Keeps the home screen's tab and desktop destination in step, so that the page survives a change
 * of layout. The width and platform setters lead to updateLayout(), while selectTab() and
 * selectDestination() both lead to show(), which changes the pair and sends the signals. Lists,
 * labels and page maps are computed from this state on each read, so a change must emit the notify
 * signal of every property derived from it. Scan and find push routes carrying the current list,
 * and the first frame starts one asynchronous welcome check.
 */
#include "features/shell/home_shell_model.h"

#include "app/route_table.h"
#include "data/settings/settings_store.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"

#include <QCoroTask>
#include <QSysInfo>
#include <QUrl>

namespace veltrane {

namespace {

const QString kLibrary = QStringLiteral("library");
const QString kWishlist = QStringLiteral("wishlist");

QUrl icon(const char *name)
{
    return QUrl(QStringLiteral("qrc:/assets/icons/") + QString::fromLatin1(name) + QStringLiteral(".svg"));
}

// The "filter" entry is present but holds an invalid QVariant, which QML sees as undefined.
QVariantMap shelfFields(const QString &title, const QString &list, const QUrl &emptyIcon,
                        const QString &emptyTitle, const QString &emptyMessage)
{
    return {
        {QStringLiteral("title"), title},
        {QStringLiteral("list"), list},
        {QStringLiteral("emptyIcon"), emptyIcon},
        {QStringLiteral("emptyTitle"), emptyTitle},
        {QStringLiteral("emptyMessage"), emptyMessage},
        {QStringLiteral("filter"), QVariant()},
    };
}

QVariantMap pageMap(const PageSpec &spec)
{
    return {{QStringLiteral("source"), spec.source}, {QStringLiteral("properties"), spec.properties}};
}

// The comparison is exact and case-sensitive. A name not listed here gets at most the rail layout,
// however wide the window.
bool isDesktopPlatform(const QString &platform)
{
    return platform == QStringLiteral("windows") || platform == QStringLiteral("linux")
           || platform == QStringLiteral("macos");
}

} // namespace

HomeShellModel::HomeShellModel(QObject *parent) : ScreenModel(parent), m_platform(runningPlatform())
{
    // The width is still 0 here, which gives BottomBar, the member's default, so no signal is sent
    // during construction.
    updateLayout();
}

QString HomeShellModel::runningPlatform()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#else
    return QSysInfo::productType();
#endif
}

void HomeShellModel::setWidth(qreal width)
{
    if (width == m_width)
        return;
    m_width = width;
    // Handlers of this signal still read the previous layout; layoutChanged follows from
    // updateLayout() if the new width crosses a limit.
    emit widthChanged();
    updateLayout();
}

void HomeShellModel::setPlatform(const QString &platform)
{
    if (platform == m_platform)
        return;
    m_platform = platform;
    emit platformChanged();
    updateLayout();
}

// Both limits are inclusive. On "linux" a width of 860 gives Desktop, 859 and 640 give Rail, and
// 639 gives BottomBar; on a platform that is not a desktop 860 gives Rail.
HomeShellModel::Layout HomeShellModel::layoutFor(qreal width, const QString &platform)
{
    if (isDesktopPlatform(platform) && width >= kDesktopMinWidth)
        return Desktop;
    return width >= kRailMinWidth ? Rail : BottomBar;
}

void HomeShellModel::updateLayout()
{
    const Layout layout = layoutFor(m_width, m_platform);
    if (layout == m_layout)
        return;
    // Read before m_layout changes, because scanButtonShown() depends on it. Going from BottomBar
    // to Rail on the insights tab, for example, turns the button on without any change of tab.
    const bool scanShown = scanButtonShown();
    // The destination stays: the next layout shows the same page.
    m_layout = layout;
    emit layoutChanged();
    if (scanShown != scanButtonShown())
        emit scanButtonShownChanged();
}

QString HomeShellModel::scanList() const
{
    // The tab alone does not decide: opening Tracking from the wishlist leaves WishlistTab
    // selected although its page is covered, and a scan then goes to the library.
    return m_selectedTab == WishlistTab && !tabbedPageShown() ? kWishlist : kLibrary;
}

QString HomeShellModel::scanTooltip() const
{
    return QStringLiteral("Scan a book into your ") + scanList();
}

bool HomeShellModel::scanButtonShown() const
{
    switch (m_layout) {
    case Desktop:
        return false;
    case Rail:
        return true;
    case BottomBar:
        return m_selectedTab != InsightsTab && !tabbedPageShown();
    }
    return false;
}

QString HomeShellModel::desktopList() const
{
    // Every destination but Wishlist scans and searches for the library, including those that show
    // no books list, such as Settings.
    return m_destination == Wishlist ? kWishlist : kLibrary;
}

QString HomeShellModel::desktopScanLabel() const
{
    return m_destination == Wishlist ? QStringLiteral("Scan into wishlist") : QStringLiteral("Scan or add books");
}

QVariantMap HomeShellModel::desktopPage() const
{
    switch (m_destination) {
    case Library:
        return pageMap(RouteTable::page(
            QStringLiteral("ShelfScreen"),
            shelfFields(QStringLiteral("My Library"), kLibrary, icon("menu_book_outlined"),
                        QStringLiteral("Your first shelf is ready."),
                        QStringLiteral("Add a book here, or scan it in the Veltrane mobile app. "
                                       "It will appear in both places."))));
    case Wishlist:
        return pageMap(RouteTable::page(
            QStringLiteral("ShelfScreen"),
            shelfFields(QStringLiteral("Books worth sharing."), kWishlist, icon("favorite_outlined"),
                        QStringLiteral("Your wishlist is waiting."),
                        QStringLiteral("Save books you would love to read, then share the list "
                                       "with friends and family."))));
    case Tracking:
        return pageMap(RouteTable::page(QStringLiteral("TrackingScreen"),
                                        {{QStringLiteral("currentLoansOnly"), false}}));
    case Insights:
        return pageMap(RouteTable::page(QStringLiteral("StatsScreen"), {}));
    case Series:
        return pageMap(RouteTable::page(QStringLiteral("SeriesScreen"), {}));
    case Tools:
        return pageMap(RouteTable::page(QStringLiteral("CollectionToolsScreen"), {}));
    case Account:
        return pageMap(RouteTable::page(QStringLiteral("AccountScreen"), {}));
    case Settings:
        return pageMap(RouteTable::page(QStringLiteral("SettingsScreen"), {}));
    }
    return {};
}

bool HomeShellModel::tabbedPageShown() const
{
    // A new destination counts as one without a tab unless it is added here and to the tab mapping
    // in selectDestination().
    return m_destination != Library && m_destination != Wishlist && m_destination != Insights;
}

QVariantMap HomeShellModel::tabbedPage() const
{
    // Reuses the desktop map, so a page without a tab has the same source and properties in all
    // layouts.
    return tabbedPageShown() ? desktopPage() : QVariantMap();
}

// The shelf tabs open the same screen and lists as desktopPage() but with texts of their own. An
// unknown tab gives an empty map.
QVariantMap HomeShellModel::tabPage(int tab) const
{
    switch (tab) {
    case LibraryTab:
        return pageMap(RouteTable::page(
            QStringLiteral("ShelfScreen"),
            shelfFields(QStringLiteral("My Library"), kLibrary, icon("menu_book_outlined"),
                        QStringLiteral("Your library is empty"),
                        QStringLiteral("Tap Scan to add a book by its barcode, or search for it by title."))));
    case WishlistTab:
        return pageMap(RouteTable::page(
            QStringLiteral("ShelfScreen"),
            shelfFields(QStringLiteral("Wishlist"), kWishlist, icon("favorite_outlined"),
                        QStringLiteral("No wishes yet"),
                        QStringLiteral("Scan books while you browse in a store, or add them manually "
                                       "to your wishlist."))));
    case InsightsTab:
        return pageMap(RouteTable::page(QStringLiteral("StatsScreen"), {}));
    default:
        return {};
    }
}

void HomeShellModel::show(int tab, MacDestination destination)
{
    // Both derived values are taken before anything changes, to be compared with the new ones
    // below.
    const bool scanShown = scanButtonShown();
    const QString list = scanList();
    // This flag is only ever turned on. It is set before the tab changes, so handlers of
    // selectedTabChanged already find it true.
    if (tab == InsightsTab && !m_insightsVisited) {
        m_insightsVisited = true;
        emit insightsVisitedChanged();
    }
    const bool tabChanged = tab != m_selectedTab;
    // The tab is stored before destinationChanged goes out, so its handlers see a matching pair;
    // the tab's own signal waits until both are set.
    m_selectedTab = tab;
    if (destination != m_destination) {
        m_destination = destination;
        emit destinationChanged();
    }
    // scanList and scanTooltip share this signal, and they can change while the tab stays. Going
    // from Wishlist to Tracking keeps WishlistTab but turns the list from wishlist to library.
    if (tabChanged || list != scanList())
        emit selectedTabChanged();
    if (scanShown != scanButtonShown())
        emit scanButtonShownChanged();
}

// Picking the tab that is already selected still matters: with Tracking shown over LibraryTab, it
// brings the destination back to Library. Unknown numbers are ignored.
void HomeShellModel::selectTab(int tab)
{
    switch (tab) {
    case LibraryTab:
        show(tab, Library);
        break;
    case WishlistTab:
        show(tab, Wishlist);
        break;
    case InsightsTab:
        show(tab, Insights);
        break;
    default:
        break;
    }
}

void HomeShellModel::selectDestination(int destination)
{
    // The range test guards the cast below and relies on Library being the first enumerator and
    // Settings the last.
    if (destination < Library || destination > Settings || destination == m_destination)
        return;
    const auto d = MacDestination(destination);
    // The tab of the same page, for when the window narrows.
    const int tab = d == Library ? LibraryTab : d == Wishlist ? WishlistTab : d == Insights ? InsightsTab : m_selectedTab;
    show(tab, d);
}

void HomeShellModel::scan()
{
    push(RouteTable::location(QStringLiteral("/scan"), {{QStringLiteral("list"), scanList()}}));
}

void HomeShellModel::desktopScan()
{
    push(RouteTable::location(QStringLiteral("/scan"), {{QStringLiteral("list"), desktopList()}}));
}

void HomeShellModel::desktopFind()
{
    push(RouteTable::location(QStringLiteral("/search"), {{QStringLiteral("list"), desktopList()}}));
}

void HomeShellModel::openInbox()
{
    push(QStringLiteral("/inbox"));
}

void HomeShellModel::firstFrameShown()
{
    if (m_welcomeChecked)
        return;
    // Set before the check starts, so a second call while the first is still waiting does not
    // start another.
    m_welcomeChecked = true;
    run(_checkWelcome(), QStringLiteral("The welcome check"));
}

QCoro::Task<void> HomeShellModel::_checkWelcome()
{
    // The model may be destroyed while the coroutine waits, so no member may be touched after the
    // co_await until this pointer has been tested. The local shared_ptr keeps the settings store
    // alive meanwhile.
    QPointer<HomeShellModel> self(this);
    ProviderRegistry *registry = this->registry();
    std::shared_ptr<SettingsStore> settings = registry ? registry->facet<SettingsFacet>().settingsStore() : nullptr;
    if (!settings)
        co_return;
    bool seen = false;
    try {
        seen = co_await settings->seenWelcome();
    } catch (...) {
        // An unreadable setting counts as seen: the guide stays a choice in
        // the settings screen rather than a page forced on every start.
        seen = true;
    }
    // self must stay the first operand, since the later ones read members. The platform is looked
    // at after the wait, so one set in the meantime counts; on macOS the guide is not pushed.
    if (!self || seen || m_platform == QStringLiteral("macos") || !context())
        co_return;
    // Set and announced before the push, so the flag is already true when the guide opens.
    m_welcomeOpened = true;
    emit welcomeOpenedChanged();
    push(QStringLiteral("/welcome"));
}

} // namespace veltrane
