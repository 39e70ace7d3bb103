/*
 * Turns a page position and row counts into what a pager displays. A plain function does the
 * arithmetic, and the QML model holds its four inputs plus the last result, so reading a property
 * computes no label. Setters go through update, which refreshes that result before it signals.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

// What the pager under a paged feed shows for one page.
struct FeedPagerState {
    bool shown = false; // false: the pager takes no space at all
    QString rangeLabel; // "1–50 of 51"
    bool previousEnabled = false;
    bool nextEnabled = false;
};

// Pages count from 0, so page 0 of size 50 starts at row 1 and page 1 at row 51.
FeedPagerState feedPagerState(qint64 page, qint64 pageSize, qint64 rowsOnPage, qint64 total);

// The same for QML: FeedPager binds its inputs and reads the rest.
class FeedPagerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qint64 page READ page WRITE setPage NOTIFY inputsChanged)
    Q_PROPERTY(qint64 pageSize READ pageSize WRITE setPageSize NOTIFY inputsChanged)
    Q_PROPERTY(qint64 rowCount READ rowCount WRITE setRowCount NOTIFY inputsChanged)
    Q_PROPERTY(qint64 total READ total WRITE setTotal NOTIFY inputsChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY inputsChanged)
    Q_PROPERTY(QString rangeLabel READ rangeLabel NOTIFY inputsChanged)
    Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY inputsChanged)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY inputsChanged)
    Q_PROPERTY(qint64 previousPage READ previousPage NOTIFY inputsChanged)
    Q_PROPERTY(qint64 nextPage READ nextPage NOTIFY inputsChanged)

public:
    explicit FeedPagerModel(QObject *parent = nullptr);

    qint64 page() const { return m_page; }
    qint64 pageSize() const { return m_pageSize; }
    qint64 rowCount() const { return m_rowCount; }
    qint64 total() const { return m_total; }
    void setPage(qint64 v);
    void setPageSize(qint64 v);
    void setRowCount(qint64 v);
    void setTotal(qint64 v);

    bool shown() const { return m_state.shown; }
    QString rangeLabel() const { return m_state.rangeLabel; }
    bool previousEnabled() const { return m_state.previousEnabled; }
    bool nextEnabled() const { return m_state.nextEnabled; }
    // Not limited to existing pages: on page 0 this is -1, so previousEnabled has to be checked
    // before using it, and nextEnabled before nextPage.
    qint64 previousPage() const { return m_page - 1; }
    qint64 nextPage() const { return m_page + 1; }

signals:
    void inputsChanged();

private:
    // The field must be one of the four inputs below, since the state is recomputed from those
    // members.
    void update(qint64 &field, qint64 value);

    qint64 m_page = 0;
    qint64 m_pageSize = 50;
    qint64 m_rowCount = 0;
    qint64 m_total = 0;
    // Stays declared after the inputs: members initialise in declaration order, and the
    // constructor computes this one from their defaults.
    FeedPagerState m_state;
};

} // namespace veltrane
