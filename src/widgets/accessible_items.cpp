#include "widgets/accessible_items.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickItem>
#include <QQuickWindow>

namespace veltrane {
namespace {

// Which of our interfaces an item gets: a dynamic property set on it.
constexpr char kKind[] = "_veltrane_accessibleKind";
enum Kind { none = 0, secretField = 1, button = 2 };

// The item's Accessible attached object (attached objects are children of
// the item they attach to), whose properties the QML sets.
QObject *accessibleAttached(const QObject *item)
{
    for (QObject *child : item->children())
        if (child->inherits("QQuickAccessibleAttached"))
            return child;
    return nullptr;
}

bool attachedFlag(const QObject *attached, const char *name)
{
    return attached && attached->property(name).toBool();
}

// A secret field's text as the bus may read it: one mask character per
// character typed, so a screen reader can say how many there are.
QString maskOf(const QQuickItem *field, int length)
{
    QString mask = field->property("passwordCharacter").toString();
    if (mask.isEmpty())
        mask = QString(QChar(0x25CF));
    return mask.left(1).repeated(qMax(0, length));
}

class OwnInterface : public QAccessibleObject, public QAccessibleActionInterface, public QAccessibleTextInterface {
public:
    OwnInterface(QQuickItem *item, Kind kind) : QAccessibleObject(item), m_kind(kind) {}

    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }

    QWindow *window() const override { return item()->window(); }

    // The nearest ancestor with an interface, as Qt Quick's own items
    // answer; the window above the content item.
    QAccessibleInterface *parent() const override
    {
        QQuickWindow *window = item()->window();
        for (QQuickItem *up = item()->parentItem(); up; up = up->parentItem()) {
            if (window && up == window->contentItem())
                break;
            if (QAccessibleInterface *found = QAccessible::queryAccessibleInterface(up))
                return found;
        }
        return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
    }
    // A field and a button stand for what they draw inside.
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QRect rect() const override
    {
        QQuickItem *it = item();
        if (!it->window() || !it->isVisible())
            return {};
        const QRectF scene = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
        return QRect(it->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

    QAccessible::Role role() const override
    {
        if (m_kind == secretField)
            return QAccessible::EditableText;
        const QObject *attached = accessibleAttached(item());
        bool ok = false;
        const int role = attached ? attached->property("role").toInt(&ok) : 0;
        return ok && role != QAccessible::NoRole ? QAccessible::Role(role) : QAccessible::Button;
    }

    QAccessible::State state() const override
    {
        QQuickItem *it = item();
        const QObject *attached = accessibleAttached(it);
        QAccessible::State state;
        if (m_kind == secretField) {
            state.passwordEdit = true;
            const bool readOnly = it->property("readOnly").toBool();
            state.readOnly = readOnly;
            state.editable = !readOnly;
        } else {
            state.checkable = attachedFlag(attached, "checkable");
            state.checked = attachedFlag(attached, "checked") || it->property("checked").toBool();
            state.pressed = attachedFlag(attached, "pressed");
            state.defaultButton = attachedFlag(attached, "defaultButton");
        }
        state.focusable = it->isEnabled() && (m_kind == secretField || it->activeFocusOnTab());
        state.focused = it->hasActiveFocus();
        state.disabled = !it->isEnabled();
        state.invisible = !it->window() || !it->window()->isVisible() || !it->isVisible() || qFuzzyIsNull(it->opacity());
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        const QObject *attached = accessibleAttached(item());
        switch (kind) {
        case QAccessible::Name: {
            const QString name = attached ? attached->property("name").toString() : QString();
            // Qt Quick empties the Accessible name of a field in password
            // mode; a labelled field's label stands in.
            if (name.isEmpty() && m_kind == secretField)
                return item()->property("label").toString();
            return name;
        }
        case QAccessible::Description:
            return attached ? attached->property("description").toString() : QString();
        default:
            // The value above all: never a secret field's text.
            return {};
        }
    }
    // An assistive technology types no password in and renames no button.
    void setText(QAccessible::Text, const QString &) override {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        // A field reads its length and caret through the text interface;
        // without one the bridge refuses its caret events.
        if (type == QAccessible::TextInterface && m_kind == secretField)
            return static_cast<QAccessibleTextInterface *>(this);
        return nullptr;
    }

    // The text interface of a secret field: its mask, never its text; the
    // caret and the selection are the field's own.
    int characterCount() const override { return item()->property("length").toInt(); }
    QString text(int startOffset, int endOffset) const override
    {
        const int count = characterCount();
        const int start = qBound(0, startOffset, count);
        const int end = endOffset < 0 ? count : qBound(start, endOffset, count);
        return maskOf(item(), end - start);
    }
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override
    {
        item()->setProperty("cursorPosition", qBound(0, position, characterCount()));
    }
    int selectionCount() const override
    {
        return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
    }
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || selectionCount() == 0)
            return;
        *startOffset = item()->property("selectionStart").toInt();
        *endOffset = item()->property("selectionEnd").toInt();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex == 0)
            addSelection(startOffset, endOffset);
    }
    void addSelection(int startOffset, int endOffset) override
    {
        QMetaObject::invokeMethod(item(), "select", Q_ARG(int, qBound(0, startOffset, characterCount())),
                                  Q_ARG(int, qBound(0, endOffset, characterCount())));
    }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            QMetaObject::invokeMethod(item(), "deselect");
    }
    QRect characterRect(int offset) const override
    {
        QRectF local;
        QMetaObject::invokeMethod(item(), "positionToRectangle", Q_RETURN_ARG(QRectF, local), Q_ARG(int, offset));
        QQuickWindow *window = item()->window();
        if (!window)
            return {};
        const QRectF scene = item()->mapRectToScene(local);
        return QRect(window->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        QQuickWindow *window = item()->window();
        if (!window)
            return -1;
        const QPointF local = item()->mapFromScene(window->mapFromGlobal(point));
        int offset = -1;
        QMetaObject::invokeMethod(item(), "positionAt", Q_RETURN_ARG(int, offset), Q_ARG(qreal, local.x()),
                                  Q_ARG(qreal, local.y()));
        return offset;
    }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

    QStringList actionNames() const override
    {
        QStringList names;
        if (!item()->isEnabled())
            return names;
        if (m_kind == button)
            names << pressAction();
        if (state().focusable)
            names << setFocusAction();
        return names;
    }
    void doAction(const QString &action) override
    {
        if (!item()->isEnabled())
            return;
        if (action == setFocusAction()) {
            item()->forceActiveFocus(Qt::OtherFocusReason);
        } else if (action == pressAction() && m_kind == button) {
            // What the QML's Accessible.onPressAction does.
            if (QObject *attached = accessibleAttached(item()))
                QMetaObject::invokeMethod(attached, "pressAction");
        }
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    Kind m_kind;
};

QAccessibleInterface *ownFactory(const QString &, QObject *object)
{
    // Asked with the most derived class name first, before Qt Quick's own
    // factory answers for the item class.
    auto *item = qobject_cast<QQuickItem *>(object);
    const int kind = item ? item->property(kKind).toInt() : none;
    if (kind == secretField || kind == button)
        return new OwnInterface(item, Kind(kind));
    return nullptr;
}

void useOwnInterface(QQuickItem *item, Kind kind)
{
    if (!item || item->property(kKind).toInt() == kind)
        return;
    static const bool installed = [] {
        QAccessible::installFactory(ownFactory);
        return true;
    }();
    Q_UNUSED(installed);
    item->setProperty(kKind, int(kind));
    // An interface made before (Qt Quick's, made as soon as the item's
    // Accessible properties are) goes, so that the next query makes ours.
    QAccessibleInterface *current = QAccessible::queryAccessibleInterface(item);
    if (current && !dynamic_cast<OwnInterface *>(current))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(current));
}

} // namespace

void AccessibleItems::protectText(QQuickItem *field)
{
    useOwnInterface(field, secretField);
}

void AccessibleItems::reportEnabled(QQuickItem *button)
{
    useOwnInterface(button, Kind::button);
}

} // namespace veltrane
