#pragma once

// What a view-model hands to QML, read as QML reads it, to tell how long the
// texts it would lay out are.

#include "util/text.h"

#include <QObject>
#include <QString>

#include <gtest/gtest.h>

namespace veltrane::test {

// The most a property or role built of cut texts may hold: a description's
// worth and a few lines around it, far from any whole text of a mebibyte.
inline constexpr qsizetype kShownAtMost = 2 * kShownTextLength;

struct LongestText {
    QString where; // "title", "rows[0].subtitle", "rows:2:notes", …
    qsizetype length = 0;
};

// The longest text among a model's properties: its string properties, the
// strings inside list and map properties, and every role of every row of
// the item models it is or holds as a property (QObject properties are not
// followed further). Addresses are handed on, not laid out: properties,
// keys and roles named as one (a link, a cover URL or path) are left out.
LongestText longestShownText(const QObject &model);

// Whether `shown` holds the start of `stored`, nearly `limit` UTF-16 units
// of it (a cut backs off at most a character), followed by "…", with at most
// a few words of the screen's own around it: what a screen may show of a
// text that is longer than it lays out.
::testing::AssertionResult showsStartOf(const QString &shown, const QString &stored, qsizetype limit);

} // namespace veltrane::test
