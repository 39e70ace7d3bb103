#include "data/settings/theme_mode_notifier.h"

#include "data/logging.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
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
        if (self)
            self->noteOutcome(std::current_exception());
        co_return;
    }
    if (self)
        self->noteOutcome({});
    // A mode the user chose while the read was under way is theirs to keep.
    if (!self || operation != m_operation)
        co_return;
    publish(themeModeFromName(stored));
}

QCoro::Task<> ThemeModeNotifier::set(ThemeMode mode)
{
    QPointer<ThemeModeNotifier> self(this);
    const ThemeMode before = m_mode;
    const quint64 operation = ++m_operation;
    publish(mode);
    const std::shared_ptr<SettingsStore> settings = m_settings;
    std::exception_ptr failure;
    try {
        if (!settings)
            throw StateError(QStringLiteral("Settings are unavailable."));
        co_await settings->setThemeMode(themeModeName(mode));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        self->noteOutcome(failure);
    if (!failure)
        co_return;
    // A mode that was not stored would be gone at the next start: the
    // switch goes back instead of pretending, unless a later choice or
    // load has taken over since.
    if (self && operation == m_operation)
        publish(before);
    std::rethrow_exception(failure);
}

void ThemeModeNotifier::noteOutcome(const std::exception_ptr &failure)
{
    bool keyUnavailable = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const KeyringKeyUnavailableError &) {
            keyUnavailable = true;
        } catch (...) {
        }
    }
    if (keyUnavailable == m_keyUnavailable)
        return;
    m_keyUnavailable = keyUnavailable;
    emit modeChanged();
}

void ThemeModeNotifier::publish(ThemeMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit modeChanged();
}

} // namespace veltrane
