#pragma once

// The Shelf Personality card: one painting routine draws it on screen and
// into the picture that is shared, so what is shared is what is shown. Its
// colours are fixed (the themed shadow lies outside the card), so both
// themes give the same picture.

#include <QImage>
#include <QList>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace veltrane {

struct ShelfPersonalityContent {
    QString title;
    QString line;
    qint64 books = 0;
    qint64 read = 0;
    qint64 series = 0;
    bool stacked = false; // the three stats in a column
};

// The card's height for a width (the card is laid out from its width).
qreal shelfPersonalityHeight(const ShelfPersonalityContent &content, qreal width);
// Paints the card into the rectangle (0, 0, width, height).
void paintShelfPersonality(QPainter &painter, const ShelfPersonalityContent &content, qreal width, qreal height);
// The card at `ratio` device pixels per point: exactly ratio × its size.
QImage renderShelfPersonality(const ShelfPersonalityContent &content, qreal width, qreal height, qreal ratio);
// Where the faint book mark lies on a card `width` wide, and where each
// title line is drawn (as wide as its text): the lines beside the mark
// wrap short of it, so that on a narrow card the title does not run into it.
QRectF shelfPersonalityBookMark(qreal width);
QList<QRectF> shelfPersonalityTitleLines(const ShelfPersonalityContent &content, qreal width);

class ShelfPersonalityCard : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY contentChanged)
    Q_PROPERTY(QString line READ line WRITE setLine NOTIFY contentChanged)
    Q_PROPERTY(qint64 books READ books WRITE setBooks NOTIFY contentChanged)
    Q_PROPERTY(qint64 read READ read WRITE setRead NOTIFY contentChanged)
    Q_PROPERTY(qint64 series READ series WRITE setSeries NOTIFY contentChanged)
    Q_PROPERTY(bool stacked READ stacked WRITE setStacked NOTIFY contentChanged)
    // The height the card needs at its width.
    Q_PROPERTY(qreal contentHeight READ contentHeight NOTIFY contentHeightChanged)

public:
    explicit ShelfPersonalityCard(QQuickItem *parent = nullptr);

    QString title() const { return m_content.title; }
    void setTitle(const QString &v) { set(m_content.title, v); }
    QString line() const { return m_content.line; }
    void setLine(const QString &v) { set(m_content.line, v); }
    qint64 books() const { return m_content.books; }
    void setBooks(qint64 v) { set(m_content.books, v); }
    qint64 read() const { return m_content.read; }
    void setRead(qint64 v) { set(m_content.read, v); }
    qint64 series() const { return m_content.series; }
    void setSeries(qint64 v) { set(m_content.series, v); }
    bool stacked() const { return m_content.stacked; }
    void setStacked(bool v) { set(m_content.stacked, v); }
    qreal contentHeight() const { return shelfPersonalityHeight(m_content, width()); }

    const ShelfPersonalityContent &content() const { return m_content; }
    // The card as shown, at `ratio` device pixels per point.
    QImage render(qreal ratio) const { return renderShelfPersonality(m_content, width(), height(), ratio); }

    void paint(QPainter *painter) override;

signals:
    void contentChanged();
    void contentHeightChanged();

private:
    template <typename T>
    void set(T &field, const T &value)
    {
        if (field == value)
            return;
        field = value;
        emit contentChanged();
        emit contentHeightChanged();
        update();
    }

    ShelfPersonalityContent m_content;
};

} // namespace veltrane
