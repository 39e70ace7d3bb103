#include "features/settings/scan_preferences_model.h"

#include "data/settings/settings_store.h"
#include "providers/provider_registry.h"
#include "providers/screen_context.h"
#include "util/async.h"

#include <QCoroTask>
#include <QDebug>

namespace veltrane {

namespace {

std::shared_ptr<SettingsStore> settingsOf(const QPointer<ScreenContext> &context)
{
    ProviderRegistry *registry = context ? context->registry() : nullptr;
    if (!registry)
        return nullptr;
    try {
        return registry->settingsStore();
    } catch (const std::exception &e) {
        qWarning().noquote() << "Scan settings are unavailable:" << e.what();
        return nullptr;
    }
}

} // namespace

ScanPreferencesModel::ScanPreferencesModel(QObject *parent) : QObject(parent) {}

ScanPreferencesModel::~ScanPreferencesModel() = default;

void ScanPreferencesModel::componentComplete()
{
    start();
}

void ScanPreferencesModel::setContext(ScreenContext *context)
{
    if (context == m_context)
        return;
    m_context = context;
    emit contextChanged();
}

void ScanPreferencesModel::start()
{
    if (m_started)
        return;
    m_started = true;
    detach(load(), warnOnFailure(QStringLiteral("Scan settings could not be read")));
}

QCoro::Task<void> ScanPreferencesModel::load()
{
    QPointer<ScanPreferencesModel> self(this);
    const std::shared_ptr<SettingsStore> settings = settingsOf(m_context);
    if (!settings)
        co_return;
    // A failed read leaves both switches disabled at their defaults.
    const bool haptics = co_await settings->scanHaptics();
    if (!self)
        co_return;
    const bool sounds = co_await settings->scanSound();
    if (!self)
        co_return;
    m_haptics = haptics;
    m_sounds = sounds;
    emit changed();
}

void ScanPreferencesModel::setHaptics(bool on)
{
    if (!loaded())
        return;
    detach(store(true, on), warnOnFailure(QStringLiteral("Scan haptics could not be stored")));
}

void ScanPreferencesModel::setSounds(bool on)
{
    if (!loaded())
        return;
    detach(store(false, on), warnOnFailure(QStringLiteral("Scan sounds could not be stored")));
}

QCoro::Task<void> ScanPreferencesModel::store(bool haptics, bool on)
{
    QPointer<ScanPreferencesModel> self(this);
    const std::shared_ptr<SettingsStore> settings = settingsOf(m_context);
    if (!settings) {
        // Nothing stored: the switch goes back to what it showed.
        emit changed();
        co_return;
    }
    try {
        if (haptics)
            co_await settings->setScanHaptics(on);
        else
            co_await settings->setScanSound(on);
    } catch (...) {
        if (self)
            emit self->changed();
        throw;
    }
    if (!self)
        co_return;
    (haptics ? m_haptics : m_sounds) = on;
    emit changed();
}

} // namespace veltrane
