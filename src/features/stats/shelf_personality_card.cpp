/*
 * Measures and paints a card with an eyebrow line, a wrapped title, a sentence and three counts,
 * either through a Qt Quick item or into an image. layout() works out the vertical positions from
 * the content and the width, and both the height function and the painter call it, so the two
 * agree. titleLines() is shared in the same way by measuring, painting and the query for the
 * title's rectangles. All fonts derive from the application font, so the results depend on it and
 * need a running QGuiApplication.
 */
#include "features/stats/shelf_personality_card.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace veltrane {

namespace {

constexpr qreal kPadding = 24;
constexpr qreal kRadius = 8;
const QColor kGold(0xE7, 0xBD, 0x72);
const QColor kTitle(0xF4, 0xF1, 0xEB);
const QColor kMuted(0xA9, 0xB0, 0xC0);
const QColor kStat(0x52, 0xCE, 0xFF);
// Decoded as UTF-8 when painted, because the middle dot takes two bytes there.
const char *const kEyebrow = "VELTRANE  \u00b7  SHELF PERSONALITY";

QFont font(qreal pixels, int weight, qreal spacing = 0)
{
    QFont f = QGuiApplication::font();
    // Sizes are in pixels, not points, so the text keeps its proportion to the fixed distances
    // below. The cast drops any fraction.
    f.setPixelSize(int(pixels));
    f.setWeight(QFont::Weight(weight));
    if (spacing > 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return f;
}

QFont eyebrowFont() { return font(11, QFont::DemiBold, 1.6); }
QFont titleFont() { return font(28, QFont::DemiBold); }
QFont lineFont() { return font(14, QFont::Normal); }
QFont numberFont() { return font(28, QFont::DemiBold); }
QFont labelFont() { return font(10, QFont::DemiBold, 1.4); }

qreal wrappedHeight(const QFont &f, const QString &text, qreal width)
{
    const QFontMetricsF m(f);
    // The height of 1e6 leaves the text unbounded downwards, so only the width makes it wrap.
    return m.boundingRect(QRectF(0, 0, std::max<qreal>(1, width), 1e6), Qt::TextWordWrap, text).height();
}

constexpr qreal kMarkWidth = 120;
constexpr qreal kMarkHeight = 84;
constexpr qreal kMarkTop = 6;
constexpr qreal kMarkRight = 4;
constexpr qreal kTitleLine = 28;

QRectF bookMarkRect(qreal width)
{
    // On a card 400 wide the mark spans 276 to 396 across and 6 to 90 down. Below a width of 124
    // its left edge turns negative.
    return QRectF(width - kMarkWidth - kMarkRight, kMarkTop, kMarkWidth, kMarkHeight);
}

qreal titleTop(qreal padding)
{
    return padding + QFontMetricsF(eyebrowFont()).height() + 12;
}

// Title lines at exactly 1.0 of the size: the font's own line height is
// taller, so the lines are laid out by hand. A line that starts beside the
// book mark (on a card `cardWidth` wide) stops 12 points short of it.
QStringList titleLines(const QString &text, qreal width, qreal cardWidth)
{
    const QFontMetricsF m(titleFont());
    const QRectF mark = bookMarkRect(cardWidth);
    const qreal top = titleTop(kPadding);
    auto room = [&](qsizetype line) {
        const bool beside = top + line * kTitleLine < mark.bottom();
        return beside ? std::max<qreal>(1, std::min(width, mark.left() - 12 - kPadding)) : width;
    };
    QStringList lines;
    QString current;
    // Splits at spaces only and skips empty parts, so repeated spaces collapse and an empty title
    // gives no lines.
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString candidate = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
        // A word wider than the room is never split: it stays on a line of its own and runs over.
        if (!current.isEmpty() && m.horizontalAdvance(candidate) > room(lines.size())) {
            lines << current;
            current = word;
        } else {
            current = candidate;
        }
    }
    if (!current.isEmpty())
        lines << current;
    return lines;
}

// The Y values are the tops of the blocks, measured from the top of the card.
struct Layout {
    qreal eyebrowY, titleY, lineY, statsY, height;
    qreal titleHeight, lineHeight, statHeight;
};

constexpr qreal kNumberHeight = 32;
constexpr qreal kLabelHeight = 14;

Layout layout(const ShelfPersonalityContent &c, qreal width)
{
    const qreal inner = std::max<qreal>(1, width - 2 * kPadding);
    Layout l{};
    l.eyebrowY = kPadding;
    l.titleY = titleTop(l.eyebrowY);
    // An empty title still reserves one line. The extra 6 covers the painter's text box, which is
    // 34 high for a line step of 28: one line takes 34, two take 62.
    l.titleHeight = std::max<qsizetype>(1, titleLines(c.title, inner, width).size()) * kTitleLine + 6;
    l.lineY = l.titleY + l.titleHeight + 8;
    l.lineHeight = wrappedHeight(lineFont(), c.line, inner);
    l.statsY = l.lineY + l.lineHeight + 20;
    l.statHeight = kNumberHeight + 2 + kLabelHeight;
    // One stat is 32 + 2 + 14 = 48 high, so a row takes 48 and a stack 3 * 48 + 2 * 12 = 168. The
    // gap of 12 must match the one used when the cells are painted.
    const qreal stats = c.stacked ? 3 * l.statHeight + 2 * 12 : l.statHeight;
    l.height = std::ceil(l.statsY + stats + kPadding);
    return l;
}

void paintBookMark(QPainter &p, qreal width)
{
    // An open book, faint, in the top right corner.
    const QRectF mark = bookMarkRect(width);
    const qreal w = mark.width();
    const qreal h = mark.height();
    const QPointF o = mark.topLeft();
    QPainterPath left;
    left.moveTo(o + QPointF(w / 2, h * 0.18));
    left.cubicTo(o + QPointF(w * 0.36, h * 0.02), o + QPointF(w * 0.12, h * 0.04), o + QPointF(0, h * 0.12));
    left.lineTo(o + QPointF(0, h * 0.92));
    left.cubicTo(o + QPointF(w * 0.14, h * 0.82), o + QPointF(w * 0.36, h * 0.82), o + QPointF(w / 2, h));
    left.closeSubpath();
    QTransform mirror;
    // Maps x to 2 * o.x() + w - x, which leaves the spine in place and swaps the outer edges. With
    // the mark at 276 and 120 wide, 336 stays 336 and 276 becomes 396.
    mirror.translate(2 * o.x() + w, 0);
    mirror.scale(-1, 1);
    const QPainterPath right = mirror.map(left);
    p.setPen(QPen(QColor(255, 255, 255, 26), 2));
    p.setBrush(QColor(255, 255, 255, 12));
    p.drawPath(left);
    p.drawPath(right);
}

void paintStat(QPainter &p, const QRectF &cell, qint64 value, const char *label)
{
    p.setPen(kStat);
    p.setFont(numberFont());
    p.drawText(QRectF(cell.x(), cell.y(), cell.width(), kNumberHeight), Qt::AlignLeft | Qt::AlignVCenter,
               QString::number(value));
    p.setPen(kMuted);
    p.setFont(labelFont());
    p.drawText(QRectF(cell.x(), cell.y() + kNumberHeight + 2, cell.width(), kLabelHeight),
               Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(label));
}

} // namespace

qreal shelfPersonalityHeight(const ShelfPersonalityContent &content, qreal width)
{
    return layout(content, width).height;
}

// The height shapes only the background, the gradient and the border; the texts follow the width
// alone. A height below shelfPersonalityHeight() therefore lets the stats run past the card's
// lower edge.
void paintShelfPersonality(QPainter &p, const ShelfPersonalityContent &c, qreal width, qreal height)
{
    const Layout l = layout(c, width);
    const qreal inner = std::max<qreal>(1, width - 2 * kPadding);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, width, height), kRadius, kRadius);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor(0x14, 0x24, 0x48));
    gradient.setColorAt(1, QColor(0x06, 0x08, 0x0F));
    p.fillPath(shape, gradient);
    // The clip keeps the book mark inside the rounded corners and is lifted again before the
    // border is drawn.
    p.setClipPath(shape);
    paintBookMark(p, width);
    p.setClipping(false);
    QColor border = kGold;
    border.setAlphaF(0.55);
    p.setPen(QPen(border, 1));
    p.setBrush(Qt::NoBrush);
    // The inset of half a unit puts the whole 1-wide stroke inside the card, and the radius
    // shrinks by the same half to stay parallel to the background's corner.
    p.drawRoundedRect(QRectF(0.5, 0.5, width - 1, height - 1), kRadius - 0.5, kRadius - 0.5);

    p.setPen(kGold);
    p.setFont(eyebrowFont());
    p.drawText(QRectF(kPadding, l.eyebrowY, inner, QFontMetricsF(eyebrowFont()).height()), Qt::AlignLeft,
               QString::fromUtf8(kEyebrow));

    p.setPen(kTitle);
    p.setFont(titleFont());
    qreal y = l.titleY;
    for (const QString &text : titleLines(c.title, inner, width)) {
        p.drawText(QRectF(kPadding, y, inner, 34), Qt::AlignLeft | Qt::AlignTop, text);
        y += kTitleLine;
    }

    p.setPen(kMuted);
    p.setFont(lineFont());
    p.drawText(QRectF(kPadding, l.lineY, inner, l.lineHeight + 2), Qt::TextWordWrap, c.line);

    const struct {
        qint64 value;
        const char *label;
    } stats[] = {{c.books, "BOOKS"}, {c.read, "READ"}, {c.series, "SERIES"}};
    for (int i = 0; i < 3; ++i) {
        // On a card 400 wide the inner width is 352, so the cells of a row start at 24, 141.3 and
        // 258.7. Stacked cells are 48 + 12 = 60 apart.
        const QRectF cell = c.stacked ? QRectF(kPadding, l.statsY + i * (l.statHeight + 12), inner, l.statHeight)
                                      : QRectF(kPadding + i * inner / 3, l.statsY, inner / 3, l.statHeight);
        paintStat(p, cell, stats[i].value, stats[i].label);
    }
    p.restore();
}

QImage renderShelfPersonality(const ShelfPersonalityContent &content, qreal width, qreal height, qreal ratio)
{
    const QSize pixels(int(std::round(width * ratio)), int(std::round(height * ratio)));
    // A size that rounds to zero or less gives a null image, which callers must expect.
    if (pixels.isEmpty())
        return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the area outside the rounded corners is never
    // painted.
    image.fill(Qt::transparent);
    // Set before the painter is created, so it draws in card units: at a ratio of 2, a width of
    // 400 fills 800 pixels.
    image.setDevicePixelRatio(ratio);
    QPainter p(&image);
    paintShelfPersonality(p, content, width, height);
    p.end();
    return image;
}

ShelfPersonalityCard::ShelfPersonalityCard(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // The text wraps differently at another width, so the content height has to be read again.
    connect(this, &QQuickItem::widthChanged, this, &ShelfPersonalityCard::contentHeightChanged);
}

void ShelfPersonalityCard::paint(QPainter *painter)
{
    paintShelfPersonality(*painter, m_content, width(), height());
}

QRectF shelfPersonalityBookMark(qreal width)
{
    return bookMarkRect(width);
}

QList<QRectF> shelfPersonalityTitleLines(const ShelfPersonalityContent &content, qreal width)
{
    const qreal inner = std::max<qreal>(1, width - 2 * kPadding);
    const QFontMetricsF m(titleFont());
    QList<QRectF> rects;
    qreal y = titleTop(kPadding);
    // Uses the same inner width and start as layout(), so the rectangles follow the painted lines.
    // Each is as wide as its text and one line step high.
    for (const QString &text : titleLines(content.title, inner, width)) {
        rects << QRectF(kPadding, y, m.horizontalAdvance(text), kTitleLine);
        y += kTitleLine;
    }
    return rects;
}

} // namespace veltrane
