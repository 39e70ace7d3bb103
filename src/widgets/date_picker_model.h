#pragma once

// The state of our date picker (Qt 6.4 Quick Controls have none): the month
// on show, the day chosen so far and the bounds, with the moves its keys and
// buttons make. Days travel as "yyyy-MM-dd" texts, so no time zone ever
// shifts a day on its way to or from QML.

#include <QDate>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class DatePickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The first and last day that can be chosen.
    Q_PROPERTY(QString first READ first WRITE setFirst NOTIFY boundsChanged)
    Q_PROPERTY(QString last READ last WRITE setLast NOTIFY boundsChanged)
    // The day chosen so far (always within the bounds).
    Q_PROPERTY(QString selected READ selected NOTIFY selectedChanged)
    Q_PROPERTY(int selectedYear READ selectedYear NOTIFY selectedChanged)
    Q_PROPERTY(int selectedMonth READ selectedMonth NOTIFY selectedChanged)
    Q_PROPERTY(int selectedDay READ selectedDay NOTIFY selectedChanged)
    // "Monday, Dec 14, 2026", for the header and screen readers.
    Q_PROPERTY(QString selectedText READ selectedText NOTIFY selectedChanged)
    // The month on show: its year, its month (1 to 12) and "December 2026".
    Q_PROPERTY(int year READ year NOTIFY shownMonthChanged)
    Q_PROPERTY(int month READ month NOTIFY shownMonthChanged)
    Q_PROPERTY(QString monthTitle READ monthTitle NOTIFY shownMonthChanged)
    Q_PROPERTY(bool canShowPrevious READ canShowPrevious NOTIFY shownMonthChanged)
    Q_PROPERTY(bool canShowNext READ canShowNext NOTIFY shownMonthChanged)

public:
    explicit DatePickerModel(QObject *parent = nullptr);

    QString first() const { return m_first.toString(Qt::ISODate); }
    void setFirst(const QString &day);
    QString last() const { return m_last.toString(Qt::ISODate); }
    void setLast(const QString &day);
    QString selected() const { return m_selected.toString(Qt::ISODate); }
    int selectedYear() const { return m_selected.year(); }
    int selectedMonth() const { return m_selected.month(); }
    int selectedDay() const { return m_selected.day(); }
    QString selectedText() const;
    int year() const { return m_shown.year(); }
    int month() const { return m_shown.month(); }
    QString monthTitle() const;
    bool canShowPrevious() const;
    bool canShowNext() const;

    // Starts at `day` (clamped into the bounds; today when it is no day)
    // and shows its month.
    Q_INVOKABLE void start(const QString &day);
    // Whether the day may be chosen.
    Q_INVOKABLE bool isSelectable(int year, int month, int day) const;
    // Chooses the day when it may be chosen; its month comes on show.
    Q_INVOKABLE void select(int year, int month, int day);
    // A day's whole date in words, as a screen reader names its cell:
    // "Friday, December 18, 2026".
    Q_INVOKABLE QString dayName(int year, int month, int day) const;
    // The arrow keys: a number of days (clamped into the bounds).
    Q_INVOKABLE void moveDays(int days);
    // Page keys and the month buttons: the chosen day moves by whole months
    // (kept within the bounds and the shorter month's length).
    Q_INVOKABLE void moveMonths(int months);
    // The month buttons without moving the day: shows another month.
    Q_INVOKABLE void showMonths(int months);

signals:
    void boundsChanged();
    void selectedChanged();
    void shownMonthChanged();

private:
    void setSelected(QDate day);
    void setShown(QDate firstOfMonth);

    QDate m_first{1900, 1, 1};
    QDate m_last{2200, 1, 1};
    QDate m_selected;
    QDate m_shown;
};

} // namespace veltrane
