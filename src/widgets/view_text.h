#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class ColorScheme;

// Tones of an inline settings note; each fixes a colour and an icon.
namespace SettingsNoteTone {
Q_NAMESPACE
QML_ELEMENT
enum Tone { Info, Success, Error };
Q_ENUM_NS(Tone)
} // namespace SettingsNoteTone

// The colour of every hairline between detail rows: on-surface at 10 %.
QColor detailHairline(const ColorScheme &scheme);
QColor detailHairline(bool dark);

// The colour that tints a note's icon, fill and border.
QColor settingsNoteToneColor(SettingsNoteTone::Tone tone, const ColorScheme &scheme);
// The note's text colour: the error colour for errors, else on-surface.
QColor settingsNoteTextColor(SettingsNoteTone::Tone tone, const ColorScheme &scheme);
// A status pill's colour: primary when highlighted, else on-surface-variant.
QColor statusPillColor(bool highlighted, const ColorScheme &scheme);

// The text functions and small view rules for QML. Epoch times arrive as
// JavaScript numbers; "dark" is Material.theme === Material.Dark.
class ViewText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ViewText(QObject *parent = nullptr) : QObject(parent) {}

    Q_INVOKABLE QString count(double n) const;
    Q_INVOKABLE QString plural(double n, const QString &singular, const QString &pluralNoun = {}) const;
    Q_INVOKABLE QString copies(double n) const;
    Q_INVOKABLE QString friendlyDate(double epochMs) const;
    Q_INVOKABLE QString friendlyDateTime(double epochMs) const;

    Q_INVOKABLE QColor detailHairline(bool dark) const;
    Q_INVOKABLE QColor noteToneColor(int tone, bool dark) const;
    Q_INVOKABLE QColor noteTextColor(int tone, bool dark) const;
    Q_INVOKABLE QColor pillColor(bool highlighted, bool dark) const;

    Q_INVOKABLE int statGridColumns(double width, double textScale) const;
    // The cells (x, y, width, height rects) of the tiles, in tile order.
    Q_INVOKABLE QVariantList statGridCells(double width, double textScale,
                                           const QVariantList &tileHeights) const;
    Q_INVOKABLE double statGridHeight(double width, double textScale,
                                      const QVariantList &tileHeights) const;
};

} // namespace veltrane
