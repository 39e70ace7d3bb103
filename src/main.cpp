#include "app/library_bootstrap_model.h"
#include "app/qml_engine_setup.h"
#include "platform/https_policy.h"
#include "diagnostics/shelf_probe.h"
#include "features/feature_routes.h"
#include "platform/desktop_settings.h"
#include "providers/provider_registry.h"
#include "theme/app_theme.h"

#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

int main(int argc, char *argv[])
{
    using namespace veltrane;

    // Before anything can make an HTTP client.
    installNativeHttpsPolicy();

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    AppTheme::loadFonts();
    QFont font = QGuiApplication::font();
    font.setFamilies({AppTheme::bodyFamily()});
    QGuiApplication::setFont(font);

    // Every screen's route, before any view is made.
    registerFeatureRoutes();

    // One registry for the whole process, no overrides; the root view hands
    // it to each application view, which hands it to its screens.
    ProviderRegistry registry;
    LibraryBootstrapModel bootstrap(&registry);

    // The desktop's text scale and colour scheme, followed live.
    PortalDesktopSettings portal;
    DesktopSettings desktop(&portal);

    QQmlApplicationEngine engine;
    prepareQmlEngine(engine);
    AppTheme::useDesktopSettings(engine, &desktop);
    if (!loadRootView(engine, &bootstrap, &registry))
        return 1;
    ShelfProbe::installFromEnvironment(engine); // only with VELTRANE_PROBE set
    return app.exec();
}
