#pragma once

// The open library's copies with a series, as the series screen shows them:
// one group per series text, its copies in reading order, and each group's
// figures (copies, owned copies, the volume numbers missing below the
// highest one present).
//
// Texts compare as QString does (UTF-16 code units, letter case matters),
// never through an SQL collation, so "Dune" and "dune" are two groups with
// "Dune" first.
//
// Missing numbers come from the numbers held, not from walking 1 … top: a
// year or 1e15 used as a volume number costs no more than a small one. A
// group lists at most kMissingShown of them and counts the rest.

#include "data/models/book.h"

#include <QList>
#include <QString>

namespace veltrane {

struct SeriesGroup {
    // The series text exactly as stored.
    QString series;
    // Reading order: by number, a copy without one as if numbered
    // 1,000,000,000; ties in row id order.
    QList<Book> copies;
    qint64 owned = 0;
    // The first missing numbers, ascending, at most kMissingShown.
    QList<double> missing;
    // How many numbers are missing in all (at least missing.size()).
    qint64 missingCount = 0;
};

class SeriesGroups {
public:
    static constexpr int kMissingShown = 100;
    // Where a copy without a number sorts.
    static constexpr double kUnnumbered = 1e9;

    // Groups in code-unit order of their series text; copies without a
    // series are left out.
    static QList<SeriesGroup> group(const QList<Book> &copies);

    // A copy in the library list that is on the shelf or on loan.
    static bool isOwned(const Book &copy);
    // Finite and without a fraction.
    static bool isWhole(double number);
    // A whole number without a decimal point ("3"), any other as the
    // shortest text that reads back as the same number ("2.5").
    static QString numberText(double number);
    // "#3 · Owned", "#2.5 · Wanted", "Sold".
    static QString tileLabel(const Book &copy);
    // "3 books · 2 owned".
    static QString subtitle(const SeriesGroup &group);
    // "Not owned #4" per missing number shown, then "…and N more" for the rest.
    static QStringList missingPills(const SeriesGroup &group);
};

} // namespace veltrane
