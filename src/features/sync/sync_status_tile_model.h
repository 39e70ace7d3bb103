#pragma once

// The one row that tells where the open library stands with the server and
// leads to the one action that helps: a sync, the conflicts, or the cover
// photos. Title, icon, subtitle and tap are each the first matching row of an
// ordered table over the same inputs (describe()); the orders differ on
// purpose: a running pass takes the title before conflicts, conflicts take
// the tap before a running pass.

#include "screen/screen_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace veltrane {

struct SyncTileInputs {
    enum class Scope { loading, none, local, account };
    // The active library scope: loading, no value (failed), or its kind
    // (a recovered library counts as local: it never syncs).
    Scope scope = Scope::loading;
    bool running = false;
    bool failed = false;
    // The last pass's result carries a cover warning.
    bool coverWarning = false;
    qint64 pending = 0;
    qint64 conflicts = 0;
    qint64 coverIssues = 0;
    // Epoch milliseconds of the library's last successful sync.
    std::optional<qint64> lastSyncSuccess;
};

enum class SyncTileIcon { folder, syncProblem, cloud };
enum class SyncTileTap { nothing, openConflicts, sync, openRecovery };

struct SyncTileView {
    QString title;
    QString subtitle;
    SyncTileIcon icon = SyncTileIcon::folder;
    SyncTileTap tap = SyncTileTap::nothing;
    bool operator==(const SyncTileView &) const = default;
};

class SyncStatusTileModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    // "folder", "sync_problem" or "cloud": the name of the icon file.
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(bool tappable READ tappable NOTIFY changed)

public:
    explicit SyncStatusTileModel(QObject *parent = nullptr);
    ~SyncStatusTileModel() override;

    static SyncTileView describe(const SyncTileInputs &in);
    // The inputs as the registry holds them now.
    static SyncTileInputs inputsFrom(ProviderRegistry *registry);

    const SyncTileView &view() const { return m_view; }
    QString title() const { return m_view.title; }
    QString subtitle() const { return m_view.subtitle; }
    QString icon() const;
    bool tappable() const { return m_view.tap != SyncTileTap::nothing; }

    // Does what the tap rule of the moment says.
    Q_INVOKABLE void tap();

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void refresh();

    SyncTileView m_view;
};

} // namespace veltrane
