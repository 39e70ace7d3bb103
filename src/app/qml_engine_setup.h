#pragma once

#include <QList>
#include <QUrl>

class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;

namespace veltrane {

class LibraryBootstrapModel;
class ProviderRegistry;

// Prepares a QML engine of the application: the module's import path and the
// HTTPS-only policy for everything QML loads over the network (images too).
// Every engine the application or a test makes goes through here.
void prepareQmlEngine(QQmlEngine &engine);

// Loads the root view on a prepared engine: the bootstrap's pages, and the
// application view of the open library with `registry` handed down to its
// screens (null: the pages only, without services). The window, or null when
// the view could not be loaded. `ahead`: files the view builds later (its
// first page), compiled on the loader thread while the window is made.
QQuickWindow *loadRootView(QQmlApplicationEngine &engine, LibraryBootstrapModel *bootstrap, ProviderRegistry *registry,
                           const QList<QUrl> &ahead = {});

// Starts compiling `sources` on the engine's loader thread, so that a Loader
// that later builds one of them finds it compiled instead of waiting for it.
// The compiled files stay with the engine; nothing is created.
void precompileQml(QQmlEngine &engine, const QList<QUrl> &sources);

} // namespace veltrane
