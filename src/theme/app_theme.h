#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "data/settings/theme_mode.h"

class QJSEngine;
class QQmlEngine;

#include <optional>

namespace veltrane {

class DesktopSettings;

// ThemeMode (system, light, dark) lives with its state holder in the registry.

// One text style. height is a multiple of the size (0: the font's own line
// height); letter spacing is in logical pixels.
class TextStyle {
    Q_GADGET
    QML_VALUE_TYPE(textStyle)
    Q_PROPERTY(QString family MEMBER family)
    Q_PROPERTY(qreal size MEMBER size)
    Q_PROPERTY(int weight MEMBER weight)
    Q_PROPERTY(qreal letterSpacing MEMBER letterSpacing)
    Q_PROPERTY(qreal height MEMBER height)
    Q_PROPERTY(QColor color MEMBER color)
    Q_PROPERTY(QFont font READ font)
    Q_PROPERTY(qreal lineHeight READ lineHeight)

public:
    QString family;
    qreal size = 14;
    int weight = 400;
    qreal letterSpacing = 0;
    qreal height = 0;
    QColor color;

    // The font to draw with. Mixed case is set on purpose: the Material
    // controls would otherwise draw button labels in capitals.
    QFont font() const;
    // The fixed line height in pixels (Text.FixedHeight), 0 for the font's own.
    qreal lineHeight() const { return size * height; }

    TextStyle withColor(const QColor &c) const;
    TextStyle withWeight(int w) const;

    bool operator==(const TextStyle &) const = default;
};

// The colour scheme of one brightness. Members without a value of their own
// take the toolkit's fallback (outlineVariant: onBackground).
class ColorScheme {
    Q_GADGET
    QML_VALUE_TYPE(colorScheme)
    Q_PROPERTY(bool dark MEMBER dark)
    Q_PROPERTY(QColor primary MEMBER primary)
    Q_PROPERTY(QColor onPrimary MEMBER onPrimary)
    Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer)
    Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer)
    Q_PROPERTY(QColor secondary MEMBER secondary)
    Q_PROPERTY(QColor onSecondary MEMBER onSecondary)
    Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer)
    Q_PROPERTY(QColor onSecondaryContainer MEMBER onSecondaryContainer)
    Q_PROPERTY(QColor error MEMBER error)
    Q_PROPERTY(QColor onError MEMBER onError)
    Q_PROPERTY(QColor surface MEMBER surface)
    Q_PROPERTY(QColor onSurface MEMBER onSurface)
    Q_PROPERTY(QColor surfaceContainerHighest MEMBER surfaceContainerHighest)
    Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant)
    Q_PROPERTY(QColor outline MEMBER outline)
    Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor onBackground MEMBER onBackground)

public:
    bool dark = false;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor error, onError;
    QColor surface, onSurface, surfaceContainerHighest, onSurfaceVariant;
    QColor outline, outlineVariant;
    QColor background, onBackground;

    static ColorScheme darkScheme();
    static ColorScheme lightScheme();

    bool operator==(const ColorScheme &) const = default;
};

// The fifteen styles of the type scale.
class TextTheme {
    Q_GADGET
    QML_VALUE_TYPE(textTheme)
    Q_PROPERTY(veltrane::TextStyle displayLarge MEMBER displayLarge)
    Q_PROPERTY(veltrane::TextStyle displayMedium MEMBER displayMedium)
    Q_PROPERTY(veltrane::TextStyle displaySmall MEMBER displaySmall)
    Q_PROPERTY(veltrane::TextStyle headlineLarge MEMBER headlineLarge)
    Q_PROPERTY(veltrane::TextStyle headlineMedium MEMBER headlineMedium)
    Q_PROPERTY(veltrane::TextStyle headlineSmall MEMBER headlineSmall)
    Q_PROPERTY(veltrane::TextStyle titleLarge MEMBER titleLarge)
    Q_PROPERTY(veltrane::TextStyle titleMedium MEMBER titleMedium)
    Q_PROPERTY(veltrane::TextStyle titleSmall MEMBER titleSmall)
    Q_PROPERTY(veltrane::TextStyle bodyLarge MEMBER bodyLarge)
    Q_PROPERTY(veltrane::TextStyle bodyMedium MEMBER bodyMedium)
    Q_PROPERTY(veltrane::TextStyle bodySmall MEMBER bodySmall)
    Q_PROPERTY(veltrane::TextStyle labelLarge MEMBER labelLarge)
    Q_PROPERTY(veltrane::TextStyle labelMedium MEMBER labelMedium)
    Q_PROPERTY(veltrane::TextStyle labelSmall MEMBER labelSmall)

public:
    TextStyle displayLarge, displayMedium, displaySmall;
    TextStyle headlineLarge, headlineMedium, headlineSmall;
    TextStyle titleLarge, titleMedium, titleSmall;
    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall;

    // Every style, in the order above.
    QList<TextStyle *> all();

    bool operator==(const TextTheme &) const = default;
};

// --- component styles ---------------------------------------------------------

class PageStyle {
    Q_GADGET
    QML_VALUE_TYPE(pageStyle)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor canvas MEMBER canvas)
public:
    QColor background, canvas;

    bool operator==(const PageStyle &) const = default;
};

class DividerStyle {
    Q_GADGET
    QML_VALUE_TYPE(dividerStyle)
    Q_PROPERTY(QColor color MEMBER color)
public:
    QColor color;

    bool operator==(const DividerStyle &) const = default;
};

class ListTileStyle {
    Q_GADGET
    QML_VALUE_TYPE(listTileStyle)
    Q_PROPERTY(QColor iconColor MEMBER iconColor)
    Q_PROPERTY(veltrane::TextStyle titleStyle MEMBER titleStyle)
    Q_PROPERTY(veltrane::TextStyle subtitleStyle MEMBER subtitleStyle)
    Q_PROPERTY(qreal horizontalPadding MEMBER horizontalPadding)
    Q_PROPERTY(qreal verticalPadding MEMBER verticalPadding)
public:
    QColor iconColor;
    TextStyle titleStyle, subtitleStyle;
    qreal horizontalPadding = 18;
    qreal verticalPadding = 0;

    bool operator==(const ListTileStyle &) const = default;
};

class DialogStyle {
    Q_GADGET
    QML_VALUE_TYPE(dialogStyle)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor surfaceTint MEMBER surfaceTint)
    Q_PROPERTY(qreal radius MEMBER radius)
    Q_PROPERTY(veltrane::TextStyle titleStyle MEMBER titleStyle)
    Q_PROPERTY(veltrane::TextStyle contentStyle MEMBER contentStyle)
public:
    QColor background;
    QColor surfaceTint = Qt::transparent;
    qreal radius = 12;
    TextStyle titleStyle, contentStyle;

    bool operator==(const DialogStyle &) const = default;
};

class BottomSheetStyle {
    Q_GADGET
    QML_VALUE_TYPE(bottomSheetStyle)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor surfaceTint MEMBER surfaceTint)
    Q_PROPERTY(qreal topRadius MEMBER topRadius)
    Q_PROPERTY(qreal bottomRadius MEMBER bottomRadius)
    Q_PROPERTY(bool showDragHandle MEMBER showDragHandle)
public:
    QColor background;
    QColor surfaceTint = Qt::transparent;
    qreal topRadius = 20;
    qreal bottomRadius = 0;
    bool showDragHandle = true;

    bool operator==(const BottomSheetStyle &) const = default;
};

class PopupMenuStyle {
    Q_GADGET
    QML_VALUE_TYPE(popupMenuStyle)
    Q_PROPERTY(QColor color MEMBER color)
    Q_PROPERTY(QColor surfaceTint MEMBER surfaceTint)
    Q_PROPERTY(qreal radius MEMBER radius)
    Q_PROPERTY(qreal borderWidth MEMBER borderWidth)
    Q_PROPERTY(QColor borderColor MEMBER borderColor)
    Q_PROPERTY(veltrane::TextStyle textStyle MEMBER textStyle)
public:
    QColor color;
    QColor surfaceTint = Qt::transparent;
    qreal radius = 8;
    qreal borderWidth = 1;
    QColor borderColor;
    TextStyle textStyle;

    bool operator==(const PopupMenuStyle &) const = default;
};

class SegmentedButtonStyle {
    Q_GADGET
    QML_VALUE_TYPE(segmentedButtonStyle)
    Q_PROPERTY(veltrane::TextStyle textStyle MEMBER textStyle)
public:
    TextStyle textStyle;

    bool operator==(const SegmentedButtonStyle &) const = default;
};

class AppBarStyle {
    Q_GADGET
    QML_VALUE_TYPE(appBarStyle)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor foreground MEMBER foreground)
    Q_PROPERTY(qreal elevation MEMBER elevation)
    Q_PROPERTY(qreal scrolledUnderElevation MEMBER scrolledUnderElevation)
    Q_PROPERTY(QColor surfaceTint MEMBER surfaceTint)
    Q_PROPERTY(QColor iconColor MEMBER iconColor)
    Q_PROPERTY(bool centerTitle MEMBER centerTitle)
    Q_PROPERTY(qreal titleSpacing MEMBER titleSpacing)
    Q_PROPERTY(veltrane::TextStyle titleStyle MEMBER titleStyle)
public:
    QColor background, foreground;
    qreal elevation = 0;
    qreal scrolledUnderElevation = 0;
    QColor surfaceTint = Qt::transparent;
    QColor iconColor;
    bool centerTitle = false;
    qreal titleSpacing = 20;
    TextStyle titleStyle;

    bool operator==(const AppBarStyle &) const = default;
};

class CardStyle {
    Q_GADGET
    QML_VALUE_TYPE(cardStyle)
    Q_PROPERTY(QColor color MEMBER color)
    Q_PROPERTY(QColor shadowColor MEMBER shadowColor)
    Q_PROPERTY(qreal elevation MEMBER elevation)
    Q_PROPERTY(qreal radius MEMBER radius)
    Q_PROPERTY(qreal borderWidth MEMBER borderWidth)
    Q_PROPERTY(QColor borderColor MEMBER borderColor)
    Q_PROPERTY(bool clipAntiAlias MEMBER clipAntiAlias)
public:
    QColor color, shadowColor;
    qreal elevation = 0;
    qreal radius = 8;
    qreal borderWidth = 1;
    QColor borderColor;
    bool clipAntiAlias = true;

    bool operator==(const CardStyle &) const = default;
};

class NavigationBarStyle {
    Q_GADGET
    QML_VALUE_TYPE(navigationBarStyle)
    Q_PROPERTY(qreal height MEMBER height)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor indicator MEMBER indicator)
    Q_PROPERTY(veltrane::TextStyle labelStyle MEMBER labelStyle)
    Q_PROPERTY(veltrane::TextStyle selectedLabelStyle MEMBER selectedLabelStyle)
    Q_PROPERTY(QColor iconColor MEMBER iconColor)
    Q_PROPERTY(QColor selectedIconColor MEMBER selectedIconColor)
public:
    qreal height = 70;
    QColor background, indicator;
    TextStyle labelStyle, selectedLabelStyle;
    QColor iconColor, selectedIconColor;

    bool operator==(const NavigationBarStyle &) const = default;
};

class NavigationRailStyle {
    Q_GADGET
    QML_VALUE_TYPE(navigationRailStyle)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor indicator MEMBER indicator)
    Q_PROPERTY(veltrane::TextStyle labelStyle MEMBER labelStyle)
    Q_PROPERTY(veltrane::TextStyle selectedLabelStyle MEMBER selectedLabelStyle)
    Q_PROPERTY(QColor iconColor MEMBER iconColor)
    Q_PROPERTY(QColor selectedIconColor MEMBER selectedIconColor)
public:
    QColor background, indicator;
    TextStyle labelStyle, selectedLabelStyle;
    QColor iconColor, selectedIconColor;

    bool operator==(const NavigationRailStyle &) const = default;
};

// Filled, text and outlined buttons. The text style carries the foreground.
class ButtonStyle {
    Q_GADGET
    QML_VALUE_TYPE(buttonStyle)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor foreground MEMBER foreground)
    Q_PROPERTY(qreal radius MEMBER radius)
    Q_PROPERTY(qreal horizontalPadding MEMBER horizontalPadding)
    Q_PROPERTY(qreal verticalPadding MEMBER verticalPadding)
    Q_PROPERTY(qreal borderWidth MEMBER borderWidth)
    Q_PROPERTY(QColor borderColor MEMBER borderColor)
    Q_PROPERTY(veltrane::TextStyle textStyle MEMBER textStyle)
public:
    QColor background = Qt::transparent;
    QColor foreground;
    qreal radius = 20;
    qreal horizontalPadding = 12;
    qreal verticalPadding = 8;
    qreal borderWidth = 0;
    QColor borderColor = Qt::transparent;
    TextStyle textStyle;

    bool operator==(const ButtonStyle &) const = default;
};

class InputFieldStyle {
    Q_GADGET
    QML_VALUE_TYPE(inputFieldStyle)
    Q_PROPERTY(bool filled MEMBER filled)
    Q_PROPERTY(QColor fill MEMBER fill)
    Q_PROPERTY(veltrane::TextStyle labelStyle MEMBER labelStyle)
    Q_PROPERTY(veltrane::TextStyle hintStyle MEMBER hintStyle)
    Q_PROPERTY(bool floatingLabel MEMBER floatingLabel)
    Q_PROPERTY(bool dense MEMBER dense)
    Q_PROPERTY(bool collapsed MEMBER collapsed)
    Q_PROPERTY(qreal horizontalPadding MEMBER horizontalPadding)
    Q_PROPERTY(qreal verticalPadding MEMBER verticalPadding)
    Q_PROPERTY(QColor prefixIconColor MEMBER prefixIconColor)
    Q_PROPERTY(qreal borderRadius MEMBER borderRadius)
    Q_PROPERTY(qreal borderWidth MEMBER borderWidth)
    Q_PROPERTY(QColor borderColor MEMBER borderColor)
    Q_PROPERTY(QColor focusedBorderColor MEMBER focusedBorderColor)
    Q_PROPERTY(bool alignLabelWithHint MEMBER alignLabelWithHint)
public:
    bool filled = true;
    QColor fill;
    TextStyle labelStyle, hintStyle;
    // Floats automatically, aligned at the start.
    bool floatingLabel = true;
    bool dense = false;
    bool collapsed = false;
    qreal horizontalPadding = 14;
    qreal verticalPadding = 13;
    QColor prefixIconColor;
    qreal borderRadius = 4;
    qreal borderWidth = 1;
    QColor borderColor, focusedBorderColor;
    bool alignLabelWithHint = false;

    bool operator==(const InputFieldStyle &) const = default;
};

class ChipStyle {
    Q_GADGET
    QML_VALUE_TYPE(chipStyle)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(veltrane::TextStyle labelStyle MEMBER labelStyle)
    Q_PROPERTY(QColor selectedColor MEMBER selectedColor)
    // The label on a selected chip, which must read on selectedColor.
    Q_PROPERTY(QColor selectedLabelColor MEMBER selectedLabelColor)
    Q_PROPERTY(qreal radius MEMBER radius)
    Q_PROPERTY(qreal borderWidth MEMBER borderWidth)
    Q_PROPERTY(QColor borderColor MEMBER borderColor)
public:
    QColor background;
    TextStyle labelStyle;
    QColor selectedColor, selectedLabelColor;
    qreal radius = 20;
    qreal borderWidth = 1;
    QColor borderColor;

    bool operator==(const ChipStyle &) const = default;
};

// An on/off switch: its track and knob in each state. Every part keeps 3:1
// against the page, a card and a dialog, and the on knob against its track,
// so the state reads without colour vision of fine shades (Material's own
// grey knob and translucent tracks do not).
class SwitchStyle {
    Q_GADGET
    QML_VALUE_TYPE(switchStyle)
    Q_PROPERTY(QColor trackOff MEMBER trackOff)
    Q_PROPERTY(QColor knobOff MEMBER knobOff)
    Q_PROPERTY(QColor trackOn MEMBER trackOn)
    Q_PROPERTY(QColor knobOn MEMBER knobOn)
    Q_PROPERTY(QColor knobOnRim MEMBER knobOnRim)
public:
    QColor trackOff, knobOff, trackOn, knobOn;
    // The on knob's rim, where it stands out of the track onto the surface.
    QColor knobOnRim;

    bool operator==(const SwitchStyle &) const = default;
};

class SnackBarStyle {
    Q_GADGET
    QML_VALUE_TYPE(snackBarStyle)
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(veltrane::TextStyle textStyle MEMBER textStyle)
    // The action's label, which must read on the bar in both themes.
    Q_PROPERTY(QColor actionColor MEMBER actionColor)
    Q_PROPERTY(qreal radius MEMBER radius)
    Q_PROPERTY(bool floating MEMBER floating)
public:
    QColor background;
    TextStyle textStyle;
    QColor actionColor;
    qreal radius = 8;
    bool floating = true;

    bool operator==(const SnackBarStyle &) const = default;
};

// Colours of our own beyond the scheme and the component styles.
class AccentStyle {
    Q_GADGET
    QML_VALUE_TYPE(accentStyle)
    // The brand gold, the same under both brightnesses (the filter mark).
    Q_PROPERTY(QColor gold MEMBER gold)
    // The drawn cover of a book without a picture, the same under both
    // brightnesses: a diagonal gradient, a frame and an icon in gold, the title.
    Q_PROPERTY(QColor coverTop MEMBER coverTop)
    Q_PROPERTY(QColor coverBottom MEMBER coverBottom)
    Q_PROPERTY(QColor coverTitle MEMBER coverTitle)
    // The full drop shadow under a cover; its layers split the opacity.
    Q_PROPERTY(QColor coverShadow MEMBER coverShadow)
    // The dim behind modal dialogs and sheets (Material's own is light grey
    // in the dark theme too).
    Q_PROPERTY(QColor scrim MEMBER scrim)
    // A lit rating star.
    Q_PROPERTY(QColor star MEMBER star)
public:
    QColor gold, coverTop, coverBottom, coverTitle, coverShadow, scrim, star;

    bool operator==(const AccentStyle &) const = default;
};

// The complete theme of one brightness.
class ThemeData {
    Q_GADGET
    QML_VALUE_TYPE(themeData)
    Q_PROPERTY(bool dark MEMBER dark)
    Q_PROPERTY(QString defaultFamily MEMBER defaultFamily)
    Q_PROPERTY(veltrane::ColorScheme scheme MEMBER scheme)
    Q_PROPERTY(veltrane::TextTheme text MEMBER text)
    Q_PROPERTY(veltrane::TextStyle eyebrow MEMBER eyebrow)
    Q_PROPERTY(veltrane::PageStyle page MEMBER page)
    Q_PROPERTY(veltrane::DividerStyle divider MEMBER divider)
    Q_PROPERTY(veltrane::ListTileStyle listTile MEMBER listTile)
    Q_PROPERTY(veltrane::DialogStyle dialog MEMBER dialog)
    Q_PROPERTY(veltrane::BottomSheetStyle bottomSheet MEMBER bottomSheet)
    Q_PROPERTY(veltrane::PopupMenuStyle popupMenu MEMBER popupMenu)
    Q_PROPERTY(veltrane::SegmentedButtonStyle segmentedButton MEMBER segmentedButton)
    Q_PROPERTY(veltrane::AppBarStyle appBar MEMBER appBar)
    Q_PROPERTY(veltrane::CardStyle card MEMBER card)
    Q_PROPERTY(veltrane::NavigationBarStyle navigationBar MEMBER navigationBar)
    Q_PROPERTY(veltrane::NavigationRailStyle navigationRail MEMBER navigationRail)
    Q_PROPERTY(veltrane::ButtonStyle filledButton MEMBER filledButton)
    Q_PROPERTY(veltrane::ButtonStyle textButton MEMBER textButton)
    Q_PROPERTY(veltrane::ButtonStyle outlinedButton MEMBER outlinedButton)
    Q_PROPERTY(veltrane::InputFieldStyle inputField MEMBER inputField)
    Q_PROPERTY(veltrane::ChipStyle chip MEMBER chip)
    Q_PROPERTY(veltrane::SwitchStyle switchStyle MEMBER switchStyle)
    Q_PROPERTY(veltrane::SnackBarStyle snackBar MEMBER snackBar)
    Q_PROPERTY(veltrane::AccentStyle accent MEMBER accent)

public:
    bool dark = false;
    QString defaultFamily;
    ColorScheme scheme;
    TextTheme text;
    TextStyle eyebrow;
    PageStyle page;
    DividerStyle divider;
    ListTileStyle listTile;
    DialogStyle dialog;
    BottomSheetStyle bottomSheet;
    PopupMenuStyle popupMenu;
    SegmentedButtonStyle segmentedButton;
    AppBarStyle appBar;
    CardStyle card;
    NavigationBarStyle navigationBar;
    NavigationRailStyle navigationRail;
    ButtonStyle filledButton, textButton, outlinedButton;
    InputFieldStyle inputField;
    ChipStyle chip;
    SwitchStyle switchStyle;
    SnackBarStyle snackBar;
    AccentStyle accent;

    bool operator==(const ThemeData &) const = default;
};

// The application's look: the dark and the light theme, the type families
// and the eyebrow captions, and the theme in force. One instance per QML
// engine; the base themes are built once per process.
//
// QML reads the theme in force as AppTheme.current: the application view
// sets appliedDark when it applies the user's mode (light, dark, or the
// desktop's, systemDark), so every component follows the same switch. Text
// sizes follow the desktop's text scale (textScale): every style of dark,
// light and current is that many times its base size.
class AppTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(veltrane::ThemeData current READ current NOTIFY currentChanged)
    Q_PROPERTY(veltrane::ThemeData dark READ darkTheme NOTIFY textScaleChanged)
    Q_PROPERTY(veltrane::ThemeData light READ lightTheme NOTIFY textScaleChanged)
    // The eyebrow caption style of the theme in force.
    Q_PROPERTY(veltrane::TextStyle eyebrow READ eyebrow NOTIFY currentChanged)
    // Whether the dark theme is in force; dark until the view says otherwise.
    Q_PROPERTY(bool appliedDark READ appliedDark WRITE setAppliedDark NOTIFY currentChanged)
    // The desktop's brightness, which the "system" mode follows.
    Q_PROPERTY(bool systemDark READ systemDark NOTIFY systemDarkChanged)
    // The desktop's text scale factor (1 for normal text).
    Q_PROPERTY(qreal textScale READ textScale NOTIFY textScaleChanged)
    Q_PROPERTY(QString bodyFamily READ bodyFamily CONSTANT)
    Q_PROPERTY(QString displayFamily READ displayFamily CONSTANT)
    Q_PROPERTY(int animationDuration READ animationDuration CONSTANT)

public:
    // With a null `desktop` it follows the application's own font and
    // palette (DesktopSettings without a source), as it does once `desktop`
    // is destroyed.
    // Not default-constructible, so that QML engines make it through create().
    explicit AppTheme(DesktopSettings *desktop, QObject *parent = nullptr);

    // The engine's instance, with the desktop settings handed to that engine.
    static AppTheme *create(QQmlEngine *qml, QJSEngine *js);
    // The desktop settings that the engine's theme follows, from now on;
    // call before loading anything for the first frame to use them.
    static void useDesktopSettings(QQmlEngine &engine, DesktopSettings *desktop);

    // The unscaled themes.
    static const ThemeData &dark();
    static const ThemeData &light();
    // `theme` with every text size times `scale`.
    static ThemeData scaled(const ThemeData &theme, qreal scale);

    ThemeData current() const { return m_appliedDark ? m_dark : m_light; }
    TextStyle eyebrow() const { return current().eyebrow; }
    bool appliedDark() const { return m_appliedDark; }
    void setAppliedDark(bool dark);
    bool systemDark() const;
    qreal textScale() const;

    static QString bodyFamily() { return QStringLiteral("Inter"); }
    static QString displayFamily() { return QStringLiteral("Cormorant Garamond"); }
    // Length of the cross-fade when the theme changes, in milliseconds.
    static int animationDuration() { return 200; }

    // The stored theme mode: dark when nothing is stored (or still loading),
    // "light" and "dark" select those, any other text the system's.
    static ThemeMode modeFromStored(const std::optional<QString> &stored);
    static bool usesDark(ThemeMode mode, bool platformIsDark);

    // Registers the bundled font files (qrc:/fonts) with the font database
    // and returns the families they provide. Safe to call more than once.
    static QStringList loadFonts();

signals:
    void currentChanged();
    void systemDarkChanged();
    void textScaleChanged();

private:
    ThemeData darkTheme() const { return m_dark; }
    ThemeData lightTheme() const { return m_light; }
    void setDesktop(DesktopSettings *desktop);
    void rescale();

    static ThemeData _build(bool dark, const ColorScheme &scheme);

    DesktopSettings *m_desktop = nullptr;
    DesktopSettings *m_ownDesktop = nullptr;
    bool m_appliedDark = true;
    bool m_lastSystemDark = false;
    qreal m_scale = 1;
    ThemeData m_dark, m_light;
};

} // namespace veltrane
