/*
 * Pins the application's theme: its colours, type scale, component settings, text scaling, fonts
 * and contrast. The table tests hold literal values against AppTheme::dark() and
 * AppTheme::light(), so a deliberate change of the design has to be made here as well. The scaling
 * tests change a FixedDesktopSettings source and follow the change through DesktopSettings into
 * AppTheme, its signals and QML bindings. The font tests read the bundled files themselves as well
 * as the fonts the styles resolve to, and the contrast tests compute ratios from the theme's
 * colours, blending translucent ones first.
 */
#include "theme/app_theme.h"

#include "platform/desktop_settings.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QRawFont>
#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>

using namespace veltrane;

namespace {

// Packs a colour as 0xAARRGGBB with 8 bits a channel, so that it compares with the literals below.
// QColor itself stores 16 bits a channel and its equality also looks at the colour spec.
QRgb rgba(const QColor &c)
{
    return c.rgba();
}

// A font file of the application's resources, at a size to measure.
QRawFont bundledFont(const char *file)
{
    // Loads straight from the resource and past the font database, so a font of the same name
    // installed on the machine cannot stand in. A file that does not open gives an invalid
    // QRawFont, which the callers catch with isValid().
    QFile f(QStringLiteral(":/fonts/") + QLatin1String(file));
    if (!f.open(QIODevice::ReadOnly))
        return QRawFont();
    return QRawFont(f.readAll(), 48);
}

qreal logicalDpiOf()
{
    // Falls back to 96 dots per inch without a screen, where 72 points are 96 pixels.
    return qGuiApp->primaryScreen() ? qGuiApp->primaryScreen()->logicalDotsPerInchY() : 96.0;
}

} // namespace

TEST(AppThemeScheme, MembersOfBothBrightnesses)
{
    // Both are references to the themes' own schemes, and the rows below copy the colours out of
    // them.
    const ColorScheme &d = AppTheme::dark().scheme;
    const ColorScheme &l = AppTheme::light().scheme;
    EXPECT_TRUE(d.dark);
    EXPECT_FALSE(l.dark);
    // One row carries a member's actual colours and its wanted ones for both themes, so a new
    // scheme member takes a single line in the table.
    struct Row {
        const char *member;
        QColor dark, light;
        QRgb wantDark, wantLight;
    };
    const Row rows[] = {
        {"primary", d.primary, l.primary, 0xFFE7BD72, 0xFF7B5A20},
        {"onPrimary", d.onPrimary, l.onPrimary, 0xFF241900, 0xFFFFFFFF},
        {"primaryContainer", d.primaryContainer, l.primaryContainer, 0xFF3B2B10, 0xFFF1D398},
        {"secondary", d.secondary, l.secondary, 0xFF52CEFF, 0xFF135F7A},
        {"error", d.error, l.error, 0xFFFFB4AB, 0xFFBA1A1A},
        {"surface", d.surface, l.surface, 0xFF06080F, 0xFFF7F3EC},
        {"onSurface", d.onSurface, l.onSurface, 0xFFF4F1EB, 0xFF151109},
        {"surfaceContainerHighest", d.surfaceContainerHighest, l.surfaceContainerHighest, 0xFF101B36, 0xFFECE5DA},
        {"onSurfaceVariant", d.onSurfaceVariant, l.onSurfaceVariant, 0xFFA9B0C0, 0xFF58524A},
        {"outline", d.outline, l.outline, 0xFF56627C, 0xFF857667},
        // The dark scheme sets no outlineVariant: the fallback is onBackground.
        {"outlineVariant", d.outlineVariant, l.outlineVariant, 0xFFFFFFFF, 0xFFE2D9CB},
        {"background", d.background, l.background, 0xFF121212, 0xFFFFFFFF},
        {"onBackground", d.onBackground, l.onBackground, 0xFFFFFFFF, 0xFF000000},
    };
    for (const Row &r : rows) {
        // The two checks are the same source lines for each row; the trace adds the member's name
        // to a failure.
        SCOPED_TRACE(r.member);
        EXPECT_EQ(rgba(r.dark), r.wantDark);
        EXPECT_EQ(rgba(r.light), r.wantLight);
    }
}

TEST(AppThemeText, TypeScaleInBothThemes)
{
    struct Row {
        const char *name;
        // A pointer to member lets one row serve both themes: it is applied to each theme's text
        // in the loop below.
        TextStyle TextTheme::*style;
        // Chooses the family: true expects Cormorant Garamond, false Inter. The change comes
        // between titleLarge and titleMedium.
        bool display;
        qreal size;
        int weight;
        // The height is a factor of the size and not a length: bodyLarge with 16 and 1.50 gives
        // lines of 24 pixels.
        qreal letterSpacing, height;
    };
    const Row rows[] = {
        {"displayLarge", &TextTheme::displayLarge, true, 50, 600, -1.0, 1.04},
        {"displayMedium", &TextTheme::displayMedium, true, 42, 600, -0.8, 1.06},
        {"displaySmall", &TextTheme::displaySmall, true, 36, 600, -0.6, 1.08},
        {"headlineLarge", &TextTheme::headlineLarge, true, 32, 600, -0.4, 1.10},
        {"headlineMedium", &TextTheme::headlineMedium, true, 29, 600, -0.4, 1.12},
        {"headlineSmall", &TextTheme::headlineSmall, true, 26, 600, -0.4, 1.15},
        {"titleLarge", &TextTheme::titleLarge, true, 23, 600, -0.2, 1.18},
        {"titleMedium", &TextTheme::titleMedium, false, 16, 600, 0, 1.35},
        {"titleSmall", &TextTheme::titleSmall, false, 14, 600, 0, 1.35},
        {"bodyLarge", &TextTheme::bodyLarge, false, 16, 400, 0, 1.50},
        {"bodyMedium", &TextTheme::bodyMedium, false, 14.5, 400, 0, 1.45},
        {"bodySmall", &TextTheme::bodySmall, false, 13, 400, 0, 1.40},
        {"labelLarge", &TextTheme::labelLarge, false, 14, 600, 0.1, 1.30},
        {"labelMedium", &TextTheme::labelMedium, false, 12.5, 600, 0.2, 1.30},
        {"labelSmall", &TextTheme::labelSmall, false, 11.5, 600, 0.4, 1.30},
    };
    // Size, weight, spacing and height are wanted alike in dark and light; what differs between
    // the themes is the colour, taken from each theme's own scheme.
    for (const ThemeData *theme : {&AppTheme::dark(), &AppTheme::light()}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (theme->dark ? " dark" : " light"));
            const TextStyle &s = theme->text.*(r.style);
            EXPECT_EQ(s.family, r.display ? QStringLiteral("Cormorant Garamond") : QStringLiteral("Inter"));
            EXPECT_EQ(s.size, r.size);
            EXPECT_EQ(s.weight, r.weight);
            EXPECT_DOUBLE_EQ(s.letterSpacing, r.letterSpacing);
            EXPECT_DOUBLE_EQ(s.height, r.height);
            // Every style in onSurface, except bodySmall in onSurfaceVariant.
            const QColor want = std::string(r.name) == "bodySmall" ? theme->scheme.onSurfaceVariant
                                                                   : theme->scheme.onSurface;
            EXPECT_EQ(s.color, want);
        }
    }
    EXPECT_EQ(AppTheme::dark().defaultFamily, QStringLiteral("Inter"));
}

TEST(AppThemeText, EyebrowIsABoldWideCaptionInPrimary)
{
    for (bool dark : {true, false}) {
        const ThemeData &t = dark ? AppTheme::dark() : AppTheme::light();
        // The eyebrow stands beside the text theme and not in it, so the type scale table above
        // does not cover it.
        const TextStyle e = dark ? AppTheme::dark().eyebrow : AppTheme::light().eyebrow;
        EXPECT_EQ(e, t.eyebrow);
        EXPECT_EQ(e.family, QStringLiteral("Inter"));
        EXPECT_EQ(e.size, 11.5);
        EXPECT_DOUBLE_EQ(e.height, 1.3);
        EXPECT_EQ(e.color, t.scheme.primary);
        EXPECT_DOUBLE_EQ(e.letterSpacing, 1.6);
        EXPECT_EQ(e.weight, 700);
    }
}

TEST(AppThemeText, FontsCarrySizeWeightSpacingAndMixedCase)
{
    // bodyLarge has a whole size, 16, which the font carries as a pixel size. QFont keeps pixel
    // sizes as integers, so the 14.5 of bodyMedium needs the other way checked below.
    const QFont whole = AppTheme::dark().text.bodyLarge.font();
    EXPECT_EQ(whole.pixelSize(), 16);
    EXPECT_EQ(whole.weight(), QFont::Normal);
    EXPECT_EQ(whole.capitalization(), QFont::MixedCase);
    // MixedCase is also QFont's default, so the value alone does not show that it was set. The
    // resolve bit does, and it keeps a parent's capitalization from taking over when Qt merges the
    // fonts.
    EXPECT_TRUE(whole.resolveMask() & QFont::CapitalizationResolved);

    // Half sizes go through points at the screen's resolution.
    const QFont half = AppTheme::dark().text.bodyMedium.font();
    // At 96 dots per inch 14.5 pixels are 10.875 points, and 10.875 * 96 / 72 leads back to 14.5.
    // Using the screen's own resolution keeps the check independent of the display.
    const qreal dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
    EXPECT_NEAR(half.pointSizeF() * dpi / 72.0, 14.5, 1e-6);

    const QFont label = AppTheme::dark().text.labelSmall.font();
    EXPECT_EQ(label.weight(), QFont::DemiBold);
    EXPECT_EQ(label.letterSpacingType(), QFont::AbsoluteSpacing);
    // 0.4 pixels would be 25.6 steps, so the font holds 25 or 26 of them, 0.390625 or 0.40625;
    // both lie within one step of 0.4.
    EXPECT_NEAR(label.letterSpacing(), 0.4, 1.0 / 64); // kept in 1/64 pixel steps
    EXPECT_DOUBLE_EQ(AppTheme::dark().text.bodyLarge.lineHeight(), 24.0);
}

TEST(AppThemeComponents, TheTableOfComponentSettings)
{
    // Literal colours pin values that are fixed for a theme, while comparisons with a scheme
    // member pin the link: such a component has to follow when the scheme changes.
    const ThemeData &d = AppTheme::dark();
    const ThemeData &l = AppTheme::light();

    // The filled button is the same in both themes.
    for (const ThemeData *t : {&d, &l}) {
        EXPECT_EQ(rgba(t->filledButton.background), 0xFFE7BD72u);
        EXPECT_EQ(rgba(t->filledButton.foreground), 0xFF151109u);
        EXPECT_EQ(t->filledButton.radius, 3);
        EXPECT_EQ(t->filledButton.horizontalPadding, 22);
        EXPECT_EQ(t->filledButton.verticalPadding, 16);
        EXPECT_EQ(t->filledButton.textStyle.weight, 700);
        EXPECT_EQ(t->filledButton.textStyle.size, 14);
        // Snack bar text is the same light colour in both.
        EXPECT_EQ(rgba(t->snackBar.textStyle.color), 0xFFF4F1EBu);
        EXPECT_EQ(t->snackBar.textStyle.size, 14.5);
        // The page takes the scheme's surface and not its background member, which is another
        // colour in both themes: 0xFF121212 against 0xFF06080F in dark.
        EXPECT_EQ(t->page.background, t->scheme.surface);
        EXPECT_EQ(t->page.canvas, t->scheme.surface);
    }
    EXPECT_EQ(rgba(d.snackBar.background), 0xFF101B36u);
    EXPECT_EQ(rgba(l.snackBar.background), 0xFF151109u);

    // Only the dark card casts a shadow.
    EXPECT_EQ(d.card.elevation, 8);
    EXPECT_EQ(l.card.elevation, 0);
    // An alpha of 107 out of 255 is about 42 percent black.
    EXPECT_EQ(rgba(d.card.shadowColor), qRgba(0, 0, 0, 107));
    EXPECT_EQ(rgba(d.card.color), 0xFF101B36u);
    EXPECT_EQ(l.card.color, l.scheme.surfaceContainerHighest);
    // The leading 0x33 is the alpha, 51 of 255 or 20 percent, so the dark card's border lets what
    // lies below shine through. The divider uses the same blue at 0x24, about 14 percent.
    EXPECT_EQ(rgba(d.card.borderColor), 0x337B9DCCu);
    EXPECT_EQ(l.card.borderColor, l.scheme.outlineVariant);

    // Fixed dark colours, scheme members in light.
    EXPECT_EQ(rgba(d.divider.color), 0x247B9DCCu);
    EXPECT_EQ(l.divider.color, l.scheme.outlineVariant);
    EXPECT_EQ(rgba(d.appBar.background), 0xFF06080Fu);
    EXPECT_EQ(l.appBar.background, l.scheme.surface);
    // Dark uses the value of its scheme's secondary here, while light has a colour of its own,
    // darker than its secondary 0xFF135F7A.
    EXPECT_EQ(rgba(d.inputField.focusedBorderColor), 0xFF52CEFFu);
    EXPECT_EQ(rgba(l.inputField.focusedBorderColor), 0xFF073244u);
    EXPECT_EQ(rgba(d.inputField.prefixIconColor), 0xFF8190B4u);
    // The dark scheme's primary at an alpha of 41, about 16 percent; the outlined button's border
    // below uses the same colour at 179, about 70 percent.
    EXPECT_EQ(rgba(d.navigationBar.indicator), qRgba(0xE7, 0xBD, 0x72, 41));
    EXPECT_EQ(l.navigationBar.indicator, l.scheme.primaryContainer);
    EXPECT_EQ(d.navigationBar.height, 70);
    EXPECT_EQ(d.navigationBar.selectedLabelStyle.color, d.scheme.primary);
    EXPECT_EQ(d.navigationBar.labelStyle.color, d.scheme.onSurfaceVariant);
    // A selected chip is a translucent tint, about 18 percent in dark and 25 in light. The
    // contrast test has to blend it over the chip's background for that reason.
    EXPECT_EQ(d.chip.selectedColor.alpha(), 46);
    EXPECT_EQ(l.chip.selectedColor.alpha(), 64);
    EXPECT_EQ(d.chip.labelStyle.size, 13);
    EXPECT_EQ(d.chip.labelStyle.weight, 600);
    EXPECT_EQ(rgba(d.outlinedButton.borderColor), qRgba(0xE7, 0xBD, 0x72, 179));

    // Styles derived from the finished text theme.
    EXPECT_EQ(d.dialog.titleStyle, d.text.headlineSmall);
    EXPECT_EQ(d.dialog.contentStyle.color, d.scheme.onSurfaceVariant);
    EXPECT_EQ(d.dialog.radius, 12);
    EXPECT_EQ(d.listTile.subtitleStyle.size, 13);
    EXPECT_EQ(d.appBar.titleStyle.family, QStringLiteral("Cormorant Garamond"));
    // The size is that of headlineMedium, but the spacing is -0.5 where headlineMedium has -0.4,
    // so the title is not simply that style.
    EXPECT_EQ(d.appBar.titleStyle.size, 29);
    EXPECT_DOUBLE_EQ(d.appBar.titleStyle.letterSpacing, -0.5);
    EXPECT_EQ(d.bottomSheet.topRadius, 20);
    EXPECT_EQ(d.bottomSheet.bottomRadius, 0);
}

TEST(AppThemeMode, StoredModeAndPlatformBrightness)
{
    // Nothing stored means dark, which is not the same as an unknown value.
    EXPECT_EQ(AppTheme::modeFromStored(std::nullopt), ThemeMode::dark);
    EXPECT_EQ(AppTheme::modeFromStored(QStringLiteral("light")), ThemeMode::light);
    EXPECT_EQ(AppTheme::modeFromStored(QStringLiteral("dark")), ThemeMode::dark);
    // The match is exact: "Light" with a capital, an empty string and an unknown word lead to the
    // system mode just as "system" does.
    for (const char *other : {"system", "", "Light", "auto"})
        EXPECT_EQ(AppTheme::modeFromStored(QString::fromLatin1(other)), ThemeMode::system) << other;

    // Each mode is tried with both platform brightnesses, to show that only the system mode
    // listens to the platform.
    for (bool platformDark : {true, false}) {
        EXPECT_TRUE(AppTheme::usesDark(ThemeMode::dark, platformDark));
        EXPECT_FALSE(AppTheme::usesDark(ThemeMode::light, platformDark));
        EXPECT_EQ(AppTheme::usesDark(ThemeMode::system, platformDark), platformDark);
    }
}

TEST(AppThemeScale, EveryTextStyleGrowsWithTheTextScale)
{
    const ThemeData &base = AppTheme::light();
    // A scale of 1 must give back an equal theme, down to the members that the rows below do not
    // name.
    EXPECT_EQ(AppTheme::scaled(base, 1.0), base);
    const ThemeData big = AppTheme::scaled(base, 1.5);
    struct Row {
        const char *name;
        // References, not copies: `big` and the light theme both outlive the table.
        const TextStyle &scaled, &original;
    };
    const Row rows[] = {
        {"displayLarge", big.text.displayLarge, base.text.displayLarge},
        {"bodyMedium", big.text.bodyMedium, base.text.bodyMedium},
        {"labelSmall", big.text.labelSmall, base.text.labelSmall},
        {"eyebrow", big.eyebrow, base.eyebrow},
        {"app bar title", big.appBar.titleStyle, base.appBar.titleStyle},
        {"navigation bar label", big.navigationBar.labelStyle, base.navigationBar.labelStyle},
        {"filled button", big.filledButton.textStyle, base.filledButton.textStyle},
        {"input hint", big.inputField.hintStyle, base.inputField.hintStyle},
        {"chip", big.chip.labelStyle, base.chip.labelStyle},
        {"snack bar", big.snackBar.textStyle, base.snackBar.textStyle},
        {"dialog content", big.dialog.contentStyle, base.dialog.contentStyle},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // For example bodyMedium goes from 14.5 to 21.75 without rounding to whole pixels.
        EXPECT_DOUBLE_EQ(r.scaled.size, r.original.size * 1.5);
        // Only the size: spacing, height factor, weight and colour stay.
        TextStyle back = r.scaled;
        // With the size put back, one comparison of the whole style covers its remaining members,
        // also ones added later if its equality includes them.
        back.size = r.original.size;
        EXPECT_EQ(back, r.original);
    }
    // Fractional sizes draw at the fractional size.
    EXPECT_NEAR(big.text.bodySmall.font().pointSizeF() * logicalDpiOf() / 72.0, 19.5, 0.01);
    // Scaling must leave the colours alone.
    EXPECT_EQ(big.scheme, base.scheme);
}

TEST(AppThemeScale, TheThemeInForceFollowsTheViewAndTheDesktop)
{
    // Settings pass from the source through DesktopSettings to the theme. Each object gets a
    // pointer to the one before it, so they are declared in this order and destroyed in reverse.
    FixedDesktopSettings source;
    source.setTextScale(1.5);
    source.setColorScheme(ColorSchemePreference::light);
    DesktopSettings desktop(&source);
    AppTheme theme(&desktop);
    // The theme starts out dark although the source prefers light: the desktop's preference is
    // reported by systemDark() and does not choose the applied theme.
    EXPECT_TRUE(theme.appliedDark());
    EXPECT_EQ(theme.current().scheme, AppTheme::dark().scheme);
    EXPECT_DOUBLE_EQ(theme.textScale(), 1.5);
    // 16 * 1.5 = 24: the scale is in force from construction, without a change signal having to
    // arrive first.
    EXPECT_DOUBLE_EQ(theme.current().text.bodyLarge.size, 24);
    EXPECT_FALSE(theme.systemDark());

    // The spies start after construction, so their counts cover just the changes made below.
    QSignalSpy current(&theme, &AppTheme::currentChanged);
    QSignalSpy system(&theme, &AppTheme::systemDarkChanged);
    QSignalSpy scale(&theme, &AppTheme::textScaleChanged);
    theme.setAppliedDark(false);
    EXPECT_EQ(theme.current().scheme, AppTheme::light().scheme);
    EXPECT_EQ(theme.eyebrow(), theme.current().eyebrow);
    EXPECT_EQ(current.count(), 1);

    source.setColorScheme(ColorSchemePreference::dark);
    EXPECT_TRUE(theme.systemDark());
    EXPECT_EQ(system.count(), 1);
    // The desktop's brightness alone switches nothing: the view applies the mode.
    EXPECT_EQ(theme.current().scheme, AppTheme::light().scheme);

    // Back at a scale of 1 the theme in force equals the plain light one, sizes included.
    source.setTextScale(1.0);
    EXPECT_DOUBLE_EQ(theme.textScale(), 1.0);
    EXPECT_EQ(theme.current(), AppTheme::light());
    EXPECT_EQ(scale.count(), 1);
    // One signal came from setAppliedDark(false) and one from the text scale. The change of the
    // desktop's colour scheme in between added none, or the count would be 3.
    EXPECT_EQ(current.count(), 2);
}

// The engine's singleton takes the desktop settings handed to that engine,
// also when it already exists.
TEST(AppThemeScale, TheEnginesThemeUsesTheDesktopSettingsHandedToIt)
{
    FixedDesktopSettings source;
    source.setTextScale(1.5);
    DesktopSettings desktop(&source);
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    // The first call comes before the component exists, so the settings are in place when QML
    // first asks for AppTheme.
    AppTheme::useDesktopSettings(engine, &desktop);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Veltrane.theme\n"
                      "QtObject { readonly property real scale: AppTheme.textScale\n"
                      "           readonly property real body: AppTheme.current.text.bodyLarge.size }",
                      QUrl(QStringLiteral("qrc:/theme-test.qml")));
    // Creating the object evaluates both bindings. A failure to compile or to find the module
    // gives a null object, and errorString() then tells why.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_DOUBLE_EQ(object->property("scale").toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(object->property("body").toDouble(), 24);
    // The object is not made again: its binding has to follow the new scale by itself, from 1.5 to
    // 2.0.
    source.setTextScale(2.0);
    EXPECT_DOUBLE_EQ(object->property("scale").toDouble(), 2.0);

    FixedDesktopSettings other;
    DesktopSettings otherDesktop(&other);
    // Now the singleton exists and the object is bound to it. The new settings were left at their
    // default scale of 1, so the same bindings have to drop from 2.0 to 1.0 and the body size to
    // 16.
    AppTheme::useDesktopSettings(engine, &otherDesktop);
    EXPECT_DOUBLE_EQ(object->property("scale").toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(object->property("body").toDouble(), 16);
}

TEST(AppThemeFonts, BundledFamiliesLoad)
{
    const QStringList families = AppTheme::loadFonts();
    EXPECT_TRUE(families.contains(QStringLiteral("Inter"))) << families.join(", ").toStdString();
    EXPECT_TRUE(families.contains(QStringLiteral("Cormorant Garamond"))) << families.join(", ").toStdString();
    // A repeated call gives the same list, so a test can load the fonts without knowing whether
    // another did so before it in this process.
    EXPECT_EQ(AppTheme::loadFonts(), families);
    // The families resolve to the bundled files at the weights the styles use.
    for (const TextStyle *s : {&AppTheme::dark().text.displayLarge, &AppTheme::dark().text.bodyLarge,
                               &AppTheme::dark().text.titleMedium, &AppTheme::dark().eyebrow}) {
        // QFontInfo describes the font that was matched and not the one asked for, so a substitute
        // for a missing family or weight shows up here.
        const QFontInfo info(s->font());
        EXPECT_EQ(info.family(), s->family);
        EXPECT_EQ(info.weight(), s->weight) << s->family.toStdString();
    }
}

// Every weight the interface names comes with the application, whatever the
// machine has installed: Medium for the sidebar's unselected items, Bold for
// its wordmark.
TEST(AppThemeFonts, EveryWeightInUseIsBundled)
{
    struct Row {
        const char *file;
        const char *family;
        int weight;
    };
    const Row rows[] = {
        {"Inter-Regular.otf", "Inter", 400},
        {"Inter-Medium.otf", "Inter", 500},
        {"Inter-SemiBold.otf", "Inter", 600},
        {"Inter-Bold.otf", "Inter", 700},
        {"CormorantGaramond-SemiBold-Lining.ttf", "Cormorant Garamond", 600},
        {"CormorantGaramond-Bold-Lining.ttf", "Cormorant Garamond", 700},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.file);
        const QRawFont raw = bundledFont(r.file);
        // An absent or unreadable file ends the test here, before its name and tables are read.
        ASSERT_TRUE(raw.isValid());
        EXPECT_EQ(raw.familyName(), QString::fromLatin1(r.family));
        // The weight class the file declares (OS/2 usWeightClass).
        const QByteArray os2 = raw.fontTable("OS/2");
        // The weight class is the third 16-bit field of the table, after the version and the
        // average character width: bytes 4 and 5, hence at least six bytes.
        ASSERT_GE(os2.size(), 6);
        // Font tables are big-endian: 400 is stored as 0x01 0x90, and 1 * 256 + 144 = 400. The
        // casts matter, since a signed char would turn 0x90 into a negative number and spoil the
        // result.
        EXPECT_EQ((quint8(os2[4]) << 8) | quint8(os2[5]), r.weight);
    }
}

TEST(AppThemeFonts, DisplayDigitsAreLiningFigures)
{
    // Needed for the third font below: fromFont() goes through the font database, which knows the
    // bundled families only once they are loaded.
    AppTheme::loadFonts();
    // Lining figures stand on the baseline and reach about the capital
    // height; old-style ones would sit at x-height or hang below the line.
    // Both bundled weights: the display styles' 600 and the wordmark's 700,
    // and the font the display styles resolve to.
    const QList<QRawFont> fonts = {bundledFont("CormorantGaramond-SemiBold-Lining.ttf"),
                                   bundledFont("CormorantGaramond-Bold-Lining.ttf"),
                                   QRawFont::fromFont(AppTheme::dark().text.displayLarge.font())};
    for (const QRawFont &raw : fonts) {
        ASSERT_TRUE(raw.isValid());
        SCOPED_TRACE(raw.weight());
        // Catches a substitute in the third entry, whose digits could pass or fail for reasons
        // that have nothing to do with the bundled files.
        ASSERT_EQ(raw.familyName(), QStringLiteral("Cormorant Garamond"));
        // The box is relative to the glyph's origin on the baseline with y growing downwards, so
        // the top of a standing glyph is negative. A character without a glyph index falls back to
        // index 0, the font's placeholder glyph.
        const auto box = [&](QChar c) {
            const QList<quint32> glyphs = raw.glyphIndexesForString(QString(c));
            return raw.boundingRect(glyphs.value(0));
        };
        // The H has flat ends and no overshoot, which makes it the measure of the capital height.
        const QRectF capital = box(QLatin1Char('H'));
        for (char digit = '0'; digit <= '9'; ++digit) {
            SCOPED_TRACE(digit);
            const QRectF r = box(QLatin1Char(digit));
            // Both tops are negated to get heights: with capitals 30 pixels high a digit has to
            // rise above 25.5.
            EXPECT_GT(-r.top(), 0.85 * -capital.top());
            // The allowance is for round digits, which dip slightly below the baseline: at 48
            // pixels it is 2.4 either way.
            EXPECT_LT(std::abs(r.bottom()), 0.05 * raw.pixelSize());
        }
    }
}

namespace {

// WCAG's relative luminance of an opaque colour.
double luminance(const QColor &c)
{
    // Undoes the sRGB encoding of one channel from 0 to 1: a straight line for the darkest values,
    // a power curve above. Both 0 and 1 map to themselves.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so white gives 1 and black 0; green counts by far the most.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// A colour with alpha as drawn over an opaque one.
QColor over(const QColor &top, const QColor &below)
{
    // Mixes each channel by the upper colour's alpha: black at one half over white gives 0.5
    // throughout. The lower colour's alpha is not read and the result is opaque, so `below` has to
    // be opaque already.
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

// The contrast ratio, from 1 for equal colours to 21 for black and white, (1 + 0.05) / (0 + 0.05).
// The foreground may be translucent and is blended first; the background must be opaque. Taking
// the larger luminance on top makes it work for light on dark and dark on light.
double contrast(const QColor &fg, const QColor &bg)
{
    const double a = luminance(over(fg, bg));
    const double b = luminance(bg);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

} // namespace

// Text reads at 4.5:1 on what it is drawn on, and the parts a user must
// make out without text (rating stars, field outlines) at 3:1, in both
// themes.
TEST(AppThemeContrast, TextAndControlsStandOutInBothThemes)
{
    constexpr double text = 4.5;
    constexpr double part = 3.0;
    for (const ThemeData *t : {&AppTheme::dark(), &AppTheme::light()}) {
        const ColorScheme &s = t->scheme;
        // contrast() reads a background as opaque, so the selected chip's tint is laid over the
        // chip's own background before it serves as one.
        const QColor chipSelected = over(t->chip.selectedColor, t->chip.background);
        const struct {
            // Each pair is a colour and the surface it is drawn on, with its own minimum. A colour
            // used on several surfaces has a row for each, since it may pass on the page and fall
            // short on a card or in a dialog.
            const char *what;
            QColor fg, bg;
            double minimum;
        } pairs[] = {
            {"body text", s.onSurface, s.surface, text},
            {"small text", t->text.bodySmall.color, s.surface, text},
            {"small text on a card", t->text.bodySmall.color, t->card.color, text},
            {"small text in a dialog", t->text.bodySmall.color, t->dialog.background, text},
            {"dialog text", t->dialog.contentStyle.color, t->dialog.background, text},
            {"eyebrow", t->eyebrow.color, s.surface, text},
            {"text button", t->textButton.foreground, s.surface, text},
            {"text button in a dialog", t->textButton.foreground, t->dialog.background, text},
            {"filled button", t->filledButton.foreground, t->filledButton.background, text},
            {"error in a dialog", s.error, t->dialog.background, text},
            {"menu entry", t->popupMenu.textStyle.color, t->popupMenu.color, text},
            {"label inside an empty field", t->inputField.labelStyle.color, t->inputField.fill, text},
            {"chip label", t->chip.labelStyle.color, t->chip.background, text},
            {"selected chip label", t->chip.selectedLabelColor, chipSelected, text},
            {"snack bar", t->snackBar.textStyle.color, t->snackBar.background, text},
            {"snack bar action", t->snackBar.actionColor, t->snackBar.background, text},
            {"bar label", t->navigationBar.labelStyle.color, t->navigationBar.background, text},
            {"selected bar label", t->navigationBar.selectedLabelStyle.color, t->navigationBar.background, text},
            {"rail label", t->navigationRail.labelStyle.color, t->navigationRail.background, text},
            {"lit star", t->accent.star, s.surface, part},
            {"lit star on a card", t->accent.star, t->card.color, part},
            {"unlit star", s.onSurfaceVariant, s.surface, part},
            {"field outline on its fill", t->inputField.borderColor, t->inputField.fill, part},
            {"field outline on the page", t->inputField.borderColor, s.surface, part},
            {"field outline in a dialog", t->inputField.borderColor, t->dialog.background, part},
            {"focused field outline", t->inputField.focusedBorderColor, t->inputField.fill, part},
        };
        // EXPECT and not ASSERT, so one run lists each pair that falls short in either theme, with
        // both colours including their alpha.
        for (const auto &p : pairs)
            EXPECT_GE(contrast(p.fg, p.bg), p.minimum)
                << (t->dark ? "dark: " : "light: ") << p.what << " " << p.fg.name(QColor::HexArgb).toStdString()
                << " on " << p.bg.name(QColor::HexArgb).toStdString();
    }
}

// The parts that failed or passed only narrowly when measured on the
// screen: a hint inside a field, the switches' tracks and knobs (each
// against every surface a switch sits on), the focus ring against the
// border of the chip it goes round, and small muted text, which gets a
// margin above 4.5:1 since antialiased small type measures lower on screen
// than its colour.
TEST(AppThemeContrast, HintsSwitchesFocusAndMutedTextKeepTheirMargin)
{
    constexpr double text = 4.5;
    // A ratio of 5.0 would satisfy the plain text limit but fail here.
    constexpr double comfortable = 5.5;
    constexpr double part = 3.0;
    for (const ThemeData *t : {&AppTheme::dark(), &AppTheme::light()}) {
        const ColorScheme &s = t->scheme;
        const SwitchStyle &sw = t->switchStyle;
        // The switch's parts are checked one by one against page, card and dialog. The knob of a
        // switch that is on is measured by its rim there, and by its fill against the track.
        const struct {
            const char *what;
            QColor fg, bg;
            double minimum;
        } pairs[] = {
            {"hint in a field", t->inputField.hintStyle.color, t->inputField.fill, text},
            {"muted text on the page", s.onSurfaceVariant, s.surface, comfortable},
            {"muted text on a card", s.onSurfaceVariant, t->card.color, comfortable},
            {"list subtitle on a card", t->listTile.subtitleStyle.color, t->card.color, comfortable},
            {"focus ring on the page", t->inputField.focusedBorderColor, s.surface, part},
            {"focus ring on a card", t->inputField.focusedBorderColor, t->card.color, part},
            {"focus ring beside a chip's border", t->inputField.focusedBorderColor, t->chip.borderColor, part},
            {"switch off, track on the page", sw.trackOff, s.surface, part},
            {"switch off, track on a card", sw.trackOff, t->card.color, part},
            {"switch off, track in a dialog", sw.trackOff, t->dialog.background, part},
            {"switch off, knob on the page", sw.knobOff, s.surface, part},
            {"switch off, knob on a card", sw.knobOff, t->card.color, part},
            {"switch off, knob in a dialog", sw.knobOff, t->dialog.background, part},
            {"switch on, track on the page", sw.trackOn, s.surface, part},
            {"switch on, track on a card", sw.trackOn, t->card.color, part},
            {"switch on, track in a dialog", sw.trackOn, t->dialog.background, part},
            {"switch on, knob's rim on the page", sw.knobOnRim, s.surface, part},
            {"switch on, knob's rim on a card", sw.knobOnRim, t->card.color, part},
            {"switch on, knob's rim in a dialog", sw.knobOnRim, t->dialog.background, part},
            // The knob sits on the track: the state shows in where it is.
            {"switch on, knob on its track", sw.knobOn, sw.trackOn, part},
        };
        for (const auto &p : pairs) {
            // Kept in a variable because it is both checked and recorded.
            const double ratio = contrast(p.fg, p.bg);
            EXPECT_GE(ratio, p.minimum) << (t->dark ? "dark: " : "light: ") << p.what << " "
                                        << p.fg.name(QColor::HexArgb).toStdString() << " on "
                                        << p.bg.name(QColor::HexArgb).toStdString();
            // Writes the ratio with two decimals into the test report, also for pairs that pass,
            // so a shrinking margin can be seen before it fails. The theme's name is part of the
            // key because a key recorded twice in one test keeps just the last value.
            RecordProperty(std::string(t->dark ? "dark " : "light ") + p.what, QString::number(ratio, 'f', 2).toStdString());
        }
    }
}
