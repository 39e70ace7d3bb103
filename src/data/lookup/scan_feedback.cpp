#include "data/lookup/scan_feedback.h"

#include "data/settings/settings_store.h"
#include "platform/scan_feedback_platform.h"
#include "util/async.h"

#include <QCoroTask>

namespace veltrane {

struct ScanFeedback::State {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<Haptics> haptics;
    std::shared_ptr<SystemSounds> sounds;
};

namespace {

constexpr HapticKind kHapticByCue[] = {HapticKind::selectionClick, HapticKind::mediumImpact,
                                       HapticKind::lightImpact, HapticKind::heavyImpact};

// Owns what it touches (the state), so it may outlive the ScanFeedback.
QCoro::Task<void> play(std::shared_ptr<ScanFeedback::State> state, ScanCue cue);

} // namespace

ScanFeedback::ScanFeedback(std::shared_ptr<SettingsStore> settings, std::shared_ptr<Haptics> haptics,
                           std::shared_ptr<SystemSounds> sounds)
    : m_state(std::make_shared<State>(State{std::move(settings), std::move(haptics), std::move(sounds)}))
{
}

ScanFeedback::~ScanFeedback() = default;

bool ScanFeedback::hapticsAvailable() const
{
    return m_state->haptics && m_state->haptics->available();
}

namespace {

QCoro::Task<void> play(std::shared_ptr<ScanFeedback::State> state, ScanCue cue)
{
    // A failure anywhere (settings unreadable, a platform failure) ends the
    // cue quietly: cues are a courtesy, never a reason to interrupt scanning.
    try {
        if (!state->settings)
            co_return;
        const bool haptics = co_await state->settings->scanHaptics();
        if (haptics && state->haptics)
            state->haptics->play(kHapticByCue[int(cue)]);
        const bool sound = co_await state->settings->scanSound();
        if (sound && state->sounds)
            state->sounds->play(cue == ScanCue::error ? SystemSound::alert : SystemSound::click);
    } catch (...) {
    }
}

} // namespace

void ScanFeedback::emitCue(ScanCue cue)
{
    detach(play(m_state, cue), {});
}

} // namespace veltrane
