/*
 * Keeps a chosen day within two bounds, and a shown month that follows it. After construction,
 * changes of the chosen day go through setSelected, which clamps it and passes its month to
 * setShown; showMonths calls setShown alone to browse. Both emit only on a real change, and
 * m_shown is always the first of a month.
 */
#include "widgets/date_picker_model.h"

#include <QLocale>

#include <algorithm>

namespace veltrane {

namespace {

QDate firstOfMonth(QDate day)
{
    return QDate(day.year(), day.month(), 1);
}

QLocale usEnglish()
{
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

} // namespace

DatePickerModel::DatePickerModel(QObject *parent) : QObject(parent)
{
    m_selected = std::clamp(QDate::currentDate(), m_first, m_last);
    m_shown = firstOfMonth(m_selected);
}

void DatePickerModel::setFirst(const QString &day)
{
    const QDate date = QDate::fromString(day, Qt::ISODate);
    if (!date.isValid() || date == m_first)
        return;
    m_first = date;
    // Moves the other bound along, as std::clamp needs first <= last: with last at 2026-03-31, a
    // first of 2026-05-10 makes both 2026-05-10.
    if (m_last < m_first)
        m_last = m_first;
    emit boundsChanged();
    // Pulls the chosen day into the new bounds and ends any browsing of another month.
    setSelected(m_selected);
}

void DatePickerModel::setLast(const QString &day)
{
    const QDate date = QDate::fromString(day, Qt::ISODate);
    if (!date.isValid() || date == m_last)
        return;
    m_last = date;
    if (m_first > m_last)
        m_first = m_last;
    emit boundsChanged();
    setSelected(m_selected);
}

QString DatePickerModel::selectedText() const
{
    return usEnglish().toString(m_selected, QStringLiteral("dddd, MMM d, yyyy"));
}

QString DatePickerModel::dayName(int year, int month, int day) const
{
    const QDate date(year, month, day);
    return date.isValid() ? usEnglish().toString(date, QStringLiteral("dddd, MMMM d, yyyy")) : QString();
}

QString DatePickerModel::monthTitle() const
{
    return usEnglish().toString(m_shown, QStringLiteral("MMMM yyyy"));
}

bool DatePickerModel::canShowPrevious() const
{
    return m_shown > firstOfMonth(m_first);
}

bool DatePickerModel::canShowNext() const
{
    return m_shown < firstOfMonth(m_last);
}

void DatePickerModel::start(const QString &day)
{
    QDate date = QDate::fromString(day, Qt::ISODate);
    if (!date.isValid())
        date = QDate::currentDate();
    setSelected(date);
}

bool DatePickerModel::isSelectable(int year, int month, int day) const
{
    const QDate date(year, month, day);
    return date.isValid() && date >= m_first && date <= m_last;
}

void DatePickerModel::select(int year, int month, int day)
{
    if (isSelectable(year, month, day))
        setSelected(QDate(year, month, day));
}

void DatePickerModel::moveDays(int days)
{
    setSelected(m_selected.addDays(days));
}

// 31 January 2026 moved by 1 gives 28 February; moved back by -1 it gives 28 January, as the
// earlier day is not kept.
void DatePickerModel::moveMonths(int months)
{
    // addMonths keeps the day where it can and takes the month's last otherwise.
    setSelected(m_selected.addMonths(months));
}

void DatePickerModel::showMonths(int months)
{
    // The bounds count as months here: with a first day of 15 March, clamping 1 March to that day
    // would leave m_shown mid-month.
    setShown(std::clamp(m_shown.addMonths(months), firstOfMonth(m_first), firstOfMonth(m_last)));
}

void DatePickerModel::setSelected(QDate day)
{
    day = std::clamp(day, m_first, m_last);
    if (day != m_selected) {
        m_selected = day;
        emit selectedChanged();
    }
    // Runs for an unchanged day too, so choosing it again returns from a browsed month.
    setShown(firstOfMonth(day));
}

void DatePickerModel::setShown(QDate month)
{
    if (month == m_shown)
        return;
    m_shown = month;
    emit shownMonthChanged();
}

} // namespace veltrane
