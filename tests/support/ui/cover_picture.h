#pragma once

// Cover pictures for the window tests to serve from a fake host: a plain
// background with light bars where a title and an author would stand.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QRect>
#include <QSize>

namespace veltrane::test {

// A PNG of `size` in `background`, each of `bars` filled with `ink`.
inline QByteArray coverPicture(QSize size, QColor background, QColor ink, const QList<QRect> &bars)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(background);
    QPainter painter(&image);
    for (const QRect &bar : bars)
        painter.fillRect(bar, ink);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace veltrane::test
