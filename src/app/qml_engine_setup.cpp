#include "app/qml_engine_setup.h"

#include "platform/https_policy.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QQmlEngine>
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

} // namespace veltrane
