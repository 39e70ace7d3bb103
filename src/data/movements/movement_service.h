#pragma once

// What happens to a physical copy: lent, sold, given, donated or lost, a loan
// returned, a disposed copy acquired again. Each movement is an event record
// in book_movements, written in one transaction with the copy's new ownership
// state and a "movement" outbox command for the server. Also reads a copy's
// history and stores the movement pages the server sends.
//
// Like BookSyncStore, every operation has a static synchronous form on a
// Connection that joins the caller's transaction (the sync pass applies a
// reply and a movement page together; the copy import re-records a loan
// inside its own transaction), and an asynchronous member form that runs it
// as one transaction job.
//
// Every write of an event announces a change of books, so watch streams
// (keyed on books) re-run after the commit.

#include "data/models/book.h"
#include "data/models/book_movement.h"
#include "data/models/money.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace veltrane {

class AppDatabase;
class Connection;

// The details of a movement being recorded. Texts come trimmed from the
// editor; null and empty mean the same.
struct MovementDetails {
    std::optional<Money> amount{};
    std::optional<QString> destination{};
    std::optional<QDateTime> dueAt{};
    QDateTime eventAt{};
    std::optional<QString> notes{};
};

class MovementService {
public:
    static constexpr qsizetype maxDestinationBytes = 255;
    static constexpr qsizetype maxNotesBytes = 8000;

    explicit MovementService(AppDatabase &database);

    AppDatabase &database() const { return *m_db; }

    // --- synchronous forms (join the caller's transaction) -----------------
    // Records a movement of an active library copy and gives the new event's
    // id. `type` must not be active (ArgumentError "Use return or reacquire.").
    static QString recordMovement(Connection &c, const QString &uuid, OwnershipState type,
                                  const MovementDetails &details);
    // Ends the copy's single open loan, which must be `loanEventId`.
    static void returnBook(Connection &c, const QString &uuid, const QString &loanEventId);
    // Puts a sold, gifted, donated or lost copy back to active; gives the
    // new event's id.
    static QString reacquire(Connection &c, const QString &uuid);
    // Stores a server page {"movements": [...], "nextCursor": n}. Never
    // changes a books row. Atomic (savepoint): an invalid entry leaves the
    // database as it was.
    static void applyPage(Connection &c, const Json &page);
    // The copy's events, newest eventAt first.
    static QList<BookMovement> forBook(Connection &c, const QString &uuid);
    // How many loans stand open, per copy uuid, in one read of the table
    // (a library may hold tens of thousands of copies); copies with none are
    // left out. Raises FormatError for a record that is not JSON.
    static QHash<QString, qsizetype> openLoanCounts(Connection &c);

    // --- asynchronous forms, each one transaction ---------------------------
    QCoro::Task<QString> recordMovement(QString uuid, OwnershipState type, MovementDetails details);
    QCoro::Task<void> returnBook(QString uuid, QString loanEventId);
    QCoro::Task<QString> reacquire(QString uuid);
    QCoro::Task<void> applyPage(Json page);
    QCoro::Task<QList<BookMovement>> forBook(QString uuid);

private:
    // The calendar day of a date-time in its own time zone, "2024-03-05".
    static QString day(const QDateTime &dateTime);
    // Stores one event record (revision and record replaced on an existing
    // event) and announces the change.
    static void persist(Connection &c, const Json &record);

    AppDatabase *m_db;
};

} // namespace veltrane
