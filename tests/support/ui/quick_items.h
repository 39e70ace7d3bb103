#pragma once

// Finding items of a real window by objectName, and waiting for its picture
// to settle, for the UI tests.
#include <QList>
#include <QString>

#include <chrono>

class QQuickItem;
class QQuickWindow;

namespace veltrane::test {

// Every item named `name` in the visual tree below `root` (delegates are
// not QObject children), in tree order.
QList<QQuickItem *> findItems(QQuickItem *root, const QString &name);
QList<QQuickItem *> findItems(QQuickWindow *window, const QString &name);

// The visible ones among them; the first one or nullptr.
QList<QQuickItem *> visibleItems(QQuickWindow *window, const QString &name);
QQuickItem *visibleItem(QQuickWindow *window, const QString &name);
QQuickItem *visibleItem(QQuickItem *root, const QString &name);

// Waits until the window has drawn a new frame (the first one under Xvfb
// takes about a second), then lets animations run for `extra`.
void settleWindow(QQuickWindow *window, std::chrono::milliseconds extra = std::chrono::milliseconds(400));

// Saves the window's picture as <name>.png in the screenshot folder;
// returns the path, or an empty string (with a test failure) when it could not.
QString saveScreenshot(QQuickWindow *window, const QString &name);

} // namespace veltrane::test
