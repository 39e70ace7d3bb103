#pragma once

// The backup screen's card for backups to a chosen folder: choose or open
// the folder, save a backup now, switch weekly backups on or off, and the
// times of the last steps. One action at a time; an action started for one
// library shows nothing once another library is open.

#include "data/backup/backup_progress.h"
#include "screen/library_change.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace veltrane {

class LocalArchiveControlsModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool hasFolder READ hasFolder NOTIFY changed)
    Q_PROPERTY(QString folderLabel READ folderLabel NOTIFY changed)
    Q_PROPERTY(bool weeklyOn READ weeklyOn NOTIFY changed)
    Q_PROPERTY(QString weeklySubtitle READ weeklySubtitle NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    // The last created archive's word on cover pictures it left out.
    Q_PROPERTY(QString coverNotice READ coverNotice NOTIFY changed)
    // SettingsNoteTone: 0 info, 1 success, 2 error.
    Q_PROPERTY(int messageTone READ messageTone NOTIFY changed)
    Q_PROPERTY(double progressFraction READ progressFraction NOTIFY changed)
    Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY changed)
    Q_PROPERTY(QString createdLine READ createdLine NOTIFY changed)
    Q_PROPERTY(QString savedLine READ savedLine NOTIFY changed)
    Q_PROPERTY(QString checkedLine READ checkedLine NOTIFY changed)

public:
    explicit LocalArchiveControlsModel(QObject *parent = nullptr);
    ~LocalArchiveControlsModel() override;

    bool busy() const { return m_busy; }
    bool hasFolder() const;
    QString folderLabel() const;
    bool weeklyOn() const;
    QString weeklySubtitle() const;
    QString message() const { return m_message; }
    QString coverNotice() const;
    int messageTone() const;
    double progressFraction() const;
    QString progressLabel() const;
    QString createdLine() const;
    QString savedLine() const;
    QString checkedLine() const;

    // The switch's subtitle for a record at `nowMs`.
    static QString weeklySubtitleFor(const Json &record, qint64 nowMs);
    // A bar's fill, or -1 while the work knows no byte total.
    static double fractionOf(const std::optional<BackupProgress> &progress);
    static QString labelOf(const std::optional<BackupProgress> &progress);

    Q_INVOKABLE void saveNow();
    Q_INVOKABLE void chooseFolder();
    Q_INVOKABLE void openFolder();
    Q_INVOKABLE void setWeekly(bool on);
    Q_INVOKABLE void cancel();

    enum class Action { save, choose, open, weekly };
    QCoro::Task<void> _act(Action action, bool on = false);

    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    // `session` is the library the action began for.
    QCoro::Task<void> perform(Action action, bool on, LibrarySession session, int generation, BackupToken token);
    QCoro::Task<void> save(LibrarySession session, int generation, BackupToken token);
    bool isCurrent(const LibrarySession &session, int generation) const;
    Json status() const;
    void scopeChanged();

    bool m_busy = false;
    BackupToken m_token;
    std::optional<BackupProgress> m_progress;
    QString m_message;
    int m_generation = 0;
    LibraryChangeWatch m_libraryChange;
    std::function<qint64()> m_clock;
};

} // namespace veltrane
