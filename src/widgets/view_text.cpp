/*
 * Gives QML the text functions, colour choices and grid layout of the C++ side. ViewText keeps no
 * state: it converts what QML passes (doubles to whole numbers, an int to a tone, the dark flag to
 * a colour scheme) and calls the free functions of the namespace. The colour rules themselves take
 * a scheme, so C++ code can use them without ViewText.
 */
#include "widgets/view_text.h"

#include "theme/app_theme.h"
#include "util/text_format.h"
#include "widgets/stat_grid_layout.h"

#include <QRectF>
#include <cmath>

namespace veltrane {

namespace {

const ColorScheme &schemeOf(bool dark)
{
    return dark ? AppTheme::dark().scheme : AppTheme::light().scheme;
}

QColor withAlpha(QColor c, qreal alpha)
{
    // QColor takes alpha as an integer from 0 to 255: 0.10 becomes 25.5, rounded to 26.
    c.setAlpha(int(std::lround(alpha * 255.0)));
    return c;
}

// The on-surface-variant colour, or on-surface where the scheme has none.
QColor mutedColor(const ColorScheme &scheme)
{
    return scheme.onSurfaceVariant.isValid() ? scheme.onSurfaceVariant : scheme.onSurface;
}

// QML passes the tone as a plain int, so a number outside the enum is possible; it falls back to
// Info.
SettingsNoteTone::Tone toTone(int tone)
{
    switch (tone) {
    case SettingsNoteTone::Success:
        return SettingsNoteTone::Success;
    case SettingsNoteTone::Error:
        return SettingsNoteTone::Error;
    default:
        return SettingsNoteTone::Info;
    }
}

// JavaScript numbers are doubles; counts and times are whole numbers.
qint64 whole(double n)
{
    // NaN and the infinities become 0, since llround has no defined result for them. Halves round
    // away from zero: 2.5 gives 3.
    return std::isfinite(n) ? static_cast<qint64>(std::llround(n)) : 0;
}

QList<qreal> heightsOf(const QVariantList &list)
{
    QList<qreal> heights;
    heights.reserve(list.size());
    // An entry that does not convert to a number becomes 0 rather than being skipped, so heights
    // and cells stay matched to the tiles by index.
    for (const QVariant &v : list)
        heights.append(v.toReal());
    return heights;
}

} // namespace

QColor detailHairline(const ColorScheme &scheme)
{
    return withAlpha(scheme.onSurface, 0.10);
}

QColor detailHairline(bool dark)
{
    return detailHairline(schemeOf(dark));
}

QColor settingsNoteToneColor(SettingsNoteTone::Tone tone, const ColorScheme &scheme)
{
    // Info leaves the switch for the muted colour below, which also answers a value outside the
    // enum.
    switch (tone) {
    case SettingsNoteTone::Success:
        return scheme.primary;
    case SettingsNoteTone::Error:
        return scheme.error;
    case SettingsNoteTone::Info:
        break;
    }
    return mutedColor(scheme);
}

QColor settingsNoteTextColor(SettingsNoteTone::Tone tone, const ColorScheme &scheme)
{
    return tone == SettingsNoteTone::Error ? scheme.error : scheme.onSurface;
}

QColor statusPillColor(bool highlighted, const ColorScheme &scheme)
{
    return highlighted ? scheme.primary : mutedColor(scheme);
}

// The veltrane:: prefix is required here and in the methods below: an unqualified name would find
// the member first, and count() would call itself without end.
QString ViewText::count(double n) const { return veltrane::count(whole(n)); }

QString ViewText::plural(double n, const QString &singular, const QString &pluralNoun) const
{
    return veltrane::plural(whole(n), singular, pluralNoun);
}

QString ViewText::copies(double n) const { return veltrane::copies(whole(n)); }

QString ViewText::friendlyDate(double epochMs) const { return veltrane::friendlyDate(whole(epochMs)); }

QString ViewText::friendlyDateTime(double epochMs) const
{
    return veltrane::friendlyDateTime(whole(epochMs));
}

QColor ViewText::detailHairline(bool dark) const { return veltrane::detailHairline(dark); }

QColor ViewText::noteToneColor(int tone, bool dark) const
{
    return settingsNoteToneColor(toTone(tone), schemeOf(dark));
}

QColor ViewText::noteTextColor(int tone, bool dark) const
{
    return settingsNoteTextColor(toTone(tone), schemeOf(dark));
}

QColor ViewText::pillColor(bool highlighted, bool dark) const
{
    return statusPillColor(highlighted, schemeOf(dark));
}

int ViewText::statGridColumns(double width, double textScale) const
{
    return veltrane::statGridColumns(width, textScale);
}

QVariantList ViewText::statGridCells(double width, double textScale,
                                     const QVariantList &tileHeights) const
{
    // statGridCells() and statGridHeight() each compute the whole layout anew, so they agree only
    // when called with the same width, scale and heights.
    const StatGridLayout layout = layoutStatGrid(width, textScale, heightsOf(tileHeights));
    QVariantList cells;
    cells.reserve(layout.cells.size());
    for (const QRectF &r : layout.cells)
        cells.append(QVariant::fromValue(r));
    return cells;
}

double ViewText::statGridHeight(double width, double textScale, const QVariantList &tileHeights) const
{
    return layoutStatGrid(width, textScale, heightsOf(tileHeights)).height;
}

} // namespace veltrane
