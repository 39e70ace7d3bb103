#include "features/feature_routes.h"
#include "platform/documents_dir.h"
#include "support/test_run.h"

#include <QTemporaryDir>

#include <QGuiApplication>
#include <QQuickStyle>
#include <gmock/gmock.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Keeps the GL driver loaded to the end of the process. Qt unloads it when it
// closes the display, before the leak check runs, and what the driver's own
// globals still held would then read as leaked (from an unnamed library).
static void keepGlDriverLoaded()
{
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
                static_cast<std::vector<std::string> *>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &drivers);
    for (const std::string &driver : drivers)
        dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Real-window tests: they run under the X display named by
// VELTRANE_XVFB_DISPLAY (./test starts Xvfb and sets it). Without one the
// run is skipped as a whole, which ctest reports as skipped.
int main(int argc, char **argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    if (veltrane::test::listingTests())
        return RUN_ALL_TESTS();
    const QByteArray display = qgetenv("VELTRANE_XVFB_DISPLAY");
    if (display.isEmpty()) {
        std::fprintf(stderr, "SKIPPED: the UI tests need an X display: set VELTRANE_XVFB_DISPLAY "
                             "(./test starts Xvfb and sets it)\n");
        return veltrane::test::kSkippedExit;
    }
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    veltrane::test::installQmlWarningGuard();
    // No test saves into the user's own Documents folder, nor reaches a
    // desktop's file chooser: a test that wants a portal brings its own bus.
    QTemporaryDir documents;
    veltrane::overrideUserDocumentsFolder(documents.filePath(QStringLiteral("Documents")));
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrane-test-bus");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    veltrane::registerFeatureRoutes();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const int result = veltrane::test::runAllTests();
    keepGlDriverLoaded();
    return result;
}
