/*
 * Presents one page of books to the shelf's cards and turns taps and long presses into signals for
 * the screen. Books, selection and details arrive separately through setBooks, setSelection and
 * setDetails; each replaces its part whole, announces the rows it touches and ends in updateLines,
 * which keeps the flags that reserve room for extra lines. Selection and details are keyed by book
 * id, not by row, so they survive a new page and may name books that are not on it.
 */
#include "features/shelf/book_grid_model.h"

#include "data/models/isbn.h"
#include "screen/logging.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include <QStringList>

#include <algorithm>
#include <utility>
#include <cmath>

namespace veltrane {

namespace {

// A detail as the card shows it: the start of a long one.
QString detailText(const QVariantMap &details, const QString &key)
{
    // A missing key and a null value both give an empty string, so callers need only one test for
    // "nothing to show".
    const QVariant value = details.value(key);
    return value.isNull() ? QString() : displayText(value.toString());
}

} // namespace

BookGridModel::BookGridModel(QObject *parent) : QAbstractListModel(parent) {}

int BookGridModel::rowCount(const QModelIndex &parent) const
{
    // The model is a flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_books.size());
}

QVariant BookGridModel::data(const QModelIndex &index, int role) const
{
    const Book *book = index.isValid() ? bookAt(index.row()) : nullptr;
    if (!book)
        return {};
    // Tells a copy without details (nullopt) from one whose details are merely empty; selectLabel
    // words the two differently.
    const auto details = [&]() -> std::optional<QVariantMap> {
        const auto it = m_details.constFind(book->id);
        if (it == m_details.constEnd())
            return std::nullopt;
        return *it;
    };
    switch (role) {
    case IdRole:
        return book->id;
    case TitleRole:
    case Qt::DisplayRole:
        return displayText(book->title);
    case AuthorsRole:
        return displayText(book->authors);
    case CopyLabelRole:
        return m_labels.value(book->id);
    case SelectedRole:
        return m_selection && m_selection->contains(book->id);
    case SelectingRole:
        return selecting();
    case ShelfNameRole: {
        const auto d = details();
        return d ? detailText(*d, QStringLiteral("shelfName")) : QString();
    }
    case PhysicalLocationRole: {
        const auto d = details();
        return d ? detailText(*d, QStringLiteral("physicalLocation")) : QString();
    }
    case HasDetailsRole:
        return m_details.contains(book->id);
    case OrganizationLineRole: {
        const auto d = details();
        return selecting() && d ? organizationLine(*d) : QString();
    }
    case SelectLabelRole:
        return selectLabel(*book, m_labels.value(book->id), details());
    case ListRole:
        return enumName(book->list);
    case CoverUrlRole:
        return book->coverUrl.value_or(QString());
    case LocalCoverPathRole:
        return book->localCoverPath.value_or(QString());
    case BuildRole:
        return m_build;
    default:
        return {};
    }
}

QHash<int, QByteArray> BookGridModel::roleNames() const
{
    return {
        {IdRole, "bookId"},
        {TitleRole, "title"},
        {AuthorsRole, "authors"},
        {CopyLabelRole, "copyLabel"},
        {SelectedRole, "selected"},
        {SelectingRole, "selecting"},
        {ShelfNameRole, "shelfName"},
        {PhysicalLocationRole, "physicalLocation"},
        {HasDetailsRole, "hasDetails"},
        {OrganizationLineRole, "organizationLine"},
        {SelectLabelRole, "selectLabel"},
        {ListRole, "list"},
        {CoverUrlRole, "coverUrl"},
        {LocalCoverPathRole, "localCoverPath"},
        {BuildRole, "build"},
    };
}

void BookGridModel::setBooks(const QList<Book> &books)
{
    // Read before the labels are replaced, so that updateLines can compare the old state with the
    // new one.
    const bool hadLabels = hasCopyLabels();
    ++m_build;
    const qsizetype before = m_books.size();
    const qsizetype after = books.size();
    const qsizetype common = std::min(before, after);
    // Going from 20 books to 12 removes rows 12 to 19 and refreshes rows 0 to 11; going from 12 to
    // 20 refreshes rows 0 to 11 and inserts rows 12 to 19. An empty new page removes all rows and
    // refreshes none.
    if (before > after) {
        beginRemoveRows({}, int(common), int(before) - 1);
        m_books.resize(common);
        endRemoveRows();
    }
    // Labels are keyed by id, so the whole new page's labels serve the rows
    // changed in place and those inserted below.
    m_labels = copyLabels(books);
    if (common > 0) {
        std::copy(books.cbegin(), books.cbegin() + common, m_books.begin());
        // No roles are named, so each role of these rows is read again, the build number included.
        emit dataChanged(index(0), index(int(common) - 1));
    }
    if (after > before) {
        beginInsertRows({}, int(common), int(after) - 1);
        m_books.append(books.mid(common));
        endInsertRows();
    }
    updateLines(hadLabels);
    if (before != after)
        emit countChanged();
}

void BookGridModel::updateLines(bool hadCopyLabels)
{
    // Organization lines count only while selecting, so leaving selection mode turns the flag off
    // even though the details stay.
    bool organization = false;
    if (selecting()) {
        for (const Book &book : std::as_const(m_books)) {
            const auto it = m_details.constFind(book.id);
            if (it != m_details.constEnd() && !organizationLine(*it).isEmpty()) {
                organization = true;
                break;
            }
        }
    }
    // setSelection and setDetails pass the present label state because they never touch the
    // labels; from them only the organization flag can differ.
    const bool changed = organization != m_hasOrganizationLines || hadCopyLabels != hasCopyLabels();
    m_hasOrganizationLines = organization;
    if (changed)
        emit linesChanged();
}

void BookGridModel::setBookMaps(const QVariantList &books)
{
    QList<Book> page;
    page.reserve(books.size());
    for (const QVariant &entry : books) {
        const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(entry.toMap())).toJson();
        const std::optional<Json> fields = tryParseJson(text.toStdString());
        // The entry's fields are laid over the record of a default Book, so a key the entry lacks
        // keeps its default while a key it has replaces it.
        Json record = Book().toJson();
        if (fields && fields->is_object()) {
            for (auto it = fields->begin(); it != fields->end(); ++it)
                record[it.key()] = it.value();
        }
        try {
            page.append(Book::fromJson(record));
        } catch (const std::exception &) {
            qCWarning(lcScreens).noquote() << "Not a book record:" << errorText(std::current_exception());
        }
    }
    setBooks(page);
}

void BookGridModel::setSelection(std::optional<QSet<qint64>> selected)
{
    // Read before the move below overwrites it: selectingChanged tells of a change of mode, not of
    // a change in which books are ticked.
    const bool wasSelecting = selecting();
    m_selection = std::move(selected);
    if (!m_books.isEmpty())
        emit dataChanged(index(0), index(int(m_books.size()) - 1),
                         {SelectedRole, SelectingRole, OrganizationLineRole});
    updateLines(hasCopyLabels());
    if (wasSelecting != selecting())
        emit selectingChanged();
}

void BookGridModel::setDetails(QHash<qint64, QVariantMap> details)
{
    m_details = std::move(details);
    if (!m_books.isEmpty())
        emit dataChanged(index(0), index(int(m_books.size()) - 1),
                         {ShelfNameRole, PhysicalLocationRole, HasDetailsRole, OrganizationLineRole,
                          SelectLabelRole});
    updateLines(hasCopyLabels());
}

void BookGridModel::setSelectedIds(const QVariantList &ids)
{
    // An empty list still enters selection mode with nothing ticked; leaving the mode takes
    // endSelection.
    QSet<qint64> selected;
    for (const QVariant &id : ids)
        selected.insert(id.toLongLong());
    setSelection(std::move(selected));
}

void BookGridModel::setDetailMaps(const QVariantMap &details)
{
    QHash<qint64, QVariantMap> byId;
    for (auto it = details.begin(); it != details.end(); ++it) {
        bool ok = false;
        const qint64 id = it.key().toLongLong(&ok);
        // A key that is no whole number is left out, since it would otherwise be filed under id 0.
        if (ok)
            byId.insert(id, it.value().toMap());
    }
    setDetails(std::move(byId));
}

const Book *BookGridModel::bookAt(int row) const
{
    if (row < 0 || row >= m_books.size())
        return nullptr;
    // Points into m_books, so it holds only until the page is next replaced.
    return &m_books[row];
}

int BookGridModel::rowOf(qint64 id) const
{
    for (qsizetype i = 0; i < m_books.size(); ++i) {
        if (m_books[i].id == id)
            return int(i);
    }
    return -1;
}

QString BookGridModel::identityKey(const Book &book)
{
    // An ISBN that has no canonical form falls back to the text key, as a missing one does. Title
    // " The Sea" by "A. Lee" gives "text:the sea|a. lee".
    if (book.isbn) {
        if (const auto isbn = canonicalIsbn13(book.isbn))
            return QStringLiteral("isbn:") + *isbn;
    }
    // The prefixes keep an ISBN key from ever meeting a title key.
    return QStringLiteral("text:") + trimText(book.title).toLower() + QLatin1Char('|')
           + trimText(book.authors).toLower();
}

QHash<qint64, QString> BookGridModel::copyLabels(const QList<Book> &books)
{
    QHash<QString, QList<qint64>> groups;
    groups.reserve(books.size());
    for (const Book &book : books)
        groups[identityKey(book)].append(book.id);

    QHash<qint64, QString> labels;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        QList<qint64> &ids = it.value();
        if (ids.size() < 2)
            continue;
        // Sorting by id makes the numbers independent of the page's order: copies met as 7, 3, 9
        // become 3 "Copy 1 of 3", 7 "Copy 2 of 3" and 9 "Copy 3 of 3".
        std::sort(ids.begin(), ids.end());
        const qsizetype n = ids.size();
        for (qsizetype k = 0; k < n; ++k)
            labels.insert(ids[k], QStringLiteral("Copy %1 of %2").arg(k + 1).arg(n));
    }
    return labels;
}

QString BookGridModel::organizationLine(const QVariantMap &details)
{
    QStringList parts;
    for (const auto &key : {QStringLiteral("shelfName"), QStringLiteral("physicalLocation")}) {
        const QString text = detailText(details, key);
        // A value of blanks is dropped together with its separator: shelf "Attic" with a blank
        // location gives just "Attic".
        if (!trimText(text).isEmpty())
            parts.append(text);
    }
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString BookGridModel::selectLabel(const Book &book, const QString &copyLabel,
                                   const std::optional<QVariantMap> &details)
{
    QString label = QStringLiteral("Select ") + displayText(book.title);
    if (!book.authors.isEmpty())
        label += QStringLiteral(", ") + displayText(book.authors);
    if (!copyLabel.isEmpty())
        label += QStringLiteral(", ") + copyLabel;
    // Without details nothing is said of the shelf, as it is unknown. With them a blank value is
    // spoken as unassigned, for example "Select The Sea, A. Lee, Copy 1 of 2, Attic, Unassigned
    // location".
    if (details) {
        const QString shelf = trimText(detailText(*details, QStringLiteral("shelfName")));
        const QString location = trimText(detailText(*details, QStringLiteral("physicalLocation")));
        label += QStringLiteral(", ")
                 + (shelf.isEmpty() ? QStringLiteral("Unassigned shelf") : shelf)
                 + QStringLiteral(", ")
                 + (location.isEmpty() ? QStringLiteral("Unassigned location") : location);
    }
    return label;
}

int BookGridModel::columns(double width, double textScale)
{
    const double unit = textScale > 1.4 ? kLargeTextUnit : kUnit;
    if (!std::isfinite(width) || width <= 0)
        return 1;
    // A width of 500 gives 3 columns at the normal unit (500 / 160 = 3.125) and 2 at the
    // large-text unit (500 / 240 = 2.08). A width of 100 floors to 0 and is raised to 1; 2000
    // floors to 12 and is cut to 6.
    const double count = std::floor(width / unit);
    return int(std::clamp(count, 1.0, double(kMaxColumns)));
}

double BookGridModel::cellAspect(double textScale)
{
    // A NaN would pass through the clamp below, so any non-finite scale counts as 1.
    if (!std::isfinite(textScale))
        textScale = 1;
    // The ratio falls as text grows: 0.56 at scale 1, 0.4 at 1.4, and about 0.34 from 1.65
    // upwards.
    return 0.56 / std::clamp(textScale, 1.0, 1.65);
}

void BookGridModel::tap(qint64 id)
{
    // A tap can come from a card whose book has just left the page; it is then ignored.
    if (rowOf(id) < 0)
        return;
    if (selecting())
        emit toggleRequested(id);
    else
        openBookPage(id);
}

void BookGridModel::openBookPage(qint64 id)
{
    const QString location = QStringLiteral("/book/%1").arg(id);
    emit openBookPageRequested(id, location);
}

bool BookGridModel::longPress(qint64 id)
{
    if (rowOf(id) < 0)
        return false;
    // While selecting, a tap ticks the copy, so the long press takes over opening it and no
    // actions sheet is wanted.
    if (selecting()) {
        emit openRequested(id);
        return false;
    }
    return true;
}

} // namespace veltrane
