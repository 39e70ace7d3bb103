#include "app/qml_engine_setup.h"

#include "data/services/https_policy.h"

#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>

namespace veltrane {

namespace {

// Called from the engine's loader threads too; it only makes a new client.
class HttpsOnlyQmlNetworkFactory : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager *create(QObject *parent) override { return newHttpClient(parent); }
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
