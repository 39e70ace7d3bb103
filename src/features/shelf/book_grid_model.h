#pragma once

// The cards of one shelf page: the page's books in display order with their
// copy labels, the selection flags while the shelf selects, and the copy
// details the shelf screen supplies. The model keeps no state of its own
// beyond what the shelf screen hands it.

#include "data/models/book.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace veltrane {

class BookGridModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(bool selecting READ selecting NOTIFY selectingChanged)
    // Whether any card of the page carries a copy label, and (while
    // selecting) an organization line: every card then keeps room for that
    // line, so the covers of a row line up.
    Q_PROPERTY(bool hasCopyLabels READ hasCopyLabels NOTIFY linesChanged)
    Q_PROPERTY(bool hasOrganizationLines READ hasOrganizationLines NOTIFY linesChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1, // qint64 "bookId": the copy's row id
        TitleRole,                 // QString: the title (also Qt::DisplayRole)
        AuthorsRole,               // QString: the author names joined by ", "
        CopyLabelRole,             // QString: "Copy k of n"; empty for a copy with no twin on the page
        // bool: the copy is ticked. Only meaningful while selecting.
        SelectedRole,
        SelectingRole,             // bool: the shelf is in selection mode (the same on every row)
        // QString: shelf name and physical location from the details; empty when unknown.
        ShelfNameRole,
        PhysicalLocationRole,
        HasDetailsRole,            // bool: the copy's details were handed in
        // QString: the present, non-blank shelf name and location joined by
        // " · "; empty outside selection mode or without details.
        OrganizationLineRole,
        // QString: the check box's accessible label ("Select <title>, ...").
        SelectLabelRole,
        // QString: "library" or "wishlist".
        ListRole,
        CoverUrlRole,              // QString: the cover's remote URL; empty when none
        LocalCoverPathRole,        // QString: the cover's file on disk; empty when none
        // int: raised on every page handed in: each build of the cards (their
        // covers look for their files again).
        BuildRole,
    };
    Q_ENUM(Role)

    // Column width units and limits of the grid layout.
    static constexpr double kUnit = 160;
    static constexpr double kLargeTextUnit = 240;
    static constexpr int kMaxColumns = 6;

    explicit BookGridModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Replaces the page; recomputes the copy labels once. Rows the old and
    // the new page have in common change in place (the view refills its
    // cells instead of building them anew); only the difference in length is
    // removed or inserted.
    void setBooks(const QList<Book> &books);
    const QList<Book> &books() const { return m_books; }
    // The page from QML: each entry a map of Book fields under their own
    // names (the Book JSON map); missing fields keep their defaults. An entry
    // that is no valid book record is left out with a warning.
    Q_INVOKABLE void setBookMaps(const QVariantList &books);
    // nullopt: the shelf is not selecting.
    void setSelection(std::optional<QSet<qint64>> selected);
    const std::optional<QSet<qint64>> &selection() const { return m_selection; }
    bool selecting() const { return m_selection.has_value(); }
    bool hasCopyLabels() const { return !m_labels.isEmpty(); }
    bool hasOrganizationLines() const { return m_hasOrganizationLines; }
    // Copy details by book id; the cards read "shelfName" and "physicalLocation".
    void setDetails(QHash<qint64, QVariantMap> details);
    // The same from QML: the selected ids (entering selection mode), leaving
    // selection mode, and the details keyed by the id's text.
    Q_INVOKABLE void setSelectedIds(const QVariantList &ids);
    Q_INVOKABLE void endSelection() { setSelection(std::nullopt); }
    Q_INVOKABLE void setDetailMaps(const QVariantMap &details);

    // The book at a row, or nullptr.
    const Book *bookAt(int row) const;
    int rowOf(qint64 id) const;

    // "Copy k of n" for every book that shares its identity (canonical
    // ISBN-13, else trimmed lower-case title|authors) with another book of
    // the list; copies numbered in ascending id order.
    static QHash<qint64, QString> copyLabels(const QList<Book> &books);
    // The identity key copyLabels groups by.
    static QString identityKey(const Book &book);

    // The text used for assistive technology on the selection check box.
    static QString selectLabel(const Book &book, const QString &copyLabel,
                               const std::optional<QVariantMap> &details);
    // The present, non-blank shelf name and location joined by " · ".
    static QString organizationLine(const QVariantMap &details);

    Q_INVOKABLE static int columns(double width, double textScale);
    Q_INVOKABLE static double cellAspect(double textScale);

    // A card's tap and long press, by the mode of the shelf: emits
    // toggleRequested / openRequested while selecting; outside selection mode
    // a tap emits openBookPageRequested with the book page's location
    // ("/book/<id>"). The shelf screen decides whether it opens.
    Q_INVOKABLE void tap(qint64 id);
    // Returns true when the long press should open the actions sheet.
    Q_INVOKABLE bool longPress(qint64 id);

signals:
    void countChanged();
    void selectingChanged();
    void linesChanged();
    void toggleRequested(qint64 id);
    void openRequested(qint64 id);
    // Outside selection mode a tap opens the book page at this location.
    void openBookPageRequested(qint64 id, const QString &location);

private:
    void openBookPage(qint64 id);
    // Recomputes the flags of hasCopyLabels / hasOrganizationLines.
    void updateLines(bool hadCopyLabels);

    QList<Book> m_books;
    QHash<qint64, QString> m_labels;
    std::optional<QSet<qint64>> m_selection;
    QHash<qint64, QVariantMap> m_details;
    int m_build = 0;
    bool m_hasOrganizationLines = false;
};

} // namespace veltrane
