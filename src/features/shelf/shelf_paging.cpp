/*
 * Converts between row offsets and the page numbers, labels and button states of the pager.
 * Offsets count from 0 and pages from 1, and without a page the instance methods fall back to
 * false, 0 or an empty text. The page is held by reference, so the optional passed in must outlive
 * the object.
 */
#include "features/shelf/shelf_paging.h"

#include "util/text.h"
#include "util/text_format.h"

#include <algorithm>

namespace veltrane {

namespace {

const QChar kEnDash(0x2013);

} // namespace

qint64 ShelfPaging::pageCount(qint64 total)
{
    // Rounds up: 100 copies give 199 / 100 = 1 page, 101 give 200 / 100 = 2.
    return total <= 0 ? 0 : (total + kPageSize - 1) / kPageSize;
}

QString ShelfPaging::jumpError(const QString &text, qint64 pages)
{
    bool ok = false;
    const QString trimmed = trimText(text);
    qint64 page = 0;
    bool digits = !trimmed.isEmpty();
    // toLongLong() alone would also take a sign, so "+5" is turned away here.
    for (QChar c : trimmed)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (digits)
        page = trimmed.toLongLong(&ok);
    // A number too large for qint64 leaves `ok` false; with no pages, no number passes.
    if (ok && page >= 1 && page <= pages)
        return {};
    return QStringLiteral("Enter a page from 1 to %1.").arg(pages);
}

QString ShelfPaging::jumpFieldLabel(qint64 pages)
{
    return QStringLiteral("Page (1") + kEnDash + QString::number(pages) + QLatin1Char(')');
}

bool ShelfPaging::pagerShown() const
{
    return m_page && (m_page->total() > kPageSize || m_page->offset() > 0);
}

bool ShelfPaging::previousEnabled() const
{
    return m_page && !m_running && m_page->offset() != 0;
}

bool ShelfPaging::nextEnabled() const
{
    // Uses the rows present, not the page size: offset 200 with 30 books of 230 is the end.
    return m_page && !m_running && m_page->offset() + m_page->books().size() < m_page->total();
}

qint64 ShelfPaging::previousOffset() const
{
    return m_page ? std::max<qint64>(m_page->offset() - kPageSize, 0) : 0;
}

qint64 ShelfPaging::nextOffset() const
{
    return m_page ? m_page->offset() + kPageSize : 0;
}

QString ShelfPaging::jumpLabel() const
{
    if (!m_page)
        return {};
    return QStringLiteral("Page ") + count(m_page->offset() / kPageSize + 1) + QStringLiteral(" of ") +
           count(pageCount(m_page->total())) + QStringLiteral(" \u00b7 Jump");
}

QString ShelfPaging::jumpFieldText(qint64 offset)
{
    return QString::number(offset / kPageSize + 1);
}

QString ShelfPaging::headerText(BookList list, bool filtered) const
{
    if (!m_page)
        return {};
    const qint64 first = m_page->offset() + 1;
    const qint64 last = m_page->offset() + m_page->books().size();
    QString text = count(first) + kEnDash + count(last) + QStringLiteral(" OF ") + count(m_page->total()) +
                   QLatin1Char(' ') + (list == BookList::library ? QStringLiteral("BOOKS") : QStringLiteral("WISHES"));
    if (filtered)
        text += QStringLiteral(" \u00b7 FILTERED");
    return text;
}

} // namespace veltrane
