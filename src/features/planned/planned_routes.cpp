#include "features/planned/planned_routes.h"

#include "app/route_table.h"

namespace veltrane {

namespace {

QVariant optionalText(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

std::optional<QVariantMap> destinationList(const RouteParameters &parameters)
{
    return QVariantMap{
        {QStringLiteral("list"), RouteTable::destinationList(parameters.queryValue(QStringLiteral("list")))}};
}

std::optional<QVariantMap> addFields(const RouteParameters &parameters)
{
    const std::optional<QString> edit = parameters.queryValue(QStringLiteral("edit"));
    const std::optional<qint64> row = edit ? RouteTable::parseDecimal(*edit) : std::nullopt;
    return QVariantMap{
        {QStringLiteral("list"), RouteTable::destinationList(parameters.queryValue(QStringLiteral("list")))},
        {QStringLiteral("isbn"), optionalText(parameters.queryValue(QStringLiteral("isbn")))},
        // None (adding) when absent or not an integer.
        {QStringLiteral("edit"), row ? QVariant(*row) : QVariant()},
    };
}

std::optional<QVariantMap> trackingFields(const RouteParameters &parameters)
{
    return QVariantMap{{QStringLiteral("currentLoansOnly"),
                        parameters.queryValue(QStringLiteral("filter")) == QStringLiteral("current-loans")}};
}

void placeholder(const char *pattern, const char *screen, RouteArguments arguments = {})
{
    RouteTable::add({QString::fromLatin1(pattern), QString::fromLatin1(screen), QUrl(), std::move(arguments)});
}

} // namespace

void registerPlannedRoutes()
{
    placeholder("/account", "AccountScreen");
    placeholder("/series", "SeriesScreen");
    placeholder("/stats", "StatsScreen");
    placeholder("/tracking", "TrackingScreen", trackingFields);
    placeholder("/backup", "BackupScreen");
    placeholder("/import", "ImportPreviewScreen");
    placeholder("/scan-batch", "ScanBatchScreen");
    placeholder("/inbox", "InboxScreen");
    placeholder("/settings", "SettingsScreen");
    placeholder("/tools", "CollectionToolsScreen");
    placeholder("/search", "BookSearchScreen", destinationList);
    placeholder("/scan", "ScanScreen", destinationList);
    placeholder("/add", "AddEditBookScreen", addFields);
}

} // namespace veltrane
