/*
 * Derives a pager's label and button states from four numbers, and recomputes them in the model
 * whenever a setter changes one.
 */
#include "widgets/feed_pager_model.h"

#include "util/text_format.h"

namespace veltrane {

FeedPagerState feedPagerState(qint64 page, qint64 pageSize, qint64 rowsOnPage, qint64 total)
{
    FeedPagerState state;
    // A later page keeps the pager even if total has shrunk to one page, so the way back remains.
    state.shown = !(page == 0 && total <= pageSize);
    const qint64 offset = page * pageSize;
    const qint64 first = total == 0 ? 0 : offset + 1;
    // Page 1 of size 50 with 1 row of 51 gives 51 for both ends; next is off, as 100 < 51 is
    // false.
    const qint64 last = offset + rowsOnPage;
    state.rangeLabel = count(first) + QChar(0x2013) + count(last) + QStringLiteral(" of ") + count(total);
    state.previousEnabled = page >= 1;
    state.nextEnabled = (page + 1) * pageSize < total;
    return state;
}

FeedPagerModel::FeedPagerModel(QObject *parent)
    : QObject(parent), m_state(feedPagerState(m_page, m_pageSize, m_rowCount, m_total))
{
}

void FeedPagerModel::update(qint64 &field, qint64 value)
{
    if (field == value)
        return;
    field = value;
    m_state = feedPagerState(m_page, m_pageSize, m_rowCount, m_total);
    emit inputsChanged();
}

void FeedPagerModel::setPage(qint64 v) { update(m_page, v); }
void FeedPagerModel::setPageSize(qint64 v) { update(m_pageSize, v); }
void FeedPagerModel::setRowCount(qint64 v) { update(m_rowCount, v); }
void FeedPagerModel::setTotal(qint64 v) { update(m_total, v); }

} // namespace veltrane
