/*
 * Keeps two optional switch values in step with the settings store, which each coroutine looks up
 * anew and holds while it waits. _start() fills both values together, and until then the setters
 * refuse input. Afterwards each setter runs _store(), which writes one value and then copies it
 * into its member. The changed() signal makes the view read the switches again, also after a
 * failed write.
 */
#include "features/settings/scan_preferences_model.h"

#include "data/settings/settings_store.h"
#include "data/lookup/scan_feedback.h"
#include "providers/lookup_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "screen/logging.h"
#include "util/async.h"

#include <QCoroTask>
#include <QDebug>

namespace veltrane {

namespace {

// No registry and a store that cannot be had both give null, so callers test for one case.
std::shared_ptr<SettingsStore> settingsOf(ProviderRegistry *registry)
{
    if (!registry)
        return nullptr;
    try {
        return registry->facet<SettingsFacet>().settingsStore();
    } catch (const std::exception &e) {
        qCWarning(lcScreens).noquote() << "Scan settings are unavailable:" << e.what();
        return nullptr;
    }
}

} // namespace

ScanPreferencesModel::ScanPreferencesModel(QObject *parent) : ScreenModel(parent) {}

ScanPreferencesModel::~ScanPreferencesModel() = default;

void ScanPreferencesModel::componentComplete()
{
    ScreenModel::componentComplete();
    start();
}

void ScanPreferencesModel::start()
{
    // The flag is never cleared, so a later call does not repeat a read that failed.
    if (m_started)
        return;
    m_started = true;
    run(_start(), QStringLiteral("Scan settings could not be read"));
}

QCoro::Task<void> ScanPreferencesModel::_start()
{
    QPointer<ScanPreferencesModel> self(this);
    const std::shared_ptr<SettingsStore> settings = settingsOf(registry());
    if (!settings)
        co_return;
    // Collected in locals so that a failing second read leaves both members unset: if haptics
    // reads false and sounds then throws, haptics() still returns its default, true.
    bool haptics = kHapticsDefault;
    bool sounds = kSoundsDefault;
    try {
        haptics = co_await settings->scanHaptics();
        if (!self)
            co_return;
        sounds = co_await settings->scanSound();
    } catch (...) {
        // Both switches stay disabled at their defaults.
        warnOnFailure(QStringLiteral("Scan settings could not be read"))(std::current_exception());
        co_return;
    }
    if (!self)
        co_return;
    m_haptics = haptics;
    m_sounds = sounds;
    emit changed();
}

bool ScanPreferencesModel::hapticsAvailable() const
{
    ProviderRegistry *r = registry();
    const std::shared_ptr<ScanFeedback> feedback = r ? r->facet<LookupFacet>().scanFeedback() : nullptr;
    return feedback && feedback->hapticsAvailable();
}

void ScanPreferencesModel::setHaptics(bool on)
{
    // A change made before loading ends could be overwritten by the older value that _start() is
    // still carrying.
    if (!loaded() || !hapticsAvailable())
        return;
    run(_store(true, on), QStringLiteral("Scan haptics could not be stored"));
}

void ScanPreferencesModel::setSounds(bool on)
{
    if (!loaded())
        return;
    run(_store(false, on), QStringLiteral("Scan sounds could not be stored"));
}

// The first argument picks the setting, true for haptics and false for sounds; the second is its
// new value.
QCoro::Task<void> ScanPreferencesModel::_store(bool haptics, bool on)
{
    QPointer<ScanPreferencesModel> self(this);
    const std::shared_ptr<SettingsStore> settings = settingsOf(registry());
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
        warnOnFailure(haptics ? QStringLiteral("Scan haptics could not be stored")
                              : QStringLiteral("Scan sounds could not be stored"))(std::current_exception());
        if (self)
            emit self->changed();
        co_return;
    }
    // The value is already stored by now; only showing it is skipped when the object is gone.
    if (!self)
        co_return;
    (haptics ? m_haptics : m_sounds) = on;
    emit changed();
}

} // namespace veltrane
