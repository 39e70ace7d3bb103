#include "app/qml_engine_setup.h"

#include "app/library_bootstrap_model.h"
#include "platform/https_policy.h"
#include "providers/provider_registry.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QQmlNetworkAccessManagerFactory>
#include <QStandardPaths>

namespace veltrane {

namespace {

// Called from the engine's loader threads too; it only makes a new client,
// with the network-image cache (cover pictures) on disk beside it.
class HttpsOnlyQmlNetworkFactory : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager *create(QObject *parent) override
    {
        QNetworkAccessManager *client = newHttpClient(parent);
        const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        if (!base.isEmpty()) {
            auto *cache = new QNetworkDiskCache(client);
            cache->setCacheDirectory(QDir(base).filePath(QStringLiteral("network-images")));
            client->setCache(cache);
        }
        return client;
    }
};

} // namespace

void prepareQmlEngine(QQmlEngine &engine)
{
    // Engines do not own their factory; one for the whole process outlives them all.
    static HttpsOnlyQmlNetworkFactory factory;
    engine.setNetworkAccessManagerFactory(&factory);
    engine.addImportPath(QStringLiteral("qrc:/"));
}

QQuickWindow *loadRootView(QQmlApplicationEngine &engine, LibraryBootstrapModel *bootstrap, ProviderRegistry *registry,
                           const QList<QUrl> &ahead)
{
    const QUrl main(QStringLiteral(VELTRANE_QML_DIR "Main.qml"));
    if (!ahead.isEmpty()) {
        // The root view compiles first, so that it does not wait behind the
        // pages; they compile while the window and its GL context are made.
        QQmlComponent compiled(&engine, main);
        precompileQml(engine, ahead);
    }
    engine.setInitialProperties({{QStringLiteral("bootstrap"), QVariant::fromValue(bootstrap)},
                                 {QStringLiteral("registry"), QVariant::fromValue(registry)}});
    engine.load(main);
    const QList<QObject *> roots = engine.rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
}

void precompileQml(QQmlEngine &engine, const QList<QUrl> &sources)
{
    // Held by the engine: the engine's type cache may let go of a compiled
    // file that nothing references before the Loader asks for it.
    for (const QUrl &source : sources)
        new QQmlComponent(&engine, source, QQmlComponent::Asynchronous, &engine);
}

} // namespace veltrane
