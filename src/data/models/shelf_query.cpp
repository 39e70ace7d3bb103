/*
 * Gives shelf queries value semantics, so that they can be compared and used as hash keys. The
 * constructor drops repeated statuses, and equality relies on that when it compares the lists as
 * sets by size and membership. Hashing feeds the statuses in sorted order to agree with it. A new
 * field in Fields has to be added to operator== by hand.
 */
#include "data/models/shelf_query.h"

#include <QHashFunctions>

#include <algorithm>

namespace veltrane {

namespace {

QList<ReadingStatus> withoutRepeats(const QList<ReadingStatus> &statuses)
{
    QList<ReadingStatus> out;
    for (ReadingStatus s : statuses) {
        // Keeps the first of each repeat in its place: B, A, B becomes B, A.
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

bool ShelfQuery::operator==(const ShelfQuery &o) const
{
    const Fields &a = m;
    const Fields &b = o.m;
    if (a.list != b.list || a.search != b.search || a.sort != b.sort || a.author != b.author ||
        a.genre != b.genre || a.shelfName != b.shelfName || a.physicalLocation != b.physicalLocation ||
        a.tag != b.tag || a.unvalued != b.unvalued || a.noCover != b.noCover || a.loaned != b.loaned ||
        a.unrated != b.unrated || a.includeLoaned != b.includeLoaned || a.offset != b.offset)
        return false;
    if (a.statuses.size() != b.statuses.size())
        return false;
    // Equal sizes without repeats make one direction enough; with repeats, A, A would pass against
    // A, B.
    return std::all_of(a.statuses.begin(), a.statuses.end(),
                       [&b](ReadingStatus s) { return b.statuses.contains(s); });
}

size_t qHash(const ShelfQuery &query, size_t seed)
{
    const ShelfQuery::Fields &f = query.fields();
    using ::qHash;
    // Mixes the hash so far into each step, so the result depends on the order of the calls.
    const auto combine = [seed](size_t h, const auto &v) {
        return h ^ (qHash(v, seed) + 0x9e3779b9 + (h << 6) + (h >> 2));
    };
    size_t h = seed;
    h = combine(h, enumIndex(f.list));
    h = combine(h, f.search);
    h = combine(h, f.sort);
    h = combine(h, f.author);
    h = combine(h, f.genre);
    h = combine(h, f.shelfName);
    h = combine(h, f.physicalLocation);
    h = combine(h, f.tag);
    h = combine(h, f.unvalued);
    h = combine(h, f.noCover);
    h = combine(h, f.loaned);
    h = combine(h, f.unrated);
    h = combine(h, f.includeLoaned);
    // pageSize takes no part: equal queries must hash alike whatever their page size.
    h = combine(h, f.offset);
    // Sorted because combine depends on order: A, B and B, A are equal queries and must not hash
    // apart.
    for (int index : sortedIndexes(f.statuses))
        h = combine(h, index);
    return h;
}

} // namespace veltrane
