#pragma once

// The main of a benchmark that runs the real application view in its own
// process (header-only: these benchmarks link the QML module, which the
// shared support library leaves out, and define main themselves).

#include "features/feature_routes.h"
#include "theme/app_theme.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QString>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace veltrane::bench {

// Handles events until pred() holds, without the 5 ms steps of the tests'
// waitUntil, so the time measured is the view's; false once `timeout` passed.
template <typename Pred>
bool spinUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

enum class CoverWarnings { shown, dropped };

namespace view_main_detail {
inline QtMessageHandler g_defaultHandler = nullptr;

// Copies whose covers fail at a loopback port where nothing listens each
// warn; the rest still reaches stderr.
inline void dropCoverWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.contains(QStringLiteral("QQuickImage")))
        return;
    g_defaultHandler(type, context, message);
}
} // namespace view_main_detail

// Runs the registered benchmarks with the application's routes, style and
// fonts, offscreen unless a display is asked for (the measure is the view's
// own work, not the X server's). `release` lets go of state kept across runs
// while the application object still stands.
inline int runViewBenchmarks(int argc, char **argv, const std::function<void()> &release,
                             CoverWarnings covers = CoverWarnings::shown)
{
    if (covers == CoverWarnings::dropped)
        view_main_detail::g_defaultHandler = qInstallMessageHandler(view_main_detail::dropCoverWarnings);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    registerFeatureRoutes();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    AppTheme::loadFonts();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (release)
        release();
    benchmark::Shutdown();
    return 0;
}

} // namespace veltrane::bench
