#include "app/library_bootstrap_model.h"
#include "app/qml_engine_setup.h"
#include "app/route_table.h"
#include "platform/https_policy.h"
#include "features/feature_routes.h"
#include "platform/desktop_settings.h"
#include "platform/documents_dir.h"
#include "platform/logging.h"
#include "platform/single_instance.h"
#include "providers/provider_registry.h"
#include "providers/whole_run.h"
#include "theme/app_theme.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/worker_runner.h"

#include <QFont>
#include <QGuiApplication>
#include <QImageReader>
#include <QLocale>
#include <QOpenGLContext>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QQuickStyle>
#include <QSslSocket>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <optional>
#include <utility>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

namespace {

// Another process holds the data folder and did not answer on the bus: say
// so on stderr and, where there is a screen, in a small window; then end.
int refuseSecondStart(const QString &message)
{
    qCCritical(veltrane::lcPlatform, "%s", qPrintable(message));
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return 1;
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
ApplicationWindow {
    required property string message
    title: "Veltrane"
    width: 440
    height: column.implicitHeight + 48
    visible: true
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16
        Label {
            Layout.fillWidth: true
            text: message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        Button {
            Layout.alignment: Qt.AlignRight
            text: "OK"
            focus: true
            onClicked: Qt.quit()
            Keys.onReturnPressed: Qt.quit()
            Keys.onEscapePressed: Qt.quit()
        }
    }
})"),
                      QUrl());
    std::unique_ptr<QObject> window(component.createWithInitialProperties({{QStringLiteral("message"), message}}));
    if (!window)
        return 1;
    QGuiApplication::exec();
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace veltrane;

    // Before anything can make an HTTP client.
    installNativeHttpsPolicy();

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    // The TLS back end (its plugin, OpenSSL and OpenSSL's configuration) and
    // the image-format plugins load on first use, on the thread that asks:
    // the interface thread, while it builds the first shelf page (the first
    // request, the icons). Loaded here on a worker, beside the engine's
    // start, they are ready by then. Nobody awaits them: the application
    // object waits for the global pool's workers before it goes, which the
    // plugin loaders need.
    const auto preload = [] {
        QSslSocket::supportsSsl();
        QImageReader::supportedImageFormats();
    };
    detach(runOnWorker(preload), warnOnFailure(QStringLiteral("Preloading TLS and image formats")));
    // The GL driver loads when the window picks its surface's format: on
    // the interface thread, in front of the first frame, 60-90 ms with the
    // software rasterizer (most of it relocating its code generator). A
    // throwaway context made here loads it beside the fonts, the registry and
    // the engine's start, and the driver stays loaded for the window's own.
    // The graphics API is read here, not on that worker: reading it settles
    // the scene graph's settings once.
    if (QQuickWindow::graphicsApi() == QSGRendererInterface::OpenGL) {
        const auto preloadGraphics = [] {
            QOpenGLContext context;
            context.create();
        };
        detach(runOnWorker(preloadGraphics), warnOnFailure(QStringLiteral("Preloading the GL driver")));
    }
    // The id of the installed desktop entry (Wayland's app id for the window).
    QGuiApplication::setDesktopFileName(QStringLiteral(VELTRANE_APP_ID));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    AppTheme::loadFonts();
    QFont font = QGuiApplication::font();
    font.setFamilies({AppTheme::bodyFamily()});
    QGuiApplication::setFont(font);

    // One instance per data folder: a second start hands over to the first.
    std::optional<SingleInstance> instance;
    try {
        instance.emplace(documentsDirectory(), QStringLiteral(VELTRANE_APP_ID), PortalDesktopSettings::sessionBusIfRunning());
    } catch (const FileSystemError &) {
        // No data folder at all: start-up shows its failure page.
    }
    switch (instance ? instance->claim() : SingleInstance::Claim::first) {
    case SingleInstance::Claim::first:
        break;
    case SingleInstance::Claim::handedOver:
        return 0;
    case SingleInstance::Claim::heldElsewhere:
        return refuseSecondStart(SingleInstance::heldElsewhereMessage(documentsDirectory()));
    }

    // Every screen's route, before any view is made.
    registerFeatureRoutes();

    // One registry for the whole process; the root view hands it to each
    // application view, which hands it to its screens. Its first request
    // waits for the window's first frame, so the TLS set-up does not delay it.
    ProviderRegistry::Options options;
    options.holdRequestsUntilShown = true;
    ProviderRegistry registry(std::move(options));
    startWholeRun(registry);
    LibraryBootstrapModel bootstrap(&registry);

    // The desktop's text scale and colour scheme, followed live.
    PortalDesktopSettings portal;
    DesktopSettings desktop(&portal);

    QQmlApplicationEngine engine;
    prepareQmlEngine(engine);
    AppTheme::useDesktopSettings(engine, &desktop);
    // The home screen and the shelf it opens on compile while the window is
    // made and the library opens, instead of after it.
    QQuickWindow *window =
        loadRootView(engine, &bootstrap, &registry,
                     {RouteTable::page(RouteTable::match(QStringLiteral("/"))).source,
                      RouteTable::screenSource(QStringLiteral("ShelfScreen"))});
    if (!window)
        return 1;
    if (instance)
        instance->setWindow(window);
    QObject::connect(window, &QQuickWindow::frameSwapped, &registry, &ProviderRegistry::windowShown,
                     Qt::SingleShotConnection);
    return app.exec();
}
