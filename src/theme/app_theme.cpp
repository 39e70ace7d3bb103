/*
 * Builds the dark and light themes from two colour schemes and keeps one engine's copies in step
 * with the desktop. The unscaled themes are made once per process by _build(); each AppTheme holds
 * its own pair, multiplied by the desktop's text scale, and a flag for which is in force. create()
 * and useDesktopSettings() meet through two properties on the QML engine, so they may run in
 * either order. Changes in the settings reach QML through setDesktop()'s connections, which lead
 * to rescale() or systemDarkChanged().
 */
#include "theme/app_theme.h"

#include "platform/desktop_settings.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QQmlEngine>
#include <QScreen>

#include <cmath>

namespace veltrane {

namespace {

// Keeps the alpha byte, which QColor's plain QRgb constructor ignores; the translucent borders
// below, such as 0x337B9DCC, depend on it.
QColor argb(QRgb value)
{
    return QColor::fromRgba(value);
}

// A colour at a fraction of full opacity, the alpha rounded to the nearest step.
QColor withOpacity(QColor color, qreal opacity)
{
    // Replaces whatever alpha the colour had: 0.16 gives 40.8, stored as 41.
    color.setAlpha(int(std::lround(opacity * 255.0)));
    return color;
}

// Leaves the colour unset (an invalid QColor), so the caller has to give one: _build() does it in
// a loop for the type scale and with withColor() for the navigation bar's label.
TextStyle style(const QString &family, qreal size, int weight, qreal letterSpacing, qreal height)
{
    TextStyle s;
    s.family = family;
    s.size = size;
    s.weight = weight;
    s.letterSpacing = letterSpacing;
    s.height = height;
    return s;
}

// Vertical resolution used by TextStyle::font() to turn pixels into points; 96 stands in when
// there is no application object or no screen yet.
qreal logicalDpi()
{
    if (qGuiApp && qGuiApp->primaryScreen())
        return qGuiApp->primaryScreen()->logicalDotsPerInchY();
    return 96.0;
}

} // namespace

// --- TextStyle ------------------------------------------------------------------

QFont TextStyle::font() const
{
    // A whole size such as 16 is set in pixels. A size of 14.5 at 96 dpi becomes 14.5 * 72 / 96 =
    // 10.875 points, which keeps the half pixel.
    QFont f(family);
    f.setFamilies({family});
    f.setWeight(QFont::Weight(weight));
    // Pixel sizes are whole numbers; the half sizes of the scale go through
    // points at the screen's resolution.
    if (size == std::floor(size))
        f.setPixelSize(int(size));
    else
        f.setPointSizeF(size * 72.0 / logicalDpi());
    // Absolute spacing takes the value as pixels; the other mode of QFont would read it as a
    // percentage.
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    f.setCapitalization(QFont::MixedCase);
    return f;
}

// Returns a changed copy, so calls can be chained on a shared style of the type scale without
// altering it.
TextStyle TextStyle::withColor(const QColor &c) const
{
    TextStyle s = *this;
    s.color = c;
    return s;
}

TextStyle TextStyle::withWeight(int w) const
{
    TextStyle s = *this;
    s.weight = w;
    return s;
}

QList<TextStyle *> TextTheme::all()
{
    // The pointers lead into this object and are valid only while it lives; a copied theme needs
    // its own call. A style left out here would get neither its default colour in _build() nor the
    // text scale.
    return {&displayLarge, &displayMedium, &displaySmall, &headlineLarge, &headlineMedium,
            &headlineSmall, &titleLarge, &titleMedium, &titleSmall, &bodyLarge,
            &bodyMedium, &bodySmall, &labelLarge, &labelMedium, &labelSmall};
}

// --- ColorScheme ----------------------------------------------------------------

ColorScheme ColorScheme::darkScheme()
{
    ColorScheme s;
    s.dark = true;
    s.primary = argb(0xFFE7BD72);
    s.onPrimary = argb(0xFF241900);
    s.primaryContainer = argb(0xFF3B2B10);
    s.onPrimaryContainer = argb(0xFFF1D398);
    s.secondary = argb(0xFF52CEFF);
    s.onSecondary = argb(0xFF001F29);
    s.secondaryContainer = argb(0xFF12344B);
    s.onSecondaryContainer = argb(0xFFC5EFFF);
    s.error = argb(0xFFFFB4AB);
    s.onError = argb(0xFF690005);
    s.surface = argb(0xFF06080F);
    s.onSurface = argb(0xFFF4F1EB);
    s.surfaceContainerHighest = argb(0xFF101B36);
    s.onSurfaceVariant = argb(0xFFA9B0C0);
    s.outline = argb(0xFF56627C);
    // Pages are not painted with this: _build() gives them the surface colour.
    s.background = argb(0xFF121212);
    s.onBackground = argb(0xFFFFFFFF);
    // Not set for the dark scheme: the toolkit's fallback.
    s.outlineVariant = s.onBackground;
    return s;
}

// Unlike the dark scheme, this one has an outlineVariant of its own, and _build() uses it for the
// light theme's divider and its card and menu borders.
ColorScheme ColorScheme::lightScheme()
{
    ColorScheme s;
    s.dark = false;
    s.primary = argb(0xFF7B5A20);
    s.onPrimary = argb(0xFFFFFFFF);
    s.primaryContainer = argb(0xFFF1D398);
    s.onPrimaryContainer = argb(0xFF241900);
    s.secondary = argb(0xFF135F7A);
    s.onSecondary = argb(0xFFFFFFFF);
    s.secondaryContainer = argb(0xFFC5EFFF);
    s.onSecondaryContainer = argb(0xFF001F29);
    s.error = argb(0xFFBA1A1A);
    s.onError = argb(0xFFFFFFFF);
    s.surface = argb(0xFFF7F3EC);
    s.onSurface = argb(0xFF151109);
    s.surfaceContainerHighest = argb(0xFFECE5DA);
    // Muted text keeps 6:1 on the cards, not just 4.5:1: it is small text.
    s.onSurfaceVariant = argb(0xFF58524A);
    s.outline = argb(0xFF857667);
    s.outlineVariant = argb(0xFFE2D9CB);
    s.background = argb(0xFFFFFFFF);
    s.onBackground = argb(0xFF000000);
    return s;
}

// --- AppTheme -------------------------------------------------------------------

namespace {

// Engine properties: the desktop settings handed to an engine, and the
// engine's theme once made.
constexpr char kDesktopProperty[] = "_veltrane_desktopSettings";
constexpr char kThemeProperty[] = "_veltrane_appTheme";

// Every text style in the theme, each exactly once. Component styles are copies of the type scale,
// not references to it, so one missing here would keep its base size when the text scale changes,
// and one listed twice would be scaled twice.
QList<TextStyle *> stylesOf(ThemeData &t)
{
    QList<TextStyle *> all = t.text.all();
    all << &t.eyebrow << &t.listTile.titleStyle << &t.listTile.subtitleStyle << &t.dialog.titleStyle
        << &t.dialog.contentStyle << &t.popupMenu.textStyle << &t.segmentedButton.textStyle
        << &t.appBar.titleStyle << &t.navigationBar.labelStyle << &t.navigationBar.selectedLabelStyle
        << &t.navigationRail.labelStyle << &t.navigationRail.selectedLabelStyle
        << &t.filledButton.textStyle << &t.textButton.textStyle << &t.outlinedButton.textStyle
        << &t.inputField.labelStyle << &t.inputField.hintStyle << &t.chip.labelStyle
        << &t.snackBar.textStyle;
    return all;
}

} // namespace

// Both members start as the unscaled themes because rescale() returns early at a scale of 1, the
// initial m_scale, and would then leave them unfilled.
AppTheme::AppTheme(DesktopSettings *desktop, QObject *parent)
    : QObject(parent), m_dark(dark()), m_light(light())
{
    setDesktop(desktop);
}

// Called by the QML engine for its singleton. Without settings on the engine the property reads as
// null, and the theme falls back to its own DesktopSettings.
AppTheme *AppTheme::create(QQmlEngine *qml, QJSEngine *)
{
    auto *desktop = qobject_cast<DesktopSettings *>(qml->property(kDesktopProperty).value<QObject *>());
    auto *theme = new AppTheme(desktop);
    // Recorded so that a later useDesktopSettings() can find the theme and switch it.
    qml->setProperty(kThemeProperty, QVariant::fromValue<QObject *>(theme));
    return theme;
}

// Works before or after the theme exists: the property serves a create() still to come, and the
// last step updates a theme already made.
void AppTheme::useDesktopSettings(QQmlEngine &engine, DesktopSettings *desktop)
{
    engine.setProperty(kDesktopProperty, QVariant::fromValue<QObject *>(desktop));
    if (desktop) {
        // The property holds a plain pointer, so it must be cleared when the settings die, or
        // create() would cast a dangling one. With the engine as context, the connection ends with
        // the engine.
        QObject::connect(desktop, &QObject::destroyed, &engine, [e = &engine, desktop] {
            // If other settings were handed over in the meantime, the death of the old ones must
            // not clear them.
            if (e->property(kDesktopProperty).value<QObject *>() == desktop)
                e->setProperty(kDesktopProperty, QVariant());
        });
    }
    if (auto *theme = qobject_cast<AppTheme *>(engine.property(kThemeProperty).value<QObject *>()))
        theme->setDesktop(desktop);
}

// Swaps the settings the theme follows; null selects the theme's own. On return m_desktop is set,
// which systemDark() and rescale() rely on, as they do not check it.
void AppTheme::setDesktop(DesktopSettings *desktop)
{
    // Read before the swap, to tell below whether the brightness changed. On the first call and
    // after the settings were destroyed there is no object to ask, so the last value seen is used.
    const bool wasDark = m_desktop ? m_desktop->prefersDark() : m_lastSystemDark;
    // Drops all old connections, the one for destroyed included. Otherwise the former settings
    // would go on triggering updates, and their end would throw out the new ones.
    if (m_desktop)
        disconnect(m_desktop, nullptr, this, nullptr);
    if (!desktop) {
        // Made at most once and reused on later fallbacks; as a child of the theme it is freed
        // with it.
        if (!m_ownDesktop)
            m_ownDesktop = new DesktopSettings(nullptr, this);
        desktop = m_ownDesktop;
    }
    m_desktop = desktop;
    // Settings that go before the theme hand it back to its own.
    connect(m_desktop, &QObject::destroyed, this, [this] {
        // Cleared first, so that setDesktop() neither queries nor disconnects the object being
        // destroyed.
        m_desktop = nullptr;
        setDesktop(nullptr);
    });
    connect(m_desktop, &DesktopSettings::textScaleChanged, this, &AppTheme::rescale);
    connect(m_desktop, &DesktopSettings::prefersDarkChanged, this, [this] {
        // Remembered for the case that the settings vanish and can no longer be asked.
        m_lastSystemDark = m_desktop->prefersDark();
        emit systemDarkChanged();
    });
    rescale();
    m_lastSystemDark = m_desktop->prefersDark();
    // A swap between settings of equal brightness stays silent. Going from dark settings to light
    // ones emits once.
    if (m_lastSystemDark != wasDark)
        emit systemDarkChanged();
}

bool AppTheme::systemDark() const
{
    return m_desktop->prefersDark();
}

qreal AppTheme::textScale() const
{
    return m_scale;
}

// Scales from the unscaled themes each time, so factors do not pile up: a 16 pixel style at 1.5 is
// 24, and a change to 1.25 then gives 20, not 30.
void AppTheme::rescale()
{
    const qreal scale = m_desktop->textScale();
    if (qFuzzyCompare(scale, m_scale))
        return;
    m_scale = scale;
    m_dark = scaled(dark(), scale);
    m_light = scaled(light(), scale);
    // Two signals, since the dark and light properties notify through this one, and current and
    // eyebrow through the next. Both themes and the scale are already updated when listeners read
    // them.
    emit textScaleChanged();
    emit currentChanged();
}

// Both themes are kept ready, so a switch only flips the flag. The one signal covers current,
// eyebrow and appliedDark.
void AppTheme::setAppliedDark(bool dark)
{
    if (dark == m_appliedDark)
        return;
    m_appliedDark = dark;
    emit currentChanged();
}

// Built on the first call and kept for the life of the process, so the reference stays valid. The
// text scale is never applied to it, only to copies.
const ThemeData &AppTheme::dark()
{
    static const ThemeData theme = _build(true, ColorScheme::darkScheme());
    return theme;
}

const ThemeData &AppTheme::light()
{
    static const ThemeData theme = _build(false, ColorScheme::lightScheme());
    return theme;
}

ThemeData AppTheme::scaled(const ThemeData &theme, qreal scale)
{
    ThemeData t = theme;
    if (scale == 1)
        return t;
    // The pointers lead into the copy, so the argument stays as it was. Only sizes are multiplied:
    // at 1.25 displayLarge goes from 50 to 62.5 and its line height, size times 1.04, from 52 to
    // 65, while its letter spacing stays at -1.
    for (TextStyle *each : stylesOf(t))
        each->size *= scale;
    return t;
}

// The match is exact, so "Light" counts as other text and follows the system. So does an empty
// string, unlike a missing value, which gives dark.
ThemeMode AppTheme::modeFromStored(const std::optional<QString> &stored)
{
    if (!stored)
        return ThemeMode::dark;
    if (*stored == QLatin1String("light"))
        return ThemeMode::light;
    if (*stored == QLatin1String("dark"))
        return ThemeMode::dark;
    return ThemeMode::system;
}

bool AppTheme::usesDark(ThemeMode mode, bool platformIsDark)
{
    // The desktop's brightness matters for the system mode alone. With no default case, a compiler
    // can point out a mode added to the enum later.
    switch (mode) {
    case ThemeMode::dark:
        return true;
    case ThemeMode::light:
        return false;
    case ThemeMode::system:
        break;
    }
    return platformIsDark;
}

QStringList AppTheme::loadFonts()
{
    // Families by file path, kept between calls so that no file is registered twice with the font
    // database.
    static QHash<QString, QStringList> loaded;
    QStringList families;
    const QDir dir(QStringLiteral(":/fonts"));
    // Sorted by name, which gives the returned families a stable order.
    const QStringList files =
        dir.entryList({QStringLiteral("*.otf"), QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const QString path = dir.filePath(file);
        if (!loaded.contains(path)) {
            const int id = QFontDatabase::addApplicationFont(path);
            // A font that fails to load has a negative id. It is remembered with no families, so
            // later calls skip it rather than try again.
            loaded.insert(path, id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id));
        }
        // Several files, for example two weights, can provide the same family, which is listed
        // once.
        for (const QString &family : loaded.value(path))
            if (!families.contains(family))
                families.append(family);
    }
    return families;
}

// Fills the type scale first, then the component styles that copy from it. The order matters: a
// change to x after a component took its copy would not reach that component. Members not assigned
// here, such as most radii, keep the defaults of their class.
ThemeData AppTheme::_build(bool dark, const ColorScheme &s)
{
    ThemeData t;
    t.dark = dark;
    t.defaultFamily = bodyFamily();
    t.scheme = s;

    // Where the dark theme has a fixed colour of its own, the light theme
    // takes the scheme member.
    auto pick = [dark](QRgb darkValue, const QColor &lightValue) {
        // The dark values are literals even where they equal a scheme colour: the app bar's
        // 0xFF06080F is also the dark surface. Changing the dark scheme therefore does not change
        // them.
        return dark ? argb(darkValue) : lightValue;
    };

    const QString inter = bodyFamily();
    const QString garamond = displayFamily();
    TextTheme &x = t.text;
    // The arguments after the family are size, weight, letter spacing and line height as a
    // multiple: 50 * 1.04 is a line of 52 pixels.
    x.displayLarge = style(garamond, 50, 600, -1.0, 1.04);
    x.displayMedium = style(garamond, 42, 600, -0.8, 1.06);
    x.displaySmall = style(garamond, 36, 600, -0.6, 1.08);
    x.headlineLarge = style(garamond, 32, 600, -0.4, 1.10);
    x.headlineMedium = style(garamond, 29, 600, -0.4, 1.12);
    x.headlineSmall = style(garamond, 26, 600, -0.4, 1.15);
    x.titleLarge = style(garamond, 23, 600, -0.2, 1.18);
    x.titleMedium = style(inter, 16, 600, 0, 1.35);
    x.titleSmall = style(inter, 14, 600, 0, 1.35);
    x.bodyLarge = style(inter, 16, 400, 0, 1.50);
    x.bodyMedium = style(inter, 14.5, 400, 0, 1.45);
    x.bodySmall = style(inter, 13, 400, 0, 1.40);
    x.labelLarge = style(inter, 14, 600, 0.1, 1.30);
    x.labelMedium = style(inter, 12.5, 600, 0.2, 1.30);
    x.labelSmall = style(inter, 11.5, 600, 0.4, 1.30);
    for (TextStyle *each : x.all())
        each->color = s.onSurface;
    // Has to follow the loop, which would overwrite it.
    x.bodySmall.color = s.onSurfaceVariant;

    // Copied once the colours are in, then made bolder and wider spaced; labelSmall itself keeps
    // weight 600 and spacing 0.4.
    t.eyebrow = x.labelSmall;
    t.eyebrow.color = s.primary;
    t.eyebrow.letterSpacing = 1.6;
    t.eyebrow.weight = 700;

    t.page.background = s.surface;
    t.page.canvas = s.surface;

    // The dark value is translucent, alpha 0x24 or 36 of 255, about 14 percent, so the line takes
    // on the surface beneath it.
    t.divider.color = pick(0x247B9DCC, s.outlineVariant);

    t.listTile.iconColor = s.onSurfaceVariant;
    t.listTile.titleStyle = x.titleMedium;
    t.listTile.subtitleStyle = x.bodySmall.withColor(s.onSurfaceVariant);

    t.dialog.background = pick(0xFF101B36, s.surface);
    t.dialog.titleStyle = x.headlineSmall;
    t.dialog.contentStyle = x.bodyMedium.withColor(s.onSurfaceVariant);

    t.bottomSheet.background = pick(0xFF101B36, s.surface);

    t.popupMenu.color = pick(0xFF101B36, s.surface);
    t.popupMenu.borderColor = pick(0x337B9DCC, s.outlineVariant);
    t.popupMenu.textStyle = x.bodyLarge;

    t.segmentedButton.textStyle = x.labelLarge;

    t.appBar.background = pick(0xFF06080F, s.surface);
    t.appBar.foreground = s.onSurface;
    t.appBar.iconColor = pick(0xFFF4F1EB, s.onSurface);
    // Starts from headlineMedium for size and line height. Family, weight, spacing and colour are
    // then set outright, so later changes to those in the type scale do not reach the title.
    t.appBar.titleStyle = x.headlineMedium;
    t.appBar.titleStyle.family = garamond;
    t.appBar.titleStyle.weight = 600;
    t.appBar.titleStyle.letterSpacing = -0.5;
    t.appBar.titleStyle.color = s.onSurface;

    t.card.color = pick(0xFF101B36, s.surfaceContainerHighest);
    t.card.shadowColor = withOpacity(Qt::black, 0.42);
    // Only dark cards are raised; light ones have no elevation and rely on their fill and border.
    t.card.elevation = dark ? 8 : 0;
    t.card.borderColor = pick(0x337B9DCC, s.outlineVariant);

    t.navigationBar.background = pick(0xFF0A1122, s.surfaceContainerHighest);
    // A translucent gold in the dark theme but a solid container colour in the light one, whereas
    // the rail below uses a translucent primary in both.
    t.navigationBar.indicator = dark ? withOpacity(argb(0xFFE7BD72), 0.16) : s.primaryContainer;
    // Has a size outside the type scale. The height of 0 makes lineHeight() return 0, which means
    // the font's own line height.
    t.navigationBar.labelStyle = style(inter, 12, 600, 0.2, 0).withColor(s.onSurfaceVariant);
    t.navigationBar.selectedLabelStyle = t.navigationBar.labelStyle.withColor(s.primary);
    t.navigationBar.iconColor = s.onSurfaceVariant;
    t.navigationBar.selectedIconColor = s.primary;

    t.navigationRail.background = pick(0xFF0A1122, s.surface);
    t.navigationRail.indicator = withOpacity(s.primary, 0.16);
    t.navigationRail.labelStyle = x.labelMedium.withColor(s.onSurfaceVariant);
    t.navigationRail.selectedLabelStyle = x.labelMedium.withColor(s.primary);
    t.navigationRail.iconColor = s.onSurfaceVariant;
    t.navigationRail.selectedIconColor = s.primary;

    // The filled button is the same gold under both brightnesses.
    t.filledButton.background = argb(0xFFE7BD72);
    t.filledButton.foreground = argb(0xFF151109);
    t.filledButton.radius = 3;
    t.filledButton.horizontalPadding = 22;
    t.filledButton.verticalPadding = 16;
    // Reads the foreground assigned above, so it must come after it. Both calls return copies, and
    // labelLarge keeps its weight of 600.
    t.filledButton.textStyle = x.labelLarge.withWeight(700).withColor(t.filledButton.foreground);

    // Background, radius and padding stay at ButtonStyle's defaults: transparent, 20, and 12 by 8.
    t.textButton.foreground = s.primary;
    t.textButton.textStyle = x.labelLarge.withColor(s.primary);

    t.outlinedButton.foreground = s.primary;
    t.outlinedButton.horizontalPadding = 20;
    t.outlinedButton.verticalPadding = 14;
    t.outlinedButton.radius = 3;
    t.outlinedButton.borderWidth = 1;
    // The outline is the text's own colour at 70 percent, so it follows the scheme in both themes.
    t.outlinedButton.borderColor = withOpacity(s.primary, 0.70);
    t.outlinedButton.textStyle = x.labelLarge.withColor(s.primary);

    t.inputField.fill = pick(0xFF0E1628, s.surfaceContainerHighest);
    t.inputField.labelStyle = x.bodyLarge.withColor(s.onSurfaceVariant);
    t.inputField.hintStyle = x.bodyLarge.withColor(s.onSurfaceVariant);
    t.inputField.prefixIconColor = pick(0xFF8190B4, s.primary);
    // The field's outline must stand out from its fill and from what is
    // around it (3:1): the scheme's hairline colours do not.
    t.inputField.borderColor = pick(0xFF6E7B98, s.outline);
    // Focus is blue in both themes. In the light one a deep blue: the
    // scheme's primary is a brown like the chips' and fields' outline, and a
    // ring in it barely differs from the border it goes round.
    t.inputField.focusedBorderColor = pick(0xFF52CEFF, argb(0xFF073244));

    t.chip.background = pick(0xFF0B1120, s.surface);
    t.chip.labelStyle = x.labelMedium.withColor(s.onSurfaceVariant);
    // Replaces labelMedium's 12.5; at a text scale of 1 the whole number takes the pixel branch of
    // TextStyle::font().
    t.chip.labelStyle.size = 13;
    // The tint lets the surface show through: alpha 46 in the dark theme, 64 in the light one.
    t.chip.selectedColor = withOpacity(s.primary, dark ? 0.18 : 0.25);
    // The muted label drops below 4.5:1 on the light theme's selected tint.
    t.chip.selectedLabelColor = s.onSurface;
    t.chip.borderColor = pick(0xFF56627C, s.outline);

    t.switchStyle.trackOff = pick(0xFF6E7B98, s.outline);
    t.switchStyle.knobOff = s.onSurfaceVariant;
    // On: a solid track in the primary colour and a knob in the colour
    // drawn on it, ringed in the primary colour where it stands out of the
    // track. A knob in the track's own colour (Material's way) left the
    // state to a difference of shade.
    t.switchStyle.trackOn = s.primary;
    t.switchStyle.knobOn = s.onPrimary;
    t.switchStyle.knobOnRim = s.primary;

    t.snackBar.background = dark ? argb(0xFF101B36) : argb(0xFF151109);
    // Fixed like the background rather than taken from the scheme, whose light onSurface is nearly
    // black.
    t.snackBar.textStyle = x.bodyMedium.withColor(argb(0xFFF4F1EB));
    // The bar is dark in both themes: the light theme's primary is too dark on it.
    t.snackBar.actionColor = argb(0xFFE7BD72);

    t.accent.gold = argb(0xFFE7BD72);
    // Lit rating stars: the gold reads on the dark surfaces only; on the
    // light ones a deeper gold keeps 3:1.
    t.accent.star = pick(0xFFE7BD72, argb(0xFF9A6A14));
    t.accent.coverTop = argb(0xFF16254A);
    t.accent.coverBottom = argb(0xFF0A1122);
    t.accent.coverTitle = argb(0xFFF4F1EB);
    // The shadow needs more opacity to show on dark surfaces, 0.55 against 0.18 on light ones.
    t.accent.coverShadow = QColor::fromRgbF(0, 0, 0, dark ? 0.55 : 0.18);
    t.accent.scrim = QColor::fromRgbF(0, 0, 0, 0.5);

    return t;
}

} // namespace veltrane
