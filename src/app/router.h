#pragma once

#include "app/route_table.h"
#include "screen/screen_context.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

// The navigation stack of one application view: one row per page, the root
// first. Pushing adds a page on top (popping returns to what was below);
// going to a location replaces the whole stack. The view builds one page per
// row and shows only the top one, so pages below keep their state.
class Router : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application view makes its router.")
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
    Q_PROPERTY(bool canPop READ canPop NOTIFY depthChanged)
    Q_PROPERTY(QString currentLocation READ currentLocation NOTIFY currentChanged)
    Q_PROPERTY(QString currentScreen READ currentScreen NOTIFY currentChanged)

public:
    enum Role {
        KeyRole = Qt::UserRole + 1, // int "pageKey": the page's key, never reused by this router
        LocationRole,               // QString: the location as asked for; empty for a page pushed by its file
        PatternRole,                // QString: the matched route's pattern; empty when none matched
        ScreenRole,                 // QString: the screen's class name; "NotFoundPage" when not found
        FoundRole,                  // bool: whether the location named a screen it could build
        ArgumentsRole,              // QVariantMap: the screen's fields, by name
        SourceRole,                 // QUrl "pageSource": the page's QML file
        PropertiesRole,             // QVariantMap "pageProperties": the page's initial properties
    };

    struct Page {
        int key = 0;
        RouteMatch match;  // for a plain page: screen and arguments only
        PageSpec spec;
        // Told once the page has left the stack (Navigator::PageClosed).
        std::function<void()> closed;
    };

    // Starts with one page at initialLocation ("/" when the platform names none).
    explicit Router(const QString &initialLocation = QStringLiteral("/"), QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int depth() const { return int(m_pages.size()); }
    bool canPop() const { return m_pages.size() > 1; }
    QString currentLocation() const;
    QString currentScreen() const;
    const QList<Page> &pages() const { return m_pages; }
    const Page &top() const { return m_pages.last(); }

    // A new page for the location on top of the stack.
    Q_INVOKABLE void push(const QString &location);
    // The same; `closed` runs once the page has left the stack, by a pop or
    // a go, after the stack's signals. A router destroyed first never calls it.
    void push(const QString &location, std::function<void()> closed);
    // The stack replaced by one page for the location.
    Q_INVOKABLE void go(const QString &location);
    // A screen opened directly as a page, without a path.
    Q_INVOKABLE void pushPage(const QUrl &source, const QVariantMap &properties = {});
    void pushPage(const QUrl &source, const QVariantMap &properties, std::function<void()> closed);
    // Removes the top page; false (and nothing removed) for the root page.
    Q_INVOKABLE bool pop();

    // "/scan" and {list: "wishlist"} give "/scan?list=wishlist".
    Q_INVOKABLE static QString buildLocation(const QString &path, const QVariantMap &query = {});

signals:
    void depthChanged();
    void currentChanged();
    // The top page is about to go by a pop (not by a go, which replaces the
    // whole stack); its page still stands.
    void aboutToPop(const QString &location);

private:
    Page makePage(const QString &location);
    void append(Page page);

    QList<Page> m_pages;
    int m_nextKey = 1;
};

// The navigation of a view's screens: its router.
class RouterNavigator : public Navigator {
    Q_OBJECT
public:
    explicit RouterNavigator(Router *router, QObject *parent = nullptr);

    void push(const QString &location) override;
    void go(const QString &location) override;
    bool pop() override;
    void pushScreen(const QString &screen) override;
    void pushThen(const QString &location, PageClosed closed) override;
    void pushScreenThen(const QString &screen, PageClosed closed) override;

private:
    QPointer<Router> m_router;
};

} // namespace veltrane
