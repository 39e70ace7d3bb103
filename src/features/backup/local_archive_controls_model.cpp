/*
 * Runs the card's actions one at a time as coroutines and turns the stored protection record into
 * text. The four action slots go through _act(), which notes the session, generation and cancel
 * token, hands the work to perform() and from there mostly to save(), then reports a failure and
 * clears the busy flag. After a wait the code checks a QPointer, and isCurrent() before it writes
 * a message, because the model may be gone or another library open. scopeChanged() raises the
 * generation, which silences an older action. The getters read status() afresh or work from
 * m_message and m_progress.
 */
#include "features/backup/local_archive_controls_model.h"

#include "data/backup/backup_archive.h"
#include "data/backup/local_backup_scheduler.h"
#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/graph/task_entry.h"
#include "data/settings/settings_store.h"
#include "providers/backup_facet.h"
#include "screen/library_change.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "screen/registry_clock.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "util/json.h"
#include "util/text_format.h"
#include "widgets/local_protection_tile_model.h"

#include <QCoroTask>
#include <QDateTime>

namespace veltrane {

namespace {

// Doubles as a marker: messageTone() compares the shown message with this exact text to pick the
// success tone, so save() must set it unaltered.
const char *const savedAndChecked = "Backup saved and checked.";

// A missing key and a value that is not an integer both read as "Not yet", as in "Created: Not
// yet".
QString timeLine(const char *label, const Json &record, const char *key)
{
    const Json *v = jsonMember(record, key);
    const std::optional<qint64> ms = v ? jsonInteger(*v) : std::nullopt;
    return QString::fromUtf8(label) + QStringLiteral(": ")
        + (ms ? friendlyDateTime(*ms) : QStringLiteral("Not yet"));
}

} // namespace

LocalArchiveControlsModel::LocalArchiveControlsModel(QObject *parent)
    : ScreenModel(parent), m_clock([this] { return registryNowMs(registry()); })
{
}

LocalArchiveControlsModel::~LocalArchiveControlsModel()
{
    // The running coroutine can outlive this object, so its work is told to stop here; the
    // coroutine then finds its QPointer empty and leaves the members alone.
    if (m_token)
        m_token->cancel();
}

Json LocalArchiveControlsModel::status() const { return LocalProtectionTileModel::statusFor(registry()); }

QString LocalArchiveControlsModel::coverNotice() const
{
    return LocalProtectionTileModel::textField(status(), "coverNotice").value_or(QString());
}

bool LocalArchiveControlsModel::hasFolder() const
{
    // A record may hold an empty destination, which counts as no folder, the same as a missing
    // one.
    const std::optional<QString> destination = LocalProtectionTileModel::textField(status(), "destination");
    return destination && !destination->isEmpty();
}

QString LocalArchiveControlsModel::folderLabel() const
{
    const Json s = status();
    const std::optional<QString> label = LocalProtectionTileModel::textField(s, "destinationLabel");
    // Falls back from the label to the raw destination, and to an empty string when neither is
    // there.
    return label && !label->isEmpty() ? *label : LocalProtectionTileModel::textField(s, "destination").value_or(QString());
}

bool LocalArchiveControlsModel::weeklyOn() const
{
    // Kept in a local: the member pointer must not outlive the status it points into.
    const Json s = status();
    const Json *enabled = jsonMember(s, "enabled");
    // The type is tested first because get<bool>() throws on a value of another kind; anything but
    // a stored true reads as off.
    return enabled && enabled->is_boolean() && enabled->get<bool>();
}

QString LocalArchiveControlsModel::weeklySubtitleFor(const Json &record, qint64 nowMs)
{
    // Three outcomes: no due time gives the general explanation, a time already past gives "due
    // now", and the rest name the date. With nowMs at 5000, a due time of 4999 is past, while 5000
    // still names its date.
    const std::optional<qint64> due = LocalBackupScheduler::nextDue(record);
    if (!due)
        return QStringLiteral("Saves a full backup each week while the app is open.");
    if (*due < nowMs)
        return QStringLiteral("Next backup is due now and runs while the app is open.");
    return QStringLiteral("Next backup ") + friendlyDate(*due) + QStringLiteral(", while the app is open.");
}

QString LocalArchiveControlsModel::weeklySubtitle() const { return weeklySubtitleFor(status(), m_clock()); }

int LocalArchiveControlsModel::messageTone() const
{
    // The tone is derived from the wording, so the failure text built in _act() has to keep its
    // "Could not" opening to be shown as an error. Phase texts from a running backup normally fall
    // through to 0.
    if (m_message.startsWith(QLatin1String("Could not")))
        return 2;
    if (m_message == QLatin1String(savedAndChecked))
        return 1;
    return 0;
}

double LocalArchiveControlsModel::fractionOf(const std::optional<BackupProgress> &progress)
{
    // A total of zero also gives -1, which avoids the division. Otherwise 512 of 2048 bytes gives
    // 0.25, and a count that runs past the total, such as 2100 of 2048, is held at 1.0.
    if (!progress || progress->bytesTotal <= 0)
        return -1;
    return std::clamp(double(progress->bytesDone) / double(progress->bytesTotal), 0.0, 1.0);
}

QString LocalArchiveControlsModel::labelOf(const std::optional<BackupProgress> &progress)
{
    return progress ? progress->label() : QString::fromUtf8("Preparing backup\u2026");
}

double LocalArchiveControlsModel::progressFraction() const { return fractionOf(m_progress); }
QString LocalArchiveControlsModel::progressLabel() const { return labelOf(m_progress); }
QString LocalArchiveControlsModel::createdLine() const { return timeLine("Created", status(), "lastCreated"); }
QString LocalArchiveControlsModel::savedLine() const { return timeLine("Saved to folder", status(), "lastSaved"); }
QString LocalArchiveControlsModel::checkedLine() const { return timeLine("Checked", status(), "lastInspected"); }

void LocalArchiveControlsModel::onContext(ProviderRegistry *registry)
{
    // The watch starts over with each context, and without a registry there is nothing to follow.
    // The direct scopeChanged() at the end takes in the current scope without waiting for a
    // change.
    m_libraryChange.reset();
    if (!registry)
        return;
    follow(registry->facet<SyncFacet>().protectionStatusProvider(), [this] { emit changed(); });
    follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { scopeChanged(); });
    scopeChanged();
}

void LocalArchiveControlsModel::scopeChanged()
{
    ProviderRegistry *r = registry();
    if (!r)
        return;
    // Only a library change that the watch reports ends the old action's claim on the card. m_busy
    // stays set until that action has really unwound, so a new one cannot start beside it.
    if (m_libraryChange.observe(r->facet<LibraryFacet>().activeLibraryScopeProvider()->state())) {
        ++m_generation;
        if (m_token)
            m_token->cancel();
        m_message.clear();
    }
    emit changed();
}

bool LocalArchiveControlsModel::isCurrent(const LibrarySession &session, int generation) const
{
    // The generation catches switches seen by scopeChanged(), including a move away and back,
    // while the session answers for itself. All three must hold before a result is shown.
    return m_generation == generation && session.stillCurrent() && session.settled();
}

void LocalArchiveControlsModel::saveNow() { run(_act(Action::save), QStringLiteral("Save backup now")); }
void LocalArchiveControlsModel::chooseFolder() { run(_act(Action::choose), QStringLiteral("Choose backup folder")); }
void LocalArchiveControlsModel::openFolder() { run(_act(Action::open), QStringLiteral("Open backup folder")); }
void LocalArchiveControlsModel::setWeekly(bool on) { run(_act(Action::weekly, on), QStringLiteral("Weekly backups")); }

void LocalArchiveControlsModel::cancel()
{
    if (m_token)
        m_token->cancel();
}

QCoro::Task<void> LocalArchiveControlsModel::_act(Action action, bool on)
{
    const LibrarySession session = this->session();
    // Also drops a second tap while an action runs. No suspension lies between this test and
    // setting m_busy below, so two actions cannot both pass.
    if (!session.settled() || !session.scope() || m_busy)
        co_return;
    QPointer<LocalArchiveControlsModel> self(this);
    const int generation = m_generation;
    // Each action gets its own token, so a cancel meant for an earlier action cannot stop this
    // one. The member copy is what cancel(), scopeChanged() and the destructor reach.
    auto token = std::make_shared<BackupCancellation>();
    m_token = token;
    m_progress.reset();
    m_message.clear();
    m_busy = true;
    emit changed();

    // The exception is carried out of the handler so that success and failure share the clean-up
    // below; returning early would leave the card busy.
    std::exception_ptr failure;
    try {
        co_await perform(action, on, session, generation, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A failure for a library that is no longer open is dropped silently, but the busy flag is
    // still cleared further down.
    if (failure && isCurrent(session, generation)) {
        bool cancelled = false;
        std::optional<QString> tooLarge;
        try {
            std::rethrow_exception(failure);
        } catch (const BackupCancelled &) {
            cancelled = true;
        } catch (const BackupTooLarge &) {
            // Neither the folder nor the free space: the library itself.
            tooLarge = refusalText(failure, Refusal::format);
        } catch (...) {
        }
        m_message = cancelled ? BackupCancelled::text()
            : tooLarge        ? *tooLarge
                              : QStringLiteral("Could not save the backup. Choose the folder again and check there "
                                               "is free space. ")
                + userError(failure);
    }
    m_busy = false;
    // Done after a failure too, so the card rereads whatever the action managed to record. The
    // registry is fetched again because it may have gone during the wait.
    if (ProviderRegistry *r = registry())
        r->facet<SyncFacet>().protectionStatusProvider()->invalidate();
    emit changed();
}

QCoro::Task<void> LocalArchiveControlsModel::perform(Action action, bool on, LibrarySession session, int generation,
                                                     BackupToken token)
{
    // Fixed before the first wait, so the settings writes below go to the library the action began
    // for, even if another opens meanwhile.
    const QString libraryId = session.scope()->id();
    QPointer<LocalArchiveControlsModel> self(this);
    ProviderRegistry *r = registry();
    if (!r)
        co_return;
    QPointer<ProviderRegistry> registryAlive(r);
    // The shared pointer keeps the settings store alive across the waits, independently of the
    // registry.
    const std::shared_ptr<SettingsStore> settings = r->facet<SettingsFacet>().settingsStoreProvider()->value();
    switch (action) {
    case Action::save:
        co_await save(session, generation, token);
        co_return;
    case Action::choose: {
        const BackupDestinationPicker picker = r->facet<BackupFacet>().backupDestinationPickerProvider()->value();
        const std::optional<QVariantMap> chosen = co_await picker(uiHost());
        // A dismissed picker ends the action without a message. The currency check comes before
        // the folder is stored.
        if (!self || !chosen || !isCurrent(session, generation))
            co_return;
        co_await settings->chooseBackupDestination(libraryId, chosen->value(QStringLiteral("id")).toString(),
                                                   chosen->value(QStringLiteral("label")).toString());
        if (!self || !isCurrent(session, generation) || !registryAlive)
            co_return;
        // Invalidated before the backup starts, so the card can show the new folder while the save
        // is still running.
        registryAlive->facet<SyncFacet>().protectionStatusProvider()->invalidate();
        co_await save(session, generation, token);
        co_return;
    }
    case Action::open: {
        // Reads the record from the store instead of the cached status, so the folder opened is
        // the one stored now.
        const Json record = co_await settings->libraryProtection(libraryId);
        if (!self || !registryAlive)
            co_return;
        const BackupDestination destination = registryAlive->facet<BackupFacet>().destination();
        co_await destination.open(LocalProtectionTileModel::textField(record, "destination").value_or(QString()));
        co_return;
    }
    case Action::weekly: {
        Json fields = Json::object();
        fields["enabled"] = on;
        co_await settings->setLibraryProtection(libraryId, std::move(fields));
        // Switching on also saves at once; switching off only stores the flag.
        if (on && self && isCurrent(session, generation))
            co_await save(session, generation, token);
        co_return;
    }
    }
}

QCoro::Task<void> LocalArchiveControlsModel::save(LibrarySession session, int generation, BackupToken token)
{
    QPointer<LocalArchiveControlsModel> self(this);
    ProviderRegistry *r = registry();
    if (!r || !isCurrent(session, generation))
        co_return;
    std::optional<BackupFacet::LibraryBackup> backup = session.backup();
    // Thrown rather than returned, so _act() catches it and shows the reason.
    if (!backup)
        throw StateError(QStringLiteral("The library is not open yet."));
    const std::shared_ptr<SettingsStore> settings = r->facet<SettingsFacet>().settingsStoreProvider()->value();
    const LocalBackupScheduler scheduler = r->facet<BackupFacet>().scheduler();
    // Handed to the scheduler and used by both progress callbacks. It tests self first, since a
    // callback may arrive after the model is destroyed.
    const std::function<bool()> current = [self, session, generation] {
        return self && self->isCurrent(session, generation);
    };
    LocalBackupScheduler::RunOptions options;
    options.force = true;
    options.onProgress = [self, current](const QString &phase) {
        if (!current())
            return;
        // The phase text shares m_message with the final result, which replaces it when the run
        // ends.
        self->m_message = phase;
        emit self->changed();
    };
    options.onWorkProgress = [self, current](const BackupProgress &p) {
        if (!current())
            return;
        self->m_progress = p;
        emit self->changed();
    };
    const std::optional<Json> receipt = co_await scheduler.run(backup->service, *settings, token, current, options);
    // The backup handle is held for the whole run, because the scheduler works with its service,
    // and let go before anything else happens.
    backup.reset();
    if (!self || !isCurrent(session, generation))
        co_return;
    m_message = receipt ? QString::fromUtf8(savedAndChecked)
                        : QStringLiteral("A backup is already running, or the library or folder changed.");
    emit changed();
}

} // namespace veltrane
