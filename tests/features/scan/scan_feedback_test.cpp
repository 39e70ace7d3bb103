// The scan cues through the registry's scanFeedbackProvider: which haptic
// and which sound each cue plays under each setting, and that platform
// failures end a cue quietly.
#include "data/lookup/scan_feedback.h"
#include "features/scan/scan_fixture.h"
#include "providers/lookup_facet.h"
#include "support/async.h"

#include <gtest/gtest.h>

#include <optional>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

class ScanCueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scan.start()); }

    void store(const char *key, std::optional<QString> value)
    {
        if (value)
            scan.fixture.secure->values().insert(QString::fromLatin1(key), *value);
        else
            scan.fixture.secure->values().remove(QString::fromLatin1(key));
    }

    // Plays one cue and waits until its settings were read (the sound's is
    // not read after a failing haptic).
    void play(ScanCue cue, int reads = 2)
    {
        const int before = scan.fixture.secure->readCount();
        scan.registry().facet<LookupFacet>().scanFeedback()->emitCue(cue);
        ASSERT_TRUE(waitUntil([&] { return scan.fixture.secure->readCount() >= before + reads; }));
        test::settleEvents(10);
    }

    test::ScanFixture scan;
};

struct CueSettings {
    std::optional<QString> haptics;
    std::optional<QString> sound;
    bool hapticsOn;
    bool soundOn;
};

} // namespace

TEST_F(ScanCueTest, EachCuePlaysItsHapticAndSoundAsTheSettingsSay)
{
    const CueSettings cases[] = {
        {std::nullopt, std::nullopt, true, false},
        {QStringLiteral("0"), std::nullopt, false, false},
        {QStringLiteral("1"), QStringLiteral("1"), true, true},
        {QStringLiteral("0"), QStringLiteral("1"), false, true},
        {std::nullopt, QStringLiteral("0"), true, false},
        // Anything but "0" keeps the haptics on; only "1" turns the sound on.
        {QStringLiteral("yes"), QStringLiteral("true"), true, false},
    };
    for (const CueSettings &c : cases) {
        SCOPED_TRACE(c.haptics.value_or("absent").toStdString() + " / " + c.sound.value_or("absent").toStdString());
        store("scanHaptics", c.haptics);
        store("scanSound", c.sound);
        scan.haptics->played.clear();
        scan.sounds->played.clear();
        for (ScanCue cue : {ScanCue::accepted, ScanCue::saved, ScanCue::duplicate, ScanCue::error})
            play(cue);
        const std::vector<HapticKind> haptics{HapticKind::selectionClick, HapticKind::mediumImpact,
                                        HapticKind::lightImpact, HapticKind::heavyImpact};
        const std::vector<SystemSound> sounds{SystemSound::click, SystemSound::click, SystemSound::click,
                                        SystemSound::alert};
        EXPECT_EQ(scan.haptics->played, c.hapticsOn ? haptics : std::vector<HapticKind>{});
        EXPECT_EQ(scan.sounds->played, c.soundOn ? sounds : std::vector<SystemSound>{});
    }
}

TEST_F(ScanCueTest, AFailingHapticEndsTheCueWithoutItsSound)
{
    store("scanSound", QStringLiteral("1"));
    scan.haptics->fail = true;
    play(ScanCue::error, 1);
    EXPECT_TRUE(scan.sounds->played.empty());

    // With the haptics off the failing engine is never asked.
    store("scanHaptics", QStringLiteral("0"));
    play(ScanCue::error);
    EXPECT_EQ(scan.sounds->played, std::vector<SystemSound>{SystemSound::alert});
}

TEST(ScanCuePlatform, TheDesktopHapticsDoNothingAndNeverFail)
{
    auto haptics = makePlatformHaptics();
    for (HapticKind kind : {HapticKind::selectionClick, HapticKind::lightImpact, HapticKind::mediumImpact,
                            HapticKind::heavyImpact})
        EXPECT_NO_THROW(haptics->play(kind));
}
