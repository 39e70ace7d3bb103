/*
 * Checks the helpers that give views their colours and count texts. Colours are compared with the
 * scheme's own roles in both light and dark themes, so a palette change does not break the tests,
 * and ViewText is called with plain numbers as QML would.
 */
#include "widgets/view_text.h"

#include "theme/app_theme.h"

#include <gtest/gtest.h>

using namespace veltrane;

TEST(ViewText, ToneAndPillColoursComeFromTheScheme)
{
    for (bool dark : {false, true}) {
        const ColorScheme &s = dark ? AppTheme::dark().scheme : AppTheme::light().scheme;
        EXPECT_EQ(settingsNoteToneColor(SettingsNoteTone::Info, s), s.onSurfaceVariant);
        EXPECT_EQ(settingsNoteToneColor(SettingsNoteTone::Success, s), s.primary);
        EXPECT_EQ(settingsNoteToneColor(SettingsNoteTone::Error, s), s.error);
        // Only Error colours the text as well; Info and Success keep onSurface there and differ in
        // tone colour alone.
        EXPECT_EQ(settingsNoteTextColor(SettingsNoteTone::Error, s), s.error);
        EXPECT_EQ(settingsNoteTextColor(SettingsNoteTone::Info, s), s.onSurface);
        EXPECT_EQ(settingsNoteTextColor(SettingsNoteTone::Success, s), s.onSurface);
        EXPECT_EQ(statusPillColor(true, s), s.primary);
        EXPECT_EQ(statusPillColor(false, s), s.onSurfaceVariant);

        const QColor hairline = detailHairline(dark);
        // rgb() leaves out transparency, so the alpha is checked separately: 10 % of 255 is 25.5,
        // rounded to 26.
        EXPECT_EQ(hairline.rgb(), s.onSurface.rgb());
        EXPECT_EQ(hairline.alpha(), 26); // 10 %
    }
}

TEST(ViewText, SchemesWithoutAVariantFallBackToOnSurface)
{
    ColorScheme s = AppTheme::light().scheme;
    // A default QColor is invalid, which marks the role as absent. The scheme is a local copy, so
    // the shared theme stays unchanged.
    s.onSurfaceVariant = QColor();
    EXPECT_EQ(settingsNoteToneColor(SettingsNoteTone::Info, s), s.onSurface);
    EXPECT_EQ(statusPillColor(false, s), s.onSurface);
}

TEST(ViewText, QmlNumbersBecomeWholeCounts)
{
    ViewText text;
    EXPECT_EQ(text.count(1234), "1,234");
    EXPECT_EQ(text.copies(1), "1 copy");
    EXPECT_EQ(text.plural(2, "book"), "2 books");
    EXPECT_EQ(text.statGridColumns(950, 1), 4);
    // Four columns leave a short second row, yet each height still gets one cell.
    EXPECT_EQ(text.statGridCells(950, 1, {10, 20, 30, 40, 50}).size(), 5);
}
