#pragma once

// The filter dialog's values while it is open: one property per filter of
// the dialog (named as in shelfFilters(): author, genre, shelfName,
// physicalLocation, tag, unvalued, noCover, loaned), which the dialog's
// fields read and write. It also holds the library that was open when the
// dialog opened, so the screen can drop an outcome that arrives after a
// library switch.

#include "data/books/shelf_query.h"
#include "screen/library_session.h"

#include <QQmlPropertyMap>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class ShelfFilterDraft : public QQmlPropertyMap {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The shelf screen makes the filter dialog's draft.")
public:
    ShelfFilterDraft(const ShelfQuery::Fields &values, LibrarySession library, QObject *parent = nullptr);

    // Empties the texts and turns the switches off; the dialog stays open.
    Q_INVOKABLE void reset();

    // The draft's filters with their texts trimmed; the rest as in `base`.
    ShelfQuery::Fields values(ShelfQuery::Fields base) const;
    const LibrarySession &library() const { return m_library; }

private:
    void fill(const ShelfQuery::Fields &values);

    LibrarySession m_library;
};

} // namespace veltrane
