/*
 * Starts the folder-backup check and keeps it to one run at a time. The timer, the app model's
 * signals and library changes lead to check(), which launches the coroutine _check(). There
 * m_running is both the mark of a running check and the handle to cancel it, while m_generation
 * counts library changes, so a run can tell that its library was replaced.
 */
#include "app/local_protection_lifecycle_model.h"

#include "app/veltrane_app_model.h"
#include "data/graph/provider_entries.h"
#include "data/graph/task_entry.h"
#include "data/settings/settings_store.h"
#include "providers/backup_facet.h"
#include "screen/library_change.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "util/json.h"

#include <QCoroTask>
#include <QGuiApplication>

namespace veltrane {

LocalProtectionLifecycleModel::LocalProtectionLifecycleModel(QObject *parent)
    : ScreenModel(parent), m_paused([] { return QGuiApplication::applicationState() == Qt::ApplicationSuspended; })
{
    m_timer.setInterval(defaultIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &LocalProtectionLifecycleModel::check);
    m_timer.start();
}

LocalProtectionLifecycleModel::~LocalProtectionLifecycleModel()
{
    // Cancelling does not end the coroutine at once; it may resume after this object is destroyed,
    // which is why _check() tests its guarded pointer.
    m_timer.stop();
    if (m_running)
        m_running->cancel();
}

void LocalProtectionLifecycleModel::setAppModel(VeltraneAppModel *model)
{
    if (model == m_appModel)
        return;
    for (const QMetaObject::Connection &c : m_appConnections)
        disconnect(c);
    m_appConnections.clear();
    m_appModel = model;
    if (model) {
        m_appConnections << connect(model, &VeltraneAppModel::returnedToForeground, this,
                                    &LocalProtectionLifecycleModel::check);
        m_appConnections << connect(model, &VeltraneAppModel::firstFrameDoneChanged, this, [this] {
            if (m_appModel && m_appModel->firstFrameDone())
                check();
        });
    }
    emit appModelChanged();
}

void LocalProtectionLifecycleModel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    emit shownChanged();
}

void LocalProtectionLifecycleModel::setCheckIntervalMs(int ms)
{
    if (ms == m_timer.interval())
        return;
    // Starting with a value also restarts the countdown, so the next timed check is one full new
    // interval away.
    m_timer.start(ms);
    emit checkIntervalMsChanged();
}

void LocalProtectionLifecycleModel::onContext(ProviderRegistry *registry)
{
    m_libraryChange.reset();
    if (!registry)
        return;
    follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { scopeChanged(); });
    // Called by hand because the scope may already be known, and following it reports only later
    // changes.
    scopeChanged();
}

void LocalProtectionLifecycleModel::scopeChanged()
{
    ProviderRegistry *r = registry();
    if (!r)
        return;
    const AsyncValue<LibraryScope> &scope = r->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    // Read before observe() takes in the scope, so that the first library also gets its check
    // without counting as a change.
    const bool first = !m_libraryChange.seen();
    const bool changed = m_libraryChange.observe(scope);
    if (changed) {
        // The cancelled run still holds m_running until it has wound down, so the check() below is
        // refused meanwhile. The raised generation makes that run start the next check when it
        // ends.
        ++m_generation;
        if (m_running)
            m_running->cancel();
    }
    if ((changed || first) && scope.state() == AsyncState::value)
        check();
}

void LocalProtectionLifecycleModel::check()
{
    if (!m_shown || m_running || (m_paused && m_paused()) || !registry())
        return;
    run(_check(), QStringLiteral("Weekly backup check"));
}

QCoro::Task<void> LocalProtectionLifecycleModel::_check()
{
    // The conditions are tested again because _check() is public and can be awaited without going
    // through check().
    ProviderRegistry *r = registry();
    if (!m_shown || m_running || (m_paused && m_paused()) || !r)
        co_return;
    // The model and the registry can both be destroyed while the coroutine is suspended, so each
    // is followed by a guarded pointer.
    QPointer<LocalProtectionLifecycleModel> self(this);
    QPointer<ProviderRegistry> registryAlive(r);
    const int generation = m_generation;
    auto token = std::make_shared<BackupCancellation>();
    // Set before the first suspension, so any check() arriving during the await is turned away.
    m_running = token;
    emit checkingChanged();

    const LibrarySession session(r);
    if (session.settled() && !r->facet<LibraryFacet>().libraryDatabaseFileProvider()->state().isLoading()) {
        std::optional<BackupFacet::LibraryBackup> backup = session.backup();
        if (backup) {
            // Held by a local shared pointer because the scheduler receives only a reference,
            // which must stay valid across the await.
            const std::shared_ptr<SettingsStore> settings = r->facet<SettingsFacet>().settingsStoreProvider()->value();
            const LocalBackupScheduler scheduler = r->facet<BackupFacet>().scheduler();
            // Turns false once the model is gone or hidden, the library has changed or the session
            // is no longer settled; self is tested first because the other members are reached
            // through it.
            const std::function<bool()> current = [self, session, generation] {
                return self && self->m_shown && self->m_generation == generation && session.stillCurrent()
                    && session.settled();
            };
            try {
                co_await scheduler.run(backup->service, *settings, token, current, {});
            } catch (...) {
                // The scheduler recorded the outcome in the protection record.
            }
        }
    }
    // After the await no member may be touched before this test.
    if (!self)
        co_return;
    // Invalidated even when no backup ran, as long as the wrapper is shown.
    if (m_shown && registryAlive)
        registryAlive->facet<SyncFacet>().protectionStatusProvider()->invalidate();
    if (m_running == token) {
        m_running.reset();
        emit checkingChanged();
    }
    // A run begun at generation 3 that finds 4 here had its library switched midway, and the check
    // asked for then was refused. The zero timer starts it from the event loop, after this
    // coroutine has returned.
    if (m_shown && m_generation != generation)
        QTimer::singleShot(0, this, &LocalProtectionLifecycleModel::check);
}

} // namespace veltrane
