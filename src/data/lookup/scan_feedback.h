#pragma once

// The scan cues: a haptic and a short sound for the moments of scanning
// (a code accepted, a copy saved, an edition already held, an error), each
// switched by its setting, read again at every cue.

#include <memory>

namespace veltrane {

class Haptics;
class SettingsStore;
class SystemSounds;

// In this order: the haptic of a cue is chosen by its position.
enum class ScanCue { accepted, saved, duplicate, error };

class ScanFeedback {
public:
    ScanFeedback(std::shared_ptr<SettingsStore> settings, std::shared_ptr<Haptics> haptics,
                 std::shared_ptr<SystemSounds> sounds);
    ~ScanFeedback();

    // Plays the cue in the background; callers never wait. Platform failures
    // are ignored: the haptic plays first, and a failing haptic ends the cue
    // without its sound.
    void emitCue(ScanCue cue);

    // Whether its haptics can be felt on this device at all.
    bool hapticsAvailable() const;

    // What a playing cue holds on to, so it may outlive this object.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace veltrane
