#pragma once

// The weekly folder-backup check that runs while the application view lives:
// every 15 minutes, after the first frame, on each return to the foreground
// and when the active library changes. The scheduler decides whether a backup
// is due; this only starts it, one check at a time, and cancels it when the
// library changes or the view goes. A check never shows a failure: the
// protection record holds the outcome.

#include "data/backup/backup_progress.h"
#include "screen/library_change.h"
#include "screen/screen_model.h"

#include <QCoroFwd>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace veltrane {

class VeltraneAppModel;

class LocalProtectionLifecycleModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/veltrane_app_model.h")
    // The view whose first frame and returns to the foreground start checks.
    Q_PROPERTY(veltrane::VeltraneAppModel *appModel READ appModel WRITE setAppModel NOTIFY appModelChanged)
    // Whether the wrapper is shown: nothing starts or records while it is not.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(int checkIntervalMs READ checkIntervalMs WRITE setCheckIntervalMs NOTIFY checkIntervalMsChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)

public:
    static constexpr int defaultIntervalMs = 900000;

    explicit LocalProtectionLifecycleModel(QObject *parent = nullptr);
    ~LocalProtectionLifecycleModel() override;

    VeltraneAppModel *appModel() const { return m_appModel; }
    void setAppModel(VeltraneAppModel *model);
    bool shown() const { return m_shown; }
    void setShown(bool shown);
    int checkIntervalMs() const { return m_timer.interval(); }
    void setCheckIntervalMs(int ms);
    bool checking() const { return static_cast<bool>(m_running); }
    int generation() const { return m_generation; }

    // Paused is the platform's suspended state only: an unfocused or
    // minimised window keeps its weekly check. Tests hand in their own.
    void setPausedCheck(std::function<bool()> paused) { m_paused = std::move(paused); }

    // Starts a check unless one runs, the wrapper is hidden or paused.
    Q_INVOKABLE void check();
    QCoro::Task<void> _check();

signals:
    void appModelChanged();
    void shownChanged();
    void checkIntervalMsChanged();
    void checkingChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void scopeChanged();

    QPointer<VeltraneAppModel> m_appModel;
    QList<QMetaObject::Connection> m_appConnections;
    bool m_shown = true;
    QTimer m_timer;
    BackupToken m_running;
    int m_generation = 0;
    LibraryChangeWatch m_libraryChange;
    std::function<bool()> m_paused;
};

} // namespace veltrane
