#include "support/test_run.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <gmock/gmock.h>

#include <cstdio>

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
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    return veltrane::test::runAllTests();
}
