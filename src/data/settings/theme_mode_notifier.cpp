#include "data/settings/theme_mode_notifier.h"

#include "data/logging.h"
#include "data/settings/settings_store.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QDebug>
#include <QPointer>

namespace veltrane {

void ThemeModeNotifier::build(std::shared_ptr<SettingsStore> settings)
{
    m_settings = std::move(settings);
    const quint64 operation = ++m_operation;
    publish(ThemeMode::dark);
    load(operation);
}

QCoro::Task<> ThemeModeNotifier::load(quint64 operation)
{
    QPointer<ThemeModeNotifier> self(this);
    const std::shared_ptr<SettingsStore> settings = m_settings;
    if (!settings)
        co_return;
    QString stored;
    try {
        stored = co_await settings->themeMode();
    } catch (const std::exception &e) {
        // Unreadable settings leave the dark start.
        qCWarning(lcData).noquote() << "Theme mode could not be read:" << e.what();
        co_return;
    }
    // A mode the user chose while the read was under way is theirs to keep.
    if (!self || operation != m_operation)
        co_return;
    publish(themeModeFromName(stored));
}

QCoro::Task<> ThemeModeNotifier::set(ThemeMode mode)
{
    ++m_operation;
    publish(mode);
    const std::shared_ptr<SettingsStore> settings = m_settings;
    if (!settings)
        throw StateError(QStringLiteral("Settings are unavailable."));
    co_await settings->setThemeMode(themeModeName(mode));
}

void ThemeModeNotifier::publish(ThemeMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit modeChanged();
}

} // namespace veltrane
