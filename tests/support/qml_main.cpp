/*
 * Runs the Qt Quick tests with the application's QML plugin linked in.
 */
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

class Setup : public QObject {
    Q_OBJECT
public slots:
    // The style has to be set before any QML using Controls loads.
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Material")); }
    void qmlEngineAvailable(QQmlEngine *engine) { engine->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(veltrane, Setup)

#include "qml_main.moc"
