#pragma once

#include "data/models/money.h"
#include "util/json_fwd.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace veltrane {

// A read-only view over one stored movement event record (the JSON in
// book_movements.record). Never fails on construction; a getter raises
// TypeError when its key holds the wrong kind of value (eventAt missing or
// not an integer, for instance) and amount() raises Money::parse's
// FormatError for an amount it refuses.
class BookMovement {
public:
    // A record that is not a JSON object reads as an empty one.
    explicit BookMovement(const Json &record);

    QString id() const;
    QString type() const;
    std::optional<QString> destination() const;
    std::optional<QString> notes() const;

    QDateTime eventAt() const;
    // nullopt when the key is null or absent.
    std::optional<QDateTime> dueAt() const;
    std::optional<QDateTime> returnedAt() const;

    // nullopt when the record's amount is null or absent.
    std::optional<Money> amount() const;

    // A loan that has not come back: type "loaned" and no returnedAt.
    // Never throws, so lists of records of any shape can be filtered by it.
    bool isOpenLoan() const;
    // The day the loan is due, as the reminder feed reads it: the record's
    // dueDate when it is text (and then only a real yyyy-MM-dd day), else the
    // local day of dueAt; none without an integer dueAt. Never throws.
    std::optional<QDate> dueDay() const;
    // An open loan whose due day lies before the local day of `now`: a due
    // date is a day, so the loan is due all of that day and overdue from the
    // next local midnight. Never throws.
    bool overdue(const QDateTime &now) const;
    bool overdue() const { return overdue(QDateTime::currentDateTime()); }

    // The stored record as it stands.
    const Json &record() const { return *m_record; }

    // What a reader sees for a movement type or ownership state name
    // ("loaned" reads "On loan"); an unknown name with its first letter in
    // upper case.
    static QString label(const QString &storedName);

private:
    std::optional<QDateTime> optionalTime(const char *key) const;

    std::shared_ptr<const Json> m_record;
};

} // namespace veltrane
