/*
 * Reconciles the platform's pending notifications with the loans last handed over, using a stored
 * receipts record to tell which reminder holds which id. Requests store their input in members and
 * raise a generation counter; queuePass then takes a turn on the shared chain and runs reconcile.
 * A pass reads the preference, permission and receipts, builds a plan, cancels what no longer
 * fits, schedules what is missing, and writes the new receipts before it publishes the result.
 * Because members can change during an await, code that resumes compares its captured generation
 * with the current one before acting on them.
 */
#include "data/loans/loan_reminder_service.h"

#include "platform/loan_reminder_backend.h"
#include "util/async_queue_lock.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QTime>

#include <algorithm>
#include <climits>
#include <map>

namespace veltrane {

const QString LoanReminderService::errorText =
    QStringLiteral("Reminders could not be updated. Retry before relying on them.");

namespace {

// Receipt moments are milliseconds since the epoch; the bound allows 100,000,000 days of
// 86,400,000 ms on either side of it.
constexpr qint64 kMaxReceiptMoment = 8'640'000'000'000'000;

struct ReceiptEntry {
    int id = 0;
    qint64 at = 0;
};

// The decoded record. The scope is the digest of the library id that the entries belong to, and
// entries map a reminder key to its id and moment.
struct Receipts {
    std::optional<QString> scope;
    std::map<QString, ReceiptEntry> entries;
};

bool isLowerHex64(const std::string &text)
{
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// Any breach of the record's rules makes the whole record absent: a partly
// trusted record could keep ids this service no longer accounts for.
std::optional<Receipts> decodeReceipts(const std::optional<QString> &text)
{
    // The length is checked before parsing, so an oversized text costs no parse.
    if (!text || text->size() > LoanReminderService::maxReceiptsLength)
        return std::nullopt;
    const std::optional<Json> json = tryParseJson(*text);
    if (!json || !json->is_object())
        return std::nullopt;
    Receipts out;
    const auto scope = json->find("scope");
    if (scope != json->end() && !scope->is_null()) {
        if (!scope->is_string() || !isLowerHex64(scope->get<std::string>()))
            return std::nullopt;
        out.scope = QString::fromStdString(scope->get<std::string>());
    }
    const auto entries = json->find("entries");
    if (entries == json->end() || !entries->is_object() || entries->size() > size_t(LoanReminderService::maxReminders))
        return std::nullopt;
    // Entries without a scope could not be matched to a library, so a null or missing scope is
    // accepted only with an empty entries object.
    if (!out.scope && !entries->empty())
        return std::nullopt;
    QSet<int> ids;
    for (const auto &[name, value] : entries->items()) {
        if (!isLowerHex64(name) || !value.is_object())
            return std::nullopt;
        const auto id = value.find("id");
        const auto at = value.find("at");
        if (id == value.end() || !id->is_number_integer() || at == value.end() || !at->is_number_integer())
            return std::nullopt;
        if (id->is_number_unsigned() ? id->get<quint64>() > quint64(INT_MAX) : id->get<qint64>() > INT_MAX)
            return std::nullopt;
        const qint64 idValue = id->get<qint64>();
        // Ids start at 1 because 0 means "not assigned" in a plan. Two keys on one id are refused,
        // since cancelling by id could not tell them apart.
        if (idValue < 1 || ids.contains(int(idValue)))
            return std::nullopt;
        // The unsigned test must come before the signed read: 18446744073709551615 read as qint64
        // becomes -1, which would pass the range check below.
        if (at->is_number_unsigned() && at->get<quint64>() > quint64(kMaxReceiptMoment))
            return std::nullopt;
        const qint64 atValue = at->get<qint64>();
        if (atValue > kMaxReceiptMoment || atValue < -kMaxReceiptMoment)
            return std::nullopt;
        ids.insert(int(idValue));
        out.entries[QString::fromStdString(name)] = {int(idValue), atValue};
    }
    return out;
}

} // namespace

// Counts a public job for as long as its frame lives; declared after the
// frame's own `keep`, so it ends while the service is still alive.
struct LoanReminderService::Running {
    explicit Running(LoanReminderService *service) : m_service(service) { ++m_service->m_running; }
    ~Running() { --m_service->m_running; }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    LoanReminderService *m_service;
};

// One reminder of the pass being built. The id stays 0 until the pass assigns one, and the moment
// is in milliseconds since the epoch so it compares directly with a receipt's.
struct LoanReminderService::Planned {
    QString key;
    qint64 at = 0;
    int id = 0;
};

LoanReminderService::LoanReminderService(std::shared_ptr<NativeLoanReminderBackend> backend, Reader read,
                                         Writer write, Clock now)
    : m_backend(std::move(backend)), m_read(std::move(read)), m_write(std::move(write)), m_now(std::move(now)),
      m_chain(std::make_unique<AsyncQueueLock>())
{
    m_state.supported = m_backend->supported();
}

// Defined here because the unique_ptr member needs the complete AsyncQueueLock type to delete it.
LoanReminderService::~LoanReminderService() = default;

QString LoanReminderService::preferenceKey(const QString &libraryId)
{
    return QString::fromLatin1(preferencePrefix) + sha256Hex(libraryId.toUtf8());
}

int LoanReminderService::reminderId(const QString &key)
{
    bool ok = false;
    const uint head = key.left(8).toUInt(&ok, 16);
    // The mask clears the sign bit: a key starting "ffffffff" gives 2147483647. One starting
    // "80000000" gives 0, as does a key that does not parse, so reconcile raises the result to at
    // least 1.
    return ok ? int(head & 0x7fffffffu) : 0;
}

QDateTime LoanReminderService::now() const
{
    return m_now ? m_now() : QDateTime::currentDateTimeUtc();
}

bool LoanReminderService::current(quint64 generation) const
{
    return !m_disposed && generation == m_generation;
}

void LoanReminderService::publish(LoanReminderState state)
{
    if (m_disposed)
        return;
    // The state is replaced before the signal, so a slot that calls state() sees the new value.
    m_state = std::move(state);
    emit stateChanged();
}

void LoanReminderService::publishError()
{
    LoanReminderState state;
    state.libraryId = m_libraryId;
    state.supported = m_backend->supported();
    // The last known switch and permission carry over only when the published state belongs to the
    // active library; after a library change they stay false rather than show another library's
    // values.
    if (m_state.libraryId == m_libraryId) {
        state.enabled = m_state.enabled;
        state.permissionGranted = m_state.permissionGranted;
    }
    state.error = errorText;
    publish(std::move(state));
}

void LoanReminderService::dispose()
{
    m_disposed = true;
    disconnect(this, &LoanReminderService::stateChanged, nullptr, nullptr);
}

QCoro::Task<void> LoanReminderService::update(std::optional<QString> libraryId,
                                              std::optional<QList<LoanReminderLoan>> loans,
                                              std::optional<qint64> eligibleCount, Loader loader)
{
    const std::shared_ptr<LoanReminderService> keep = shared_from_this();
    const Running running(this);
    // The comparison must precede the assignment below. New loans for the same library leave the
    // library generation alone, so a permission request under way for that library can still go
    // on.
    if (libraryId != m_libraryId)
        ++m_libraryGeneration;
    m_libraryId = std::move(libraryId);
    m_loans = std::move(loans);
    m_eligibleCount = eligibleCount;
    m_loader = std::move(loader);
    const quint64 generation = ++m_generation;
    co_await queuePass(generation);
}

QCoro::Task<void> LoanReminderService::queuePass(quint64 generation)
{
    const std::shared_ptr<LoanReminderService> keep = shared_from_this();
    // The guard lives until the frame ends, so the error handling below also runs within this
    // turn.
    AsyncQueueLock::Guard turn = co_await m_chain->acquire();
    try {
        co_await reconcile(generation);
    } catch (...) {
        // An overtaken pass keeps its failure to itself, because the newer request reports its own
        // outcome.
        if (current(generation))
            publishError();
    }
}

QCoro::Task<void> LoanReminderService::reconcile(quint64 g)
{
    if (!current(g))
        co_return;
    const std::optional<QString> libraryId = m_libraryId;
    if (!m_backend->supported()) {
        LoanReminderState unsupported;
        unsupported.libraryId = libraryId;
        publish(std::move(unsupported));
        co_return;
    }
    co_await m_backend->initialize();
    const QList<int> pendingList = co_await m_backend->pendingIds();
    if (!current(g))
        co_return;
    QSet<int> pending(pendingList.begin(), pendingList.end());

    bool enabled = false;
    bool permitted = false;
    std::optional<QString> receiptsText;
    std::exception_ptr failure;
    try {
        if (libraryId) {
            // Only a stored "1" switches reminders on; an absent value or any other text counts as
            // off.
            const std::optional<QString> preference = co_await m_read(preferenceKey(*libraryId));
            enabled = preference == QStringLiteral("1");
        }
        if (!current(g))
            co_return;
        // Shows the switch before the permission and receipts are read. Permission and counts stay
        // at false and 0 until the pass publishes again.
        publish({libraryId, true, enabled, false, false, 0, 0, std::nullopt});
        if (enabled)
            permitted = co_await m_backend->permissionGranted();
        receiptsText = co_await m_read(QString::fromLatin1(receiptsKey));
    } catch (...) {
        // A coroutine cannot co_await inside a catch handler, so the exception is kept and the
        // cancelling happens after the block.
        failure = std::current_exception();
    }
    if (failure) {
        // No reminder may stay planned that the service cannot account for.
        for (int id : std::as_const(pending)) {
            // One failed cancel must not keep the remaining ids from being cancelled; the original
            // failure is what reaches queuePass.
            try {
                co_await m_backend->cancel(id);
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }

    // An absent or refused record counts as empty. Pending ids then have no receipt to match and
    // are cancelled below, before the plan is scheduled anew.
    const Receipts receipts = decodeReceipts(receiptsText).value_or(Receipts{});
    if (!current(g))
        co_return;
    const std::optional<QString> scope =
        libraryId ? std::optional<QString>(sha256Hex(libraryId->toUtf8())) : std::nullopt;
    const bool handedOver = m_loans.has_value();

    // The loans have not arrived: what was planned for this library stays.
    if (enabled && permitted && !handedOver && receipts.scope == scope) {
        // There is no plan yet, so the pending list supplies the count. With receipts of another
        // library this branch is not taken, and the empty plan below clears that library's
        // reminders.
        publish({libraryId, true, true, true, true, int(pending.size()), 0, std::nullopt});
        co_return;
    }

    QList<Planned> plan;
    qsizetype futureLoans = 0;
    if (libraryId && enabled && permitted && handedOver) {
        QSet<QString> events;
        for (const LoanReminderLoan &loan : std::as_const(*m_loans)) {
            const QDateTime moment(loan.dueDay, QTime(9, 0), Qt::LocalTime);
            // A loan due today is skipped once 09:00 has come, and a repeated event id keeps its
            // first usable loan.
            if (!moment.isValid() || moment <= now() || events.contains(loan.eventId))
                continue;
            events.insert(loan.eventId);
            plan.append({loanReminderKey(*libraryId, loan.eventId), moment.toMSecsSinceEpoch()});
        }
        // Soonest first, so the cut below drops the latest reminders; the key breaks ties to make
        // the choice repeatable.
        std::sort(plan.begin(), plan.end(), [](const Planned &a, const Planned &b) {
            return a.at != b.at ? a.at < b.at : a.key < b.key;
        });
        // Counted before the cut, so that loans beyond the limit can be reported as deferred.
        futureLoans = plan.size();
        if (plan.size() > maxReminders)
            plan.resize(maxReminders);
    }

    // A reminder keeps the id it had; new ones start from their key's id
    // and take the next free one.
    QSet<int> taken;
    for (Planned &planned : plan) {
        const auto old = receipts.entries.find(planned.key);
        if (old != receipts.entries.end() && !taken.contains(old->second.id)) {
            planned.id = old->second.id;
            taken.insert(planned.id);
        }
    }
    // Kept ids are claimed in the loop above before new ones are chosen. If a new key starts at
    // 500 and a kept reminder holds 500, the new one gets 501; after INT_MAX the search wraps to
    // 1, never to 0.
    for (Planned &planned : plan) {
        if (planned.id != 0)
            continue;
        int id = std::max(reminderId(planned.key), 1);
        while (taken.contains(id))
            id = id == INT_MAX ? 1 : id + 1;
        planned.id = id;
        taken.insert(id);
    }

    QHash<int, qint64> oldAtById;
    for (const auto &[key, entry] : receipts.entries)
        oldAtById.insert(entry.id, entry.at);
    QHash<int, qint64> newAtById;
    for (const Planned &planned : std::as_const(plan))
        newAtById.insert(planned.id, planned.at);
    // Joins the pending ids with those known only from receipts, then sorts them, as hash order is
    // not fixed.
    QList<int> known(pending.begin(), pending.end());
    for (auto it = oldAtById.cbegin(); it != oldAtById.cend(); ++it)
        if (!pending.contains(it.key()))
            known.append(it.key());
    std::sort(known.begin(), known.end());
    for (int id : std::as_const(known)) {
        // An id survives only if plan and receipts agree on its moment. A due day moved by one day
        // changes the moment by about 86,400,000 ms, so the old notification is cancelled and
        // scheduled again below.
        const bool unchanged = newAtById.contains(id) && oldAtById.contains(id) && newAtById[id] == oldAtById[id];
        if (unchanged)
            continue;
        co_await m_backend->cancel(id);
        pending.remove(id);
        if (!current(g))
            co_return;
    }

    for (const Planned &planned : std::as_const(plan)) {
        const auto old = receipts.entries.find(planned.key);
        // The receipt is looked up by key, not by id: a new reminder may take over a dropped one's
        // id at the same moment and still needs its own schedule call. A reminder missing from the
        // pending list is also scheduled again.
        if (pending.contains(planned.id) && old != receipts.entries.end() && old->second.at == planned.at)
            continue;
        co_await m_backend->schedule(planned.id, QDateTime::fromMSecsSinceEpoch(planned.at, Qt::UTC));
        if (!current(g)) {
            co_await m_backend->cancel(planned.id);
            co_return;
        }
    }

    // Written after the platform calls, so it lists reminders whose scheduling completed. Without
    // a library the scope is null and the entries are empty, which is the form decodeReceipts
    // accepts.
    Json record = Json::object();
    record["scope"] = scope ? Json(scope->toStdString()) : Json(nullptr);
    Json entries = Json::object();
    for (const Planned &planned : std::as_const(plan))
        entries[planned.key.toStdString()] = Json{{"id", planned.id}, {"at", planned.at}};
    record["entries"] = std::move(entries);
    co_await m_write(QString::fromLatin1(receiptsKey), dumpJsonQ(record));

    if (!current(g))
        co_return;
    int deferred = 0;
    if (enabled && permitted) {
        const qint64 eligible = m_eligibleCount.value_or(futureLoans);
        // With 75 eligible loans and 60 planned, 15 are deferred. A count below the plan's size
        // gives 0 rather than a negative number.
        deferred = int(std::clamp<qint64>(eligible - plan.size(), 0, INT_MAX));
    }
    publish({libraryId, true, enabled, permitted, !handedOver && libraryId.has_value(), int(plan.size()), deferred,
             std::nullopt});
}

QCoro::Task<void> LoanReminderService::retry(bool requestPermission)
{
    const std::shared_ptr<LoanReminderService> keep = shared_from_this();
    const Running running(this);
    const std::optional<QString> libraryId = m_libraryId;
    const quint64 libraryGeneration = m_libraryGeneration;
    const bool supported = m_backend->supported();
    // Compares the counter, not the id: switching from one library to another and back raises it
    // by 2, so this job still ends although the id is the same again.
    const auto sameLibrary = [&] { return !m_disposed && libraryGeneration == m_libraryGeneration; };
    if (requestPermission && libraryId && supported) {
        bool failed = false;
        try {
            co_await m_backend->initialize();
            if (!sameLibrary())
                co_return;
            // The answer is not used here; the pass queued at the end asks the backend for the
            // permission itself.
            co_await m_backend->requestPermission();
            if (!sameLibrary())
                co_return;
        } catch (...) {
            failed = true;
        }
        if (failed) {
            if (sameLibrary())
                publishError();
            co_return;
        }
    }
    const quint64 generation = ++m_generation;
    // Loans are reloaded only when the published state shows this library switched on; otherwise
    // the pass works with the stored ones.
    if (libraryId && supported && m_state.libraryId == libraryId && m_state.enabled && m_loader) {
        // The copy keeps the callable alive if an update replaces m_loader during the await.
        const Loader loader = m_loader;
        std::optional<ReminderCandidates> loaded;
        try {
            loaded = co_await loader();
        } catch (...) {
        }
        if (m_disposed)
            co_return;
        if (!loaded) {
            if (current(generation) && sameLibrary())
                publishError();
            co_return;
        }
        // A newer update has stored its own loans, which this older result must not overwrite.
        if (!current(generation) || !sameLibrary())
            co_return;
        m_loans = loaded->loans;
        m_eligibleCount = loaded->eligibleCount;
    }
    co_await queuePass(generation);
}

// The flag lives in the awaiting caller's frame and is set only after the write succeeds.
// Publishing the new switch value here is what lets the following retry see the library as enabled
// and reload its loans.
QCoro::Task<void> LoanReminderService::writePreference(QString libraryId, bool enabled, quint64 libraryGeneration,
                                                      bool *written)
{
    co_await m_write(preferenceKey(libraryId), enabled ? QStringLiteral("1") : QStringLiteral("0"));
    *written = true;
    if (libraryGeneration == m_libraryGeneration && !m_disposed)
        publish({libraryId, true, enabled, m_state.permissionGranted, false, 0, 0, std::nullopt});
}

QCoro::Task<void> LoanReminderService::setEnabled(bool enabled)
{
    const std::shared_ptr<LoanReminderService> keep = shared_from_this();
    const Running running(this);
    if (!m_libraryId || !m_backend->supported())
        co_return;
    const quint64 generation = m_generation;
    const quint64 libraryGeneration = m_libraryGeneration;
    // The library the user asked for, even when a switch comes while the
    // request waits its turn.
    const QString libraryId = *m_libraryId;
    bool written = false;
    {
        // The inner scope gives the turn back before retry runs, because retry's pass has to take
        // a turn on the same chain.
        AsyncQueueLock::Guard turn = co_await m_chain->acquire();
        try {
            co_await writePreference(libraryId, enabled, libraryGeneration, &written);
        } catch (...) {
            if (current(generation))
                publishError();
        }
    }
    // Switching on also asks for permission, switching off does not. If the library changed
    // meanwhile, the preference is stored for the one first chosen, but no retry follows.
    if (written && libraryGeneration == m_libraryGeneration && !m_disposed)
        co_await retry(enabled);
}

} // namespace veltrane
