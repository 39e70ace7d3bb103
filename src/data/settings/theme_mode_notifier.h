#pragma once

#include "data/settings/theme_mode.h"

#include <QObject>

#include <QCoroFwd>

#include <memory>

namespace veltrane {

class SettingsStore;

// The state holder of the theme mode. It starts dark, so the first frame is
// dark, and loads the stored mode; a mode the user sets wins over a stored
// mode that arrives after it.
class ThemeModeNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    ThemeMode mode() const { return m_mode; }

    // Publishes dark at once and starts loading the stored mode from
    // `settings`, where set() then stores it. Without settings (they could
    // not be opened) the mode is never loaded nor stored.
    void build(std::shared_ptr<SettingsStore> settings);
    // Publishes `mode` at once, then stores it; the returned task completes
    // when the store write did and reports its failure (the mode stays).
    QCoro::Task<void> set(ThemeMode mode);

signals:
    void modeChanged();

private:
    void publish(ThemeMode mode);
    QCoro::Task<void> load(quint64 operation);

    std::shared_ptr<SettingsStore> m_settings;
    ThemeMode m_mode = ThemeMode::dark;
    // Raised by every build and set: a load that started before the latest
    // one publishes nothing.
    quint64 m_operation = 0;
};

} // namespace veltrane
