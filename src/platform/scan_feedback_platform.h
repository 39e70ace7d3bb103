#pragma once

// The platform's haptic feedback and short system sounds, as the scan cues
// use them. Each is one small interface so tests hand in recording fakes.
//
// This desktop platform has no haptic engine: its haptics do nothing (they
// must not fail, since a failing haptic ends a cue without its sound). Its
// sounds are two short clips of our own, bundled as resources and played
// through Qt Multimedia.

#include <memory>

namespace veltrane {

enum class HapticKind { selectionClick, lightImpact, mediumImpact, heavyImpact };
enum class SystemSound { click, alert };

class Haptics {
public:
    virtual ~Haptics();
    // Whether this device can be felt at all; the settings say so where not.
    virtual bool available() const { return true; }
    // May raise a platform failure.
    virtual void play(HapticKind kind) = 0;
};

class SystemSounds {
public:
    virtual ~SystemSounds();
    // May raise a platform failure.
    virtual void play(SystemSound sound) = 0;
};

// No haptic engine on this platform: plays nothing, never fails.
std::shared_ptr<Haptics> makePlatformHaptics();
// The bundled click and alert, loaded on first use. Needs the interface
// thread and a running event loop to be heard; without an audio device the
// play is silently lost.
std::shared_ptr<SystemSounds> makePlatformSystemSounds();

} // namespace veltrane
