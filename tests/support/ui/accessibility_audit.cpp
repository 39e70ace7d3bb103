/*
 * Compares what a Qt Quick window draws with what its accessible tree says, and returns the
 * differences as lines of text. A first pass walks the accessible interfaces, notes the role and
 * spoken text of the objects it meets, and checks names, states and duplicate buttons on the way.
 * A second pass walks the visual items and looks their texts up in those notes, so it needs the
 * first to have finished.
 */
#include "support/ui/accessibility_audit.h"

#include "support/ui/accessibility_probe.h"

#include <QAccessible>
#include <QColor>
#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSet>

namespace veltrane::test {
namespace {

struct Exposed {
    QAccessible::Role role = QAccessible::NoRole;
    QString spoken; // name and description, whitespace folded
};

QString folded(const QString &text)
{
    // Both sides of a text comparison go through here, so rich-text tags and line breaks do not
    // keep a text from matching its spoken form.
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString plain = text;
    plain.remove(tags);
    return plain.simplified();
}

QString describe(QObject *object)
{
    if (!object)
        return QStringLiteral("(none)");
    const QString name = object->objectName();
    return name.isEmpty() ? QString::fromLatin1(object->metaObject()->className()) : name;
}

bool needsName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::EditableText:
    case QAccessible::ComboBox:
    case QAccessible::Dialog:
    case QAccessible::Heading:
    case QAccessible::Link:
    case QAccessible::MenuItem:
        return true;
    default:
        return false;
    }
}

bool isControl(QAccessible::Role role)
{
    // Dialogs and headings need a name but are not operated, so the enabled check leaves them out.
    return needsName(role) && role != QAccessible::Dialog && role != QAccessible::Heading;
}

// Whether the item and everything above it draws: visible and not wholly
// transparent.
bool drawn(QQuickItem *item)
{
    // isVisible already takes the ancestors into account, but opacity is each item's own value,
    // hence the climb below. The size is checked on the item alone.
    if (!item->isVisible() || item->width() <= 0 || item->height() <= 0)
        return false;
    for (QQuickItem *up = item; up; up = up->parentItem())
        if (qFuzzyIsNull(up->opacity()))
            return false;
    return true;
}

void walk(QAccessibleInterface *iface, QHash<QObject *, Exposed> &seen, QSet<QAccessibleInterface *> &visited,
          QStringList &gaps, QHash<QString, QString> &buttons, int depth)
{
    // The visited set keeps an interface from being reported twice and ends cycles; the depth
    // limit bounds the recursion even if a tree keeps handing out new interfaces.
    if (!iface || !iface->isValid() || depth > 200 || visited.contains(iface))
        return;
    visited.insert(iface);
    const QAccessible::State state = iface->state();
    const QAccessible::Role role = iface->role();
    QObject *object = iface->object();
    const QString name = iface->text(QAccessible::Name).simplified();
    const QString description = iface->text(QAccessible::Description).simplified();
    auto *item = qobject_cast<QQuickItem *>(object);
    const bool shown = !state.invisible && (!item || drawn(item));
    if (object)
        seen.insert(object, {role, folded(name + QLatin1Char(' ') + description)});
    // A field may go by its description alone, because that is where a password field speaks its
    // label.
    if (shown && needsName(role) && name.isEmpty() && !(role == QAccessible::EditableText && !description.isEmpty()))
        gaps << QStringLiteral("unnamed (role %1): %2").arg(int(role)).arg(describe(object));
    // isEnabled is also false when an ancestor is disabled, so a control in a disabled group has
    // to report the state too.
    if (shown && item && isControl(role) && !item->isEnabled() && !state.disabled)
        gaps << QStringLiteral("disabled but reported enabled: %1 \"%2\"").arg(describe(object), name);
    if (shown && role == QAccessible::Button && !name.isEmpty()) {
        // The description is part of the key, so "Remove | Chapter 1" and "Remove | Chapter 2" do
        // not clash. The first button keeps its entry, and a third twin is reported against the
        // first.
        const QString key = name + QLatin1String(" | ") + description;
        if (buttons.contains(key))
            gaps << QStringLiteral("two buttons named \"%1\": %2 and %3").arg(name, buttons.value(key), describe(object));
        else
            buttons.insert(key, describe(object));
    }
    for (int i = 0; i < iface->childCount(); ++i)
        walk(iface->child(i), seen, visited, gaps, buttons, depth + 1);
}

bool insideValueHolder(QQuickItem *item, const QHash<QObject *, Exposed> &seen)
{
    // Starts at the item itself. The class names catch Qt's own fields, and the role catches
    // custom items that expose themselves as a field or drop-down.
    for (QQuickItem *up = item; up; up = up->parentItem()) {
        if (up->inherits("QQuickTextInput") || up->inherits("QQuickTextEdit") || up->inherits("QQuickComboBox"))
            return true;
        const auto it = seen.constFind(up);
        if (it != seen.constEnd() && (it->role == QAccessible::ComboBox || it->role == QAccessible::EditableText))
            return true;
    }
    return false;
}

bool inToolTip(QQuickItem *item)
{
    // The popup's item has the popup as its QObject parent, and that parent's class tells a
    // tooltip from a menu or dialog.
    for (QQuickItem *up = item; up; up = up->parentItem())
        if (up->inherits("QQuickPopupItem") && up->parent() && up->parent()->inherits("QQuickToolTip"))
            return true;
    return false;
}

void checkTexts(QQuickItem *item, const QHash<QObject *, Exposed> &seen, QStringList &gaps)
{
    if (!item->isVisible())
        return;
    if (item->inherits("QQuickText") && drawn(item)) {
        const QString text = folded(item->property("text").toString());
        const QColor color = item->property("color").value<QColor>();
        if (!text.isEmpty() && color.alpha() > 0 && !insideValueHolder(item, seen)) {
            // Carried by an item above it, or by one beside it in the same
            // accessible container (a label next to the field it names).
            bool carried = false;
            QQuickItem *container = nullptr;
            // Climbs from the text itself to the root. Containment is enough: "Open" is carried by
            // a card that speaks "Open library". The nearest exposed ancestor above the text
            // becomes the container for the next search.
            for (QQuickItem *up = item; up && !carried; up = up->parentItem()) {
                const auto it = seen.constFind(up);
                if (it == seen.constEnd())
                    continue;
                carried = it->spoken.contains(text);
                if (!container && up != item)
                    container = up;
            }
            // Looks only below that container, so an equal text elsewhere in the window does not
            // count.
            for (auto it = seen.constBegin(); !carried && container && it != seen.constEnd(); ++it) {
                auto *other = qobject_cast<QQuickItem *>(it.key());
                carried = other && container->isAncestorOf(other) && it->spoken.contains(text);
            }
            // A tooltip repeats the name of the control under the pointer.
            if (!carried && inToolTip(item))
                for (auto it = seen.constBegin(); !carried && it != seen.constEnd(); ++it)
                    carried = it->spoken.contains(text);
            if (!carried)
                gaps << QStringLiteral("text not exposed: \"%1\" (%2)").arg(text.left(80), describe(item));
        }
    }
    for (QQuickItem *child : item->childItems())
        checkTexts(child, seen, gaps);
}

} // namespace

QStringList accessibilityGaps(QQuickWindow *window)
{
    QStringList gaps;
    // A gap rather than an empty list, so that noAccessibilityGaps fails on a missing window.
    if (!window)
        return {QStringLiteral("no window")};
    AccessibilityProbe::activate();
    QHash<QObject *, Exposed> seen;
    QSet<QAccessibleInterface *> visited;
    QHash<QString, QString> buttons;
    // Fills `seen` for checkTexts; in the other order the texts would be looked up in an empty
    // map.
    walk(QAccessible::queryAccessibleInterface(window), seen, visited, gaps, buttons, 0);
    checkTexts(window->contentItem(), seen, gaps);
    return gaps;
}

::testing::AssertionResult noAccessibilityGaps(QQuickWindow *window)
{
    const QStringList gaps = accessibilityGaps(window);
    if (gaps.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "what a screen reader misses:\n"
                                         << gaps.join(QLatin1Char('\n')).toStdString();
}

} // namespace veltrane::test
