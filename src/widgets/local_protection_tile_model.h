#pragma once

// The one-line backup status of the open library: shown in the settings
// screen and at the head of the backup folder card. It reads the protection
// status and treats a status of another library (a switch not yet followed
// by a new read) as empty.

#include "screen/screen_model.h"
#include "util/json_fwd.h"

#include <QString>
#include <QtQml/qqml.h>

#include <functional>
#include <optional>

namespace veltrane {

class ProviderRegistry;

class LocalProtectionTileModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    // "verified", "backup"
    Q_PROPERTY(QString icon READ icon NOTIFY changed)

public:
    struct Text {
        QString title;
        QString subtitle;
        bool checkedAndCurrent = false;
    };

    explicit LocalProtectionTileModel(QObject *parent = nullptr);

    // The tile for a status map (already read as empty when it is another
    // library's); `failed` when the status could not be read.
    static Text describe(const Json &status, bool failed, qint64 nowMs);
    // The text at `key` of a record; none when absent or not a text.
    static std::optional<QString> textField(const Json &record, const char *key);
    // Saved and inspected receipts agree on library, folder, name and digest.
    static bool checkedBackup(const Json &status);
    // No last archive, or 7 days or more since it.
    static bool backupDue(const Json &status, qint64 nowMs);
    // The open library's status map: empty while loading, on failure, or when
    // it is another library's. `failed` tells the failure apart.
    static Json statusFor(ProviderRegistry *registry, bool *failed = nullptr);

    QString title() const { return m_text.title; }
    QString subtitle() const { return m_text.subtitle; }
    QString icon() const { return m_text.checkedAndCurrent ? QStringLiteral("verified") : QStringLiteral("backup"); }

    // Tests hand in their clock (epoch milliseconds).
    void setClock(std::function<qint64()> clock);

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void refresh();

    Text m_text;
    std::function<qint64()> m_clock;
};

} // namespace veltrane
