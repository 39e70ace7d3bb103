/*
 * Makes, checks and restores full backup files, one action at a time. createBackup(),
 * chooseBackup() and restore() start _act(), which puts a new token and the present generation
 * into a Run and hands it to the action's own coroutine. inspect() leaves a private copy in
 * m_keptFolder; restoreCopy() reads it and fills m_restored, which openRecovered() switches to. A
 * change of library raises the generation, cancels the token and clears the results, so a step
 * that resumes late finds isCurrent() false. Folders let go during an action wait in m_discarded
 * until it ends.
 */
#include "features/backup/backup_screen_model.h"

#include "data/backup/backup_archive.h"
#include "data/backup/backup_service.h"
#include "data/backup/local_backup_scheduler.h"
#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/graph/task_entry.h"
#include "data/settings/settings_store.h"
#include "features/backup/local_archive_controls_model.h"
#include "platform/backup_fs.h"
#include "platform/file_picker.h"
#include "platform/folder_handle.h"
#include "providers/backup_facet.h"
#include "screen/library_change.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "screen/registry_clock.h"
#include "screen/screen_context.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "util/json.h"
#include "util/text_format.h"
#include "util/worker_runner.h"
#include "widgets/local_protection_tile_model.h"

#include <QCoroTask>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <chrono>

namespace veltrane {

namespace {

void removePath(const QString &path)
{
    if (path.isEmpty())
        return;
    if (QFileInfo(path).isDir())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// The member's value, or null.
Json jsonValueOr(const Json &object, const char *key)
{
    const Json *v = jsonMember(object, key);
    return v ? *v : Json(nullptr);
}

qint64 nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

BackupScreenModel::BackupScreenModel(QObject *parent) : ScreenModel(parent) {}

BackupScreenModel::~BackupScreenModel()
{
    // A running action may outlive the screen. Cancelling tells it to stop, and discardKept()
    // leaves the folder to it if it is still at work.
    if (m_token)
        m_token->cancel();
    discardKept();
}

double BackupScreenModel::progressFraction() const { return LocalArchiveControlsModel::fractionOf(m_progress); }
QString BackupScreenModel::progressLabel() const { return LocalArchiveControlsModel::labelOf(m_progress); }

QString BackupScreenModel::copiesText() const { return m_inspection ? copies(m_inspection->books) : QString(); }

QString BackupScreenModel::contentsLine() const
{
    if (!m_inspection)
        return {};
    return plural(m_inspection->movements, QStringLiteral("loan or move"), QStringLiteral("loans and moves"))
        + QStringLiteral(" \u00b7 ") + plural(m_inspection->assets, QStringLiteral("cover photo"));
}

QString BackupScreenModel::keptCopy() const
{
    // The file name must stay the same as the one inspect() copies to, since only the folder is
    // remembered.
    return m_keptFolder.isEmpty() ? QString() : m_keptFolder + QStringLiteral("/selected.vlt-backup");
}

void BackupScreenModel::setShareOrigin(const QRectF &origin)
{
    if (origin == m_shareOrigin)
        return;
    m_shareOrigin = origin;
    emit changed();
}

void BackupScreenModel::onContext(ProviderRegistry *registry)
{
    m_libraryChange.reset();
    if (!registry)
        return;
    follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { scopeChanged(); });
    follow(registry->facet<SyncFacet>().protectionStatusProvider(), [this] { protectionChanged(); });
    scopeChanged();
}

// Clears the manual export's message once a newer check is on record. With 1000 noted when the
// message appeared, a lastInspected of 1000 leaves it and 1500 clears it; with 0 noted, the first
// positive time does.
void BackupScreenModel::protectionChanged()
{
    // A folder backup checked after the manual one was made is the one to
    // rely on: the manual backup's advice has had its day.
    if (!m_exportMessageBefore)
        return;
    const std::optional<qint64> inspected =
        jsonInteger(jsonValueOr(LocalProtectionTileModel::statusFor(registry()), "lastInspected"));
    if (!inspected || *inspected <= *m_exportMessageBefore)
        return;
    m_exportMessageBefore.reset();
    m_message.clear();
    emit changed();
}

void BackupScreenModel::scopeChanged()
{
    ProviderRegistry *r = registry();
    if (!r || !m_libraryChange.observe(r->facet<LibraryFacet>().activeLibraryScopeProvider()->state()))
        return;
    // Makes each Run already started stale, even if the user later returns to the same library.
    // m_busy is left alone: the cancelled action still has to wind up, and _act() frees the screen
    // when it does.
    ++m_generation;
    if (m_token)
        m_token->cancel();
    discardKept();
    m_restored.reset();
    m_message.clear();
    m_exportMessageBefore.reset();
    m_inspection.reset();
    emit changed();
}

void BackupScreenModel::discardKept()
{
    if (m_keptFolder.isEmpty())
        return;
    // Queued first because a running restore may still be reading the copy. With no action running
    // the queue is emptied right here; otherwise _act() empties it when the count falls back to
    // zero.
    m_discarded->append(m_keptFolder);
    m_keptFolder.clear();
    m_keptLock.reset();
    if (*m_actionsRunning == 0) {
        for (const QString &folder : std::as_const(*m_discarded))
            removePath(folder);
        m_discarded->clear();
    }
}

bool BackupScreenModel::isCurrent(const Run &run) const
{
    // The generation catches a change this model has seen; the session checks ask about the
    // library itself. Steps that resume after a wait must pass this before they show a result.
    return m_generation == run.generation && run.session.stillCurrent() && run.session.settled();
}

BackupProgressCallback BackupScreenModel::progressFor(const Run &run)
{
    // The callback holds a guarded pointer and its own token instead of this, so a report that
    // arrives after the screen has gone or the run was cancelled is dropped.
    QPointer<BackupScreenModel> self(this);
    const BackupToken token = run.token;
    return [self, token](const BackupProgress &p) {
        if (!self || token->isCancelled())
            return;
        self->m_progress = p;
        emit self->changed();
    };
}

void BackupScreenModel::createBackup() { run(_act(Action::exportFile), QStringLiteral("Create full backup")); }
void BackupScreenModel::chooseBackup() { run(_act(Action::inspect), QStringLiteral("Choose backup to inspect")); }
void BackupScreenModel::restore() { run(_act(Action::restore), QStringLiteral("Restore backup")); }

void BackupScreenModel::cancel()
{
    if (m_token)
        m_token->cancel();
}

void BackupScreenModel::openRecovered()
{
    ProviderRegistry *r = registry();
    if (!r || m_busy || !m_restored)
        return;
    // Copied before the switch: selecting another library can lead to scopeChanged(), which resets
    // m_restored.
    const LibraryScope scope = *m_restored;
    r->facet<LibraryFacet>().librarySelection()->set(scope);
    if (ScreenContext *c = context())
        c->go(QStringLiteral("/"));
}

QCoro::Task<void> BackupScreenModel::_act(Action action)
{
    const LibrarySession session = this->session();
    // Nothing is awaited between this test and setting m_busy, so two quick taps cannot both get
    // through. The second returns without a message.
    if (m_busy || !session.settled() || !session.scope())
        co_return;
    if (action == Action::restore && m_keptFolder.isEmpty())
        co_return;
    QPointer<BackupScreenModel> self(this);
    const Run run{session, session.scope()->id(), m_generation, std::make_shared<BackupCancellation>()};
    m_token = run.token;
    m_busy = true;
    m_message.clear();
    m_exportMessageBefore.reset();
    m_progress.reset();
    emit changed();

    // Local shares of the queue and the counter: after the wait the model may be deleted, and its
    // members with it, but the clean-up below must still run.
    const std::shared_ptr<QStringList> discarded = m_discarded;
    const std::shared_ptr<int> running = m_actionsRunning;
    ++*running;
    // The failure is stored rather than handled in the catch block, so that the counter drops and
    // the queued folders go on every path, whether the action succeeded, failed or was cancelled.
    std::exception_ptr failure;
    try {
        switch (action) {
        case Action::exportFile: co_await exportFile(run); break;
        case Action::inspect: co_await inspect(run); break;
        case Action::restore: co_await restoreCopy(run); break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (--*running == 0) {
        for (const QString &folder : std::as_const(*discarded))
            removePath(folder);
        discarded->clear();
    }
    // From here on members are used, so a deleted model ends the coroutine. The folders have been
    // dealt with by then.
    if (!self)
        co_return;
    // A stale run's failure is dropped without a word. After cancel() the generation is unchanged,
    // so the cancellation text can appear; after a change of library it cannot, though that
    // cancels the same token.
    if (failure && isCurrent(run)) {
        bool cancelled = false;
        std::optional<QString> tooLarge;
        try {
            std::rethrow_exception(failure);
        } catch (const BackupCancelled &) {
            cancelled = true;
        } catch (const BackupTooLarge &) {
            // Not a damaged file: the library itself is past what one
            // archive holds, and the sentence says so.
            tooLarge = refusalText(failure, Refusal::format);
        } catch (...) {
        }
        m_message = cancelled ? BackupCancelled::text() : tooLarge ? *tooLarge : userError(failure);
    }
    // Only the run whose token the model still holds may free the screen for the next action.
    if (m_token == run.token)
        m_busy = false;
    emit changed();
}

// Writes the archive to a temporary file, records its checksum as the created receipt, then offers
// it for sharing. The file is removed at the end unless a share target may still need it.
QCoro::Task<void> BackupScreenModel::exportFile(Run run)
{
    QPointer<BackupScreenModel> self(this);
    ProviderRegistry *r = registry();
    const LibrarySession session(r);
    std::optional<BackupFacet::LibraryBackup> backup = session.backup();
    if (!backup)
        throw StateError(QStringLiteral("The library is not open yet."));
    const std::shared_ptr<SettingsStore> settings = r->facet<SettingsFacet>().settingsStoreProvider()->value();
    QPointer<UiHost> host(uiHost());
    const QString file = privateTempDirectory(r->facet<BackupFacet>().temporaryBase()) + QStringLiteral("/veltrane-")
        + QString::number(nowMicros()) + QStringLiteral(".vlt-backup");
    // Tests self before touching the model, so it can be called after any wait, even once the
    // screen has gone. The settings store gets the same test along with the receipt.
    const std::function<bool()> current = [self, run] { return self && self->isCurrent(run); };

    const BackupExportResult exported = co_await backup->service.exportReporting(file, run.token, progressFor(run));
    if (!current()) {
        removePath(file);
        co_return;
    }
    bool keep = false;
    bool savedElsewhere = false;
    try {
        const QString sha = co_await backup->service.checksum(file, run.token, progressFor(run));
        // The checksum was the last use of the library's backup service, so it is let go before
        // the share sheet, which may stay open for long.
        backup.reset();
        Json receipt = Json::object();
        receipt["scopeId"] = toStd(run.libraryId);
        receipt["sha256"] = toStd(sha);
        Json fields = Json::object();
        fields["lastCreated"] = registryNowMs(self ? self->registry() : nullptr);
        fields["createdReceipt"] = std::move(receipt);
        // Comes before sharing, so the record says an archive was made even if the user then
        // dismisses the share sheet.
        co_await settings->recordCreatedArchive(run.libraryId, std::move(fields), current);
        run.token->check();
        if (current() && host) {
            ShareRequest request;
            request.subject = QStringLiteral("Veltrane full backup");
            request.files = {file};
            request.origin = self->m_shareOrigin;
            request.offerSave = true;
            QCoro::Task<ShareOutcome> sharing = host->share(std::move(request));
            const ShareOutcome shared = co_await std::move(sharing);
            // A copy saved where the user chose: the temporary one goes.
            savedElsewhere = shared.savedTo.has_value();
            if (current()) {
                const Json record = co_await settings->libraryProtection(run.libraryId);
                // Asked again because reading the record was another wait, in which the library
                // may have changed or the screen closed.
                if (current()) {
                    if (ProviderRegistry *now = self->registry())
                        now->facet<SyncFacet>().protectionStatusProvider()->invalidate();
                    QString message = shared.savedTo
                                          ? QStringLiteral("Full backup created and saved to %1.").arg(*shared.savedTo)
                                          : QStringLiteral("Full backup created. Save the shared file somewhere safe.");
                    if (const QString left = exported.omissions.sentence(); !left.isEmpty())
                        message += QLatin1Char(' ') + left;
                    self->m_message = message;
                    // The baseline for protectionChanged(). It is taken from the record just read,
                    // so a check already on record does not clear the message at once.
                    self->m_exportMessageBefore = jsonInteger(jsonValueOr(record, "lastInspected")).value_or(0);
                }
            }
        }
        // The temporary file stays only if no copy was saved elsewhere and the run is neither
        // cancelled nor stale.
        keep = !savedElsewhere && !run.token->isCancelled() && current();
    } catch (...) {
        keep = !run.token->isCancelled() && current();
        if (!keep)
            removePath(file);
        throw;
    }
    // The share target may still read a kept file.
    if (!keep)
        removePath(file);
}

// Copies the picked file into a folder of its own, checks the copy, compares it with the receipt
// of the last saved backup and keeps it for restoreCopy().
QCoro::Task<void> BackupScreenModel::inspect(Run run)
{
    QPointer<BackupScreenModel> self(this);
    ProviderRegistry *r = registry();
    const std::shared_ptr<FilePicker> picker = r->filePicker();
    const QString temporaryBase = r->facet<BackupFacet>().temporaryBase();
    const std::optional<QString> chosen = co_await picker->pickFile(PickedFileType::backup, uiHost());
    if (!self || !chosen || !isCurrent(run))
        co_return;
    // Read again because the picker may have been open for long, and the registry taken before it
    // may no longer be the model's.
    r = registry();
    const LibrarySession session(r);
    std::optional<BackupFacet::LibraryBackup> backup = session.backup();
    if (!backup)
        throw StateError(QStringLiteral("The library is not open yet."));
    const std::shared_ptr<SettingsStore> settings = r->facet<SettingsFacet>().settingsStoreProvider()->value();

    const QString folder = makeUniqueDirectory(privateTempDirectory(temporaryBase), QStringLiteral("vlt-inspection-"));
    bool handedOver = false;
    try {
        // Inspection, checksum and a later restore all read this one copy, so changes to the
        // picked file after copying cannot make them disagree.
        const QString copy = folder + QStringLiteral("/selected.vlt-backup");
        // One byte past the limit tells a larger file; a growing file cannot
        // pass a size check made before the copy.
        auto work = [source = *chosen, copy] {
            return copyRegularFileBounded(source, copy, maxChosenBytes + 1,
                                          QStringLiteral("The chosen backup file is missing."),
                                          QStringLiteral("The chosen backup is not a regular file."), {});
        };
        // A file of exactly 268435456 bytes passes. A larger one stops at 268435457, which is over
        // the limit, and the catch block removes the folder.
        if (co_await runOnWorker(std::move(work)) > maxChosenBytes)
            throw FormatError(QStringLiteral("Archive too large"));
        const BackupInspection inspection = co_await backup->service.inspect(copy, run.token, progressFor(run));
        if (!self || !isCurrent(run)) {
            removePath(folder);
            co_return;
        }
        const Json record = co_await settings->libraryProtection(run.libraryId);
        const QString sha = co_await backup->service.checksum(copy, run.token, progressFor(run));
        const Json *saved = jsonMember(record, "savedReceipt");
        // The checksum alone is not enough: the receipt must also name this library and the
        // destination now on record. If the destination has changed since that backup was saved,
        // the same file no longer counts as the latest.
        const bool latest = LocalBackupScheduler::matchesScope(backup->service.scope(), inspection) && saved
            && saved->is_object() && LocalProtectionTileModel::textField(*saved, "scopeId") == run.libraryId && LocalProtectionTileModel::textField(*saved, "sha256") == sha
            && LocalProtectionTileModel::textField(*saved, "destination") == LocalProtectionTileModel::textField(record, "destination");
        backup.reset();
        bool recorded = false;
        if (latest && self && isCurrent(run)) {
            const std::function<bool()> current = [self, run] { return self && self->isCurrent(run); };
            // The message about a match depends on this answer as well as on the comparison: if
            // the store returns false, the file is reported as not the latest but can still be
            // restored.
            recorded = co_await settings->recordInspectedSavedArchive(
                run.libraryId, LocalProtectionTileModel::textField(record, "destination").value_or(QString()),
                LocalProtectionTileModel::textField(record, "destinationRevision").value_or(QString()), *saved, current);
            if (self)
                if (ProviderRegistry *now = registry())
                    now->facet<SyncFacet>().protectionStatusProvider()->invalidate();
        }
        if (!self || !isCurrent(run)) {
            removePath(folder);
            co_return;
        }
        // Must come before m_keptFolder is set, or the new folder would be queued for deletion. As
        // this action is itself counted as running, an earlier copy is deleted when _act()
        // finishes, not here.
        discardKept();
        m_keptFolder = folder;
        m_keptLock = std::make_shared<TemporaryLock>(folder);
        // From here the model owns the folder and discardKept() lets it go, so a later exception
        // must not delete it.
        handedOver = true;
        m_inspection = Contents{inspection.bookCount(), inspection.movementCount(), inspection.assetCount()};
        // A library restored earlier stays open to switch to until the
        // library changes: choosing another file does not undo it.
        m_message = recorded ? QStringLiteral("This backup matches the latest one saved for this library.")
                             : QStringLiteral("Backup file checked. It is not the latest backup saved for this "
                                              "library, but you can still restore it.");
        emit changed();
    } catch (...) {
        if (!handedOver)
            removePath(folder);
        throw;
    }
}

// Restores from the kept copy, not from the file the user picked. The copy stays kept afterwards,
// so it can be restored again until another is chosen or the library changes.
QCoro::Task<void> BackupScreenModel::restoreCopy(Run run)
{
    QPointer<BackupScreenModel> self(this);
    ProviderRegistry *r = registry();
    const LibrarySession session(r);
    std::optional<BackupFacet::LibraryBackup> backup = session.backup();
    if (!backup)
        throw StateError(QStringLiteral("The library is not open yet."));
    const BackupRestoreResult result =
        co_await backup->service.restoreReporting(keptCopy(), run.token, progressFor(run));
    backup.reset();
    // A stale run leaves m_restored unset, so openRecovered() has nothing to switch to.
    if (!self || !isCurrent(run))
        co_return;
    // Only remembers the recovered library. The open one stays open until openRecovered() is
    // called.
    m_restored = result.scope;
    QString message = QStringLiteral("Restored as a separate recovered library. Your previous library and the backup "
                                     "made just before restoring are untouched.");
    if (result.copiesWithoutCover > 0)
        message += QLatin1Char(' ') + plural(result.copiesWithoutCover, QStringLiteral("copy"), QStringLiteral("copies"))
            + QStringLiteral(" came back without a cover picture.");
    // An empty sentence means nothing to report, and the message then gets no trailing space.
    if (const QString left = result.safetyOmissions.sentence(QStringLiteral("the backup made just before restoring"));
        !left.isEmpty())
        message += QLatin1Char(' ') + left;
    m_message = message;
    emit changed();
}

} // namespace veltrane
