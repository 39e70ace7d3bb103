#include "app/route_table.h"

#include <QHash>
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

// Screens whose own QML exists. The others open the route placeholder page
// until their subsystem builds them: give a screen its file here.
const QHash<QString, QString> &screenFiles()
{
    static const QHash<QString, QString> files{
        {QStringLiteral("HomeShell"), qmlFile("features/shell/HomeShell.qml")},
        {QStringLiteral("ShelfScreen"), qmlFile("features/shelf/ShelfScreen.qml")},
        {kNotFound, qmlFile("app/NotFoundPage.qml")},
    };
    return files;
}

std::optional<QString> queryValue(const QUrlQuery &query, const QString &name)
{
    if (!query.hasQueryItem(name))
        return std::nullopt;
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

QVariant optionalText(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

QVariant optionalInteger(const std::optional<qint64> &value)
{
    return value ? QVariant(*value) : QVariant();
}

const QString kIconBase = QStringLiteral("qrc:/assets/icons/");

} // namespace

const QList<RouteDefinition> &RouteTable::routes()
{
    static const QList<RouteDefinition> table{
        {QStringLiteral("/"), QStringLiteral("HomeShell")},
        {QStringLiteral("/account"), QStringLiteral("AccountScreen")},
        {QStringLiteral("/series"), QStringLiteral("SeriesScreen")},
        {QStringLiteral("/stats"), QStringLiteral("StatsScreen")},
        {QStringLiteral("/tracking"), QStringLiteral("TrackingScreen")},
        {QStringLiteral("/library"), QStringLiteral("ShelfScreen")},
        {QStringLiteral("/backup"), QStringLiteral("BackupScreen")},
        {QStringLiteral("/import"), QStringLiteral("ImportPreviewScreen")},
        {QStringLiteral("/scan-batch"), QStringLiteral("ScanBatchScreen")},
        {QStringLiteral("/inbox"), QStringLiteral("InboxScreen")},
        {QStringLiteral("/settings"), QStringLiteral("SettingsScreen")},
        {QStringLiteral("/tools"), QStringLiteral("CollectionToolsScreen")},
        {QStringLiteral("/welcome"), QStringLiteral("WelcomeScreen")},
        {QStringLiteral("/search"), QStringLiteral("BookSearchScreen")},
        {QStringLiteral("/scan"), QStringLiteral("ScanScreen")},
        {QStringLiteral("/add"), QStringLiteral("AddEditBookScreen")},
        {QStringLiteral("/book/:id"), QStringLiteral("BookDetailScreen")},
    };
    return table;
}

std::optional<qint64> RouteTable::parseDecimal(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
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
        pairs.append(name + QLatin1Char('=') + QString::fromLatin1(encoded));
    }
    return path + QLatin1Char('?') + pairs.join(QLatin1Char('&'));
}

RouteMatch RouteTable::match(const QString &location)
{
    RouteMatch result;
    result.location = location;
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
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')) && !path.endsWith(QStringLiteral("//")))
        path.chop(1);
    const QStringList given = path.split(QLatin1Char('/'));
    // "//" or "/book//x": an empty segment names nothing.
    if (path != QStringLiteral("/") && given.mid(1).contains(QString()))
        return result;

    for (const RouteDefinition &route : routes()) {
        const QStringList parts = route.pattern.split(QLatin1Char('/'));
        if (parts.size() != given.size())
            continue;
        QVariantMap pathParameters;
        bool same = true;
        for (qsizetype i = 0; i < parts.size() && same; ++i) {
            if (parts[i].startsWith(QLatin1Char(':'))) {
                const QString value = QUrl::fromPercentEncoding(given[i].toUtf8());
                same = !value.isEmpty();
                pathParameters.insert(parts[i].mid(1), value);
            } else {
                same = parts[i] == given[i];
            }
        }
        if (!same)
            continue;

        QVariantMap args;
        const QString &screen = route.screen;
        if (route.pattern == QStringLiteral("/book/:id")) {
            const auto id = parseDecimal(pathParameters.value(QStringLiteral("id")).toString());
            // The application builds this path only with row ids.
            if (!id)
                return result;
            args.insert(QStringLiteral("id"), *id);
        } else if (route.pattern == QStringLiteral("/tracking")) {
            args.insert(QStringLiteral("currentLoansOnly"),
                        queryValue(query, QStringLiteral("filter")) == QStringLiteral("current-loans"));
        } else if (route.pattern == QStringLiteral("/library")) {
            args.insert(QStringLiteral("title"), QStringLiteral("Library"));
            args.insert(QStringLiteral("list"), QStringLiteral("library"));
            args.insert(QStringLiteral("emptyIcon"), QUrl(kIconBase + QStringLiteral("menu_book_outlined.svg")));
            args.insert(QStringLiteral("emptyTitle"), QStringLiteral("Your library is waiting"));
            args.insert(QStringLiteral("emptyMessage"), QStringLiteral("Add a book to begin."));
            args.insert(QStringLiteral("filter"), optionalText(queryValue(query, QStringLiteral("filter"))));
        } else if (route.pattern == QStringLiteral("/search") || route.pattern == QStringLiteral("/scan")) {
            args.insert(QStringLiteral("list"), destinationList(queryValue(query, QStringLiteral("list"))));
        } else if (route.pattern == QStringLiteral("/add")) {
            args.insert(QStringLiteral("list"), destinationList(queryValue(query, QStringLiteral("list"))));
            args.insert(QStringLiteral("isbn"), optionalText(queryValue(query, QStringLiteral("isbn"))));
            const auto edit = queryValue(query, QStringLiteral("edit"));
            args.insert(QStringLiteral("edit"), optionalInteger(edit ? parseDecimal(*edit) : std::nullopt));
        }

        result.found = true;
        result.pattern = route.pattern;
        result.screen = screen;
        result.arguments = args;
        return result;
    }
    return result;
}

QUrl RouteTable::screenSource(const QString &screen)
{
    const auto &files = screenFiles();
    const auto it = files.find(screen);
    return QUrl(it != files.end() ? *it : qmlFile("app/RoutePlaceholderPage.qml"));
}

bool RouteTable::isPlaceholder(const QString &screen)
{
    return !screenFiles().contains(screen);
}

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
        spec.properties = match.arguments;
    }
    return spec;
}

PageSpec RouteTable::page(const QString &screen, const QVariantMap &arguments)
{
    PageSpec spec;
    spec.source = screenSource(screen);
    if (isPlaceholder(screen)) {
        spec.properties.insert(QStringLiteral("screen"), screen);
        spec.properties.insert(QStringLiteral("location"), QString());
        spec.properties.insert(QStringLiteral("parameters"), arguments);
    } else {
        spec.properties = arguments;
    }
    return spec;
}

} // namespace veltrane
