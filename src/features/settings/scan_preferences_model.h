#pragma once

// The two scan-cue switches of the settings screen. Both are read once when
// the switches are first shown (haptics, then sounds) and shown together;
// until then they are disabled at their defaults. A change is stored first
// and shown only once stored, so a failed write leaves the old value.

#include "providers/screen_context.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {


class ScanPreferencesModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_MOC_INCLUDE("providers/screen_context.h")

    Q_PROPERTY(veltrane::ScreenContext *context READ context WRITE setContext NOTIFY contextChanged REQUIRED)
    // False until both values were read.
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool haptics READ haptics NOTIFY changed)
    Q_PROPERTY(bool sounds READ sounds NOTIFY changed)

public:
    // Shown before the values are read.
    static constexpr bool kHapticsDefault = true;
    static constexpr bool kSoundsDefault = false;

    explicit ScanPreferencesModel(QObject *parent = nullptr);
    ~ScanPreferencesModel() override;

    void classBegin() override {}
    void componentComplete() override;

    ScreenContext *context() const { return m_context; }
    void setContext(ScreenContext *context);

    bool loaded() const { return m_haptics.has_value() && m_sounds.has_value(); }
    bool haptics() const { return m_haptics.value_or(kHapticsDefault); }
    bool sounds() const { return m_sounds.value_or(kSoundsDefault); }

    // Reads both values; once (componentComplete calls it).
    Q_INVOKABLE void start();
    Q_INVOKABLE void setHaptics(bool on);
    Q_INVOKABLE void setSounds(bool on);

signals:
    void contextChanged();
    void changed();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> store(bool haptics, bool on);

    QPointer<ScreenContext> m_context;
    bool m_started = false;
    std::optional<bool> m_haptics;
    std::optional<bool> m_sounds;
};

} // namespace veltrane
