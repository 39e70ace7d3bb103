#pragma once

#include "data/settings/theme_mode.h"

#include <QObject>

#include <QCoroFwd>

#include <exception>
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
    // True since the last read or write of the mode failed because the key
    // of the secure settings is out of the keyring's reach (nothing can be
    // read or stored then); false again once one succeeds. Announced with
    // modeChanged.
    bool keyringKeyUnavailable() const { return m_keyUnavailable; }

    // Publishes dark at once and starts loading the stored mode from
    // `settings`, where set() then stores it. Without settings (they could
    // not be opened) the mode is never loaded nor stored.
    void build(std::shared_ptr<SettingsStore> settings);
    // Publishes `mode` at once, then stores it; the returned task completes
    // when the store write did and reports its failure, after publishing the
    // mode it replaced again (unless another set or load came since).
    QCoro::Task<void> set(ThemeMode mode);

signals:
    void modeChanged();

private:
    void publish(ThemeMode mode);
    void noteOutcome(const std::exception_ptr &failure);
    QCoro::Task<void> load(quint64 operation);

    std::shared_ptr<SettingsStore> m_settings;
    ThemeMode m_mode = ThemeMode::dark;
    bool m_keyUnavailable = false;
    // Raised by every build and set: a load that started before the latest
    // one publishes nothing.
    quint64 m_operation = 0;
};

} // namespace veltrane
