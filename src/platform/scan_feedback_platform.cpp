#include "platform/scan_feedback_platform.h"

#include <QSoundEffect>
#include <QUrl>

#include <array>

namespace veltrane {

Haptics::~Haptics() = default;
SystemSounds::~SystemSounds() = default;

namespace {

class NoHaptics final : public Haptics {
public:
    bool available() const override { return false; }
    void play(HapticKind) override {}
};

class BundledSounds final : public SystemSounds {
public:
    void play(SystemSound sound) override
    {
        std::unique_ptr<QSoundEffect> &effect = m_effects[std::size_t(sound)];
        if (!effect) {
            // Loaded on first use: most sessions keep the sound switched off.
            effect = std::make_unique<QSoundEffect>();
            effect->setSource(QUrl(sound == SystemSound::alert ? QStringLiteral("qrc:/sounds/scan_alert.wav")
                                                               : QStringLiteral("qrc:/sounds/scan_click.wav")));
            effect->setVolume(0.6f);
        }
        // A cue that comes while the previous one plays starts it again.
        effect->stop();
        effect->play();
    }

private:
    std::array<std::unique_ptr<QSoundEffect>, 2> m_effects;
};

} // namespace

std::shared_ptr<Haptics> makePlatformHaptics()
{
    return std::make_shared<NoHaptics>();
}

std::shared_ptr<SystemSounds> makePlatformSystemSounds()
{
    return std::make_shared<BundledSounds>();
}

} // namespace veltrane
