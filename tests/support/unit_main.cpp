#include "platform/documents_dir.h"
#include "support/test_run.h"

#include <QTemporaryDir>

#include <QGuiApplication>
#include <gmock/gmock.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    if (veltrane::test::listingTests())
        return RUN_ALL_TESTS();
    veltrane::test::installQmlWarningGuard();
    // No test saves into the user's own Documents folder, nor reaches a
    // desktop's file chooser: a test that wants a portal brings its own bus.
    QTemporaryDir documents;
    veltrane::overrideUserDocumentsFolder(documents.filePath(QStringLiteral("Documents")));
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrane-test-bus");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    return veltrane::test::runAllTests();
}
