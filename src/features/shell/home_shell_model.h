#pragma once

#include "screen/screen_model.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

namespace veltrane {

// The state of the home screen: the tab of the tabbed layouts, whether the
// insights were asked for, the desktop shell's destination, which of the
// three layouts the window's width calls for, and the one welcome check.
// A resize never changes the page: the tab and the destination follow each
// other, and a destination that has no tab (tracking, series, tools,
// account, settings) stays on show in the tabbed layouts until a tab is
// picked.
class HomeShellModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // The window's width in logical pixels.
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY widthChanged)
    // "windows", "linux", "macos" or another platform's name; the running one by default.
    Q_PROPERTY(QString platform READ platform WRITE setPlatform NOTIFY platformChanged)
    Q_PROPERTY(Layout layout READ layout NOTIFY layoutChanged)
    Q_PROPERTY(int selectedTab READ selectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(bool insightsVisited READ insightsVisited NOTIFY insightsVisitedChanged)
    // The tabbed layouts' scan button.
    Q_PROPERTY(QString scanList READ scanList NOTIFY selectedTabChanged)
    Q_PROPERTY(QString scanTooltip READ scanTooltip NOTIFY selectedTabChanged)
    Q_PROPERTY(bool scanButtonShown READ scanButtonShown NOTIFY scanButtonShownChanged)
    // The desktop shell.
    Q_PROPERTY(MacDestination destination READ destination NOTIFY destinationChanged)
    Q_PROPERTY(QString desktopList READ desktopList NOTIFY destinationChanged)
    Q_PROPERTY(QString desktopScanLabel READ desktopScanLabel NOTIFY destinationChanged)
    // {source, properties} of the selected destination's page.
    Q_PROPERTY(QVariantMap desktopPage READ desktopPage NOTIFY destinationChanged)
    // The tabbed layouts: the page of a destination without a tab, shown in
    // place of the tabs' pages; empty while a tab's page is on show.
    Q_PROPERTY(QVariantMap tabbedPage READ tabbedPage NOTIFY destinationChanged)
    Q_PROPERTY(bool tabbedPageShown READ tabbedPageShown NOTIFY destinationChanged)
    // Whether the welcome guide was pushed by this shell.
    Q_PROPERTY(bool welcomeOpened READ welcomeOpened NOTIFY welcomeOpenedChanged)

public:
    enum Layout { Desktop, Rail, BottomBar };
    Q_ENUM(Layout)
    enum Tab { LibraryTab, WishlistTab, InsightsTab };
    Q_ENUM(Tab)
    // In sidebar order.
    enum MacDestination { Library, Wishlist, Tracking, Insights, Series, Tools, Account, Settings };
    Q_ENUM(MacDestination)

    static constexpr qreal kDesktopMinWidth = 860;
    static constexpr qreal kRailMinWidth = 640;

    explicit HomeShellModel(QObject *parent = nullptr);

    qreal width() const { return m_width; }
    void setWidth(qreal width);
    const QString &platform() const { return m_platform; }
    void setPlatform(const QString &platform);

    static Layout layoutFor(qreal width, const QString &platform);
    static QString runningPlatform();

    Layout layout() const { return m_layout; }
    int selectedTab() const { return m_selectedTab; }
    bool insightsVisited() const { return m_insightsVisited; }
    QString scanList() const;
    QString scanTooltip() const;
    bool scanButtonShown() const;
    MacDestination destination() const { return m_destination; }
    QString desktopList() const;
    QString desktopScanLabel() const;
    QVariantMap desktopPage() const;
    QVariantMap tabbedPage() const;
    bool tabbedPageShown() const;
    bool welcomeOpened() const { return m_welcomeOpened; }

    Q_INVOKABLE void selectTab(int tab);
    Q_INVOKABLE void selectDestination(int destination);
    // The tabbed layouts' scan button: the scan screen for the list on show.
    Q_INVOKABLE void scan();
    // The desktop shell's scan and find buttons.
    Q_INVOKABLE void desktopScan();
    Q_INVOKABLE void desktopFind();
    // The bell of the side bar and the rail: the notification inbox.
    Q_INVOKABLE void openInbox();

    // The home screen drew its first frame: the welcome check, once.
    Q_INVOKABLE void firstFrameShown();

    // The fields of the shelf pages, for the tabbed layouts ({source, properties}).
    Q_INVOKABLE QVariantMap tabPage(int tab) const;

    // The welcome check that firstFrameShown() starts: the guide is pushed
    // once, unless it was seen.
    QCoro::Task<void> _checkWelcome();

signals:
    void widthChanged();
    void platformChanged();
    void layoutChanged();
    void selectedTabChanged();
    void insightsVisitedChanged();
    void scanButtonShownChanged();
    void destinationChanged();
    void welcomeOpenedChanged();

private:
    void updateLayout();
    // Sets the tab and the destination together, with their signals.
    void show(int tab, MacDestination destination);

    qreal m_width = 0;
    QString m_platform;
    Layout m_layout = BottomBar;
    int m_selectedTab = LibraryTab;
    bool m_insightsVisited = false;
    MacDestination m_destination = Library;
    bool m_welcomeChecked = false;
    bool m_welcomeOpened = false;
};

} // namespace veltrane
