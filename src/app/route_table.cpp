/*
 * Resolves locations to screens, and screens to QML pages. match() splits a location into path and
 * query, compares the path segment by segment with the registered patterns in their order, and
 * lets the first fitting route build its arguments; page() turns that match, or a bare screen
 * name, into a file with initial properties. Routes and name-only screens sit in two process-wide
 * lists without a lock, so both have to be filled before lookups begin.
 */
#include "app/route_table.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrlQuery>

namespace veltrane {

namespace {

const QString kNotFound = QStringLiteral("NotFoundPage");

QString qmlFile(const char *path)
{
    return QStringLiteral("qrc:/Veltrane/") + QString::fromLatin1(path);
}

QList<RouteDefinition> &table()
{
    static QList<RouteDefinition> routes;
    return routes;
}

// Screens opened only by name, never by a location: a pattern no location matches.
QList<RouteDefinition> &pages()
{
    static QList<RouteDefinition> screens;
    return screens;
}

// Routes are searched before pages, so a screen registered both ways takes its source from its
// first route, even if that source is empty. The pointer holds only until the list grows.
const RouteDefinition *routeOfScreen(const QString &screen)
{
    for (const RouteDefinition &route : table()) {
        if (route.screen == screen)
            return &route;
    }
    for (const RouteDefinition &page : pages()) {
        if (page.screen == screen)
            return &page;
    }
    return nullptr;
}

} // namespace

std::optional<QString> RouteParameters::queryValue(const QString &name) const
{
    // "?list=" gives an empty string, a missing "list" gives none. For a repeated name the first
    // value counts, unlike RouteMatch::query, which keeps the last.
    if (!query.hasQueryItem(name))
        return std::nullopt;
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

void RouteTable::add(RouteDefinition route)
{
    for (RouteDefinition &existing : table()) {
        // Patterns are compared as text: "/book/:id" and "/book/:key" are two entries, and the one
        // added first wins in match().
        if (existing.pattern == route.pattern) {
            existing = std::move(route);
            return;
        }
    }
    table().append(std::move(route));
}

void RouteTable::addPage(const QString &screen, const QUrl &source)
{
    for (RouteDefinition &existing : pages()) {
        if (existing.screen == screen) {
            existing.source = source;
            return;
        }
    }
    pages().append({QString(), screen, source, {}});
}

const QList<RouteDefinition> &RouteTable::routes()
{
    return table();
}

std::optional<qint64> RouteTable::parseDecimal(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // The digits can still be too large: 9223372036854775808 is one more than qint64 holds.
    if (!ok)
        return std::nullopt;
    return value;
}

QString RouteTable::destinationList(const std::optional<QString> &list)
{
    return list && *list == QStringLiteral("wishlist") ? QStringLiteral("wishlist") : QStringLiteral("library");
}

QString RouteTable::location(const QString &path, const QList<QPair<QString, QString>> &query)
{
    if (query.isEmpty())
        return path;
    QStringList pairs;
    for (const auto &[name, value] : query) {
        // Only what would change the query's meaning is escaped.
        const QByteArray encoded = QUrl::toPercentEncoding(value, "!$'()*,;:@/?");
        // A value "a&b=c" becomes "a%26b%3Dc", which match() decodes again. Names are joined
        // unescaped, so they must hold no delimiters.
        pairs.append(name + QLatin1Char('=') + QString::fromLatin1(encoded));
    }
    return path + QLatin1Char('?') + pairs.join(QLatin1Char('&'));
}

RouteMatch RouteTable::match(const QString &location)
{
    RouteMatch result;
    result.location = location;
    // Set to not found from the start, so that each early return below is already a complete
    // answer.
    result.screen = kNotFound;

    const qsizetype mark = location.indexOf(QLatin1Char('?'));
    QString path = mark < 0 ? location : location.left(mark);
    const QUrlQuery query(mark < 0 ? QString() : location.mid(mark + 1));
    result.path = path;
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded))
        result.query.insert(name, value);

    // Paths are absolute; "/library/" names the same page as "/library".
    if (!path.startsWith(QLatin1Char('/')))
        return result;
    // Without the "//" test, the location "//" would be cut to "/" and taken for the root.
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')) && !path.endsWith(QStringLiteral("//")))
        path.chop(1);
    const QStringList given = path.split(QLatin1Char('/'));
    // "//" or "/book//x": an empty segment names nothing.
    if (path != QStringLiteral("/") && given.mid(1).contains(QString()))
        return result;

    // The first route that fits ends the search, so "/book/new" has to be added before "/book/:id"
    // to be reached.
    for (const RouteDefinition &route : routes()) {
        const QStringList parts = route.pattern.split(QLatin1Char('/'));
        if (parts.size() != given.size())
            continue;
        QVariantMap pathParameters;
        bool same = true;
        for (qsizetype i = 0; i < parts.size() && same; ++i) {
            if (parts[i].startsWith(QLatin1Char(':'))) {
                // Decoded only after the split, so "a%2Fb" stays one segment and gives "a/b";
                // literal segments are compared undecoded.
                const QString value = QUrl::fromPercentEncoding(given[i].toUtf8());
                // Keeps "/" from fitting a pattern like "/:id", which also splits into two parts.
                same = !value.isEmpty();
                pathParameters.insert(parts[i].mid(1), value);
            } else {
                same = parts[i] == given[i];
            }
        }
        if (!same)
            continue;

        QVariantMap args;
        if (route.arguments) {
            const std::optional<QVariantMap> built = route.arguments(RouteParameters{pathParameters, query});
            // Later routes are not tried when the arguments cannot be built; the result stays not
            // found, with path and query filled in.
            if (!built)
                return result;
            args = *built;
        }

        result.found = true;
        result.pattern = route.pattern;
        result.screen = route.screen;
        result.arguments = args;
        return result;
    }
    return result;
}

QUrl RouteTable::screenSource(const QString &screen)
{
    if (screen == kNotFound)
        return QUrl(qmlFile("app/NotFoundPage.qml"));
    const RouteDefinition *route = routeOfScreen(screen);
    return route && !route->source.isEmpty() ? route->source : QUrl(qmlFile("app/RoutePlaceholderPage.qml"));
}

// Has to agree with screenSource(): page() picks the file by one and the properties by the other.
// An unregistered name counts as a placeholder too.
bool RouteTable::isPlaceholder(const QString &screen)
{
    if (screen == kNotFound)
        return false;
    const RouteDefinition *route = routeOfScreen(screen);
    return !route || route->source.isEmpty();
}

namespace {

// QML keeps the name "id" for itself, so a screen cannot declare it: an
// argument of that name reaches the page as "routeId".
QVariantMap pageProperties(QVariantMap arguments)
{
    if (const auto found = arguments.find(QStringLiteral("id")); found != arguments.end()) {
        const QVariant value = found.value();
        arguments.erase(found);
        arguments.insert(QStringLiteral("routeId"), value);
    }
    return arguments;
}

} // namespace

PageSpec RouteTable::page(const RouteMatch &match)
{
    PageSpec spec;
    spec.source = screenSource(match.screen);
    if (!match.found) {
        spec.properties.insert(QStringLiteral("location"), match.location);
    } else if (isPlaceholder(match.screen)) {
        spec.properties.insert(QStringLiteral("screen"), match.screen);
        spec.properties.insert(QStringLiteral("location"), match.location);
        spec.properties.insert(QStringLiteral("parameters"), match.arguments);
    } else {
        spec.properties = pageProperties(match.arguments);
    }
    return spec;
}

PageSpec RouteTable::page(const QString &screen, const QVariantMap &arguments)
{
    PageSpec spec;
    spec.source = screenSource(screen);
    if (isPlaceholder(screen)) {
        spec.properties.insert(QStringLiteral("screen"), screen);
        // No location led here; the empty one gives the placeholder the same three properties as a
        // resolved route does.
        spec.properties.insert(QStringLiteral("location"), QString());
        spec.properties.insert(QStringLiteral("parameters"), arguments);
    } else {
        spec.properties = pageProperties(arguments);
    }
    return spec;
}

} // namespace veltrane
