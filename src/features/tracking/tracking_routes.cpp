/*
 * Registers the tracking screen's route with a function that turns the query into screen fields.
 */
#include "features/tracking/tracking_routes.h"

#include "app/route_table.h"

namespace veltrane {

namespace {

std::optional<QVariantMap> trackingFields(const RouteParameters &parameters)
{
    // Another filter value gives false rather than nullopt, so the route is not refused.
    return QVariantMap{{QStringLiteral("currentLoansOnly"),
                        parameters.queryValue(QStringLiteral("filter")) == QStringLiteral("current-loans")}};
}

} // namespace

void registerTrackingRoutes()
{
    RouteTable::add({QStringLiteral("/tracking"), QStringLiteral("TrackingScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "TrackingScreen.qml")), trackingFields});
}

} // namespace veltrane
