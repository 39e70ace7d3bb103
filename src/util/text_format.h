#pragma once

#include <QString>
#include <QtGlobal>

class QDateTime;

namespace veltrane {

// The one way screens write counts and dates, so they read the same everywhere.

// n in the en-US decimal pattern with comma grouping: 1234 gives "1,234".
QString count(qint64 n);

// "1 book", "0 books", "-1 books"; pluralNoun replaces the appended "s" when given.
QString plural(qint64 n, const QString &singular, const QString &pluralNoun = {});

// "1 copy", "3 copies".
QString copies(qint64 n);

// The local calendar date of an epoch-ms time, en-US abbreviated month form:
// "Dec 15, 2026". No relative words such as today. An invalid time gives "".
QString friendlyDate(qint64 epochMs);
QString friendlyDate(const QDateTime &time);

// The date above, a blank and the 12-hour time: "Dec 15, 2026 3:07 PM".
QString friendlyDateTime(qint64 epochMs);
QString friendlyDateTime(const QDateTime &time);

} // namespace veltrane
