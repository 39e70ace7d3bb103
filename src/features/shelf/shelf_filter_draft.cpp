/*
 * Copies the shelf filters that belong to the dialog into a property map and back, with the
 * shelfFilters() table picking the entries in both directions.
 */
#include "features/shelf/shelf_filter_draft.h"

#include "util/text.h"

namespace veltrane {

ShelfFilterDraft::ShelfFilterDraft(const ShelfQuery::Fields &values, LibrarySession library, QObject *parent)
    : QQmlPropertyMap(this, parent), m_library(std::move(library))
{
    fill(values);
}

void ShelfFilterDraft::fill(const ShelfQuery::Fields &values)
{
    for (const ShelfFilter &filter : shelfFilters()) {
        if (!filter.inDialog())
            continue;
        const QString key = QString::fromLatin1(filter.key);
        if (filter.kind == ShelfFilter::Text)
            insert(key, values.*filter.text);
        else
            insert(key, values.*filter.flag);
    }
}

void ShelfFilterDraft::reset()
{
    // Default fields go through the same fill(), so existing keys are overwritten, not removed,
    // and bindings on them see the change.
    fill(ShelfQuery::Fields{});
}

ShelfQuery::Fields ShelfFilterDraft::values(ShelfQuery::Fields base) const
{
    for (const ShelfFilter &filter : shelfFilters()) {
        if (!filter.inDialog())
            continue;
        // Filters outside the dialog are skipped above and keep the value they have in `base`.
        const QVariant v = value(QString::fromLatin1(filter.key));
        if (filter.kind == ShelfFilter::Text)
            base.*filter.text = trimText(v.toString());
        else
            base.*filter.flag = v.toBool();
    }
    return base;
}

} // namespace veltrane
