#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace veltrane {

// What a location that matched a route's pattern hands the route's screen.
struct RouteParameters {
    // Path parameters by name (":id" gives "id"), decoded.
    QVariantMap path;
    QUrlQuery query;

    // A query parameter, decoded; none when absent.
    std::optional<QString> queryValue(const QString &name) const;
};

// The screen's fields, by name; none when the location cannot build the
// screen (a non-numeric book id), which then shows the not-found page.
using RouteArguments = std::function<std::optional<QVariantMap>(const RouteParameters &)>;

// One entry of the application's route table. Each feature area registers
// the routes of its screens; the application view only resolves them.
struct RouteDefinition {
    // "/book/:id": a segment starting with ':' is a path parameter.
    QString pattern;
    // The screen the route builds, by its class name.
    QString screen;
    // The screen's QML file; empty while the screen is not built, which opens
    // the route placeholder page.
    QUrl source;
    // The screen's fields; empty: none.
    RouteArguments arguments;
};

// A location resolved against the route table. A location that matches no
// route, or whose parameters cannot build its screen (a non-numeric book id),
// resolves to the not-found page with found == false.
struct RouteMatch {
    bool found = false;
    QString location;  // as asked for
    QString path;      // the location without its query
    QString pattern;   // the matched route's pattern; empty when not found
    QString screen;    // the screen's class name; "NotFoundPage" when not found
    // The screen's fields, by name: "list" is "library" or "wishlist", "edit"
    // and "id" are integers, a parameter that is absent is a null QVariant.
    QVariantMap arguments;
    // The query parameters as given, decoded (what a placeholder shows).
    QVariantMap query;
};

// A page ready to be built: the QML file and the initial properties it is
// created with (the screen's fields, an "id" handed as "routeId": QML
// reserves that name).
struct PageSpec {
    QUrl source;
    QVariantMap properties;
};

// The route table of the whole application and the parsing of locations.
// Features fill it once at start, before any view is made (main, and the
// test programs, call registerFeatureRoutes); it is read-only after that.
class RouteTable {
public:
    // Adds a route, or replaces the one with the same pattern where it stands.
    static void add(RouteDefinition route);
    // A screen pushed by its class name only (pushScreen), reached by no
    // location; replaces an earlier page of the same screen.
    static void addPage(const QString &screen, const QUrl &source);
    // The routes, in the order they were added.
    static const QList<RouteDefinition> &routes();

    static RouteMatch match(const QString &location);

    // "/scan" with {{"list", "wishlist"}} gives "/scan?list=wishlist". Values
    // are percent-encoded where they hold query delimiters.
    static QString location(const QString &path, const QList<QPair<QString, QString>> &query = {});

    // A decimal integer ("42", "-7", "+3"); none for anything else, an empty
    // text, surrounding blanks and values out of range included.
    static std::optional<qint64> parseDecimal(const QString &text);

    // The destination list of a "list" parameter: exactly "wishlist" selects
    // the wishlist, anything else (or nothing) the library.
    static QString destinationList(const std::optional<QString> &list);

    // The QML file of a screen (the not-found page included); screens not
    // built yet open the route placeholder page.
    static QUrl screenSource(const QString &screen);
    static bool isPlaceholder(const QString &screen);

    // The page for a resolved route.
    static PageSpec page(const RouteMatch &match);
    // The page of a screen shown outside the routes (a home-shell tab), with
    // its fields.
    static PageSpec page(const QString &screen, const QVariantMap &arguments);
};

} // namespace veltrane
