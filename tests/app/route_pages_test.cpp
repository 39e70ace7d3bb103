// Every registered route opens a real page: the QML file it resolves to is in
// the resources and builds, handed a screen context over an empty library,
// without a QML warning (the run rules fail the test on any).
#include "app/qml_engine_setup.h"
#include "app/route_table.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_screen_context.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>

#include "support/ui/feature_routes.h"

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;

TEST(RoutePages, EveryRouteBuildsItsPageWithoutWarnings)
{
    test::RegistryFixture fixture;
    test::FakeScreenContext screen(&fixture.make());
    QQmlEngine engine;
    prepareQmlEngine(engine);

    ASSERT_FALSE(RouteTable::routes().isEmpty());
    for (const RouteDefinition &route : RouteTable::routes()) {
        // A path parameter gets a value its screen is built with (a row id).
        const QString location = QString(route.pattern).replace(QRegularExpression(QStringLiteral(":\\w+")),
                                                                QStringLiteral("1"));
        SCOPED_TRACE(location.toStdString());
        const RouteMatch match = RouteTable::match(location);
        ASSERT_TRUE(match.found);
        ASSERT_EQ(match.pattern, route.pattern);
        const PageSpec page = RouteTable::page(match);
        // Every screen is built: none opens the placeholder page.
        ASSERT_FALSE(route.source.isEmpty());
        EXPECT_EQ(page.source, route.source);
        ASSERT_EQ(page.source.scheme(), QStringLiteral("qrc"));
        ASSERT_TRUE(QFile::exists(QLatin1Char(':') + page.source.path())) << page.source.toString().toStdString();

        QQmlComponent component(&engine, page.source);
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        QVariantMap properties = page.properties;
        properties.insert(QStringLiteral("context"), QVariant::fromValue(&screen.context));
        std::unique_ptr<QObject> item(component.createWithInitialProperties(properties));
        ASSERT_TRUE(item) << component.errorString().toStdString();
        // Its first queued work (the view-model's reads of the library) runs
        // while it stands, so a warning from there is this page's too.
        test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    }
}
