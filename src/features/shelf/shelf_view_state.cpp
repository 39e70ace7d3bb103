/*
 * Turns the state that narrows a shelf list into the forms its screen needs: a query, a saved JSON
 * view, removable chips and a grid key. One set of query fields holds that state, and the chips,
 * the saved view and the grid key are built by looping over the table from shelfFilters(). The
 * insights filter is kept apart as a string: query() and applySavedView() consult it through
 * insightsView(), but it sets flags and a status only when applyInsightsFilters() runs.
 */
#include "features/shelf/shelf_view_state.h"

#include "util/json.h"

#include <QVariantMap>

#include <algorithm>
#include <vector>

namespace veltrane {

namespace {

const QString kUnrated = QStringLiteral("unrated");
const QString kUnvalued = QStringLiteral("unvalued");
const QString kReadingFilter = QStringLiteral("reading");
const QString kStatusChip = QStringLiteral("status:");

QString jsonText(const Json &view, const char *key)
{
    const auto it = view.find(key);
    if (it == view.end() || !it->is_string())
        return {};
    return toQ(it->get<std::string>());
}

// The type is tested before the value is read, so a number 1 or the text "true" gives false, as
// does a missing key.
bool jsonTrue(const Json &view, const char *key)
{
    const auto it = view.find(key);
    return it != view.end() && it->is_boolean() && it->get<bool>();
}

// The saved filters in the order the saved view lists them.
std::vector<const ShelfFilter *> storedFilters()
{
    std::vector<const ShelfFilter *> out;
    for (const ShelfFilter &filter : shelfFilters()) {
        if (filter.storedKey)
            out.push_back(&filter);
    }
    // std::sort is not stable, so two filters with an equal storedPlace would have no fixed order
    // between them.
    std::sort(out.begin(), out.end(),
              [](const ShelfFilter *a, const ShelfFilter *b) { return a->storedPlace < b->storedPlace; });
    return out;
}

} // namespace

// These names are what m.sort and the saved views hold, so renaming one makes views stored under
// the old name fall back to dateAdded. A value outside the enum also ends at the last return.
QString ShelfViewState::sortName(SortOption sort)
{
    switch (sort) {
    case titleAsc:
        return QStringLiteral("titleAsc");
    case authorAsc:
        return QStringLiteral("authorAsc");
    case ratingDesc:
        return QStringLiteral("ratingDesc");
    case dateAdded:
        break;
    }
    return QStringLiteral("dateAdded");
}

QString ShelfViewState::sortLabel(SortOption sort)
{
    switch (sort) {
    case titleAsc:
        return QStringLiteral("Title (A\u2013Z)");
    case authorAsc:
        return QStringLiteral("Author (A\u2013Z)");
    case ratingDesc:
        return QStringLiteral("Highest rated");
    case dateAdded:
        break;
    }
    return QStringLiteral("Recently added");
}

std::optional<ShelfViewState::SortOption> ShelfViewState::sortFromName(const QString &name)
{
    // Matches through sortName(), so the two directions cannot drift apart. An option left out of
    // this list would be read back by sort() as dateAdded.
    for (SortOption sort : {dateAdded, titleAsc, authorAsc, ratingDesc}) {
        if (sortName(sort) == name)
            return sort;
    }
    return std::nullopt;
}

QStringList ShelfViewState::sortLabels()
{
    // Same order as the SortOption enum, so a label's index equals its option's value, for example
    // 2 for authorAsc.
    return {sortLabel(dateAdded), sortLabel(titleAsc), sortLabel(authorAsc), sortLabel(ratingDesc)};
}

QString ShelfViewState::statusLabel(ReadingStatus status)
{
    switch (status) {
    case ReadingStatus::reading:
        return QStringLiteral("Reading");
    case ReadingStatus::read:
        return QStringLiteral("Read");
    case ReadingStatus::unread:
        break;
    }
    return QStringLiteral("Unread");
}

const QList<ReadingStatus> &ShelfViewState::chipStatuses()
{
    static const QList<ReadingStatus> statuses{ReadingStatus::unread, ReadingStatus::reading, ReadingStatus::read};
    return statuses;
}

bool ShelfViewState::insightsView() const
{
    return m_insightsFilter == kUnrated || m_insightsFilter == kUnvalued || m_insightsFilter == kReadingFilter;
}

void ShelfViewState::toggleStatus(ReadingStatus status)
{
    // removeOne() returns false when the status is absent, and only then is it appended, so
    // toggling never puts a status in twice.
    if (!m.statuses.removeOne(status))
        m.statuses.append(status);
}

void ShelfViewState::setDialogFilters(const ShelfQuery::Fields &values)
{
    for (const ShelfFilter &filter : shelfFilters()) {
        if (filter.inDialog())
            filter.copy(values, m);
    }
}

bool ShelfViewState::hasAdvancedFilters() const
{
    const auto &filters = shelfFilters();
    return std::any_of(filters.begin(), filters.end(), [this](const ShelfFilter &f) { return f.isSet(m); });
}

bool ShelfViewState::narrowed() const
{
    return !m.search.isEmpty() || hasAdvancedFilters() || !m.statuses.isEmpty();
}

QVariantList ShelfViewState::chips() const
{
    QVariantList chips;
    const auto add = [&chips](const QString &key, const QString &label) {
        chips << QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("label"), label}};
    };
    if (!m.search.isEmpty())
        add(QStringLiteral("search"), QStringLiteral("Search: ") + m.search);
    // Each kind takes its own pass over the table, which lets the statuses sit between texts and
    // flags whatever the table's order.
    const auto addFilters = [&](ShelfFilter::Kind kind) {
        for (const ShelfFilter &filter : shelfFilters()) {
            if (filter.kind == kind && filter.isSet(m))
                add(QString::fromLatin1(filter.key), filter.chip(m));
        }
    };
    // The texts, the statuses, then the flags.
    addFilters(ShelfFilter::Text);
    for (ReadingStatus status : m.statuses)
        add(kStatusChip + enumName(status), statusLabel(status));
    addFilters(ShelfFilter::Flag);
    return chips;
}

bool ShelfViewState::removeChip(const QString &key)
{
    if (key == QLatin1String("search")) {
        m.search.clear();
        return true;
    }
    if (key.startsWith(kStatusChip)) {
        // Drops the 7 characters of "status:" and looks up the rest. An unknown name changes
        // nothing.
        const auto status = enumFromName<ReadingStatus>(key.mid(kStatusChip.size()));
        if (!status)
            return false;
        // A known status that is not chosen still returns true: the result tells whether the key
        // was understood, not whether a filter was removed.
        m.statuses.removeOne(*status);
        return true;
    }
    for (const ShelfFilter &filter : shelfFilters()) {
        if (key == QLatin1String(filter.key)) {
            filter.clear(m);
            return true;
        }
    }
    return false;
}

// The sort, the book list and the insights filter string are left as they are.
void ShelfViewState::clear()
{
    m.offset = 0;
    m.search.clear();
    m.statuses.clear();
    for (const ShelfFilter &filter : shelfFilters())
        filter.clear(m);
}

void ShelfViewState::applyInsightsFilters()
{
    // Both flags are assigned rather than only switched on, so "unvalued" also turns unrated off.
    // The status is only added, and the contains() test prevents a duplicate, of which
    // toggleStatus() would remove just one.
    m.unrated = m_insightsFilter == kUnrated;
    m.unvalued = m_insightsFilter == kUnvalued;
    if (m_insightsFilter == kReadingFilter && !m.statuses.contains(ReadingStatus::reading))
        m.statuses.append(ReadingStatus::reading);
}

void ShelfViewState::applySavedView(const Json &view)
{
    m.offset = 0;
    m.search.clear();
    setSort(sortFromName(jsonText(view, "sort")).value_or(dateAdded));

    QStringList names;
    if (const auto it = view.find("statuses"); it != view.end() && it->is_array()) {
        for (const Json &item : *it) {
            if (item.is_string())
                names << toQ(item.get<std::string>());
        }
    }
    m.statuses.clear();
    // Walks the chip order instead of the stored array, so repeated and unknown names drop out and
    // the statuses end up as unread, reading, read.
    for (ReadingStatus status : chipStatuses()) {
        if (names.contains(enumName(status)))
            m.statuses.append(status);
    }
    // Only text is ever stored; anything else reads as no filter.
    for (const ShelfFilter *filter : storedFilters()) {
        if (filter->kind == ShelfFilter::Text)
            m.*filter->text = jsonText(view, filter->storedKey);
        else
            m.*filter->flag = jsonTrue(view, filter->storedKey);
    }

    // Runs last because it undoes part of the loading above. Within it the clearing must come
    // before applyInsightsFilters(), or the reading status just added would be lost again.
    if (insightsView()) {
        // The insights view keeps only the stored sort.
        m.statuses.clear();
        for (const ShelfFilter *filter : storedFilters())
            filter->clear(m);
        applyInsightsFilters();
    }
}

Json ShelfViewState::savedView() const
{
    Json view = Json::object();
    view["sort"] = toStd(m.sort);
    Json statuses = Json::array();
    for (ReadingStatus status : m.statuses)
        statuses.push_back(toStd(enumName(status)));
    view["statuses"] = std::move(statuses);
    // Unset filters are written too, as an empty text or false. The search, the offset and the
    // insights filter are not part of the view.
    for (const ShelfFilter *filter : storedFilters()) {
        if (filter->kind == ShelfFilter::Text)
            view[filter->storedKey] = toStd(m.*filter->text);
        else
            view[filter->storedKey] = m.*filter->flag;
    }
    return view;
}

ShelfQuery ShelfViewState::query() const
{
    // Works on a copy, so includeLoaned follows the insights filter at the time of the call and
    // never sticks in the stored fields.
    ShelfQuery::Fields f = m;
    f.includeLoaned = insightsView();
    f.pageSize = kPageSize;
    return ShelfQuery(std::move(f));
}

QString ShelfViewState::gridKey(const std::optional<QString> &scopeId) const
{
    // No scope and an empty scope give the same key. Statuses are added in the order they were
    // chosen, so the same set picked in another order gives another key. Each filter adds a part
    // even when unset, a flag as 0 or 1, which keeps a text from being taken for its neighbour's.
    QStringList parts{scopeId.value_or(QString()), enumName(m.list), QString::number(m.offset), m.search, m.sort};
    for (ReadingStatus status : m.statuses)
        parts << enumName(status);
    for (const ShelfFilter &filter : shelfFilters())
        parts << (filter.kind == ShelfFilter::Text ? m.*filter.text : QString::number(m.*filter.flag));
    // A separator that no typed text carries keeps the parts apart.
    return parts.join(QChar(0x1f));
}

} // namespace veltrane
