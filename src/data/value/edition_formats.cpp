/*
 * Keeps the fixed list of bindings and answers every lookup by a linear search through it, so a
 * new entry there reaches the index, the validity check and the label together.
 */
#include "data/value/edition_formats.h"

namespace veltrane {

const QList<EditionFormat> &editionFormats()
{
    // Built on the first call and never changed, so references to it stay valid. Reordering
    // entries changes the positions editionFormatIndex() returns.
    static const QList<EditionFormat> formats = {
        {QStringLiteral("unknown"), QStringLiteral("Not sure")},
        {QStringLiteral("hardcover"), QStringLiteral("Hardcover")},
        {QStringLiteral("paperback"), QStringLiteral("Paperback")},
        {QStringLiteral("mass_market"), QStringLiteral("Mass-market paperback")},
        {QStringLiteral("board_book"), QStringLiteral("Board book")},
        {QStringLiteral("ebook"), QStringLiteral("eBook")},
        {QStringLiteral("audiobook"), QStringLiteral("Audiobook")},
    };
    return formats;
}

std::optional<qsizetype> editionFormatIndex(const QString &key)
{
    const QList<EditionFormat> &formats = editionFormats();
    for (qsizetype i = 0; i < formats.size(); ++i)
        if (formats[i].key == key)
            return i;
    return std::nullopt;
}

bool isEditionFormat(const QString &key)
{
    return editionFormatIndex(key).has_value();
}

QString editionFormatLabel(const QString &key)
{
    if (const std::optional<qsizetype> index = editionFormatIndex(key))
        return editionFormats()[*index].label;
    // Works on a copy of the key: "large_print" is shown as "large print", and an empty key gives
    // an empty label.
    QString label = key;
    label.replace(QLatin1Char('_'), QLatin1Char(' '));
    return label;
}

} // namespace veltrane
