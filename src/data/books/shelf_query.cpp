/*
 * Normalises a shelf query when it is built, compares and hashes it, and supplies the filter table
 * that both operations walk. Statuses lose their repeats in the constructor, which equality
 * depends on later. A filter added to the macro list reaches the table, equality and the hash
 * together, while the other fields are named by hand in both functions and must be kept in step.
 */
#include "data/books/shelf_query.h"

#include <QHashFunctions>

#include <algorithm>

namespace veltrane {

namespace {

QList<ReadingStatus> withoutRepeats(const QList<ReadingStatus> &statuses)
{
    QList<ReadingStatus> out;
    for (ReadingStatus s : statuses) {
        // The first occurrence stays in place: indexes 2,0,2 become 2,0.
        if (!out.contains(s))
            out.append(s);
    }
    return out;
}

QList<int> sortedIndexes(const QList<ReadingStatus> &statuses)
{
    QList<int> out;
    out.reserve(statuses.size());
    for (ReadingStatus s : statuses)
        out.append(enumIndex(s));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

ShelfQuery::ShelfQuery(Fields fields) : m(std::move(fields))
{
    m.statuses = withoutRepeats(m.statuses);
}

const std::array<ShelfFilter, 9> &shelfFilters()
{
#define VELTRANE_SHELF_FILTER_ROW(name, kind, stored, place, chip, label, key, hint)                                  \
    ShelfFilter{#name, ShelfFilter::kind, stored, place, chip, label, key, hint,                                      \
                VELTRANE_SHELF_FILTER_TEXT_##kind(name), VELTRANE_SHELF_FILTER_FLAG_##kind(name)},
// The kind picks which member pointer is filled; the other is null, so callers must test kind
// before following either.
#define VELTRANE_SHELF_FILTER_TEXT_Text(name) &ShelfQuery::Fields::name
#define VELTRANE_SHELF_FILTER_TEXT_Flag(name) nullptr
#define VELTRANE_SHELF_FILTER_FLAG_Text(name) nullptr
#define VELTRANE_SHELF_FILTER_FLAG_Flag(name) &ShelfQuery::Fields::name
    // The size must match the macro's rows: a missing row would leave a zeroed entry, a Text
    // filter with a null member pointer.
    static const std::array<ShelfFilter, 9> filters{{VELTRANE_SHELF_FILTERS(VELTRANE_SHELF_FILTER_ROW)}};
#undef VELTRANE_SHELF_FILTER_ROW
#undef VELTRANE_SHELF_FILTER_TEXT_Text
#undef VELTRANE_SHELF_FILTER_TEXT_Flag
#undef VELTRANE_SHELF_FILTER_FLAG_Text
#undef VELTRANE_SHELF_FILTER_FLAG_Flag
    return filters;
}

bool ShelfQuery::operator==(const ShelfQuery &o) const
{
    const Fields &a = m;
    const Fields &b = o.m;
    if (a.list != b.list || a.search != b.search || a.sort != b.sort || a.includeLoaned != b.includeLoaned ||
        a.offset != b.offset)
        return false;
    for (const ShelfFilter &filter : shelfFilters()) {
        if (!filter.same(a, b))
            return false;
    }
    if (a.statuses.size() != b.statuses.size())
        return false;
    // One direction is enough, as sizes match and neither side has repeats; otherwise A,A would
    // equal A,B.
    return std::all_of(a.statuses.begin(), a.statuses.end(),
                       [&b](ReadingStatus s) { return b.statuses.contains(s); });
}

size_t qHash(const ShelfQuery &query, size_t seed)
{
    const ShelfQuery::Fields &f = query.fields();
    using ::qHash;
    const auto combine = [seed](size_t h, const auto &v) {
        return h ^ (qHash(v, seed) + 0x9e3779b9 + (h << 6) + (h >> 2));
    };
    size_t h = seed;
    h = combine(h, enumIndex(f.list));
    h = combine(h, f.search);
    h = combine(h, f.sort);
    for (const ShelfFilter &filter : shelfFilters())
        h = filter.kind == ShelfFilter::Text ? combine(h, f.*filter.text) : combine(h, f.*filter.flag);
    h = combine(h, f.includeLoaned);
    // pageSize takes no part: equal queries must hash alike whatever their page size.
    h = combine(h, f.offset);
    // combine() depends on order, so statuses 2,0 and 0,2 both enter as 0,2.
    for (int index : sortedIndexes(f.statuses))
        h = combine(h, index);
    return h;
}

} // namespace veltrane
