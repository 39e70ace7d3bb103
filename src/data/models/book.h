#pragma once

// Book: one row of the books table as the rest of the system sees it, and
// BooksCompanion, a partial row for inserts. Both are plain values: copy them
// freely, across threads too.

#include "data/models/sql_value.h"
#include "util/errors.h"
#include "util/json_fwd.h"

#include <QList>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace veltrane {

// The three enumerations stored in books by index (position in declaration
// order). Patches, wire records and movement types use the value's name.
enum class BookList { library, wishlist };
enum class ReadingStatus { unread, reading, read };
enum class OwnershipState { active, loaned, sold, gifted, donated, lost };

template <typename E>
struct EnumInfo;
template <>
struct EnumInfo<BookList> {
    static constexpr const char *typeName = "BookList";
    static constexpr std::array<const char *, 2> names{"library", "wishlist"};
};
template <>
struct EnumInfo<ReadingStatus> {
    static constexpr const char *typeName = "ReadingStatus";
    static constexpr std::array<const char *, 3> names{"unread", "reading", "read"};
};
template <>
struct EnumInfo<OwnershipState> {
    static constexpr const char *typeName = "OwnershipState";
    static constexpr std::array<const char *, 6> names{"active", "loaned", "sold",
                                                       "gifted", "donated", "lost"};
};

template <typename E>
constexpr int enumIndex(E value)
{
    return static_cast<int>(value);
}
// "library", "read", "lost".
template <typename E>
QString enumName(E value)
{
    return QString::fromLatin1(EnumInfo<E>::names[std::size_t(enumIndex(value))]);
}
// "BookList.library", "ReadingStatus.read", "OwnershipState.lost".
template <typename E>
QString enumText(E value)
{
    return QString::fromLatin1(EnumInfo<E>::typeName) + QLatin1Char('.') + enumName(value);
}
// The value at this index; RangeError for an index outside the values.
template <typename E>
E enumFromIndex(qint64 index)
{
    if (index < 0 || index >= qint64(EnumInfo<E>::names.size()))
        throw RangeError(QStringLiteral("%1 has no value at index %2.")
                             .arg(QLatin1String(EnumInfo<E>::typeName))
                             .arg(index));
    return static_cast<E>(index);
}
// The value of this name, or nullopt.
template <typename E>
std::optional<E> enumFromName(const QString &name)
{
    for (std::size_t i = 0; i < EnumInfo<E>::names.size(); ++i) {
        if (name == QLatin1String(EnumInfo<E>::names[i]))
            return static_cast<E>(i);
    }
    return std::nullopt;
}

// A field of a companion: absent, or present with a value. For a nullable
// column T is std::optional<U>, so "present and null" is Value(std::nullopt).
// A default-made Value is absent; any value converts to a present one.
template <typename T>
class Value {
public:
    Value() = default;
    template <typename U>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Value>)
    Value(U &&value) : m_present(true), m_value(std::forward<U>(value))
    {
    }
    static Value absent() { return Value(); }

    bool present() const { return m_present; }
    // The value; only meaningful when present().
    const T &value() const { return m_value; }

    bool operator==(const Value &) const = default;

private:
    bool m_present = false;
    T m_value{};
};

struct BooksCompanion;

// One row of books. Fields in column order; createdAt is epoch milliseconds
// (the table keeps whole seconds), the other times are epoch milliseconds.
struct Book {
    qint64 id = 0;
    QString uuid{};
    std::optional<QString> isbn{};
    QString title{};
    QString authors{};    // names joined with ", "
    std::optional<QString> description{};
    std::optional<QString> publisher{};
    std::optional<QString> publishedDate{};
    std::optional<qint64> pageCount{};
    QString categories{}; // joined with ", "
    std::optional<QString> coverUrl{};
    std::optional<QString> localCoverPath{};
    BookList list = BookList::library;
    ReadingStatus status = ReadingStatus::unread;
    std::optional<double> rating{};
    std::optional<QString> notes{};
    qint64 createdAt = 0;
    std::optional<QString> series{};
    std::optional<double> seriesIndex{};
    std::optional<double> targetPrice{};    // US dollars
    std::optional<double> estimatedValue{}; // US dollars
    OwnershipState ownershipState = OwnershipState::active;
    std::optional<qint64> acquiredAt{};
    std::optional<qint64> readingStartedAt{};
    std::optional<qint64> readingFinishedAt{};
    qint64 updatedAt = 0;
    bool deleted = false;
    bool dirty = false;

    // Column name to SQL value for every field (enumerations as their index,
    // createdAt as whole seconds). With nullToAbsent the null fields are left
    // out; a whole-row replace writes them all.
    ColumnValues toColumns(bool nullToAbsent = false) const;

    // All 28 keys in field order, nulls included; enumerations as their index,
    // createdAt as epoch milliseconds.
    Json toJson() const;
    // Reads every field from the key of its name; other keys are ignored. A
    // missing or null required field, a value of the wrong type (a real for an
    // integer, 0/1 for a boolean, a name for an enumeration) raises TypeError;
    // an enumeration index or createdAt outside its range raises RangeError;
    // createdAt given as text that is no ISO-8601 date-time raises FormatError.
    static Book fromJson(const Json &map);

    // A copy with the fields that are present in `changes` replaced.
    Book copyWith(const BooksCompanion &changes) const;
    // A companion with every field present, nulls included.
    BooksCompanion toCompanion() const;

    // "Book(id: 1, uuid: …, isbn: null, …, list: BookList.library, …)".
    QString toString() const;

    bool operator==(const Book &) const = default;
};

size_t qHash(const Book &book, size_t seed = 0);

// A partial books row: each field absent or present (present null where the
// column allows null). Absent fields take the column's default on insert: a
// fresh UUID v4 for uuid (filled in by the table code), the current time for
// created_at, 0 for status, ownership_state, updated_at and deleted, 1 for
// dirty, '' for authors and categories, NULL for nullable columns.
//
// Build one with designated initialisers in field order, e.g.
//   BooksCompanion{.title = "Dune", .list = BookList::library, .dirty = true}
// or with insert(). To make a field absent again assign Value<T>::absent().
struct BooksCompanion {
    Value<qint64> id{};
    Value<QString> uuid{};
    Value<std::optional<QString>> isbn{};
    Value<QString> title{};
    Value<QString> authors{};
    Value<std::optional<QString>> description{};
    Value<std::optional<QString>> publisher{};
    Value<std::optional<QString>> publishedDate{};
    Value<std::optional<qint64>> pageCount{};
    Value<QString> categories{};
    Value<std::optional<QString>> coverUrl{};
    Value<std::optional<QString>> localCoverPath{};
    Value<BookList> list{};
    Value<ReadingStatus> status{};
    Value<std::optional<double>> rating{};
    Value<std::optional<QString>> notes{};
    Value<qint64> createdAt{}; // epoch milliseconds; written as whole seconds
    Value<std::optional<QString>> series{};
    Value<std::optional<double>> seriesIndex{};
    Value<std::optional<double>> targetPrice{};
    Value<std::optional<double>> estimatedValue{};
    Value<OwnershipState> ownershipState{};
    Value<std::optional<qint64>> acquiredAt{};
    Value<std::optional<qint64>> readingStartedAt{};
    Value<std::optional<qint64>> readingFinishedAt{};
    Value<qint64> updatedAt{};
    Value<bool> deleted{};
    Value<bool> dirty{};

    // The insert form: title, list and dirty always present; of `optional`
    // only uuid, isbn, authors, description, publisher, publishedDate,
    // pageCount, categories, coverUrl, localCoverPath, status, rating, notes,
    // series, seriesIndex and updatedAt may be present. Any other field
    // present in `optional` raises ArgumentError (an insert never sets it).
    static BooksCompanion insert(const QString &title, BookList list, bool dirty);
    static BooksCompanion insert(const QString &title, BookList list, bool dirty,
                                 const BooksCompanion &optional);

    // A copy with the fields that are present in `changes` replaced.
    BooksCompanion copyWith(const BooksCompanion &changes) const;

    // Exactly the present fields, a present null as NULL; enumerations as
    // their index, createdAt as whole seconds.
    ColumnValues toColumns() const;

    // "BooksCompanion(id: Value.absent(), title: Value(Dune), …)".
    QString toString() const;

    // Equal when their column maps are equal.
    bool operator==(const BooksCompanion &other) const { return toColumns() == other.toColumns(); }
};

size_t qHash(const BooksCompanion &companion, size_t seed = 0);

} // namespace veltrane
