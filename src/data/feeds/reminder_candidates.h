#pragma once

#include <QDate>
#include <QList>
#include <QString>

namespace veltrane {

// One open loan that can still get a due-date reminder.
struct LoanReminderLoan {
    QString eventId;
    QDate dueDay;
    // SHA-256 hex of the library id, a NUL byte and the event id.
    QString key;

    bool operator==(const LoanReminderLoan &) const = default;
};

// The open loans of a library that a reminder could still be planned for:
// at most `limit`, earliest due day first (ties by key), and how many there
// are in all.
struct ReminderCandidates {
    static constexpr int limit = 60;

    QList<LoanReminderLoan> loans;
    qint64 eligibleCount = 0;
};

// The reminder key of one loan. The NUL between the two texts keeps
// ("ab", "c") and ("a", "bc") apart.
QString loanReminderKey(const QString &libraryId, const QString &eventId);

} // namespace veltrane
