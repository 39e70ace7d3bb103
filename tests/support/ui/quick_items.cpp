#include "support/ui/quick_items.h"

#include "support/async.h"
#include "support/ui/screenshot_dir.h"

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace veltrane::test {

namespace {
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
    for (QQuickItem *item : findItems(root, name))
        if (item->isVisible())
            return item;
    return nullptr;
}

QQuickItem *visibleItem(QQuickWindow *window, const QString &name)
{
    return visibleItem(window->contentItem(), name);
}

void settleWindow(QQuickWindow *window, std::chrono::milliseconds extra)
{
    bool swapped = false;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    window->update();
    waitUntil([&] { return swapped; }, std::chrono::seconds(10));
    QObject::disconnect(connection);
    settleEvents(int(extra.count()));
}

QString saveScreenshot(QQuickWindow *window, const QString &name)
{
    const QImage image = window->grabWindow();
    if (image.isNull()) {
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
