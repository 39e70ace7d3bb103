/*
 * Runs backup passes for a library: export an archive into a private temporary folder, hash it,
 * save it to the chosen folder, read it back and compare, then delete surplus older archives that
 * this installation saved. run admits one pass per library and records why one failed; pass
 * prepares a PassStep and takes it through the steps in order. PassState is shared with a timer
 * that cancels the token once the caller or the recorded destination has moved on. An empty result
 * means the pass did not start or stopped quietly, while failures and cancellation leave as
 * exceptions.
 */
#include "data/backup/local_backup_scheduler.h"

#include "data/backup/backup_archive.h"
#include "data/backup/backup_service.h"
#include "data/models/library_scope.h"
#include "platform/backup_fs.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <memory>

namespace veltrane {

namespace {

// Recorded as archiveIssue when the pass failed after PassState::atFolder was set.
const char *const issueText =
    "The archive could not be saved and verified. Choose the folder again, check storage, and retry.";
// A failure before anything reached the folder is not the folder's.
const char *const createIssueText =
    "The backup could not be created from this library, so nothing was saved to your folder. "
    "Try Save backup now again later.";

// The archives this installation saved, by folder, name and digest: the only
// ones retention may delete. Another installation writing into the same
// folder (the same library id, "local-v1", on another computer) has its own.
constexpr const char *ownArchivesKey = "ownArchives";
// Beyond this the oldest entries are dropped. An archive no longer listed is foreign to retention,
// which then leaves it in the folder.
constexpr int ownArchivesKept = 64;
// The archive name a pass is about to save: a ".partial" of it that a killed
// pass left is this installation's to remove.
constexpr const char *pendingSaveKey = "pendingSave";

// Shared by all schedulers in the process, so two instances cannot run the same library at once.
// The set has no lock: passes and isRunning calls belong on one thread.
QSet<QString> &running()
{
    static QSet<QString> ids;
    return ids;
}

qint64 systemMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A missing member and one of another type, null included, both read as none; an empty string is
// still a value, so callers test for it separately.
std::optional<QString> textMember(const Json &record, const char *key)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// What the pass re-checks beside its work: shared with the timer's ticks.
struct PassState {
    SettingsStore settings;
    QString libraryId;
    // Empty until step 4 of the pass. run reads that as a pass that never got far enough to have
    // an issue recorded.
    QString destination;
    QString revision;
    std::function<bool()> isCurrent;
    BackupToken token;
    // True while a tick is waiting for the settings record, so that slow reads do not pile up.
    bool checking = false;
    // The pass got as far as the folder (saving, reading back, retention).
    bool atFolder = false;

    // Without an isCurrent function the caller counts as current throughout.
    bool callerCurrent() const { return !isCurrent || isCurrent(); }
};

// The caller is asked both before and after the record is read, since its answer may change during
// the wait. The state comes as a shared pointer by value, which keeps it alive while this
// coroutine is suspended.
QCoro::Task<bool> stillCurrent(std::shared_ptr<PassState> state)
{
    if (!state->callerCurrent())
        co_return false;
    const Json record = co_await state->settings.libraryProtection(state->libraryId);
    // A destination member that is missing or no string differs from the expected text too, so
    // removing the folder choice ends the pass like changing it.
    if (textMember(record, "destination") != state->destination
        || textMember(record, "destinationRevision") != state->revision)
        co_return false;
    co_return state->callerCurrent();
}

QCoro::Task<void> tick(std::shared_ptr<PassState> state)
{
    state->checking = true;
    bool current = false;
    try {
        current = co_await stillCurrent(state);
    } catch (...) {
        // A record that cannot be read counts as a change. The tick is detached, so there is no
        // one to hand the exception to.
        current = false;
    }
    state->checking = false;
    if (!current)
        state->token->cancel();
}

// Removes the pass's temporary folder and lets the library go, on every path.
struct PassCleanup {
    // Two of these exist per pass: the one in run holds just the library id, the one in pass the
    // timer, lock and folder. Each releases what was filled in and skips the rest.
    QString libraryId;
    QString folder;
    std::unique_ptr<QTimer> timer;
    // Tells a later start's sweep that a live pass owns the folder.
    std::unique_ptr<TemporaryLock> lock;
    ~PassCleanup()
    {
        // The timer stops first so that no new tick starts during the teardown, and the lock is
        // let go before its folder is deleted. pass's cleanup has finished by the time run
        // resumes, so the folder is gone before the library can be taken again.
        if (timer)
            timer->stop();
        lock.reset();
        if (!folder.isEmpty())
            QDir(folder).removeRecursively();
        if (!libraryId.isEmpty())
            running().remove(libraryId);
    }
};

// The same receipt is stored as created, saved and inspected in turn and is finally the pass's
// result, so the three records can be compared to see how far an archive got.
Json receiptJson(const QString &libraryId, const QString &destination, const QString &name, const QString &sha,
                 std::int64_t bytes)
{
    Json r = Json::object();
    r["scopeId"] = toStd(libraryId);
    r["destination"] = toStd(destination);
    r["name"] = toStd(name);
    r["sha256"] = toStd(sha);
    r["bytes"] = bytes;
    return r;
}

std::int64_t fileSize(const QString &path) { return QFileInfo(path).size(); }

// Keeps just the entries with all three texts. The functions below rely on that: withoutOwn
// dereferences the name without testing it. A missing or malformed list gives an empty one.
Json ownArchives(const Json &record)
{
    const Json *list = jsonMember(record, ownArchivesKey);
    Json out = Json::array();
    if (list && list->is_array())
        for (const Json &entry : *list)
            if (entry.is_object() && textMember(entry, "destination") && textMember(entry, "name")
                && textMember(entry, "sha256"))
                out.push_back(entry);
    return out;
}

// The digest this installation recorded for the archive, or none when it
// did not save it.
std::optional<QString> ownDigest(const Json &own, const QString &destination, const QString &name)
{
    // Folder and name must both match, so an equally named archive in another folder does not lend
    // its digest.
    for (const Json &entry : own)
        if (textMember(entry, "destination") == destination && textMember(entry, "name") == name)
            return textMember(entry, "sha256");
    return std::nullopt;
}

// Drops the entries whose folder matches and whose name is listed; the same name recorded for
// another folder stays.
Json withoutOwn(const Json &own, const QString &destination, const QStringList &names)
{
    Json out = Json::array();
    for (const Json &entry : own)
        if (textMember(entry, "destination") != destination || !names.contains(*textMember(entry, "name")))
            out.push_back(entry);
    return out;
}

} // namespace

// Fills in what the options leave open: the system clock in microseconds and the system's
// temporary folder.
LocalBackupScheduler::LocalBackupScheduler(BackupDestination destination, std::int64_t budget, Options options)
    : m_destination(std::move(destination)), m_budget(budget), m_options(std::move(options))
{
    if (!m_options.clock)
        m_options.clock = systemMicros;
    if (m_options.temporaryBase.isEmpty())
        m_options.temporaryBase = QDir::tempPath();
}

LocalBackupScheduler::LocalBackupScheduler(BackupDestination destination, std::int64_t budget)
    : LocalBackupScheduler(std::move(destination), budget, Options{})
{
}

// None unless enabled is the boolean true. Without a whole-number lastArchive the count starts at
// 0, which makes a library that never completed a pass due at once.
std::optional<qint64> LocalBackupScheduler::nextDue(const Json &record)
{
    const auto enabled = record.find("enabled");
    if (enabled == record.end() || !enabled->is_boolean() || !enabled->get<bool>())
        return std::nullopt;
    const auto last = record.find("lastArchive");
    const qint64 lastMs = last != record.end() && last->is_number_integer() ? last->get<qint64>() : 0;
    // lastArchive is set after a saved archive has been verified, so a pass that failed earlier
    // leaves the library due.
    return lastMs + weekMs;
}

// The due moment itself counts: with lastArchive 1000, the first due time is exactly 1000 +
// weekMs. A missing or empty destination makes the answer false however late it is.
bool LocalBackupScheduler::isDue(const Json &record, qint64 nowMs)
{
    const std::optional<QString> destination = textMember(record, "destination");
    const std::optional<qint64> due = nextDue(record);
    return destination && !destination->isEmpty() && due && nowMs >= *due;
}

// Compares the manifest's source with the library member by member. A manifest that cannot be
// parsed, or has no sourceScope object, is no match rather than an error.
bool LocalBackupScheduler::matchesScope(const LibraryScope &scope, const BackupInspection &inspection)
{
    const std::optional<Json> parsed = tryParseJson(inspection.manifest.toStdString());
    if (!parsed || !parsed->is_object())
        return false;
    const Json &manifest = *parsed;
    const auto source = manifest.find("sourceScope");
    if (source == manifest.end() || !source->is_object())
        return false;
    const Json &s = *source;
    const auto member = [&s](const char *key) -> const Json * {
        const auto it = s.find(key);
        return it == s.end() ? nullptr : &*it;
    };
    const Json *kind = member("kind");
    if (!kind || !kind->is_string() || QString::fromStdString(kind->get<std::string>()) != kindName(scope.kind()))
        return false;
    const Json *apiBase = member("apiBase");
    const bool apiNull = !apiBase || apiBase->is_null();
    // Absent and null mean the same in the manifest. Both sides must have an address or both must
    // lack one; the texts are compared only when both exist. The user id is handled alike.
    if (apiNull != !scope.apiBase())
        return false;
    if (!apiNull && (!apiBase->is_string() || QString::fromStdString(apiBase->get<std::string>()) != *scope.apiBase()))
        return false;
    const Json *userId = member("userId");
    const bool userNull = !userId || userId->is_null();
    if (userNull != !scope.userId())
        return false;
    if (!userNull && (!userId->is_number_integer() || userId->get<qint64>() != *scope.userId()))
        return false;
    const Json *id = member("id");
    // A manifest without an id passes on the strength of the other members, except for a recovered
    // library, which needs its id to match.
    if (!id || id->is_null())
        return scope.kind() != LibraryKind::recovered;
    return id->is_string() && QString::fromStdString(id->get<std::string>()) == scope.id();
}

bool LocalBackupScheduler::isRunning(const QString &libraryId) { return running().contains(libraryId); }

namespace {

// What the steps of one pass share, made by its first steps: the pass's
// library, folder and archive, and what it reports its progress through.
struct PassStep {
    BackupService service;
    SettingsStore settings;
    BackupDestination destinationAccess;
    std::int64_t budget = 0;
    std::shared_ptr<PassState> state;
    BackupToken token;
    LibraryScope scope;
    QString libraryId;
    QString destination;
    QString revision;
    // One clock reading serves the whole pass: the microseconds name the archive and the
    // milliseconds go into the records. A reading of 5000123 gives "5000123.vlt-backup" and 5000.
    qint64 passMicros = 0;
    qint64 passMs = 0;
    BackupProgressCallback forward;
    std::function<void(const char *)> tell;
    // The pass's temporary folder, and the archive made in it (8, 9).
    QString folder;
    QString name;
    QString archive;
    // Digest of the archive as created, before it leaves the temporary folder; the copy read back
    // is measured against it.
    QString sha;
    Json receipt;
};

// 8, 9: the archive made and its digest recorded; false: the pass stops.
QCoro::Task<bool> createArchive(PassStep &p)
{
    p.name = QString::number(p.passMicros) + QStringLiteral(".vlt-backup");
    p.archive = p.folder + QLatin1Char('/') + p.name;
    const BackupExportResult exported = co_await p.service.exportReporting(p.archive, p.token, p.forward);
    // The export may have taken long, so the folder choice is confirmed before more work goes into
    // hashing.
    if (!co_await stillCurrent(p.state))
        co_return false;

    p.sha = co_await p.service.checksum(p.archive, p.token, p.forward);
    p.receipt = receiptJson(p.libraryId, p.destination, p.name, p.sha, fileSize(p.archive));
    Json fields = Json::object();
    // Kept apart from lastArchive: creating an archive does not move the next due time.
    fields["lastCreated"] = p.passMs;
    fields["createdReceipt"] = p.receipt;
    const QString notice = exported.omissions.sentence();
    fields["coverNotice"] = notice.isEmpty() ? Json(nullptr) : Json(toStd(notice));
    const std::shared_ptr<PassState> state = p.state;
    // Captures the shared state rather than the step, so the function stays valid wherever the
    // settings store holds it.
    const std::function<bool()> current = [state] { return state->callerCurrent(); };
    // The write names the destination and revision this pass started with; a false answer ends the
    // pass without an error.
    if (!co_await p.settings.recordBackupState(p.libraryId, p.destination, p.revision, std::move(fields), current))
        co_return false;
    // The two ways of stopping differ: a cancelled token leaves as an exception, a changed folder
    // choice as false.
    p.token->check();
    co_return co_await stillCurrent(p.state);
}

// 10: the archive saved to the folder and noted as this installation's;
// false: the pass stops. The name is noted first: should this process die
// mid-copy, the ".partial" it leaves is known as ours to the next pass.
QCoro::Task<bool> saveToFolder(PassStep &p)
{
    // Set before the first step that concerns the folder, so a failure from here on is reported
    // with the folder's text.
    p.state->atFolder = true;
    p.tell("Saving archive to your folder\u2026");
    QStringList leftovers;
    {
        // Read before the name is overwritten. A finished save sets this member to null, so a text
        // found here belongs to a save that was not recorded as complete.
        const Json before = co_await p.settings.libraryProtection(p.libraryId);
        if (const std::optional<QString> pending = textMember(before, pendingSaveKey))
            leftovers << *pending;
        Json fields = Json::object();
        fields[pendingSaveKey] = toStd(p.name);
        if (!co_await p.settings.recordBackupState(p.libraryId, p.destination, p.revision, std::move(fields)))
            co_return false;
    }
    co_await p.destinationAccess.save(p.destination, p.libraryId, p.name, p.archive, leftovers);
    {
        // Read afresh after the copy, as the record may have changed during the wait; adding to an
        // older list would lose such changes.
        Json own = ownArchives(co_await p.settings.libraryProtection(p.libraryId));
        Json entry = Json::object();
        entry["destination"] = toStd(p.destination);
        entry["name"] = toStd(p.name);
        entry["sha256"] = toStd(p.sha);
        own.push_back(std::move(entry));
        // New entries go to the back, so the front is the oldest: with 64 present, the new one
        // makes 65 and the first is removed.
        while (own.size() > std::size_t(ownArchivesKept))
            own.erase(own.begin());
        Json fields = Json::object();
        fields["lastSaved"] = p.passMs;
        fields["savedReceipt"] = p.receipt;
        fields[ownArchivesKey] = std::move(own);
        // Goes in the same write as the new list entry, so the archive passes from pending to
        // owned in one step. No caller check is given here: the file is already in the folder and
        // must be listed for retention to recognise it.
        fields[pendingSaveKey] = nullptr;
        if (!co_await p.settings.recordBackupState(p.libraryId, p.destination, p.revision, std::move(fields)))
            co_return false;
    }
    p.token->check();
    co_return co_await stillCurrent(p.state);
}

// 11: the saved archive read back whole and found to be the one made.
// One byte past the limit is enough to tell it is too large.
QCoro::Task<void> verifySaved(PassStep &p)
{
    using Scheduler = LocalBackupScheduler;
    p.tell("Reopening and checking saved archive\u2026");
    const QString readback = p.folder + QStringLiteral("/readback");
    co_await p.destinationAccess.read(p.destination, p.libraryId, p.name, readback, Scheduler::maxSavedBytes + 1);
    // Reading was capped at one byte over the limit, so a larger file shows up here as exactly
    // that and is refused before it is hashed.
    if (fileSize(readback) > Scheduler::maxSavedBytes)
        throw FormatError(QStringLiteral("Saved archive differs from created archive"));
    if (co_await p.service.checksum(readback, p.token, p.forward) != p.sha)
        throw FormatError(QStringLiteral("Saved archive differs from created archive"));
    // Equal digests prove the copy; the inspection then proves that the archive can be opened and
    // names this library as its source.
    const BackupInspection inspection = co_await p.service.inspect(readback, p.token, p.forward);
    p.token->check();
    if (!Scheduler::matchesScope(p.scope, inspection))
        throw FormatError(QStringLiteral("Saved archive has another library scope"));
    // Makes room in the temporary folder before retention starts copying archives into it.
    QFile::remove(readback);
}

// 12: the pass recorded as inspected; false: the pass stops.
QCoro::Task<bool> recordInspected(PassStep &p)
{
    Json fields = Json::object();
    // This member drives nextDue. It is written ahead of retention, so trouble while deleting old
    // archives does not make the library due again.
    fields["lastArchive"] = p.passMs;
    fields["lastInspected"] = p.passMs;
    fields["inspectedReceipt"] = p.receipt;
    // Null replaces the issue text that an earlier failed pass may have left.
    fields["archiveIssue"] = nullptr;
    const std::shared_ptr<PassState> state = p.state;
    const std::function<bool()> current = [state] { return state->callerCurrent(); };
    co_return co_await p.settings.recordBackupState(p.libraryId, p.destination, p.revision, std::move(fields),
                                                    current);
}

// 13: retention, over this installation's own archives only; false: the
// pass stops.
QCoro::Task<bool> retain(PassStep &p)
{
    using Scheduler = LocalBackupScheduler;
    const BackupToken token = p.token;
    const std::shared_ptr<PassState> state = p.state;
    const std::int64_t budget = p.budget;
    const QString &name = p.name;
    const QString &sha = p.sha;
    const QString &libraryId = p.libraryId;
    const QString &destination = p.destination;
    const BackupProgressCallback forward = p.forward;
    const Json own = ownArchives(co_await p.settings.libraryProtection(libraryId));
    QStringList deleted;
    const QStringList listed = co_await p.destinationAccess.list(destination, libraryId);
    QStringList names = listed;
    // Newest first matters twice: the count of kept archives starts at the newest, and the cut to
    // listLimit drops the oldest names.
    std::sort(names.begin(), names.end(), BackupDestination::newerFirst);
    if (names.size() > BackupDestination::listLimit)
        names.resize(BackupDestination::listLimit);
    // Two sums are held against the same budget: the file sizes read, and the sizes the archives
    // declared when inspected. counted is the number of archives found to belong to this library.
    std::int64_t bytesRead = 0;
    std::int64_t declaredInspected = 0;
    int counted = 0;
    const QString retained = p.folder + QStringLiteral("/retention");
    for (const QString &candidate : names) {
        token->check();
        if (declaredInspected >= budget)
            break;
        if (!co_await stillCurrent(state))
            co_return false;
        // Another installation's archive (or one no pass recorded) is
        // neither read nor counted nor deleted.
        const std::optional<QString> digest =
            candidate == name ? std::optional<QString>(sha) : ownDigest(own, destination, candidate);
        // The archive just saved uses this pass's digest; for the others the recorded list
        // decides.
        if (!digest)
            continue;
        auto declared = std::make_shared<std::int64_t>(0);
        bool stop = false;
        try {
            QFile::remove(retained);
            co_await p.destinationAccess.read(destination, libraryId, candidate, retained, Scheduler::maxSavedBytes + 1);
            bytesRead += fileSize(retained);
            // The size is added before the test, so the archive that crosses the line is not
            // inspected. With a budget of 100 and three archives of 40, the third brings the sum
            // to 120 and ends retention.
            if (bytesRead > budget) {
                stop = true;
            } else {
                // The total is picked up from the progress reports because it is needed even when
                // the inspection fails and returns nothing.
                BackupProgressCallback noting = [declared, forward](const BackupProgress &progress) {
                    if (progress.phase == QLatin1String("Inspecting archive"))
                        *declared = progress.bytesTotal;
                    forward(progress);
                };
                const BackupInspection other =
                    co_await p.service.inspect(retained, token, noting, budget - declaredInspected);
                // Archives of another library in the same folder do not use up one of the kept
                // places.
                if (Scheduler::matchesScope(p.scope, other)) {
                    ++counted;
                    // If keptArchives were 4, the fifth match would be the first that may go. The
                    // archive of this pass is exempt whatever its position, even if a clock set
                    // back sorts it last.
                    if (counted > Scheduler::keptArchives && candidate != name && co_await stillCurrent(state)) {
                        // Only the very bytes this installation saved
                        // under that name.
                        const bool same = co_await p.service.checksum(retained, token, forward) == *digest;
                        token->check();
                        // Hashing gave time for a change, so the folder choice is confirmed once
                        // more right before the deletion.
                        if (same && co_await stillCurrent(state)) {
                            co_await p.destinationAccess.remove(destination, libraryId, candidate);
                            deleted << candidate;
                        }
                    }
                }
            }
        } catch (const BackupCancelled &) {
            // Cancellation must get past the catch-all below, which would otherwise turn it into a
            // skipped archive.
            throw;
        } catch (const BackupExpansionLimit &) {
            // The inspection was given what is left of the budget; running over it ends retention,
            // with the older archives left in place.
            stop = true;
        } catch (...) {
            // Unreadable, damaged or not deletable: it stays where it is.
        }
        // Done after failures too, so the temporary folder holds one retention copy at a time.
        QFile::remove(retained);
        if (stop)
            break;
        // Also reached when an archive failed and was skipped, so the work spent on it still
        // counts against the budget.
        declaredInspected += *declared;
    }

    if (!deleted.isEmpty()) {
        Json fields = Json::object();
        // The list is read again, not taken from own, which dates from before the loop and its
        // waits.
        fields[ownArchivesKey] =
            withoutOwn(ownArchives(co_await p.settings.libraryProtection(libraryId)), destination, deleted);
        co_await p.settings.recordBackupState(libraryId, destination, p.revision, std::move(fields));
    }
    co_return true;
}

// Steps 3 to 14 of a pass; the caller holds the library's place in `running`
// and records the issue of a failure.
QCoro::Task<std::optional<Json>> pass(BackupService service, SettingsStore settings,
                                      BackupDestination destinationAccess, std::int64_t budget,
                                      LocalBackupScheduler::Options config, LocalBackupScheduler::RunOptions options,
                                      std::shared_ptr<PassState> state)
{
    using Scheduler = LocalBackupScheduler;
    const BackupToken token = state->token;
    const LibraryScope scope = service.scope();
    const QString libraryId = scope.id();
    // Stands before the first early return so that every exit is covered. Its library id stays
    // empty because run's own cleanup gives the library free.
    PassCleanup cleanup{{}, {}, {}, {}};
    {
        // 3.
        const Json record = co_await settings.libraryProtection(libraryId);
        const qint64 passMicros = config.clock();
        const qint64 passMs = passMicros / 1000;
        const std::optional<QString> destination = textMember(record, "destination");
        if (!destination || destination->isEmpty())
            co_return std::nullopt;
        // force skips the schedule, and with it the enabled setting, but a destination is required
        // all the same.
        if (!options.force && !Scheduler::isDue(record, passMs))
            co_return std::nullopt;
        if (!state->callerCurrent())
            co_return std::nullopt;

        // 4.
        state->destination = *destination;
        state->revision = textMember(record, "destinationRevision").value_or(QString());
        const QString revision = state->revision;

        // 5. The watch beside the work; a tick while the last one still
        // reads the record is skipped.
        cleanup.timer = std::make_unique<QTimer>();
        cleanup.timer->setInterval(config.currencyTickMs);
        QObject::connect(cleanup.timer.get(), &QTimer::timeout, [state] {
            if (state->checking || state->token->isCancelled())
                return;
            detach(tick(state), {});
        });
        // Started after the destination and revision are in the state: a tick compares against
        // them and would cancel the pass if they were still empty.
        cleanup.timer->start();

        // 6.
        const BackupProgressCallback onWork = options.onWorkProgress;
        // The caller is asked on both sides of its own callback, since that callback may be what
        // makes the pass outdated. Once the token is cancelled, no more progress is passed on.
        BackupProgressCallback forward = [state, onWork](const BackupProgress &p) {
            if (!state->callerCurrent())
                state->token->cancel();
            if (state->token->isCancelled())
                return;
            if (onWork)
                onWork(p);
            if (!state->callerCurrent())
                state->token->cancel();
        };
        // Holding options by reference is sound because it is a parameter of this coroutine and
        // lives as long as its frame, as does the step that gets a copy of tell.
        const auto tell = [&options](const char *text) {
            if (options.onProgress)
                options.onProgress(QString::fromUtf8(text));
        };

        // 7.
        cleanup.folder =
            makeUniqueDirectory(privateTempDirectory(config.temporaryBase), QStringLiteral("vlt-archive-"));
        const QString folder = cleanup.folder;
        cleanup.lock = std::make_unique<TemporaryLock>(folder);
        tell("Creating full archive\u2026");

        // The values follow the order of PassStep's fields, so the two must be changed together.
        // The steps take it by reference, which holds because each is awaited here before the
        // frame can end.
        PassStep step{service, settings, destinationAccess, budget, state, token, scope, libraryId, *destination,
                      revision, passMicros, passMs, forward, tell, folder, {}, {}, {}, {}};
        // The short circuit keeps the order: nothing is saved unless the archive was created and
        // recorded.
        if (!co_await createArchive(step) || !co_await saveToFolder(step))
            co_return std::nullopt;
        // Has no quiet way out: a copy that differs throws, and run records the issue.
        co_await verifySaved(step);
        if (!co_await recordInspected(step) || !co_await retain(step))
            co_return std::nullopt;

        // 14.
        if (!co_await stillCurrent(state))
            co_return std::nullopt;
        co_return step.receipt;
    }
}

} // namespace

QCoro::Task<std::optional<Json>> LocalBackupScheduler::run(const BackupService &serviceRef, SettingsStore settings,
                                                           BackupToken token, std::function<bool()> isCurrent,
                                                           RunOptions options) const
{
    // Copies: the caller's objects may go while the pass waits.
    const BackupService service = serviceRef;
    const BackupDestination destinationAccess = m_destination;
    const std::int64_t budget = m_budget;
    const Options config = m_options;
    const LibraryScope scope = service.scope();
    const QString libraryId = scope.id();

    // 1. One pass per library.
    if (running().contains(libraryId))
        co_return std::nullopt;
    // No wait lies between the test and this insertion, so two calls cannot both find the place
    // free.
    running().insert(libraryId);
    // Created after the refusal above; otherwise a refused call would release the library that the
    // running pass holds.
    PassCleanup cleanup{libraryId, {}, {}, {}};

    // 2.
    if (!token)
        token = std::make_shared<BackupCancellation>();
    auto state = std::make_shared<PassState>(PassState{settings, libraryId, {}, {}, std::move(isCurrent), token});
    std::exception_ptr failure;
    std::optional<Json> result;
    try {
        result = co_await pass(service, settings, destinationAccess, budget, config, options, state);
    } catch (...) {
        // C++ allows no co_await inside a handler, so the exception is kept and the issue recorded
        // after the block.
        failure = std::current_exception();
    }
    if (!failure)
        co_return result;
    bool cancelled = false;
    std::optional<QString> tooLarge;
    try {
        // Thrown again just to learn its type; a failure of another kind leaves both variables
        // untouched and gets one of the general texts.
        std::rethrow_exception(failure);
    } catch (const BackupCancelled &) {
        cancelled = true;
    } catch (const BackupTooLarge &e) {
        tooLarge = e.message();
    } catch (...) {
    }
    // Nothing is recorded for a cancelled pass or one that had no destination yet. The token is
    // tested as well, because a cancellation may surface as some other exception.
    if (!cancelled && !state->destination.isEmpty() && !token->isCancelled()) {
        Json fields = Json::object();
        // A library past what one archive holds is told so: trying again
        // later would not help.
        fields["archiveIssue"] = tooLarge ? toStd(*tooLarge) : state->atFolder ? issueText : createIssueText;
        const std::function<bool()> current = [state] { return state->callerCurrent(); };
        try {
            co_await settings.recordBackupState(libraryId, state->destination, state->revision, std::move(fields),
                                                current);
        } catch (...) {
            // The pass's own failure is the one to pass on.
        }
    }
    std::rethrow_exception(failure);
}

} // namespace veltrane
