#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QQuickItem;

namespace veltrane::test {

// What an assistive technology sees of an item: the interface the desktop's
// accessibility bridge asks for, its name, role and actions, and the press
// action it sends (AT-SPI's "Press" goes through the same call).
class AccessibilityProbe : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the item has an accessible interface at all (plain items
    // without Accessible properties have none and are invisible to it).
    Q_INVOKABLE static bool exposed(QObject *item);
    // Whether the interface is reachable from the window's root by walking
    // children, as a screen reader walks the tree.
    Q_INVOKABLE static bool inTree(QQuickItem *item);
    Q_INVOKABLE static QString name(QObject *item);
    Q_INVOKABLE static QString description(QObject *item);
    // A QAccessible::Role value (the same numbers as QML's Accessible.Button…).
    Q_INVOKABLE static int role(QObject *item);
    Q_INVOKABLE static QStringList actions(QObject *item);
    Q_INVOKABLE static bool focusable(QObject *item);
    Q_INVOKABLE static bool checked(QObject *item);
    // Sends the press action; false when the item offers none.
    Q_INVOKABLE static bool press(QObject *item);
    Q_INVOKABLE static bool toggle(QObject *item);
    // The item that stands for the dialog, sheet or menu holding `inside`
    // (a popup is no item itself), or null outside any.
    Q_INVOKABLE static QQuickItem *popupOf(QQuickItem *inside);
    // A password field speaks its label as its description: Qt Quick gives
    // such a field no name.
    Q_INVOKABLE static bool passwordEdit(QObject *item);
    // The disabled state, which a screen reader reads as "dimmed".
    Q_INVOKABLE static bool disabled(QObject *item);
    // Every text the bus can read of the item: its value and, through the
    // text interface, its whole text.
    Q_INVOKABLE static QString exposedText(QObject *item);
    // Whether the bus reports the item as showing (not invisible).
    Q_INVOKABLE static bool showing(QObject *item);
    // Every object of the window's tree that reports the focused state, as
    // "name (role number)": a screen reader takes each for the focus.
    Q_INVOKABLE static QStringList focusedInTree(QQuickItem *anyInWindow);
    // The caret's offset through the text interface; -1 without one.
    Q_INVOKABLE static int caret(QObject *item);
    // From now on, the texts of the edit events that the desktop's bridge
    // would send on (it sends those of items with a text interface);
    // recording(false) stops and forgets.
    Q_INVOKABLE static void recordTextEvents(bool on);
    Q_INVOKABLE static QStringList textEventsSent();

    // Tells every control that a screen reader is listening, as the
    // desktop's bridge does when one starts: Qt Quick Controls fill in their
    // roles and names only then. Each query above does it first, since the
    // offscreen platform has no bridge of its own.
    Q_INVOKABLE static void activate();
};

} // namespace veltrane::test
