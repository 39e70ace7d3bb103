/*
 * Answers questions about an item, or about the tree of its window, through Qt's accessibility
 * interfaces. The accessible queries switch accessibility on, fetch the interface and read from
 * it; a null item or one without an interface yields an empty, false or sentinel answer instead of
 * an error. Recording text events is separate: it keeps a process-wide list and the handler it
 * displaced, so it is switched on before the edits and read before it is switched off.
 */
#include "support/ui/accessibility_probe.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>

namespace veltrane::test {
namespace {

// The interface stays owned by Qt's accessibility cache, so callers read from it and do not delete
// it.
QAccessibleInterface *interfaceOf(QObject *item)
{
    AccessibilityProbe::activate();
    return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
}

bool doAction(QObject *item, const QString &action)
{
    QAccessibleInterface *iface = interfaceOf(item);
    QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
    // Asks first whether the action is offered. True means that the action was sent, not that it
    // had an effect.
    if (!actions || !actions->actionNames().contains(action))
        return false;
    actions->doAction(action);
    return true;
}

bool reaches(QAccessibleInterface *from, QAccessibleInterface *target, int depth)
{
    if (!from || depth > 64)
        return false;
    // Interfaces are also compared by their object, so a second interface to the same item counts
    // as found.
    if (from == target || from->object() == target->object())
        return true;
    for (int i = 0; i < from->childCount(); ++i)
        if (reaches(from->child(i), target, depth + 1))
            return true;
    return false;
}

} // namespace

bool AccessibilityProbe::exposed(QObject *item)
{
    return interfaceOf(item) != nullptr;
}

bool AccessibilityProbe::inTree(QQuickItem *item)
{
    QAccessibleInterface *target = interfaceOf(item);
    // A null item has a null target, so item->window() is not reached with one.
    if (!target || !item->window())
        return false;
    return reaches(QAccessible::queryAccessibleInterface(item->window()), target, 0);
}

QString AccessibilityProbe::name(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    // Empty both for an unnamed item and for one without an interface; exposed() tells the two
    // apart.
    return iface ? iface->text(QAccessible::Name) : QString();
}

QString AccessibilityProbe::description(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    return iface ? iface->text(QAccessible::Description) : QString();
}

int AccessibilityProbe::role(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    return iface ? int(iface->role()) : int(QAccessible::NoRole);
}

QStringList AccessibilityProbe::actions(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
    return actions ? actions->actionNames() : QStringList();
}

bool AccessibilityProbe::focusable(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    return iface && iface->state().focusable;
}

bool AccessibilityProbe::checked(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    return iface && iface->state().checked;
}

bool AccessibilityProbe::press(QObject *item)
{
    return doAction(item, QAccessibleActionInterface::pressAction());
}

bool AccessibilityProbe::toggle(QObject *item)
{
    return doAction(item, QAccessibleActionInterface::toggleAction());
}

QQuickItem *AccessibilityProbe::popupOf(QQuickItem *inside)
{
    // The search begins with `inside` itself and stops at the nearest popup, so of nested popups
    // the inner one is returned.
    for (QQuickItem *i = inside; i; i = i->parentItem())
        if (i->inherits("QQuickPopupItem"))
            return i;
    return nullptr;
}

bool AccessibilityProbe::passwordEdit(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    return iface && iface->state().passwordEdit;
}

bool AccessibilityProbe::disabled(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    return iface && iface->state().disabled;
}

QString AccessibilityProbe::exposedText(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    if (!iface)
        return {};
    QString all = iface->text(QAccessible::Value);
    // Joined without a separator, and the same content may come twice: value "abc" and text "abc"
    // give "abcabc". The result suits a search for a text, not a comparison.
    if (QAccessibleTextInterface *text = iface->textInterface())
        all += text->text(0, text->characterCount());
    return all;
}

bool AccessibilityProbe::showing(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    return iface && !iface->state().invisible;
}

namespace {

void collectFocused(QAccessibleInterface *from, QStringList &out, int depth)
{
    if (!from || depth > 64)
        return;
    // A focused object does not end the walk, so a focused child below it is listed too. A focused
    // button named Save gives "Save (43)".
    if (from->state().focused)
        out << QStringLiteral("%1 (%2)").arg(from->text(QAccessible::Name)).arg(int(from->role()));
    for (int i = 0; i < from->childCount(); ++i)
        collectFocused(from->child(i), out, depth + 1);
}

} // namespace

QStringList AccessibilityProbe::focusedInTree(QQuickItem *anyInWindow)
{
    QStringList out;
    activate();
    if (!anyInWindow || !anyInWindow->window())
        return out;
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(anyInWindow->window());
    // Starts at the root's children, so the window's own focused state is not listed.
    for (int i = 0; root && i < root->childCount(); ++i)
        collectFocused(root->child(i), out, 0);
    return out;
}

int AccessibilityProbe::caret(QObject *item)
{
    QAccessibleInterface *iface = interfaceOf(item);
    QAccessibleTextInterface *text = iface ? iface->textInterface() : nullptr;
    return text ? text->cursorPosition() : -1;
}

namespace {

// The update handler is a plain function pointer and cannot carry state, so this list and the
// displaced handler live in function statics.
QStringList &sentTexts()
{
    static QStringList texts;
    return texts;
}

QAccessible::UpdateHandler &previousHandler()
{
    static QAccessible::UpdateHandler handler = nullptr;
    return handler;
}

void recordTextEvent(QAccessibleEvent *event)
{
    switch (event->type()) {
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated: {
        QAccessibleInterface *iface = event->accessibleInterface();
        // The break leaves only the switch: the event is not recorded but still reaches the
        // previous handler.
        if (!iface || !iface->textInterface())
            break;
        // The event type decides which subclass the cast may name. An update records its new text
        // alone: "ab" replaced by "cd" adds "cd".
        if (event->type() == QAccessible::TextInserted)
            sentTexts().append(static_cast<QAccessibleTextInsertEvent *>(event)->textInserted());
        else if (event->type() == QAccessible::TextRemoved)
            sentTexts().append(static_cast<QAccessibleTextRemoveEvent *>(event)->textRemoved());
        else
            sentTexts().append(static_cast<QAccessibleTextUpdateEvent *>(event)->textInserted());
        break;
    }
    default:
        break;
    }
    if (previousHandler())
        previousHandler()(event);
}

} // namespace

void AccessibilityProbe::recordTextEvents(bool on)
{
    // Cleared when switching on and when switching off, so the texts have to be read before
    // recording stops.
    sentTexts().clear();
    if (on) {
        activate();
        // Switch off before switching on again: a second start in a row would store
        // recordTextEvent as its own previous handler and make it call itself.
        previousHandler() = QAccessible::installUpdateHandler(recordTextEvent);
    } else {
        // Restores the handler before forgetting it; the other order would install null.
        QAccessible::installUpdateHandler(previousHandler());
        previousHandler() = nullptr;
    }
}

QStringList AccessibilityProbe::textEventsSent()
{
    return sentTexts();
}

void AccessibilityProbe::activate()
{
    // Acts on the whole process, and nothing in this class turns it off again.
    QAccessible::setActive(true);
}

} // namespace veltrane::test
