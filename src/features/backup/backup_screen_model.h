#pragma once

// The backup screen's "Share or restore" part: create a full backup file and
// hand it to the share sheet, choose a backup file to check, see what it
// holds, restore it as a separate recovered library and switch to it. One
// action at a time; results are dropped when the open library changed while
// the action ran. Copies it made never outlive a cancelled or stale action.

#include "data/backup/backup_progress.h"
#include "data/models/library_scope.h"
#include "screen/library_change.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"

#include <QCoroFwd>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace veltrane {

class TemporaryLock;

class BackupScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(double progressFraction READ progressFraction NOTIFY changed)
    Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY changed)
    Q_PROPERTY(bool hasInspection READ hasInspection NOTIFY changed)
    Q_PROPERTY(QString copiesText READ copiesText NOTIFY changed)
    Q_PROPERTY(QString contentsLine READ contentsLine NOTIFY changed)
    Q_PROPERTY(bool hasRestored READ hasRestored NOTIFY changed)
    // The screen's area in window coordinates, where the share sheet points.
    Q_PROPERTY(QRectF shareOrigin READ shareOrigin WRITE setShareOrigin NOTIFY changed)

public:
    static constexpr std::int64_t maxChosenBytes = 268435456;

    explicit BackupScreenModel(QObject *parent = nullptr);
    ~BackupScreenModel() override;

    bool busy() const { return m_busy; }
    QString message() const { return m_message; }
    double progressFraction() const;
    QString progressLabel() const;
    bool hasInspection() const { return m_inspection.has_value(); }
    QString copiesText() const;
    QString contentsLine() const;
    bool hasRestored() const { return m_restored.has_value(); }
    QRectF shareOrigin() const { return m_shareOrigin; }
    void setShareOrigin(const QRectF &origin);

    Q_INVOKABLE void createBackup();
    Q_INVOKABLE void chooseBackup();
    Q_INVOKABLE void restore();
    Q_INVOKABLE void openRecovered();
    Q_INVOKABLE void cancel();

    enum class Action { exportFile, inspect, restore };
    QCoro::Task<void> _act(Action action);

    // The kept copy of the chosen archive (for tests); empty without one.
    QString keptCopy() const;

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    struct Run {
        // The library the run began for, and its id.
        LibrarySession session;
        QString libraryId;
        int generation = 0;
        BackupToken token;
    };
    QCoro::Task<void> exportFile(Run run);
    QCoro::Task<void> inspect(Run run);
    QCoro::Task<void> restoreCopy(Run run);
    bool isCurrent(const Run &run) const;
    BackupProgressCallback progressFor(const Run &run);
    void scopeChanged();
    void protectionChanged();
    // Lets the kept copy go: its folder is deleted once no action runs.
    void discardKept();

    bool m_busy = false;
    BackupToken m_token;
    std::optional<BackupProgress> m_progress;
    std::optional<LibraryScope> m_restored;
    int m_generation = 0;
    QString m_keptFolder;
    // Tells a later start's sweep that this run still uses the kept folder.
    std::shared_ptr<TemporaryLock> m_keptLock;
    struct Contents {
        std::int64_t books = 0;
        std::int64_t movements = 0;
        std::int64_t assets = 0;
    };
    std::optional<Contents> m_inspection;
    QString m_message;
    // While the message is the manual export's: the record's "lastInspected"
    // when it was shown (0 for none); a later checked folder backup clears it.
    std::optional<qint64> m_exportMessageBefore;
    QRectF m_shareOrigin;
    LibraryChangeWatch m_libraryChange;
    // Folders to delete when the running action ends (or now, without one);
    // shared with the action, which may outlive the screen.
    std::shared_ptr<QStringList> m_discarded = std::make_shared<QStringList>();
    std::shared_ptr<int> m_actionsRunning = std::make_shared<int>(0);
};

} // namespace veltrane
