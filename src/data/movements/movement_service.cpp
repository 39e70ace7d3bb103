/*
 * Keeps the history of copies that are lent, disposed of, returned or reacquired, and exchanges it
 * with the server. A local change checks the book row, stores the history record with persist,
 * queues a command in the outbox and writes the new ownership state, all on one connection.
 * applyPage works the other way: it stores received records and lays returns still waiting in the
 * outbox over them. The static methods do the work on a given connection; the asynchronous ones
 * run them as database jobs, the changing ones inside a transaction.
 */
#include "data/movements/movement_service.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/outbox/book_sync_store.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QTimeZone>

#include <limits>

namespace veltrane {

namespace {

// Name under which BookSyncStore keeps how far the received pages have got; applyPage reads and
// sets it.
const QString kMovementCursor = QStringLiteral("movementCursor");

// Grows with every change, also when the clock stands still or went back.
qint64 nextUpdatedAt(qint64 stored, qint64 now)
{
    // Stored 1000 and now 900 give 1001; stored 1000 and now 1500 give 1500.
    return stored < now ? now : stored + 1;
}

Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json(nullptr);
}

qsizetype utf8Size(const std::optional<QString> &text)
{
    return text ? text->toUtf8().size() : 0;
}

// Local midnight of the calendar day of the time, in the time's own zone.
QDateTime startOfDay(const QDateTime &time)
{
    // The day is read in the zone the time carries and midnight is built in that same zone.
    // Converting to local time first could move a time near midnight to the neighbouring day.
    const QDate date = time.date();
    switch (time.timeSpec()) {
    case Qt::TimeZone:
        return date.startOfDay(time.timeZone());
    case Qt::OffsetFromUTC:
        return date.startOfDay(Qt::OffsetFromUTC, time.offsetFromUtc());
    default:
        return date.startOfDay(time.timeSpec());
    }
}

bool isInt64(const Json &value)
{
    // is_number_integer also accepts unsigned values, which can exceed qint64; those are refused
    // so that a later get<qint64> cannot wrap.
    if (!value.is_number_integer())
        return false;
    return !value.is_number_unsigned()
        || value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max());
}

[[noreturn]] void invalidResponse()
{
    throw FormatError(QStringLiteral("Invalid movement response."));
}

Json decodeStored(const QString &text, const char *what)
{
    std::optional<Json> value = tryParseJson(text);
    if (!value)
        throw FormatError(QStringLiteral("A stored %1 is not valid JSON.").arg(QLatin1String(what)));
    return std::move(*value);
}

Json ownershipPatch(OwnershipState state)
{
    Json patch = Json::object();
    patch["ownershipState"] = toStd(enumName(state));
    return patch;
}

// Works on its own copy of the row, which the callers read earlier on the same connection, so
// their row still shows the old state afterwards.
void writeOwnership(Connection &c, Book row, OwnershipState state, qint64 now)
{
    row.ownershipState = state;
    row.dirty = true;
    row.updatedAt = nextUpdatedAt(row.updatedAt, now);
    BooksTable::updateBook(c, row);
}

} // namespace

MovementService::MovementService(AppDatabase &database) : m_db(&database) {}

// Uses the date in the zone the time carries, padded with zeros: 5 March 987 gives 0987-03-05.
QString MovementService::day(const QDateTime &dateTime)
{
    const QDate date = dateTime.date();
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

// Inserts or updates by event id, so a second write of an event replaces its record instead of
// adding another. An update keeps the rowid, on which forBook's order among equal times rests, and
// leaves the uuid column as first inserted.
void MovementService::persist(Connection &c, const Json &record)
{
    // Callers hand over records whose id and bookUuid are texts.
    const auto revision = record.find("revision");
    // A missing or non-integer revision becomes 0 in the column, while the record text keeps what
    // it came with.
    const qint64 storedRevision
        = revision != record.end() && isInt64(*revision) ? revision->get<qint64>() : 0;
    c.execute("INSERT INTO book_movements(event_id, uuid, revision, record) VALUES(?, ?, ?, ?) "
              "ON CONFLICT(event_id) DO UPDATE SET revision = excluded.revision, record = excluded.record",
              toQ(record.at("id").get<std::string>()), toQ(record.at("bookUuid").get<std::string>()),
              storedRevision, dumpJsonQ(record));
    // Watch streams are keyed on books; the history they show lives here.
    c.markChanged(QStringLiteral("books"));
}

// Needs a surrounding transaction, which the asynchronous form opens: the record, the queued
// command and the book row have to stand or fall together. The checks on the book, the texts and
// the times come before the first write.
QString MovementService::recordMovement(Connection &c, const QString &uuid, OwnershipState type,
                                        const MovementDetails &details)
{
    if (type == OwnershipState::active)
        throw ArgumentError(QStringLiteral("Use return or reacquire."));

    // Requiring an active copy means that a loaned or disposed one has to go through returnBook or
    // reacquire before it can move again.
    const std::optional<Book> row = BooksTable::getByUuid(c, uuid);
    if (!row || row->deleted || row->list != BookList::library
        || row->ownershipState != OwnershipState::active)
        throw StateError(QStringLiteral("Only an active owned copy can be moved."));

    if (utf8Size(details.destination) > maxDestinationBytes)
        throw FormatError(QStringLiteral("Destination must be 255 UTF-8 bytes or fewer."));
    if (utf8Size(details.notes) > maxNotesBytes)
        throw FormatError(QStringLiteral("Notes must be 8000 UTF-8 bytes or fewer."));
    if (!details.eventAt.isValid() || (details.dueAt && !details.dueAt->isValid()))
        throw ArgumentError(QStringLiteral("A movement needs valid times."));
    // Compared with the start of the event's day, not its time: for a movement on 14 December at
    // 15:00, a due time of 09:00 that day is accepted and 23:59 on the 13th is refused.
    if (details.dueAt
        && details.dueAt->toMSecsSinceEpoch() < startOfDay(details.eventAt).toMSecsSinceEpoch())
        throw FormatError(QStringLiteral("Due date must not be before the movement."));

    // The record and the command share this id, so a received record that carries it updates the
    // local one through persist.
    const QString eventId = uuidV4();
    const std::string typeName = toStd(enumName(type));
    const Json eventDate = toStd(day(details.eventAt));
    const Json dueDate = details.dueAt ? Json(toStd(day(*details.dueAt))) : Json(nullptr);
    const Json amount = details.amount ? details.amount->toJson() : Json(nullptr);

    Json event = Json::object();
    event["id"] = toStd(eventId);
    event["bookUuid"] = toStd(uuid);
    event["type"] = typeName;
    event["destination"] = textOrNull(details.destination);
    // Both the instant and the calendar day are kept, because the day depends on the zone of
    // eventAt, which the milliseconds do not carry.
    event["eventAt"] = details.eventAt.toMSecsSinceEpoch();
    event["eventDate"] = eventDate;
    event["dueAt"] = details.dueAt ? Json(details.dueAt->toMSecsSinceEpoch()) : Json(nullptr);
    event["dueDate"] = dueDate;
    event["notes"] = textOrNull(details.notes);
    event["amount"] = amount;
    event["returnedAt"] = nullptr;
    // A local record starts at 0. applyPage compares received revisions with movement_shadows and
    // not with this value, so it does not hold a received record back.
    event["revision"] = 0;
    persist(c, event);

    Json command = Json::object();
    command["action"] = "movement";
    command["movementType"] = typeName;
    command["eventId"] = toStd(eventId);
    command["destination"] = event["destination"];
    command["eventDate"] = eventDate;
    command["dueDate"] = dueDate;
    command["notes"] = event["notes"];
    command["amount"] = amount;
    command["_event"] = event;
    // The patch names the same state that writeOwnership puts into the row below; the two must
    // agree.
    BookSyncStore::enqueueCommand(c, uuid, command, ownershipPatch(type));

    writeOwnership(c, *row, type, QDateTime::currentMSecsSinceEpoch());
    return eventId;
}

void MovementService::returnBook(Connection &c, const QString &uuid, const QString &loanEventId)
{
    const std::optional<Book> row = BooksTable::getByUuid(c, uuid);
    QList<BookMovement> openLoans;
    // Without a row the list stays empty, and the check below throws before anything is written.
    if (row) {
        for (const BookMovement &event : forBook(c, uuid))
            if (event.isOpenLoan())
                openLoans.append(event);
    }
    // The id must be that of the sole open loan: with no open loan, with two, or with the id of an
    // earlier loan the call fails.
    if (!row || row->deleted || row->ownershipState != OwnershipState::loaned || openLoans.size() != 1
        || openLoans.front().id() != loanEventId)
        throw StateError(QStringLiteral("This is not the current open loan."));

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A copy of the stored record in which only returnedAt changes; the id stays, so persist
    // updates the loan in place.
    Json loan = openLoans.front().record();
    loan["returnedAt"] = now;
    persist(c, loan);

    Json command = Json::object();
    command["action"] = "return";
    command["loanEventId"] = toStd(loanEventId);
    // applyPage searches the queued commands for loanEventId and _returnedAt, so both keys must
    // have the same names there. The value equals the returnedAt just stored in the loan.
    command["_returnedAt"] = now;
    BookSyncStore::enqueueCommand(c, uuid, command, ownershipPatch(OwnershipState::active));

    writeOwnership(c, *row, OwnershipState::active, now);
}

// Refuses a loaned copy as well as an active one, since ending a loan is the work of returnBook,
// which also closes the loan's record. Like the other changes it relies on the caller's
// transaction.
QString MovementService::reacquire(Connection &c, const QString &uuid)
{
    const std::optional<Book> row = BooksTable::getByUuid(c, uuid);
    if (!row || row->deleted || row->ownershipState == OwnershipState::active
        || row->ownershipState == OwnershipState::loaned)
        throw StateError(QStringLiteral("Only a disposed copy can be reacquired."));

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString eventId = uuidV4();
    // Derived from the same now as eventAt, so the day and the instant cannot fall on different
    // sides of midnight.
    const Json eventDate = toStd(day(QDateTime::fromMSecsSinceEpoch(now, Qt::LocalTime)));

    Json event = Json::object();
    event["id"] = toStd(eventId);
    event["bookUuid"] = toStd(uuid);
    event["type"] = "reacquired";
    event["destination"] = nullptr;
    event["eventAt"] = now;
    event["eventDate"] = eventDate;
    event["dueAt"] = nullptr;
    event["dueDate"] = nullptr;
    event["notes"] = nullptr;
    event["amount"] = nullptr;
    event["returnedAt"] = nullptr;
    event["revision"] = 0;
    persist(c, event);

    Json command = Json::object();
    command["action"] = "reacquire";
    command["eventId"] = toStd(eventId);
    command["eventDate"] = eventDate;
    command["_event"] = event;
    BookSyncStore::enqueueCommand(c, uuid, command, ownershipPatch(OwnershipState::active));

    writeOwnership(c, *row, OwnershipState::active, now);
    return eventId;
}

void MovementService::applyPage(Connection &c, const Json &page)
{
    if (!page.is_object())
        invalidResponse();
    // The whole page shares one transaction, so a malformed record late in the page throws out of
    // the same transaction that holds the earlier writes.
    c.transaction([&page](Connection &c) {
        const auto movements = page.find("movements");
        // An absent or null list counts as no movements, and the page's cursor is still considered
        // below.
        if (movements != page.end() && !movements->is_null()) {
            if (!movements->is_array())
                invalidResponse();
            for (const Json &received : *movements) {
                if (!received.is_object())
                    invalidResponse();
                // persist reads id and bookUuid as texts without testing them, so both are checked
                // here first.
                const auto id = received.find("id");
                const auto revision = received.find("revision");
                const auto bookUuid = received.find("bookUuid");
                if (id == received.end() || !id->is_string() || revision == received.end()
                    || !isInt64(*revision) || bookUuid == received.end() || !bookUuid->is_string())
                    invalidResponse();
                const QString eventId = toQ(id->get<std::string>());
                const qint64 rev = revision->get<qint64>();

                // With revision 7 in the shadow a received 6 is skipped. A received 7 is applied
                // again, which refreshes the visible record from the returns queued by now.
                const std::optional<qint64> shadowRevision
                    = c.queryInt64("SELECT revision FROM movement_shadows WHERE event_id = ?", eventId);
                if (shadowRevision && *shadowRevision > rev)
                    continue;
                // The shadow takes the record as received. The copy below, which may gain a local
                // returnedAt, goes only to book_movements.
                c.execute("INSERT OR REPLACE INTO movement_shadows(event_id, revision, record) "
                          "VALUES(?, ?, ?)",
                          eventId, rev, dumpJsonQ(received));

                // A return the server has not taken yet stays visible.
                Json entry = received;
                // Read in sequence order, so when several queued returns name this loan the last
                // one decides.
                Statement commands = c.query("SELECT command FROM sync_outbox "
                                             "WHERE uuid = ? AND kind = 'movement' ORDER BY sequence",
                                             toQ(bookUuid->get<std::string>()));
                while (commands.step()) {
                    if (commands.isNull(0))
                        continue;
                    // A command that is not valid JSON fails the page, whereas a null or
                    // non-object one is passed over.
                    const Json command = decodeStored(commands.text(0), "movement command");
                    if (!command.is_object())
                        continue;
                    const auto loan = command.find("loanEventId");
                    const auto returnedAt = command.find("_returnedAt");
                    if (loan != command.end() && *loan == *id && returnedAt != command.end())
                        entry["returnedAt"] = *returnedAt;
                }
                persist(c, entry);
            }
        }

        // Set in the same transaction as the records, so the cursor does not get ahead of what is
        // stored. A cursor that is absent or no 64-bit integer leaves the stored one alone.
        const auto next = page.find("nextCursor");
        if (next != page.end() && isInt64(*next)) {
            const qint64 cursor = next->get<qint64>();
            // The cursor does not go back: with 50 stored, a page that ends at 40 changes nothing.
            if (cursor >= BookSyncStore::cursor(c, kMovementCursor))
                BookSyncStore::setCursor(c, kMovementCursor, cursor);
        }
    });
}

QList<BookMovement> MovementService::forBook(Connection &c, const QString &uuid)
{
    QList<BookMovement> out;
    // Among equal times the later write comes first.
    Statement rows = c.query("SELECT record FROM book_movements WHERE uuid = ? "
                             "ORDER BY json_extract(record, '$.eventAt') DESC, rowid DESC",
                             uuid);
    // One unreadable record fails the whole read instead of leaving a silent gap in the history.
    while (rows.step())
        out.append(BookMovement(decodeStored(rows.text(0), "movement record")));
    return out;
}

// Scans the records of all books and counts by book uuid. A book without an open loan has no key,
// so a missing key means 0.
QHash<QString, qsizetype> MovementService::openLoanCounts(Connection &c)
{
    QHash<QString, qsizetype> open;
    Statement events = c.query("SELECT uuid, record FROM book_movements");
    while (events.step()) {
        const std::optional<Json> record = tryParseJson(events.text(1));
        if (!record)
            throw FormatError(QStringLiteral("A stored movement record is not valid JSON."));
        // operator[] starts a new key at 0, so the first open loan makes it 1.
        if (BookMovement(*record).isOpenLoan())
            ++open[events.text(0)];
    }
    return open;
}

// The asynchronous forms hand the job over at once and return a task that
// awaits its future (toTask): only values cross to the worker, and the service
// object may go away meanwhile.

QCoro::Task<QString> MovementService::recordMovement(QString uuid, OwnershipState type,
                                                     MovementDetails details)
{
    // The arguments are copied into the job and the call names the static overload, so the lambda
    // holds neither this nor a reference to the caller's texts.
    return toTask(m_db->transaction([uuid, type, details](Connection &c) {
        return MovementService::recordMovement(c, uuid, type, details);
    }));
}

QCoro::Task<> MovementService::returnBook(QString uuid, QString loanEventId)
{
    return toTask(m_db->transaction([uuid, loanEventId](Connection &c) {
        MovementService::returnBook(c, uuid, loanEventId);
    }));
}

QCoro::Task<QString> MovementService::reacquire(QString uuid)
{
    return toTask(
        m_db->transaction([uuid](Connection &c) { return MovementService::reacquire(c, uuid); }));
}

QCoro::Task<> MovementService::applyPage(Json page)
{
    // The static applyPage calls c.transaction itself, so that call has to work inside the
    // transaction opened here.
    return toTask(m_db->transaction([page](Connection &c) { MovementService::applyPage(c, page); }));
}

QCoro::Task<QList<BookMovement>> MovementService::forBook(QString uuid)
{
    // Uses run and not transaction, since the job is a single SELECT and writes nothing.
    return toTask(m_db->run([uuid](Connection &c) { return MovementService::forBook(c, uuid); }));
}

} // namespace veltrane
