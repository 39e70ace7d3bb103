#pragma once

#include <QString>

namespace veltrane {

// True for the code points that trimming removes: 9-13, 32, 133, 160, 5760,
// 8192-8202, 8232, 8233, 8239, 8287, 12288 and 65279. SQL that must agree
// with trimText spells out the same list (kTrimCharsSql).
bool isTrimmable(char32_t c) noexcept;

// Removes the trimmable code points at both ends.
QString trimText(const QString &text);
// The same, as a view into `text`.
QStringView trimView(QStringView text) noexcept;

// The trimmable code points as a UTF-8 string, for SQL trim(x, ?) bound as a parameter.
const QString &trimCharacters();

} // namespace veltrane
