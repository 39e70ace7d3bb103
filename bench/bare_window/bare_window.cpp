// The yardstick of the start-up benchmark: a bare Qt Quick window in the
// Material style, the application's size, painting a grid of 100 cards (a
// cover box and two lines of text each), with nothing of the application in
// it. It writes the probe's mark for the first frame that shows the cards,
// in the application's format ("shelf-page-painted 1 <ms> <mono_us> 100 100
// rows") to the file named by VELTRANE_PROBE, and ends on "quit" (or the end
// of its input) on standard input, so that the benchmark starts and stops it
// as it does the application.

#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kCards = 100;

const char *const kWindow = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    width: 1280
    height: 800
    visible: true
    title: "Bare window"
    Material.theme: Material.Dark

    GridView {
        objectName: "grid"
        anchors.fill: parent
        anchors.margins: 20
        clip: true
        cellWidth: 180
        cellHeight: 320
        model: 100
        delegate: Item {
            required property int index
            width: 164
            height: 300
            Rectangle {
                width: parent.width
                height: 240
                radius: 6
                color: Material.color(Material.BlueGrey, Material.Shade700)
            }
            Text {
                y: 248
                width: parent.width
                text: "A book of the shelf, number " + (index + 1)
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: Material.foreground
            }
            Text {
                y: 284
                width: parent.width
                text: "An Author"
                elide: Text.ElideRight
                font.pixelSize: 12
                color: Material.hintTextColor
            }
        }
    }
}
)";

std::int64_t monotonicUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The monotonic time the process started (the kernel counts it in clock
// ticks since boot), as the application's probe reckons it.
std::int64_t processStartUs()
{
    const std::int64_t now = monotonicUs();
    std::ifstream stat("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    timespec boot{};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (close == std::string::npos || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return now;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long startTicks = 0;
    if (!(fields >> startTicks))
        return now;
    const std::int64_t bootUs = std::int64_t(boot.tv_sec) * 1000000 + boot.tv_nsec / 1000;
    return now - (bootUs - std::int64_t(startTicks * 1000000ULL / (unsigned long long)ticks));
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(kWindow);
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    auto *grid = window->findChild<QQuickItem *>(QStringLiteral("grid"));

    QFile probe(qEnvironmentVariable("VELTRANE_PROBE"));
    if (!probe.fileName().isEmpty() && !probe.open(QIODevice::WriteOnly | QIODevice::Append))
        return 1;
    // The first frame that carries the cards: marked while the interface
    // thread stands still for the synchronisation, timed when swapped (on
    // the render thread), as the application's probe does.
    std::atomic<int> stage{0}; // 0 before, 1 in the frame, 2 timed
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, &app,
        [&] {
            if (stage.load() == 0 && grid && grid->property("count").toInt() == kCards)
                stage.store(1);
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [&] {
            int inFrame = 1;
            if (!stage.compare_exchange_strong(inFrame, 2))
                return;
            const std::int64_t now = monotonicUs();
            QMetaObject::invokeMethod(
                &app,
                [&probe, now] {
                    if (!probe.isOpen())
                        return;
                    probe.write(QByteArray("shelf-page-painted 1 ") +
                                QByteArray::number(qint64((now - processStartUs()) / 1000)) + ' ' +
                                QByteArray::number(qint64(now)) + " 100 100 rows\n");
                    probe.flush();
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);

    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0)
        ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
            pending.append(buffer, n);
        if (n == 0 || pending.contains("quit")) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return app.exec();
}
