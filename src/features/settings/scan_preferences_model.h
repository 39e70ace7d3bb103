#pragma once

// The two scan-cue switches of the settings screen. Both are read once when
// the switches are first shown (haptics, then sounds) and shown together;
// until then they are disabled at their defaults. A change is stored first
// and shown only once stored, so a failed write leaves the old value.

#include "screen/screen_model.h"

#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

class ScanPreferencesModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // False until both values were read.
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool haptics READ haptics NOTIFY changed)
    // False on a device that cannot be felt (this desktop): the row says so
    // instead of offering a switch, and nothing is stored.
    Q_PROPERTY(bool hapticsAvailable READ hapticsAvailable NOTIFY changed)
    Q_PROPERTY(bool sounds READ sounds NOTIFY changed)

public:
    // Shown before the values are read.
    static constexpr bool kHapticsDefault = true;
    static constexpr bool kSoundsDefault = false;

    explicit ScanPreferencesModel(QObject *parent = nullptr);
    ~ScanPreferencesModel() override;

    void componentComplete() override;

    bool loaded() const { return m_haptics.has_value() && m_sounds.has_value(); }
    bool haptics() const { return m_haptics.value_or(kHapticsDefault); }
    bool hapticsAvailable() const;
    bool sounds() const { return m_sounds.value_or(kSoundsDefault); }

    // Reads both values; once (componentComplete calls it).
    Q_INVOKABLE void start();
    Q_INVOKABLE void setHaptics(bool on);
    Q_INVOKABLE void setSounds(bool on);

    // What start() and the two setters run. A failed read or write is only
    // logged: the switches then keep what they showed.
    QCoro::Task<void> _start();
    QCoro::Task<void> _store(bool haptics, bool on);

signals:
    void changed();

private:
    bool m_started = false;
    std::optional<bool> m_haptics;
    std::optional<bool> m_sounds;
};

} // namespace veltrane
