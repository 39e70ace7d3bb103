/*
 * Keeps the page stack as a list model, each row holding the match, file and properties settled
 * when it was pushed. A change to the stack is made between the model's begin and end calls, then
 * the depth and current signals go out, and closing callbacks run last, so that they find the new
 * stack in place. One page is there from the constructor on and pop() spares the last, which is
 * why last() is read without a check. RouterNavigator forwards a screen's requests to this stack
 * and does nothing once the router is gone.
 */
#include "app/router.h"

namespace veltrane {

Router::Router(const QString &initialLocation, QObject *parent) : QAbstractListModel(parent)
{
    // Appended without the insert signals, since no view can be attached to the model yet.
    m_pages.append(makePage(initialLocation.isEmpty() ? QStringLiteral("/") : initialLocation));
}

// Each call takes a new key, so the same location pushed twice makes two separate pages. An
// unknown location makes a page as well, the not-found one.
Router::Page Router::makePage(const QString &location)
{
    Page page;
    page.key = m_nextKey++;
    page.match = RouteTable::match(location);
    page.spec = RouteTable::page(page.match);
    return page;
}

int Router::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_pages.size());
}

QVariant Router::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_pages.size())
        return {};
    const Page &page = m_pages.at(index.row());
    switch (role) {
    case KeyRole:
        return page.key;
    case LocationRole:
        return page.match.location;
    case PatternRole:
        return page.match.pattern;
    case ScreenRole:
        return page.match.screen;
    case FoundRole:
        return page.match.found;
    case ArgumentsRole:
        return page.match.arguments;
    case SourceRole:
        return page.spec.source;
    case PropertiesRole:
        return page.spec.properties;
    default:
        return {};
    }
}

QHash<int, QByteArray> Router::roleNames() const
{
    return {
        {KeyRole, "pageKey"},       {LocationRole, "location"},     {PatternRole, "pattern"},
        {ScreenRole, "screen"},     {FoundRole, "found"},           {ArgumentsRole, "arguments"},
        {SourceRole, "pageSource"}, {PropertiesRole, "pageProperties"},
    };
}

QString Router::currentLocation() const
{
    return m_pages.last().match.location;
}

QString Router::currentScreen() const
{
    return m_pages.last().match.screen;
}

void Router::append(Page page)
{
    const int row = int(m_pages.size());
    beginInsertRows({}, row, row);
    m_pages.append(std::move(page));
    endInsertRows();
    emit depthChanged();
    emit currentChanged();
}

void Router::push(const QString &location)
{
    push(location, {});
}

void Router::push(const QString &location, std::function<void()> closed)
{
    Page page = makePage(location);
    page.closed = std::move(closed);
    append(std::move(page));
}

void Router::pushPage(const QUrl &source, const QVariantMap &properties)
{
    pushPage(source, properties, {});
}

void Router::pushPage(const QUrl &source, const QVariantMap &properties, std::function<void()> closed)
{
    Page page;
    page.key = m_nextKey++;
    page.match.found = true;
    // The file name up to its first dot: ".../RoutePlaceholderPage.qml" gives
    // "RoutePlaceholderPage". A screen that is not built is therefore reported under the
    // placeholder's name when it is pushed by name.
    page.match.screen = source.fileName().section(QLatin1Char('.'), 0, 0);
    page.match.arguments = properties;
    page.spec.source = source;
    page.spec.properties = properties;
    page.closed = std::move(closed);
    append(std::move(page));
}

void Router::go(const QString &location)
{
    // Every page, the root included, is built anew. The replaced pages are
    // told of their closing top first, once the new stack stands: a listener
    // may push again.
    QList<std::function<void()>> closed;
    // Moved out now because clear() destroys the pages; a stack of A, B, C is told in the order C,
    // B, A.
    for (auto it = m_pages.rbegin(); it != m_pages.rend(); ++it)
        if (it->closed)
            closed.append(std::move(it->closed));
    beginResetModel();
    m_pages.clear();
    m_pages.append(makePage(location));
    endResetModel();
    emit depthChanged();
    emit currentChanged();
    // The list is local, so a callback that pushes or goes elsewhere does not disturb this loop.
    for (const auto &fn : std::as_const(closed))
        fn();
}

bool Router::pop()
{
    if (m_pages.size() <= 1)
        return false;
    emit aboutToPop(m_pages.last().match.location);
    // A listener may have changed the stack.
    if (m_pages.size() <= 1)
        return false;
    // Worked out after the signal, so the page removed is the one on top now, even if a listener
    // changed the stack.
    const int row = int(m_pages.size()) - 1;
    std::function<void()> closed = std::move(m_pages.last().closed);
    beginRemoveRows({}, row, row);
    m_pages.removeLast();
    endRemoveRows();
    emit depthChanged();
    emit currentChanged();
    if (closed)
        closed();
    return true;
}

QString Router::buildLocation(const QString &path, const QVariantMap &query)
{
    QList<QPair<QString, QString>> pairs;
    // The map iterates by key, not in the order written: {list: "wishlist", edit: 1} gives
    // "?edit=1&list=wishlist".
    for (auto it = query.begin(); it != query.end(); ++it)
        pairs.append({it.key(), it.value().toString()});
    return RouteTable::location(path, pairs);
}

RouterNavigator::RouterNavigator(Router *router, QObject *parent) : Navigator(parent), m_router(router)
{
    if (router)
        connect(router, &Router::aboutToPop, this, &Navigator::aboutToPop);
}

void RouterNavigator::push(const QString &location)
{
    if (m_router)
        m_router->push(location);
}

void RouterNavigator::go(const QString &location)
{
    if (m_router)
        m_router->go(location);
}

bool RouterNavigator::pop()
{
    // False means either that only the root page is left or that the router no longer exists.
    return m_router && m_router->pop();
}

void RouterNavigator::pushScreen(const QString &screen)
{
    pushScreenThen(screen, {});
}

void RouterNavigator::pushThen(const QString &location, PageClosed closed)
{
    if (m_router)
        m_router->push(location, std::move(closed));
}

void RouterNavigator::pushScreenThen(const QString &screen, PageClosed closed)
{
    if (!m_router)
        return;
    // The name is resolved to a file without arguments, so a built screen starts with its own
    // defaults and its page has no location.
    const PageSpec spec = RouteTable::page(screen, {});
    m_router->pushPage(spec.source, spec.properties, std::move(closed));
}

} // namespace veltrane
