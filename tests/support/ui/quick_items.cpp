/*
 * Walks a window's visual tree for items by objectName and drives them with synthetic mouse and
 * key events. The window overloads pass contentItem() to the item versions, and the visible
 * variants filter what findItems returns. A click settles the window first, then reads the item's
 * position and posts the event, so the steps must keep that order. The ASSERT checks in these void
 * helpers end only the helper: the calling test runs on unless it looks for a fatal failure
 * itself.
 */
#include "support/ui/quick_items.h"

#include "support/async.h"
#include "support/ui/screenshot_dir.h"

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace veltrane::test {

namespace {
// Goes depth first, a parent before its children, and keeps descending below a match, so nested
// items of the same name are both found. The item must not be null; findItems checks the root.
void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &out)
{
    if (item->objectName() == name)
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collect(child, name, out);
}
} // namespace

QList<QQuickItem *> findItems(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> out;
    if (root)
        collect(root, name, out);
    return out;
}

QList<QQuickItem *> findItems(QQuickWindow *window, const QString &name)
{
    return findItems(window->contentItem(), name);
}

QList<QQuickItem *> visibleItems(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> out;
    for (QQuickItem *item : findItems(window, name))
        if (item->isVisible())
            out.append(item);
    return out;
}

QQuickItem *visibleItem(QQuickItem *root, const QString &name)
{
    // isVisible() takes hidden ancestors into account, but not scrolling: an item outside the
    // flickable's view still counts as visible.
    for (QQuickItem *item : findItems(root, name))
        if (item->isVisible())
            return item;
    return nullptr;
}

QQuickItem *visibleItem(QQuickWindow *window, const QString &name)
{
    return visibleItem(window->contentItem(), name);
}

QString itemText(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

void scrollIntoView(QQuickItem *flickable, QQuickItem *target, qreal margin)
{
    QQuickItem *content = flickable ? flickable->property("contentItem").value<QQuickItem *>() : nullptr;
    if (!content || !target || !content->isAncestorOf(target))
        return;
    const qreal top = target->mapToItem(flickable, QPointF(0, 0)).y();
    if (top >= 0 && top + target->height() <= flickable->height())
        return;
    const qreal contentY = flickable->property("contentY").toReal();
    // The floor of 0 keeps the clamp's bounds in order when the content is shorter than the view.
    const qreal maxY = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
    // With contentY 100, top 700 and margin 20 the wish is 780; content of 1000 in a view of 400
    // ends at 600, so 600 is set.
    flickable->setProperty("contentY", std::clamp(contentY + top - margin, qreal(0), maxY));
}

void clickCentre(QQuickWindow *window, QQuickItem *item, std::chrono::milliseconds settle)
{
    ASSERT_NE(item, nullptr);
    settleWindow(window, settle);
    // Read only after settling, since a layout pass or an animation may still have moved the item.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    bool clicked = false;
    // The lambda takes the point and not the item, because the click may destroy the item.
    QTimer::singleShot(0, window, [window, centre, &clicked] {
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        clicked = true;
    });
    ASSERT_TRUE(waitUntil([&] { return clicked; }));
}

void clickInView(QQuickWindow *window, QQuickItem *flickable, QQuickItem *target, qreal margin,
                 std::chrono::milliseconds settle)
{
    ASSERT_NE(target, nullptr);
    if (flickable)
        scrollIntoView(flickable, target, margin);
    clickCentre(window, target, settle);
}

void pressButton(QQuickWindow *window, const QString &name)
{
    QQuickItem *button = visibleItem(window, name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    // Emits the signal without a mouse event, so the button's position and whatever covers it play
    // no part.
    QMetaObject::invokeMethod(button, "clicked");
}

void typeKeys(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            QTest::keyClick(window, Qt::Key_Return);
        else
            QTest::keyClick(window, c.toLatin1());
    }
}

void replaceText(QQuickWindow *window, const QString &name, const QString &text)
{
    QQuickItem *field = visibleItem(window, name);
    ASSERT_NE(field, nullptr) << name.toStdString();
    // Key events go to the item with active focus, so this has to come before the select, delete
    // and typing below.
    field->forceActiveFocus();
    QMetaObject::invokeMethod(field, "selectAll");
    QTest::keyClick(window, Qt::Key_Backspace);
    typeKeys(window, text);
}

void settleWindow(QQuickWindow *window, std::chrono::milliseconds extra)
{
    bool swapped = false;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    // Requests a frame even when nothing in the scene changed; the handler is connected beforehand
    // so that this frame's swap is not missed.
    window->update();
    waitUntil([&] { return swapped; }, std::chrono::seconds(30));
    QObject::disconnect(connection);
    settleEvents(int(extra.count()));
}

QString saveScreenshot(QQuickWindow *window, const QString &name)
{
    const QImage image = window->grabWindow();
    if (image.isNull()) {
        // ADD_FAILURE records the failure without returning, which a function with a return value
        // needs: ASSERT works only in void ones.
        ADD_FAILURE() << "the window gave no picture for " << name.toStdString();
        return {};
    }
    const QString path = QDir(screenshotDir()).filePath(name + QStringLiteral(".png"));
    if (!image.save(path)) {
        ADD_FAILURE() << "could not save " << path.toStdString();
        return {};
    }
    return path;
}

} // namespace veltrane::test
