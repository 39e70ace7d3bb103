/*
 * Groups copies by their exact series text, sorts the groups by text and the copies by number, and
 * works out which whole numbers no owned copy fills. The group function builds each sorted list
 * first, then countGaps derives the owned and missing figures from it. The subtitle and the pills
 * are made from those finished figures, while a tile label needs just one copy. No state is kept
 * between calls.
 */
#include "data/series/series_groups.h"

#include "util/text_format.h"

#include <QHash>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrane {

namespace {

double seriesSortKey(const Book &copy)
{
    // NaN has no place in an order; it sorts with the unnumbered copies.
    if (!copy.seriesIndex || std::isnan(*copy.seriesIndex))
        return SeriesGroups::kUnnumbered;
    return *copy.seriesIndex;
}

QString tileState(const Book &copy)
{
    // The list is tested first, so a wishlist copy is "Wanted" whatever its ownership state says.
    if (copy.list == BookList::wishlist)
        return QStringLiteral("Wanted");
    switch (copy.ownershipState) {
    case OwnershipState::active:
        return copy.status == ReadingStatus::read ? QStringLiteral("Owned · read") : QStringLiteral("Owned");
    case OwnershipState::loaned:
        // Having been read outranks the loan: a lent copy shows "On loan" only while its status is
        // something other than read.
        return copy.status == ReadingStatus::read ? QStringLiteral("Owned · read") : QStringLiteral("On loan");
    case OwnershipState::sold:
        return QStringLiteral("Sold");
    case OwnershipState::gifted:
        return QStringLiteral("Given away");
    case OwnershipState::donated:
        return QStringLiteral("Donated");
    case OwnershipState::lost:
        return QStringLiteral("Lost");
    }
    return QStringLiteral("Owned");
}

// The figures of a group whose copies are in place.
void countGaps(SeriesGroup &group)
{
    // Example: owned copies numbered 1, 2, 2 and 2.5 and a wishlist copy numbered 5 give owned 4,
    // top 5 and held {1, 2}, so 3 numbers are missing: 3, 4 and 5. A copy that is not owned can
    // raise the top but fills no gap.
    double top = 0;
    std::vector<double> held;
    for (const Book &copy : group.copies) {
        const bool owned = SeriesGroups::isOwned(copy);
        if (owned)
            ++group.owned;
        // This comes after the owned count, so an owned copy with a fractional number or none
        // still counts as owned, yet has no say in the gaps.
        if (!copy.seriesIndex || !SeriesGroups::isWhole(*copy.seriesIndex))
            continue;
        top = std::max(top, *copy.seriesIndex);
        if (owned && *copy.seriesIndex >= 1)
            held.push_back(*copy.seriesIndex);
    }
    if (top < 1)
        return;
    // Duplicates must go, and the order must rise. A second 2 would be subtracted twice from the
    // top, and in the loop below it would hold next in place, so that every later held number was
    // listed as missing.
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());

    // Every held number is at most the top, so the rest are missing.
    const double missing = top - double(held.size());
    // Converting a double beyond the range of qint64 is undefined, so the count is capped. The
    // largest qint64 rounds up to 2^63 as a double, which is why the test is >= and not >.
    group.missingCount = missing >= double(std::numeric_limits<qint64>::max())
        ? std::numeric_limits<qint64>::max()
        : qint64(missing);

    // The first few: each held number skipped costs one step, so this ends
    // within kMissingShown + held.size() steps whatever the top.
    std::size_t next = 0;
    for (double n = 1; n <= top && group.missing.size() < SeriesGroups::kMissingShown; ++n) {
        if (next < held.size() && held[next] == n) {
            ++next;
            continue;
        }
        group.missing.append(n);
    }
}

} // namespace

bool SeriesGroups::isOwned(const Book &copy)
{
    return copy.list == BookList::library
        && (copy.ownershipState == OwnershipState::active || copy.ownershipState == OwnershipState::loaned);
}

bool SeriesGroups::isWhole(double number)
{
    // The finite test is needed because infinity equals its own floor and would pass as whole.
    return std::isfinite(number) && std::floor(number) == number;
}

QString SeriesGroups::numberText(double number)
{
    if (number == 0)
        return QStringLiteral("0"); // not "-0"
    // Fixed notation keeps a large whole number free of an exponent. Other numbers get the
    // shortest digits that read back as the same value, so 2.5 stays "2.5".
    if (isWhole(number))
        return QString::number(number, 'f', 0);
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

QString SeriesGroups::tileLabel(const Book &copy)
{
    if (!copy.seriesIndex)
        return tileState(copy);
    // An owned, read copy numbered 2.5 gives "#2.5 · Owned · read".
    return QLatin1Char('#') + numberText(*copy.seriesIndex) + QStringLiteral(" · ") + tileState(copy);
}

QString SeriesGroups::subtitle(const SeriesGroup &group)
{
    return plural(group.copies.size(), QStringLiteral("book")) + QStringLiteral(" · ") + QString::number(group.owned)
        + QStringLiteral(" owned");
}

QStringList SeriesGroups::missingPills(const SeriesGroup &group)
{
    QStringList out;
    out.reserve(group.missing.size() + 1);
    for (double n : group.missing)
        out.append(QStringLiteral("Not owned #") + numberText(n));
    // The missing list stops at kMissingShown while missingCount covers all gaps, so the
    // difference is what the pills leave out: 12 missing with 5 listed ends in "…and 7 more".
    if (group.missingCount > group.missing.size())
        out.append(QStringLiteral("…and ") + count(group.missingCount - group.missing.size()) + QStringLiteral(" more"));
    return out;
}

QList<SeriesGroup> SeriesGroups::group(const QList<Book> &copies)
{
    // One bucket per series text, found by hash; then the buckets sorted by
    // their text and each bucket by number. Sorting every copy by its text
    // compared texts some fifteen times per copy in a large library, most of
    // the grouping's time.
    QHash<QString, std::size_t> bucketOf;
    // The buckets point into copies, which stays unchanged for the whole call; the books
    // themselves are copied only once, into their finished group.
    std::vector<std::vector<const Book *>> buckets;
    for (const Book &copy : copies) {
        // A copy without a series joins no group, but one whose series is an empty text does form
        // a group.
        if (!copy.series)
            continue;
        auto found = bucketOf.constFind(*copy.series);
        if (found == bucketOf.constEnd()) {
            // The size is taken before the new bucket is added, so it is that bucket's index. The
            // first copy is pushed right after, so no bucket stays empty and the front() calls
            // below have an element to read.
            found = bucketOf.insert(*copy.series, buckets.size());
            buckets.emplace_back();
        }
        buckets[*found].push_back(&copy);
    }
    std::vector<std::size_t> order(buckets.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&buckets](std::size_t a, std::size_t b) {
        return QString::compare(*buckets[a].front()->series, *buckets[b].front()->series, Qt::CaseSensitive) < 0;
    });

    QList<SeriesGroup> groups;
    groups.reserve(qsizetype(buckets.size()));
    for (std::size_t index : order) {
        std::vector<const Book *> &bucket = buckets[index];
        std::sort(bucket.begin(), bucket.end(), [](const Book *a, const Book *b) {
            const double ka = seriesSortKey(*a);
            const double kb = seriesSortKey(*b);
            // Copies with the same number, and all unnumbered ones, fall back to their id. This
            // keeps their order the same from one read to the next, which std::sort alone does not
            // promise for equal elements.
            if (ka != kb)
                return ka < kb;
            return a->id < b->id;
        });
        SeriesGroup &g = groups.emplace_back();
        g.series = *bucket.front()->series;
        g.copies.reserve(qsizetype(bucket.size()));
        for (const Book *copy : bucket)
            g.copies.append(*copy);
        countGaps(g);
    }
    return groups;
}

} // namespace veltrane
