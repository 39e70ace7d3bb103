#include <QGuiApplication>
#include <QQuickStyle>
#include <gmock/gmock.h>

// Real-window tests: they run under the Xvfb display that ./test starts and
// are skipped where none is given.
int main(int argc, char **argv)
{
    const QByteArray display = qgetenv("VELTRANE_XVFB_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("VELTRANE_NO_DISPLAY", "1");
    }
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
