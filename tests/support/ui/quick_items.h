#pragma once

// Finding items of a real window by objectName, and waiting for its picture
// to settle, for the UI tests.
#include <QList>
#include <QString>
#include <QtGlobal>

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

// The item's "text" property; "" without an item.
QString itemText(QQuickItem *item);

// Scrolls the Flickable `flickable` so that `target`, when it lies in its
// content and is not wholly in sight, comes to `margin` below the top, as
// far as the content reaches.
void scrollIntoView(QQuickItem *flickable, QQuickItem *target, qreal margin);

// Clicks the middle of `item` once the window settled for `settle`, from
// the event loop as a user's click comes: what the click destroys (a
// dialog, the whole view on a library switch) goes at once. Fails the test
// without an item.
void clickCentre(QQuickWindow *window, QQuickItem *item,
                 std::chrono::milliseconds settle = std::chrono::milliseconds(100));

// Scrolls `flickable` (none: no scrolling) until `target` is in sight,
// `margin` below its top, then clicks target's middle as clickCentre does.
void clickInView(QQuickWindow *window, QQuickItem *flickable, QQuickItem *target, qreal margin,
                 std::chrono::milliseconds settle = std::chrono::milliseconds(100));

// Presses the visible button named `name` as its click handler sees a
// press; fails the test when there is none or it is disabled.
void pressButton(QQuickWindow *window, const QString &name);

// Types `text` key by key into whatever holds the focus ("\n" is Return).
void typeKeys(QQuickWindow *window, const QString &text);

// Replaces the text of the visible field named `name` as a user does: focus,
// select all, delete, then `text` key by key. Fails the test without a field.
void replaceText(QQuickWindow *window, const QString &name, const QString &text);

// Waits until the window has drawn a new frame (the first one under Xvfb
// takes about a second), then lets animations run for `extra`.
void settleWindow(QQuickWindow *window, std::chrono::milliseconds extra = std::chrono::milliseconds(400));

// Saves the window's picture as <name>.png in the screenshot folder;
// returns the path, or an empty string (with a test failure) when it could not.
QString saveScreenshot(QQuickWindow *window, const QString &name);

} // namespace veltrane::test
