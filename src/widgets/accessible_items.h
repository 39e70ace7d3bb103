#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace veltrane {

// Accessible interfaces of our own for two cases where Qt Quick 6.4's
// tell assistive technology something wrong:
// - a secret field (a password): Qt Quick exposes its text as the value,
//   through the text interface and in every edit event, dots or not. A
//   protected field reads as a password field (editable text in the
//   password state) with its name (its `label` where Qt Quick empties the
//   Accessible name of a password field) and description; its text
//   interface gives one mask character per character typed, as a native
//   password field's does, so a screen reader can say how many there are,
//   and the bridge takes its caret moves.
// - a button: Qt Quick reports a disabled one as enabled. A button handed
//   here reports its enabled state, and otherwise what Qt Quick would: the
//   role, name, description and states its Accessible properties set, the
//   press action (which runs its Accessible.onPressAction), focus.
// Either replaces an interface made for the item before.
class AccessibleItems : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE static void protectText(QQuickItem *field);
    Q_INVOKABLE static void reportEnabled(QQuickItem *button);
};

} // namespace veltrane
