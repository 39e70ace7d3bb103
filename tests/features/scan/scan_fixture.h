#pragma once

// What the scan tests share: a registry over a temporary library whose
// lookups go to the loopback fake of the metadata services, recording fakes
// of the cue platform, and a lifecycle the test drives.

#include "platform/app_lifecycle.h"
#include "platform/scan_feedback_platform.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "support/fake_lookup_server.h"
#include "support/fake_screen_context.h"

#include <vector>

#include <memory>
#include <stdexcept>

namespace veltrane::test {

class RecordingHaptics : public Haptics {
public:
    std::vector<HapticKind> played;
    bool fail = false;
    void play(HapticKind kind) override
    {
        if (fail)
            throw std::runtime_error("no haptic engine");
        played.push_back(kind);
    }
};

class RecordingSounds : public SystemSounds {
public:
    std::vector<SystemSound> played;
    void play(SystemSound sound) override { played.push_back(sound); }
};

class DrivenLifecycle : public AppLifecycle {
public:
    void leave() { emit changed(false); }
    void resume() { emit changed(true); }
};

struct ScanFixture {
    FakeLookupServer lookup;
    RegistryFixture fixture;
    std::shared_ptr<RecordingHaptics> haptics = std::make_shared<RecordingHaptics>();
    std::shared_ptr<RecordingSounds> sounds = std::make_shared<RecordingSounds>();
    std::unique_ptr<FakeScreenContext> screen;

    // Opens the local library.
    bool start()
    {
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return lookup.newClient(); };
            options.lookup = lookup.settings();
            options.haptics = haptics;
            options.systemSounds = sounds;
        };
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            return false;
        screen = std::make_unique<FakeScreenContext>(fixture.registry.get());
        return true;
    }
    ProviderRegistry &registry() { return *fixture.registry; }
};

} // namespace veltrane::test
