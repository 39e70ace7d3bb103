#pragma once

#include <QString>

#include <string_view>

namespace veltrane {

// True for the code points that trimming removes: 9-13, 32, 133, 160, 5760,
// 8192-8202, 8232, 8233, 8239, 8287, 12288 and 65279. SQL that must agree
// with trimText spells out the same list (kTrimCharsSql).
bool isTrimmable(char32_t c) noexcept;

// Removes the trimmable code points at both ends.
QString trimText(const QString &text);
// The same, as a view into `text`.
QStringView trimView(QStringView text) noexcept;

// UTF-8 bytes as text, a leading U+FEFF included. QString::fromUtf8 and
// fromStdString take one for a byte-order mark and drop it, so a stored
// text that begins with it would lose its first character; whatever is read
// back from a library or a record goes through this instead.
QString utf8Text(const char *data, qsizetype size);
inline QString utf8Text(std::string_view text) { return utf8Text(text.data(), qsizetype(text.size())); }

// The trimmable code points as a UTF-8 string, for SQL trim(x, ?) bound as a parameter.
const QString &trimCharacters();

// How much of a stored text a screen lays out: a line of the copy (title,
// authors, series, publisher, a shelf, a tag, …) and a text of several
// paragraphs (description, notes). Laying out a text of a mebibyte stops the
// interface for minutes; what is stored is never cut, only what is shown.
inline constexpr qsizetype kShownLineLength = 2000;
inline constexpr qsizetype kShownTextLength = 20000;

// `text` when it has at most `limit` UTF-16 units (shared, not copied);
// otherwise its start, cut before the unit at `limit` or earlier so that no
// character (a surrogate pair, a letter with its combining marks) is split,
// followed by "…".
QString displayText(const QString &text, qsizetype limit = kShownLineLength);

// Stored texts on one line, joined by " \u00b7 ": each cut as a line is, no
// more of them than a line holds, and the line cut as one. `textOf` gives
// an entry's text.
template <typename Entries, typename TextOf>
QString displayList(const Entries &entries, TextOf textOf)
{
    QString line;
    for (const auto &entry : entries) {
        if (line.size() > kShownLineLength)
            break;
        if (!line.isEmpty())
            line += QStringLiteral(" \u00b7 ");
        line += displayText(textOf(entry));
    }
    return displayText(line);
}

} // namespace veltrane
