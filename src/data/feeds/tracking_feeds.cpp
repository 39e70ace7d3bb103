// The tracking and reminder-candidate reads of NativeFeedService.

#include "data/db/books_table.h"
#include "data/db/schema.h"
#include "data/feeds/native_feed_service.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <algorithm>

namespace veltrane {

namespace {

// Raises instead of skipping the record, which fails the page being read. In history mode that is
// just the page that reaches the damaged record, since the others do not decode it.
BookMovement trackedMovementOf(const std::string &text)
{
    std::optional<Json> record = tryParseJson(text);
    if (!record)
        throw FormatError(QStringLiteral("A stored movement is not valid JSON."));
    if (!record->is_object())
        throw TypeError(QStringLiteral("A stored movement is not a JSON object."));
    return BookMovement(*record);
}

// The open loans of live loaned library copies with a due moment, each with
// the day it is due: the record's dueDate when it is text (and then only a
// real calendar day), else the local day of dueAt. A copy with a second
// open loan gives none: sync has not reconciled it yet.
constexpr const char *kDatedLoans = R"(WITH dated AS (
  SELECT m.event_id AS cursor, m.record ->> '$.id' AS event_id,
    CASE WHEN json_type(m.record, '$.dueDate') = 'text' THEN
      CASE WHEN length(m.record ->> '$.dueDate') = 10
             AND (m.record ->> '$.dueDate') GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
             AND date(m.record ->> '$.dueDate', '+0 days') = (m.record ->> '$.dueDate')
           THEN m.record ->> '$.dueDate' END
    ELSE date((m.record ->> '$.dueAt') / 1000.0, 'unixepoch', 'localtime') END AS due_day
  FROM book_movements m JOIN books b ON b.uuid = m.uuid
  WHERE m.record ->> '$.type' = 'loaned' AND m.record ->> '$.returnedAt' IS NULL
    AND m.record ->> '$.dueAt' IS NOT NULL
    AND b.deleted = 0 AND b.list = 0 AND b.ownership_state = 1
    AND NOT EXISTS (SELECT 1 FROM book_movements o
                    WHERE o.uuid = m.uuid AND o.event_id <> m.event_id
                      AND o.record ->> '$.type' = 'loaned' AND o.record ->> '$.returnedAt' IS NULL)
), eligible AS (
  SELECT cursor, event_id, due_day FROM dated
  WHERE CASE WHEN ?1 THEN due_day >= ?2 ELSE due_day > ?2 END
)
)";

// The key settles equal due days, so the cut to the limit keeps the same loans whatever order the
// rows arrived in.
bool reminderLoanBefore(const LoanReminderLoan &a, const LoanReminderLoan &b)
{
    if (a.dueDay != b.dueDay)
        return a.dueDay < b.dueDay;
    return a.key < b.key;
}

} // namespace

QString loanReminderKey(const QString &libraryId, const QString &eventId)
{
    QByteArray bytes = libraryId.toUtf8();
    bytes.append('\0');
    bytes.append(eventId.toUtf8());
    return sha256Hex(bytes);
}

// A plain run is enough here, because the static form opens the transaction itself.
QFuture<TrackingPage> NativeFeedService::tracking(TrackingKey key) const
{
    return m_database->run([key](Connection &c) { return tracking(c, key); });
}

TrackingPage NativeFeedService::tracking(Connection &c, const TrackingKey &key)
{
    // Counts, page limit and rows come from one transaction, so a copy returned in between cannot
    // make the total disagree with the rows.
    return c.transaction([&] {
        TrackingPage out;
        // The tracking indexes' own conditions: any other wording sorts every
        // away copy on each page.
        const std::string condition = key.loansOnly ? Schema::trackingLoanedCondition : Schema::trackingAwayCondition;
        // Both counts are filled in either mode, and total takes the one that belongs to the rows
        // shown. loansOnly narrows awayCount in history mode too, but has no effect on the history
        // rows.
        out.awayCount = count(c, "SELECT count(*) AS n FROM books WHERE " + condition);
        out.movementCount = count(c, "SELECT count(*) AS n FROM book_movements");
        out.total = key.history ? out.movementCount : out.awayCount;
        // With 101 rows, lastPage is 100 / 50 = 2, so a request for page 5 becomes page 2 with
        // offset 100 and shows the one remaining row.
        out.page = std::clamp(key.page, 0, TrackingPage::lastPage(out.total));
        const qint64 offset = qint64(out.page) * TrackingPage::pageSize;
        if (key.history) {
            // The history index's key: a damaged record sorts last instead
            // of failing every page.
            Statement s = c.query(std::string("SELECT record FROM book_movements ORDER BY ") +
                                      Schema::movementHistoryOrder + " LIMIT ? OFFSET ?",
                                  TrackingPage::pageSize, offset);
            while (s.step()) {
                TrackingRow row;
                row.movement = trackedMovementOf(s.utf8(0));
                const Json &record = row.movement->record();
                const auto uuid = record.find("bookUuid");
                if (uuid != record.end() && uuid->is_string()) {
                    // The event's row is added below whether or not a live copy turns up. Dropping
                    // it would leave the page with fewer rows than movementCount promises.
                    std::optional<Book> book = BooksTable::getByUuid(c, QString::fromStdString(uuid->get<std::string>()));
                    if (book && !book->deleted)
                        row.book = std::move(book);
                }
                out.rows.append(std::move(row));
            }
            return out;
        }
        Statement s = c.query("SELECT * FROM books WHERE " + condition + " ORDER BY id LIMIT ? OFFSET ?",
                              TrackingPage::pageSize, offset);
        for (Book &book : BooksTable::readAll(s)) {
            TrackingRow row;
            // Two rows are enough to tell a single open loan from several, so the query stops
            // there.
            Statement loans = c.query("SELECT record FROM book_movements WHERE uuid = ? "
                                      "AND record ->> '$.type' = 'loaned' AND record ->> '$.returnedAt' IS NULL "
                                      "LIMIT 2",
                                      book.uuid);
            QList<BookMovement> open;
            while (loans.step())
                open.append(trackedMovementOf(loans.utf8(0)));
            // With two open loans neither is picked, and the row shows the copy without a
            // movement.
            if (open.size() == 1)
                row.movement = open.first();
            // Moved last, because the loan query above still needs book.uuid.
            row.book = std::move(book);
            out.rows.append(std::move(row));
        }
        return out;
    });
}

WatchStream<TrackingPage> NativeFeedService::watchTracking(TrackingKey key) const
{
    return m_database->watch<TrackingPage>({QString::fromLatin1(BooksTable::tableName)},
                                           [key](Connection &c) { return tracking(c, key); });
}

QFuture<ReminderCandidates> NativeFeedService::reminders(QString libraryId, QDateTime now) const
{
    return m_database->run([libraryId = std::move(libraryId), now](Connection &c) {
        return reminders(c, libraryId, now);
    });
}

ReminderCandidates NativeFeedService::reminders(Connection &c, const QString &libraryId, const QDateTime &now)
{
    // The SQL derives a due day from dueAt in local time, so now has to be local as well before
    // the two are compared.
    const QDateTime local = now.toLocalTime();
    // Days are compared as text, which works because yyyy-MM-dd sorts in calendar order. A loan
    // whose due day came out as NULL passes neither comparison and drops out.
    const QString today = local.date().toString(QStringLiteral("yyyy-MM-dd"));
    // Chooses between >= and > in the query. At 08:30 on the 5th a loan due on the 5th still
    // counts; at 09:00 exactly this is false, and the first day that counts is the 6th.
    const bool beforeNine = local.time() < QTime(9, 0);
    return c.transaction([&] {
        ReminderCandidates out;
        // Counted separately because the list is cut below: with 150 eligible loans, loans ends
        // with 60 entries and eligibleCount is 150.
        out.eligibleCount = count(c, std::string(kDatedLoans) + "SELECT count(*) AS n FROM eligible",
                                  {SqlValue(qint64(beforeNine)), SqlValue(today)});
        // Keyset pages keep at most one page beside the kept loans in memory,
        // however many loans are due.
        const std::string page = std::string(kDatedLoans) +
                                 "SELECT cursor, event_id, due_day FROM eligible WHERE cursor > ?3 "
                                 "ORDER BY cursor LIMIT ?4";
        QString after;
        // Pages come in cursor order, which says nothing about due days. The earliest loan may be
        // on the last page, so the loop cannot stop once it has 60 loans.
        for (;;) {
            Statement s = c.query(page, qint64(beforeNine), today, after, qint64(ReminderCandidates::limit));
            int rows = 0;
            while (s.step()) {
                ++rows;
                // The cursor is the table's event_id column, while eventId is the id inside the
                // record. Paging has to follow the column, since that is what the query filters
                // and sorts by.
                after = s.text(0);
                const QString eventId = s.text(1);
                out.loans.append({eventId, QDate::fromString(s.text(2), Qt::ISODate),
                                  loanReminderKey(libraryId, eventId)});
            }
            // At most 60 kept loans and 60 new ones are sorted at a time. A loan cut off here
            // already has 60 before it, and later pages can only add more, so it could not come
            // back into the result.
            std::sort(out.loans.begin(), out.loans.end(), reminderLoanBefore);
            if (out.loans.size() > ReminderCandidates::limit)
                out.loans.resize(ReminderCandidates::limit);
            // A page that is not full is the last one. With exactly 120 eligible loans, two full
            // pages are followed by a third without rows, which ends the loop.
            if (rows < ReminderCandidates::limit)
                break;
        }
        return out;
    });
}

WatchStream<std::shared_ptr<const ReminderCandidates>> NativeFeedService::watchReminders(QString libraryId) const
{
    // The clock is copied into the job, so the watch does not reach back into this service when it
    // runs.
    return m_database->watch<std::shared_ptr<const ReminderCandidates>>(
        {QString::fromLatin1(BooksTable::tableName)}, [libraryId = std::move(libraryId), now = m_now](Connection &c) {
            // The fallback may be in UTC, because reminders converts the time to local before
            // using it.
            return std::make_shared<const ReminderCandidates>(
                reminders(c, libraryId, now ? now() : QDateTime::currentDateTimeUtc()));
        });
}

} // namespace veltrane
