/*
 * Keeps the signed-in session, small preferences, movement drafts and per-library protection
 * records as text values in one secure store. A process-wide generation counter ties them
 * together: reading the session lifts it to the stored number, signing in or out raises it, and
 * work begun under an older number is refused. Methods that change a record take a turn on one
 * shared queue, then pass the store a plan that decides its changes from the values it is given.
 * Checks that matter are made inside that plan, because the counter or the stored text may have
 * moved while the method waited.
 */
#include "data/settings/settings_store.h"

#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "data/models/record_fields.h"
#include "platform/secure_store.h"
#include "util/async_queue_lock.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroTask>
#include <QDateTime>
#include <QStringList>

#include <algorithm>

namespace veltrane {

namespace {

// Keys of the secure store.
const QString kSessionEnvelope = QStringLiteral("sessionEnvelopeV1");
// Sign-in values kept under separate keys. migrateLegacySession turns them into one envelope, and
// both saving and clearing a session delete them.
const QString kLegacyToken = QStringLiteral("token");
const QString kLegacyUserId = QStringLiteral("userId");
const QString kLegacyEmail = QStringLiteral("email");
const QString kLastSyncAt = QStringLiteral("lastSyncAt");
const QString kSyncCursor = QStringLiteral("syncCursorV2");
const QString kInstallationId = QStringLiteral("installationIdV1");
const QString kBaseUrl = QStringLiteral("baseUrl");
const QString kThemeMode = QStringLiteral("themeMode");
const QString kScanSound = QStringLiteral("scanSound");
const QString kScanHaptics = QStringLiteral("scanHaptics");
const QString kSeenWelcome = QStringLiteral("seenWelcome");
const QString kMovementDrafts = QStringLiteral("movementDraftsV1");
const QString kLoanReminderReceipts = QStringLiteral("loanReminderReceiptsV1");
const QString kLoanRemindersPrefix = QStringLiteral("loanRemindersV1.");

// One view per library and list: library "a" with list "b" is stored under "shelfViewV1:a:b".
QString shelfViewKey(const QString &libraryId, const QString &listName)
{
    return QStringLiteral("shelfViewV1:") + libraryId + u':' + listName;
}

QString protectionKey(const QString &libraryId)
{
    return QStringLiteral("libraryProtectionV1:") + libraryId;
}

// The process-wide state of the class.
qint64 g_generation = 0;

// One queue for the whole process, shared by all SettingsStore objects, created on first use. A
// method keeps its turn in a local variable, so the turn lasts until that coroutine ends, across
// its waits. Methods that only forward to another one, such as chooseBackupDestination, take no
// turn themselves because the method they call takes it.
AsyncQueueLock &recordLock()
{
    static AsyncQueueLock lock;
    return lock;
}

using Changes = QList<SecureStore::Change>;
using Store = std::shared_ptr<SecureStore>;

// Empty text passes, since there is no character to refuse; both callers therefore also demand a
// length of exactly 64.
bool isLowerHexText(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

// Only ASCII 0-9 counts, not the digits of other scripts, and empty text is refused.
bool isDigits(QStringView text)
{
    return !text.isEmpty()
           && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Builds changes whose value is left empty, which is how a plan asks for a key to be deleted.
Changes deletions(std::initializer_list<QString> keys)
{
    Changes changes;
    changes.reserve(qsizetype(keys.size()));
    for (const QString &key : keys) {
        changes.emplace_back();
        changes.back().first = key; // .second stays nullopt: delete
    }
    return changes;
}

// The stored session; raises the account generation to the stored one.
// Damaged text raises FormatError, a field of the wrong kind TypeError.
std::optional<AuthSession> sessionOf(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const auto json = tryParseJson(*text);
    if (!json)
        throw FormatError(QStringLiteral("The stored sign-in could not be read."));
    if (!json->is_object())
        throw TypeError(QStringLiteral("The stored sign-in is not a record."));
    // Lifted before the other fields are parsed, so a record that fails in fromJson has still
    // moved the counter. It never goes down here: with the counter at 9 and a stored 7 it stays 9,
    // and the stored session then no longer counts as current.
    g_generation = std::max(g_generation, record::requiredInteger(*json, "generation"));
    return AuthSession::fromJson(*json);
}

// For callers about to replace the session, where an unreadable envelope must not stop them. Only
// these three error kinds mean a damaged record; others still reach the caller.
std::optional<AuthSession> sessionOrNoneOf(const std::optional<QString> &text)
{
    try {
        return sessionOf(text);
    } catch (const FormatError &) {
    } catch (const TypeError &) {
    } catch (const RangeError &) {
    }
    return std::nullopt;
}

// Works on the text a plan was given, so the answer belongs to the same values the write starts
// from. A damaged envelope raises here instead of answering false.
bool isCurrentIn(const std::optional<QString> &envelope, const AuthSession &given)
{
    const auto stored = sessionOf(envelope);
    // sessionOf has just lifted the counter, so it is compared after that. Requiring the counter
    // as well as the stored record refuses a session as soon as a sign-out has begun: session 7
    // with the counter already at 8 fails even while its envelope is still stored.
    return stored && given.generation == g_generation && stored->token == given.token
        && stored->generation == given.generation && stored->apiBase == given.apiBase;
}

QCoro::Task<std::optional<AuthSession>> readSession(Store store)
{
    const std::optional<QString> text = co_await store->read(kSessionEnvelope);
    co_return sessionOf(text);
}

// The stored session, with a damaged envelope read as none: a damaged record
// must never keep the user from signing in again.
QCoro::Task<std::optional<AuthSession>> readSessionOrNone(Store store)
{
    try {
        co_return co_await readSession(store);
    } catch (const FormatError &) {
    } catch (const TypeError &) {
    } catch (const RangeError &) {
    }
    co_return std::nullopt;
}

// The same test as isCurrentIn on a fresh read. The answer can be out of date by the time a later
// write runs, so recordSyncSuccess repeats the test inside its plan.
QCoro::Task<bool> isCurrentSession(Store store, AuthSession given)
{
    const auto stored = co_await readSession(store);
    co_return stored && given.generation == g_generation && stored->token == given.token
        && stored->generation == given.generation && stored->apiBase == given.apiBase;
}

// The change that drops the account library's drafts, or none when there
// are no drafts. Entries that are not objects go too; a text that is not a
// JSON array is deleted as a whole.
std::optional<SecureStore::Change> dropAccountDrafts(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const auto json = tryParseJson(*text);
    if (!json || !json->is_array())
        return SecureStore::Change{kMovementDrafts, std::nullopt};
    Json kept = Json::array();
    for (const Json &entry : *json) {
        if (!entry.is_object())
            continue;
        const auto kind = entry.find("kind");
        if (kind != entry.end() && kind->is_string() && kind->get_ref<const std::string &>() == "account")
            continue;
        kept.push_back(entry);
    }
    // Written even if nothing was dropped. From an account draft, a draft of another kind and the
    // number 5, only the second remains; an object without a text "kind" is kept as well.
    return SecureStore::Change{kMovementDrafts, dumpJsonQ(kept)};
}

// The sign-in values and the account drafts, deleted in one change.
Changes clearedSessionValues(const SecureStore::Values &values)
{
    // Used as the plan of a sign-out and as the last step of expireToken's plan. The drafts are
    // filtered from the values passed in, so the caller has to list kMovementDrafts among its
    // keys.
    Changes changes;
    if (auto drafts = dropAccountDrafts(values.value(kMovementDrafts)))
        changes.append(*drafts);
    changes.append(deletions({kSessionEnvelope, kLegacyToken, kLegacyUserId, kLegacyEmail, kLastSyncAt, kSyncCursor}));
    return changes;
}

// Expects the caller to hold the record turn already; it takes none itself.
QCoro::Task<> clearSessionValues(Store store)
{
    SecureStore::Plan plan = clearedSessionValues;
    QStringList keys{kMovementDrafts};
    co_await store->update(std::move(keys), std::move(plan));
}

// A protection record's text as a JSON object; anything unreadable is empty.
Json protectionOf(const std::optional<QString> &text)
{
    if (text) {
        if (auto json = tryParseJson(*text); json && json->is_object())
            return std::move(*json);
    }
    return Json::object();
}

// Runs `decide` on the stored protection record of the library (and the
// values of `alsoKeys`) and writes the record it leaves, unless it answers
// false; all of it one step of the store, so a record another process
// changed meanwhile is merged, never put back. Answers what `decide` did.
using ProtectionDecision = std::function<bool(Json &record, const SecureStore::Values &values)>;
QCoro::Task<bool> changeProtection(Store store, QString libraryId, QStringList alsoKeys, ProtectionDecision decide)
{
    // The flag is shared between this coroutine and the plan, so the plan can report whether it
    // asked for a write. If `decide` refuses, the change list stays empty and the answer is false.
    const QString key = protectionKey(libraryId);
    auto written = std::make_shared<bool>(false);
    SecureStore::Plan plan = [key, decide = std::move(decide), written](const SecureStore::Values &values) {
        Json record = protectionOf(values.value(key));
        Changes changes;
        if (decide(record, values)) {
            changes.append(SecureStore::Change(key, dumpJsonQ(record)));
            *written = true;
        }
        return changes;
    };
    // The record's own key joins the extra ones, because the plan looks it up in the values it
    // receives.
    alsoKeys.prepend(key);
    co_await store->update(std::move(alsoKeys), std::move(plan));
    co_return *written;
}

// A protection record as a JSON object; anything unreadable is empty.
QCoro::Task<Json> readProtection(Store store, QString libraryId)
{
    const std::optional<QString> text = co_await store->read(protectionKey(libraryId));
    if (text) {
        if (auto json = tryParseJson(*text); json && json->is_object())
            co_return std::move(*json);
    }
    co_return Json::object();
}

// Called before the turn is taken, so a wrong argument fails without waiting in the queue.
void requireObject(const Json &fields)
{
    if (!fields.is_object())
        throw ArgumentError(QStringLiteral("The protection fields must be a JSON object."));
}

// Replaces whole top-level members and leaves the rest alone. A null in `fields` is stored as null
// and does not remove the member; nested objects are not merged.
void merge(Json &record, const Json &fields)
{
    for (auto it = fields.begin(); it != fields.end(); ++it)
        record[it.key()] = it.value();
}

bool isText(const Json *value)
{
    return value && value->is_string();
}

// A missing or non-text member gives an empty string. Comparisons test isText first, otherwise an
// absent id would equal an empty one.
QString settingText(const Json *value)
{
    return isText(value) ? toQ(value->get_ref<const std::string &>()) : QString();
}

// Digits followed by the suffix: "1700.vlt-backup" passes, while ".vlt-backup" alone and
// "a1.vlt-backup" do not.
bool isArchiveName(const QString &name)
{
    static const QString suffix = QStringLiteral(".vlt-backup");
    return name.endsWith(suffix) && isDigits(QStringView(name).chopped(suffix.size()));
}

// 64 lower-case hex characters, the length of a SHA-256 digest in hex; upper-case text is refused.
bool isDigest(const QString &digest)
{
    return digest.size() == 64 && isLowerHexText(digest);
}

// An inspected archive matches the saved one: same library, folder, name and
// digest, both well formed, and a save time on record.
bool inspectionMatchesSave(const Json &record, const Json &inspected, const QString &libraryId,
                           const QString &destinationId)
{
    const Json *saved = jsonMember(record, "savedReceipt");
    if (!inspected.is_object() || !saved || !saved->is_object())
        return false;
    if (!isText(jsonMember(inspected, "scopeId")) || settingText(jsonMember(inspected, "scopeId")) != libraryId)
        return false;
    if (!isText(jsonMember(inspected, "destination")) || settingText(jsonMember(inspected, "destination")) != destinationId)
        return false;
    const Json *name = jsonMember(inspected, "name");
    const Json *digest = jsonMember(inspected, "sha256");
    if (!isText(name) || !isText(digest) || !isArchiveName(settingText(name)) || !isDigest(settingText(digest)))
        return false;
    const Json *lastSaved = jsonMember(record, "lastSaved");
    // The save time must be an integer, because recordBackupState copies it to "lastArchive" once
    // this check has passed.
    if (!lastSaved || !lastSaved->is_number_integer())
        return false;
    // The inspected receipt has been checked against the arguments above; now the saved one has to
    // agree on the same four members. Other members of the receipts may differ.
    for (const char *key : {"scopeId", "destination", "name", "sha256"}) {
        const Json *a = jsonMember(inspected, key);
        const Json *b = jsonMember(*saved, key);
        if (!a || !b || *a != *b)
            return false;
    }
    return true;
}

// Absent text, text that is not a number and a number beyond 64 bits all give no value, so a real
// 0 stays distinct from a failure.
std::optional<qint64> parseInteger(const std::optional<QString> &value)
{
    bool ok = false;
    const qint64 parsed = value ? value->toLongLong(&ok) : 0;
    if (!ok)
        return std::nullopt;
    return parsed;
}

// Limits what writeLocalReminderSetting may touch: the receipts key, or the prefix followed by
// exactly 64 lower-case hex characters. Without this limit a caller could overwrite the session
// envelope through that method.
bool isReminderKey(const QString &key)
{
    if (key == kLoanReminderReceipts)
        return true;
    if (!key.startsWith(kLoanRemindersPrefix))
        return false;
    const QStringView digits = QStringView(key).mid(kLoanRemindersPrefix.size());
    return digits.size() == 64 && isLowerHexText(digits);
}

// The generation is stored with the session so that a later process, whose counter starts at 0,
// can continue from it when sessionOf reads the envelope.
QString envelopeText(const QString &token, qint64 userId, const QString &email, const QString &apiBase,
                     qint64 generation)
{
    Json envelope = Json::object();
    envelope["version"] = 1;
    envelope["token"] = toStd(token);
    envelope["userId"] = userId;
    envelope["email"] = toStd(email);
    envelope["apiBase"] = toStd(apiBase);
    envelope["generation"] = generation;
    return dumpJsonQ(envelope);
}

} // namespace

SettingsStore::SettingsStore(std::shared_ptr<SecureStore> store) : m_store(std::move(store)) {}

// Reads the counter without touching the store. In a new process it is 0 until some method has
// read the envelope, so it can be below the stored generation.
qint64 SettingsStore::accountGeneration()
{
    return g_generation;
}

// Each coroutine below copies what it needs from `this` before its first
// wait and touches only its own frame afterwards.

QCoro::Task<std::optional<AuthSession>> SettingsStore::session() const
{
    co_return co_await readSession(m_store);
}

QCoro::Task<std::optional<QString>> SettingsStore::token() const
{
    const auto stored = co_await readSession(m_store);
    if (!stored)
        co_return std::nullopt;
    co_return stored->token;
}

QCoro::Task<bool> SettingsStore::isCurrent(AuthSession session) const
{
    co_return co_await isCurrentSession(m_store, std::move(session));
}

// The read is made for its effect on the counter, not for its result. With 7 stored and a new
// process at 0, the counter goes to 7 and 8 is returned; without the read it would return 1, a
// number below the stored one. The caller can pass the result to saveSession as the expected
// generation.
QCoro::Task<qint64> SettingsStore::beginSessionChange() const
{
    co_await readSessionOrNone(m_store);
    co_return ++g_generation;
}

QCoro::Task<> SettingsStore::saveSession(QString apiBase, QString email, QString token, qint64 userId,
                                         std::optional<qint64> expectedGeneration) const
{
    Store store = m_store;
    auto turn = co_await recordLock().acquire();
    SecureStore::Plan plan = [=](const SecureStore::Values &values) {
        // Reading the stored session comes before the comparison because it may lift the counter.
        // A newer session saved by another process thus makes the expected number stale.
        const auto stored = sessionOrNoneOf(values.value(kSessionEnvelope));
        // Refuses a sign-in that finished after another session change began. Without an expected
        // generation the save goes ahead regardless.
        if (expectedGeneration && *expectedGeneration != g_generation)
            throw ApiException(QStringLiteral("The sign-in request was superseded."));
        // Checked before anything changes, so a bad base leaves the store as it was.
        const QString base = LibraryScope::normalizeApiBase(apiBase);
        // The new number lies above both the counter and the stored session. With the counter at 8
        // and 7 stored it becomes 9, so sessions and draft generations handed out earlier stop
        // matching.
        g_generation = std::max(g_generation, stored ? stored->generation : 0) + 1;

        Changes changes;
        if (auto drafts = dropAccountDrafts(values.value(kMovementDrafts)))
            changes.append(*drafts);
        // The new envelope, the removal of account drafts and the removal of the separate sign-in
        // values go out as one list of changes, so no step between them is left to a later call.
        changes.append(SecureStore::Change(kSessionEnvelope, envelopeText(token, userId, email, base, g_generation)));
        changes.append(deletions({kLegacyToken, kLegacyUserId, kLegacyEmail}));
        return changes;
    };
    QStringList keys{kSessionEnvelope, kMovementDrafts};
    co_await store->update(std::move(keys), std::move(plan));
}

QCoro::Task<> SettingsStore::clearSession() const
{
    Store store = m_store;
    // Raised before waiting for the turn, so work already queued or running sees the old session
    // as outdated at once and not only after the values are deleted.
    ++g_generation;
    auto turn = co_await recordLock().acquire();
    co_await clearSessionValues(store);
}

QCoro::Task<bool> SettingsStore::expireToken(QString token, std::optional<qint64> generation) const
{
    Store store = m_store;
    auto turn = co_await recordLock().acquire();
    auto expired = std::make_shared<bool>(false);
    SecureStore::Plan plan = [=](const SecureStore::Values &values) {
        const auto stored = sessionOf(values.value(kSessionEnvelope));
        // Only the session the caller means is expired. If the user has signed in again meanwhile,
        // the stored token differs and a late rejection of the old one changes nothing and answers
        // false.
        if (!stored || stored->token != token || (generation && stored->generation != *generation))
            return Changes();
        ++g_generation;
        *expired = true;
        return clearedSessionValues(values);
    };
    QStringList keys{kSessionEnvelope, kMovementDrafts};
    co_await store->update(std::move(keys), std::move(plan));
    co_return *expired;
}

QCoro::Task<> SettingsStore::migrateLegacySession(QString apiBase) const
{
    Store store = m_store;
    // A second object held in this coroutine's frame, so the call at the end does not depend on
    // `this` after the waits.
    SettingsStore self(store);
    if (co_await store->read(kSessionEnvelope))
        co_return;
    const std::optional<QString> token = co_await store->read(kLegacyToken);
    const std::optional<QString> userId = co_await store->read(kLegacyUserId);
    const std::optional<QString> email = co_await store->read(kLegacyEmail);
    const std::optional<qint64> id = parseInteger(userId);
    // An incomplete set, or a user id that is not an integer, is left in place and no session is
    // made.
    if (!token || !email || !id)
        co_return;
    // saveSession deletes the separate values in the same change that stores the envelope. If it
    // refuses the API base, they stay for a later attempt.
    co_await self.saveSession(apiBase, *email, *token, *id);
}

QCoro::Task<QString> SettingsStore::deviceId() const
{
    Store store = m_store;
    if (auto stored = co_await store->read(kInstallationId))
        co_return *stored;
    // Another process may have made one since: the first one stored stays.
    auto id = std::make_shared<QString>(uuidV4());
    SecureStore::Plan plan = [id](const SecureStore::Values &values) {
        // An id found at this point replaces the one just generated, so the caller gets the stored
        // id and nothing is written.
        if (const auto stored = values.value(kInstallationId)) {
            *id = *stored;
            return Changes();
        }
        return Changes{SecureStore::Change(kInstallationId, *id)};
    };
    QStringList keys{kInstallationId};
    co_await store->update(std::move(keys), std::move(plan));
    co_return *id;
}

QCoro::Task<std::optional<QString>> SettingsStore::baseUrlOverride() const
{
    co_return co_await m_store->read(kBaseUrl);
}

QCoro::Task<> SettingsStore::setBaseUrl(QString url) const
{
    co_await m_store->write(kBaseUrl, url);
}

// "dark" applies only when nothing is stored. Stored text is returned as it is, since the check
// against the three modes is made on writing.
QCoro::Task<QString> SettingsStore::themeMode() const
{
    const auto stored = co_await m_store->read(kThemeMode);
    co_return stored ? *stored : QStringLiteral("dark");
}

QCoro::Task<> SettingsStore::setThemeMode(QString mode) const
{
    if (mode != u"light" && mode != u"dark" && mode != u"system")
        throw ArgumentError(QStringLiteral("Unknown theme mode."));
    co_await m_store->write(kThemeMode, mode);
}

// Off unless "1" is stored, so a missing value means off.
QCoro::Task<bool> SettingsStore::scanSound() const
{
    co_return co_await m_store->read(kScanSound) == QStringLiteral("1");
}

QCoro::Task<> SettingsStore::setScanSound(bool on) const
{
    co_await m_store->write(kScanSound, on ? QStringLiteral("1") : QStringLiteral("0"));
}

// The opposite default to scanSound: on unless "0" is stored, so a missing value means on.
QCoro::Task<bool> SettingsStore::scanHaptics() const
{
    co_return co_await m_store->read(kScanHaptics) != QStringLiteral("0");
}

QCoro::Task<> SettingsStore::setScanHaptics(bool on) const
{
    co_await m_store->write(kScanHaptics, on ? QStringLiteral("1") : QStringLiteral("0"));
}

QCoro::Task<bool> SettingsStore::seenWelcome() const
{
    co_return co_await m_store->read(kSeenWelcome) == QStringLiteral("1");
}

QCoro::Task<> SettingsStore::setSeenWelcome() const
{
    co_await m_store->write(kSeenWelcome, QStringLiteral("1"));
}

// Nothing stored and text that is not JSON both give an empty object, whereas valid JSON of
// another kind, such as an array, raises TypeError.
QCoro::Task<Json> SettingsStore::getShelfView(QString libraryId, QString listName) const
{
    const auto stored = co_await m_store->read(shelfViewKey(libraryId, listName));
    if (!stored)
        co_return Json::object();
    auto json = tryParseJson(*stored);
    if (!json)
        co_return Json::object();
    if (!json->is_object())
        throw TypeError(QStringLiteral("The saved shelf view is not a record."));
    co_return std::move(*json);
}

QCoro::Task<> SettingsStore::setShelfView(QString libraryId, QString listName, Json view) const
{
    Store store = m_store;
    if (!view.is_object())
        throw ArgumentError(QStringLiteral("The shelf view must be a JSON object."));
    auto turn = co_await recordLock().acquire();
    co_await store->write(shelfViewKey(libraryId, listName), dumpJsonQ(view));
}

QCoro::Task<qint64> SettingsStore::captureMovementDraftGeneration(LibraryScope scope) const
{
    Store store = m_store;
    auto turn = co_await recordLock().acquire();
    // Reading the session first brings the counter up to the stored generation, which matters for
    // the non-account answer too.
    const auto stored = co_await readSession(store);
    if (scope.kind() != LibraryKind::account)
        co_return g_generation;
    bool same = false;
    // An account library is accepted only if the stored session is of the present generation and
    // its server and user give the same library id. The returned number is what
    // updateMovementDrafts later compares.
    if (stored && stored->generation == g_generation) {
        try {
            same = LibraryScope::account(stored->apiBase, stored->userId).id() == scope.id();
        } catch (const ArgumentError &) {
            // A stored session without a valid account library owns no library.
        }
    }
    if (!same)
        throw StateError(QStringLiteral("The account library changed. Reopen this copy."));
    co_return g_generation;
}

// No value means the generation is no longer current and nothing was written. Otherwise the answer
// is the text from `transform`, also when it equals the stored text and no write was needed.
QCoro::Task<std::optional<QString>> SettingsStore::updateMovementDrafts(qint64 generation,
                                                                        DraftTransform transform) const
{
    Store store = m_store;
    auto turn = co_await recordLock().acquire();
    if (generation != g_generation)
        co_return std::nullopt;
    auto result = std::make_shared<std::optional<QString>>();
    SecureStore::Plan plan = [=](const SecureStore::Values &values) {
        const std::optional<QString> stored = values.value(kMovementDrafts);
        // Tested again because clearSession raises the counter without holding the turn, so it can
        // change while the update is waiting. Without this, drafts of a closed account session
        // could be written back.
        if (generation != g_generation)
            return Changes();
        const QString next = transform(stored);
        // The limit counts UTF-8 bytes, not characters: "é" takes two. Text over the limit raises
        // before a result is set or a change is returned.
        if (next.toUtf8().size() > kMaxMovementDraftBytes)
            throw FormatError(QStringLiteral("Draft storage is full. Shorten the notes."));
        *result = next;
        if (stored && *stored == next)
            return Changes();
        return Changes{SecureStore::Change(kMovementDrafts, next)};
    };
    QStringList keys{kMovementDrafts};
    co_await store->update(std::move(keys), std::move(plan));
    co_return *result;
}

QCoro::Task<Json> SettingsStore::libraryProtection(QString libraryId) const
{
    co_return co_await readProtection(m_store, libraryId);
}

QCoro::Task<> SettingsStore::setLibraryProtection(QString libraryId, Json fields) const
{
    Store store = m_store;
    requireObject(fields);
    auto turn = co_await recordLock().acquire();
    ProtectionDecision decide = [fields](Json &record, const SecureStore::Values &) {
        merge(record, fields);
        return true;
    };
    QStringList alsoKeys{};
    co_await changeProtection(store, libraryId, std::move(alsoKeys), std::move(decide));
}

QCoro::Task<> SettingsStore::chooseBackupDestination(QString libraryId, QString destinationId,
                                                     QString destinationLabel) const
{
    Json fields = Json::object();
    fields["destination"] = toStd(destinationId);
    fields["destinationLabel"] = toStd(destinationLabel);
    // A fresh revision for each choice, even of the same folder. Results of a backup begun under
    // the earlier choice carry the old revision and are refused by recordBackupState.
    fields["destinationRevision"] = toStd(uuidV4());
    fields["enabled"] = false;
    // Facts about the previous destination are set to null, because merge would otherwise leave
    // them standing beside the new one.
    for (const char *key : {"lastArchive", "lastSaved", "lastInspected", "savedReceipt", "inspectedReceipt", "archiveIssue"})
        fields[key] = nullptr;
    co_await setLibraryProtection(std::move(libraryId), std::move(fields));
}

QCoro::Task<bool> SettingsStore::recordCreatedArchive(QString libraryId, Json fields, CurrentCheck isCurrent) const
{
    Store store = m_store;
    requireObject(fields);
    auto turn = co_await recordLock().acquire();
    ProtectionDecision decide = [fields, isCurrent](Json &record, const SecureStore::Values &) {
        // Asked inside the plan, right before the merge, so an answer given before the wait for
        // the turn is not relied on.
        if (!isCurrent || !isCurrent())
            return false;
        merge(record, fields);
        return true;
    };
    QStringList alsoKeys{};
    co_return co_await changeProtection(store, libraryId, std::move(alsoKeys), std::move(decide));
}

QCoro::Task<bool> SettingsStore::recordBackupState(QString libraryId, QString destinationId,
                                                   QString destinationRevision, Json fields,
                                                   CurrentCheck isCurrent) const
{
    Store store = m_store;
    requireObject(fields);
    auto turn = co_await recordLock().acquire();
    ProtectionDecision decide = [=](Json &record, const SecureStore::Values &) mutable {
        if (isCurrent && !isCurrent())
            return false;
        const Json *destination = jsonMember(record, "destination");
        const Json *revision = jsonMember(record, "destinationRevision");
        // The result must belong to the destination and revision now on record; a missing or
        // non-text member counts as no match.
        if (!isText(destination) || settingText(destination) != destinationId || !isText(revision)
            || settingText(revision) != destinationRevision)
            return false;
        if (const auto inspected = fields.find("inspectedReceipt"); inspected != fields.end()) {
            // Compared with the record before the merge, so the receipt is held against the save
            // already stored and not against values arriving in the same call.
            if (!inspectionMatchesSave(record, *inspected, libraryId, destinationId))
                return false;
            // A confirmed inspection turns the saved archive into the last good one: "lastArchive"
            // takes the time of the save, not of the inspection, and an earlier issue is cleared.
            fields["lastArchive"] = record["lastSaved"];
            fields["archiveIssue"] = nullptr;
        }
        merge(record, fields);
        return true;
    };
    QStringList alsoKeys{};
    co_return co_await changeProtection(store, libraryId, std::move(alsoKeys), std::move(decide));
}

QCoro::Task<bool> SettingsStore::recordInspectedSavedArchive(QString libraryId, QString destinationId,
                                                             QString destinationRevision, Json receipt,
                                                             CurrentCheck isCurrent) const
{
    Json fields = Json::object();
    // The time is taken before the wait for the turn, so it marks when the inspection was reported
    // and not when it was written.
    fields["lastInspected"] = QDateTime::currentMSecsSinceEpoch();
    fields["inspectedReceipt"] = std::move(receipt);
    co_return co_await recordBackupState(std::move(libraryId), std::move(destinationId),
                                         std::move(destinationRevision), std::move(fields),
                                         std::move(isCurrent));
}

QCoro::Task<bool> SettingsStore::recordSyncSuccess(QString libraryId, AuthSession session, qint64 atMs) const
{
    Store store = m_store;
    auto turn = co_await recordLock().acquire();
    if (!co_await isCurrentSession(store, session))
        co_return false;
    // A sync time is recorded only for the library owned by the session that synced, so a
    // mismatched pair of arguments writes nothing.
    if (LibraryScope::account(session.apiBase, session.userId).id() != libraryId)
        co_return false;
    // Checked again on the values the write starts from.
    ProtectionDecision decide = [session, atMs](Json &record, const SecureStore::Values &values) {
        if (!isCurrentIn(values.value(kSessionEnvelope), session))
            return false;
        record["lastSyncSuccess"] = atMs;
        return true;
    };
    // The plan can see only the keys asked for, so the envelope is requested along with the
    // protection record for the second session check.
    QStringList alsoKeys{kSessionEnvelope};
    co_return co_await changeProtection(store, libraryId, std::move(alsoKeys), std::move(decide));
}

// Reads a key without restriction, unlike writeLocalReminderSetting, which accepts only reminder
// keys.
QCoro::Task<std::optional<QString>> SettingsStore::read(QString key) const
{
    co_return co_await m_store->read(key);
}

QCoro::Task<> SettingsStore::writeLocalReminderSetting(QString key, QString value) const
{
    Store store = m_store;
    if (!isReminderKey(key))
        throw ArgumentError(QStringLiteral("Invalid device reminder setting."));
    auto turn = co_await recordLock().acquire();
    co_await store->write(key, value);
}

} // namespace veltrane
