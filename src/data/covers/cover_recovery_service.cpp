/*
 * Keeps one JSON issue object per copy up to date around a cover transfer and reads those objects
 * back in pages. The asynchronous forms take the time on the calling side, then queue a job that
 * runs the static form of the same name on the database's connection. Recording an attempt or a
 * failure reads the old issue, builds a complete new object from it and stores that in place of
 * the old one. The attempt must be recorded before its failure, because only the attempt raises
 * the count and the failure carries it over. Listing and counting skip that path and query the
 * extension records directly in SQL.
 */
#include "data/covers/cover_recovery_service.h"

#include "data/db/app_database.h"
#include "data/outbox/book_sync_store.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace veltrane {

namespace {

// The SQL texts below spell this key out again in their '$.coverIssue' paths, so a change here
// must be made there too.
constexpr const char *kKey = "coverIssue";

bool isInteger(const Json &value)
{
    if (!value.is_number_integer())
        return false;
    // An unsigned value above the qint64 maximum would not survive get<qint64>():
    // 9223372036854775807 passes, 9223372036854775808 does not.
    return !value.is_number_unsigned()
        || value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max());
}

// The copy's issue when its merged details hold one.
std::optional<Json> oldIssue(Connection &c, const QString &uuid)
{
    const Json details = BookSyncStore::details(c, uuid);
    const auto it = details.find(kKey);
    // A null or any other non-object under the key counts as no issue, the same test LIVE_ISSUES
    // makes in SQL.
    if (it == details.end() || !it->is_object())
        return std::nullopt;
    return *it;
}

// Gives nothing for an absent issue, an absent key, a null, a fraction or a number out of range,
// so callers need only one fallback.
std::optional<qint64> integerAt(const std::optional<Json> &issue, const char *key)
{
    if (!issue)
        return std::nullopt;
    const auto it = issue->find(key);
    if (it == issue->end() || !isInteger(*it))
        return std::nullopt;
    return it->get<qint64>();
}

QString reasonOf(const std::optional<Json> &issue)
{
    if (issue) {
        const auto it = issue->find("reason");
        if (it != issue->end() && it->is_string())
            return CoverRecoveryService::knownReason(toQ(it->get<std::string>()));
    }
    return QStringLiteral("transfer_failed");
}

// Replaces the whole issue: a field the caller leaves out of the new object is gone afterwards.
void write(Connection &c, const QString &uuid, Json issue)
{
    Json values = Json::object();
    values[kKey] = std::move(issue);
    BookSyncStore::updateExtensions(c, uuid, values);
}

// Shared by count and issues, so both see the same rows. The few extension
// records with an issue come first, through their partial index (see
// Schema::createShelfIndexes, whose condition this repeats); SQLite without
// statistics would walk every copy instead, 100 times slower on a large
// library. A damaged extension record holds no issue that can be shown.
#define LIVE_ISSUES                                                                                    \
    " FROM book_extensions e CROSS JOIN books b ON b.uuid = e.uuid"                                    \
    " WHERE b.deleted = 0 AND json_valid(e.record) AND json_type(e.record, '$.coverIssue') = 'object'"

} // namespace

// The order matters beyond display: guidance() uses a reason's position here as the index into its
// own texts, so both lists must change together.
const QStringList &CoverRecoveryService::reasons()
{
    static const QStringList list = {QStringLiteral("local_missing"), QStringLiteral("local_unreadable"),
                                     QStringLiteral("transfer_failed"), QStringLiteral("verification_failed"),
                                     QStringLiteral("synchronized_file_damaged")};
    return list;
}

QString CoverRecoveryService::knownReason(const QString &reason)
{
    return reasons().contains(reason) ? reason : QStringLiteral("transfer_failed");
}

QString CoverRecoveryService::guidance(const QString &reason)
{
    static const QStringList texts = {
        QStringLiteral("Restore the original photo from a full backup, or replace the cover in the book editor."),
        QStringLiteral("Replace this cover with a readable JPEG, PNG or WebP image in the book editor."),
        QStringLiteral("Check your connection and retry this copy."),
        QStringLiteral("Retry to fetch a verified cover. Your local photo is safe."),
        QStringLiteral("Retry to restore this synchronized photo from your account."),
    };
    // knownReason() yields a member of the list, so indexOf() cannot return -1.
    // "verification_failed" picks index 3; an unknown reason becomes "transfer_failed" and picks
    // index 2.
    return texts.at(reasons().indexOf(knownReason(reason)));
}

QString CoverRecoveryService::directionName(CoverTransferDirection direction)
{
    return direction == CoverTransferDirection::upload ? QStringLiteral("upload") : QStringLiteral("download");
}

// An empty clock is replaced here, so the asynchronous forms can call m_now without a check. The
// database is kept as a pointer and must outlive this service.
CoverRecoveryService::CoverRecoveryService(AppDatabase &database, Clock now)
    : m_db(&database), m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTime(); }))
{
}

void CoverRecoveryService::fail(Connection &c, const QString &uuid, const QString &reason,
                                CoverTransferDirection direction, qint64 nowMs)
{
    // Reading the old issue and writing the new one belong in one transaction, as the new count is
    // derived from the old.
    c.transaction([&] {
        const std::optional<Json> old = oldIssue(c, uuid);
        const QString known = knownReason(reason);
        // A failure is no attempt of its own: the attempt was counted when it began.
        const std::optional<qint64> attemptAt = integerAt(old, "attemptAtMs");
        Json issue = Json::object();
        issue["reason"] = toStd(known);
        issue["direction"] = toStd(directionName(direction));
        // Stays 0 when no attempt was recorded before the failure.
        issue["attempts"] = integerAt(old, "attempts").value_or(0);
        issue["atMs"] = nowMs;
        issue["attemptAtMs"] = attemptAt ? Json(*attemptAt) : Json(nullptr);
        issue["action"] = toStd(known);
        write(c, uuid, std::move(issue));
    });
}

void CoverRecoveryService::attempt(Connection &c, const QString &uuid, CoverTransferDirection direction,
                                   qint64 nowMs)
{
    c.transaction([&] {
        const std::optional<Json> old = oldIssue(c, uuid);
        // A first transfer shows as "transfer_failed" until it succeeds or
        // fails, so an interrupted one stays visible.
        const QString reason = reasonOf(old);
        const std::optional<qint64> attempts = integerAt(old, "attempts");
        Json issue = Json::object();
        issue["reason"] = toStd(reason);
        issue["direction"] = toStd(directionName(direction));
        // Attempt, fail, attempt gives 1, 1, 2. After clear() the old count is gone and the next
        // attempt is 1 again.
        issue["attempts"] = attempts ? *attempts + 1 : 1;
        issue["atMs"] = nowMs;
        issue["attemptAtMs"] = nowMs;
        issue["action"] = toStd(reason);
        write(c, uuid, std::move(issue));
    });
}

void CoverRecoveryService::clear(Connection &c, const QString &uuid)
{
    // The nullptr becomes a JSON null, which ends the issue because only an object counts as one.
    write(c, uuid, nullptr);
}

QList<CoverRecoveryIssue> CoverRecoveryService::issues(Connection &c, qint64 offset)
{
    QList<CoverRecoveryIssue> out;
    // The -> operator gives the issue as JSON text for parsing, while ->> gives atMs as a plain
    // SQL value, so times sort as numbers. The id settles equal times, which keeps the order of
    // rows definite from page to page.
    Statement s = c.query("SELECT b.uuid, b.title, e.record -> '$.coverIssue'" LIVE_ISSUES
                          " ORDER BY e.record ->> '$.coverIssue.atMs' DESC, b.id LIMIT ? OFFSET ?",
                          pageSize, std::max<qint64>(offset, 0));
    while (s.step()) {
        const std::optional<Json> issue = tryParseJson(s.utf8(2));
        if (!issue || !issue->is_object())
            throw FormatError(QStringLiteral("A stored cover issue is not a JSON object."));
        out.append(CoverRecoveryIssue{s.text(0), s.text(1), *issue});
    }
    return out;
}

qint64 CoverRecoveryService::count(Connection &c)
{
    return c.queryInt64("SELECT count(*)" LIVE_ISSUES).value_or(0);
}

QCoro::Task<> CoverRecoveryService::fail(QString uuid, QString reason, CoverTransferDirection direction)
{
    // Taken before the job is queued, so time spent waiting behind other jobs does not shift the
    // recorded moment.
    const qint64 now = m_now().toMSecsSinceEpoch();
    return toTask(m_db->run([uuid = std::move(uuid), reason = std::move(reason), direction, now](Connection &c) {
        CoverRecoveryService::fail(c, uuid, reason, direction, now);
    }));
}

QCoro::Task<> CoverRecoveryService::attempt(QString uuid, CoverTransferDirection direction)
{
    const qint64 now = m_now().toMSecsSinceEpoch();
    return toTask(m_db->run([uuid = std::move(uuid), direction, now](Connection &c) {
        CoverRecoveryService::attempt(c, uuid, direction, now);
    }));
}

QCoro::Task<> CoverRecoveryService::clear(QString uuid)
{
    // Uses transaction() where fail and attempt use run(): their static forms open a transaction
    // themselves, the static clear() does not.
    return toTask(m_db->transaction([uuid = std::move(uuid)](Connection &c) { CoverRecoveryService::clear(c, uuid); }));
}

QCoro::Task<QList<CoverRecoveryIssue>> CoverRecoveryService::issues(qint64 offset)
{
    return toTask(m_db->run([offset](Connection &c) { return CoverRecoveryService::issues(c, offset); }));
}

QCoro::Task<qint64> CoverRecoveryService::count()
{
    return toTask(m_db->run([](Connection &c) { return CoverRecoveryService::count(c); }));
}

} // namespace veltrane
