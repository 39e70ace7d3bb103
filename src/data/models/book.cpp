/*
 * Turns whole and partial book rows into SQL column values, JSON, text and hashes, and reads whole
 * rows back from JSON. One list macro names the fields in column order; the conversion methods
 * expand it with their own X, and overloads picked by field type convert the single values. The
 * index travels along for SQL and text because createdAt, a plain qint64 like updatedAt, is stored
 * in seconds and printed as a date. The list has to agree with kBookColumns and with the member
 * names of both structs.
 */
#include "data/models/book.h"

#include "data/models/book_columns.h"
#include "util/json.h"

#include <QDateTime>
#include <QHashFunctions>

#include <charconv>
#include <cmath>
#include <limits>

namespace veltrane {

// The 28 fields in column order; the index is the column's position in
// kBookColumns.
#define VELTRANE_BOOK_FIELDS(X)                                                                    \
    X(0, id)                                                                                       \
    X(1, uuid)                                                                                     \
    X(2, isbn)                                                                                     \
    X(3, title)                                                                                    \
    X(4, authors)                                                                                  \
    X(5, description)                                                                              \
    X(6, publisher)                                                                                \
    X(7, publishedDate)                                                                            \
    X(8, pageCount)                                                                                \
    X(9, categories)                                                                               \
    X(10, coverUrl)                                                                                \
    X(11, localCoverPath)                                                                          \
    X(12, list)                                                                                    \
    X(13, status)                                                                                  \
    X(14, rating)                                                                                  \
    X(15, notes)                                                                                   \
    X(16, createdAt)                                                                               \
    X(17, series)                                                                                  \
    X(18, seriesIndex)                                                                             \
    X(19, targetPrice)                                                                             \
    X(20, estimatedValue)                                                                          \
    X(21, ownershipState)                                                                          \
    X(22, acquiredAt)                                                                              \
    X(23, readingStartedAt)                                                                        \
    X(24, readingFinishedAt)                                                                       \
    X(25, updatedAt)                                                                               \
    X(26, deleted)                                                                                 \
    X(27, dirty)

namespace {

using ::qHash;

// Has to equal the index of createdAt in the list above: the SQL, text and JSON-reading code picks
// out the field by this number, so a column added before it means changing both.
constexpr int kCreatedAt = 16;
// Date-times are kept within 100,000,000 days either side of 1970.
constexpr qint64 kMaxBookEpochMs = 8'640'000'000'000'000LL;

// Column names made once; copies of them share the data.
const QString &columnOf(int index)
{
    static const std::array<QString, 28> names = [] {
        std::array<QString, 28> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = QString::fromLatin1(kBookColumns[i].name);
        return out;
    }();
    return names[std::size_t(index)];
}

// --- SQL values ----------------------------------------------------------------

SqlValue sqlOf(int, qint64 v) { return v; }
SqlValue sqlOf(int, const QString &v) { return v; }
SqlValue sqlOf(int, double v) { return v; }
SqlValue sqlOf(int, bool v) { return qint64(v ? 1 : 0); }
template <typename E>
    requires std::is_enum_v<E>
SqlValue sqlOf(int, E v)
{
    // The position is what the table keeps: OwnershipState::sold is written as 2. Reordering the
    // enumerators would change the meaning of rows already stored.
    return qint64(enumIndex(v));
}
template <typename T>
SqlValue sqlOf(int i, const std::optional<T> &v)
{
    return v ? sqlOf(i, *v) : SqlValue(std::monostate{});
}
// Being no template, this overload wins for a plain qint64, while optional times fall to the
// template below and keep their milliseconds. For example 1700000000999 is written as 1700000000
// at index 16 but unchanged at index 25 (updatedAt).
SqlValue sqlField(int index, qint64 v)
{
    return index == kCreatedAt ? SqlValue(createdAtToSql(v)) : SqlValue(v);
}
template <typename T>
SqlValue sqlField(int index, const T &v)
{
    return sqlOf(index, v);
}

// Answers for fields that are not optional, so toColumns keeps an empty title or a zero even when
// it leaves nulls out. The std::optional overload is more specialised and wins for nullable
// fields.
template <typename T>
bool isNullField(const T &)
{
    return false;
}
template <typename T>
bool isNullField(const std::optional<T> &v)
{
    return !v.has_value();
}

// --- JSON values ---------------------------------------------------------------

Json bookJsonOf(qint64 v) { return v; }
Json bookJsonOf(const QString &v) { return toStd(v); }
Json bookJsonOf(double v) { return v; }
Json bookJsonOf(bool v) { return v; }
template <typename E>
    requires std::is_enum_v<E>
Json bookJsonOf(E v)
{
    return enumIndex(v);
}
template <typename T>
Json bookJsonOf(const std::optional<T> &v)
{
    return v ? bookJsonOf(*v) : Json(nullptr);
}

[[noreturn]] void bookWrongType(const char *key, const char *what)
{
    throw TypeError(QStringLiteral("The book record's %1 must be %2.")
                        .arg(QLatin1String(key), QLatin1String(what)));
}

// Folds a missing key and an explicit null into nullptr, so required fields refuse both and
// nullable fields read both as null. The pointer refers into the map and is good only while the
// map lives unchanged.
const Json *lookup(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return nullptr;
    return &*it;
}

qint64 bookIntegerOf(const Json &v, const char *key, const char *what)
{
    // Unsigned numbers are tested first because the integer test further down accepts them too,
    // and a plain conversion would wrap. For example 9223372036854775808 raises RangeError instead
    // of turning into a negative number.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw RangeError(QStringLiteral("The book record's %1 is out of range.").arg(QLatin1String(key)));
        return qint64(v.get<std::uint64_t>());
    }
    if (!v.is_number_integer())
        bookWrongType(key, what);
    return v.get<qint64>();
}

void readValue(const Json &v, const char *key, qint64 &out) { out = bookIntegerOf(v, key, "an integer"); }
void readValue(const Json &v, const char *key, QString &out)
{
    if (!v.is_string())
        bookWrongType(key, "text");
    out = toQ(v.get<std::string>());
}
void readValue(const Json &v, const char *key, double &out)
{
    if (!v.is_number())
        bookWrongType(key, "a number");
    out = v.get<double>();
}
void readValue(const Json &v, const char *key, bool &out)
{
    if (!v.is_boolean())
        bookWrongType(key, "true or false");
    out = v.get<bool>();
}
template <typename E>
    requires std::is_enum_v<E>
void readValue(const Json &v, const char *key, E &out)
{
    // The index stays 64 bits wide until enumFromIndex has checked it, so a huge number cannot be
    // cut down to a valid one. A status of 3 raises RangeError, as the last index is 2.
    out = enumFromIndex<E>(bookIntegerOf(v, key, "an integer index"));
}

template <typename T>
void readField(const Json &map, const char *key, T &out)
{
    const Json *v = lookup(map, key);
    if (!v)
        throw TypeError(QStringLiteral("The book record has no %1.").arg(QLatin1String(key)));
    readValue(*v, key, out);
}
template <typename T>
void readField(const Json &map, const char *key, std::optional<T> &out)
{
    const Json *v = lookup(map, key);
    if (!v) {
        out.reset();
        return;
    }
    T value{};
    readValue(*v, key, value);
    out = std::move(value);
}

// ISO-8601 text as a date-time; a time without offset is local.
std::optional<qint64> parseDateTime(QString text)
{
    text = text.trimmed();
    // Common variants are brought to one spelling before parsing: "2024-05-01 10:00:00z" becomes
    // "2024-05-01T10:00:00Z". The size test keeps a bare date, ten characters long, from being
    // indexed past its end.
    if (text.size() > 10 && text.at(10) == QLatin1Char(' '))
        text[10] = QLatin1Char('T');
    if (text.endsWith(QLatin1Char('z')))
        text[text.size() - 1] = QLatin1Char('Z');
    const QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid())
        return std::nullopt;
    return dt.toMSecsSinceEpoch();
}

qint64 readCreatedAt(const Json &map)
{
    const char *key = "createdAt";
    const Json *v = lookup(map, key);
    if (!v)
        throw TypeError(QStringLiteral("The book record has no createdAt."));
    qint64 ms = 0;
    if (v->is_number_integer()) {
        ms = bookIntegerOf(*v, key, "an integer");
    } else {
        // Values of other types go through their JSON text, so true fails the parse and the
        // FormatError can quote it.
        const QString text = v->is_string() ? toQ(v->get<std::string>()) : toQ(v->dump());
        const auto parsed = parseDateTime(text);
        if (!parsed)
            throw FormatError(QStringLiteral("The book record's createdAt is no date-time: %1").arg(text));
        ms = *parsed;
    }
    if (ms > kMaxBookEpochMs || ms < -kMaxBookEpochMs)
        throw RangeError(QStringLiteral("The book record's createdAt is out of range."));
    return ms;
}

// --- Text form -------------------------------------------------------------------

QString bookTextOf(qint64 v) { return QString::number(v); }
QString bookTextOf(const QString &v) { return v; }
QString bookTextOf(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
QString bookTextOf(double v)
{
    // These go first because to_chars would write nan and inf, and the suffix step below would
    // make nan.0 and inf.0 of them.
    if (std::isnan(v))
        return QStringLiteral("NaN");
    if (std::isinf(v))
        return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Without a precision to_chars writes the shortest text that reads back as the same double, at
    // most 24 characters, so the buffer has room to spare.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    QString s = QString::fromLatin1(buf, int(res.ptr - buf));
    // Marks whole numbers as reals: 4 becomes 4.0, while 4.5 and 1e+30 stay as they are.
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QStringLiteral(".0");
    return s;
}
template <typename E>
    requires std::is_enum_v<E>
QString bookTextOf(E v)
{
    return enumText(v);
}
template <typename T>
QString bookTextOf(const std::optional<T> &v)
{
    return v ? bookTextOf(*v) : QStringLiteral("null");
}
// Chosen for plain qint64 fields only, as in sqlField. createdAt is shown in local time, so the
// text depends on the machine's time zone; updatedAt and the optional times stay raw milliseconds.
QString textField(int index, qint64 v)
{
    if (index == kCreatedAt)
        return QDateTime::fromMSecsSinceEpoch(v).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return bookTextOf(v);
}
template <typename T>
QString textField(int, const T &v)
{
    return bookTextOf(v);
}

// --- Hash ------------------------------------------------------------------------

size_t hashOf(const QString &v, size_t seed) { return qHash(v, seed); }
size_t hashOf(qint64 v, size_t seed) { return qHash(v, seed); }
size_t hashOf(bool v, size_t seed) { return qHash(v, seed); }
// 0.0 and -0.0 compare equal, so both are hashed as 0.0; equal books need equal hashes.
size_t hashOf(double v, size_t seed) { return qHash(v == 0.0 ? 0.0 : v, seed); }
template <typename E>
    requires std::is_enum_v<E>
size_t hashOf(E v, size_t seed)
{
    return qHash(enumIndex(v), seed);
}
template <typename T>
size_t hashOf(const std::optional<T> &v, size_t seed)
{
    return v ? hashOf(*v, seed) : qHash(0x9e3779b9u, seed);
}
// Shifting the running seed into the sum makes the order count, so two books with title and
// authors swapped generally hash apart; a plain xor of the hashes would give both the same.
size_t combine(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b9 + (seed << 6) + (seed >> 2)); }

// The cases follow the order of SqlValue's alternatives: qint64, double, QString and QByteArray,
// with the monostate falling to the default. If that order changes, these numbers must change too,
// since std::get throws on the wrong alternative.
size_t hashSqlValue(const SqlValue &v, size_t seed)
{
    switch (v.index()) {
    case 1:
        return qHash(std::get<qint64>(v), seed);
    case 2:
        return hashOf(std::get<double>(v), seed);
    case 3:
        return qHash(std::get<QString>(v), seed);
    case 4:
        return qHash(std::get<QByteArray>(v), seed);
    default:
        return qHash(0u, seed);
    }
}

} // namespace

// --- Book ----------------------------------------------------------------------------

ColumnValues Book::toColumns(bool nullToAbsent) const
{
    ColumnValues out;
    out.reserve(28);
// Entries come out in column order. With nullToAbsent a null isbn is skipped, but required fields
// are written whatever they hold.
#define X(i, f)                                                                                    \
    if (!(nullToAbsent && isNullField(f)))                                                         \
        out.emplace_back(columnOf(i), sqlField(i, f));
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return out;
}

Json Book::toJson() const
{
    Json j = Json::object();
// Keys are the field names, so pageCount and not page_count. No index is passed, which leaves
// createdAt in milliseconds, the unit fromJson expects for a number.
#define X(i, f) j[#f] = bookJsonOf(f);
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return j;
}

Book Book::fromJson(const Json &map)
{
    if (!map.is_object())
        throw TypeError(QStringLiteral("A book record must be a JSON object."));
    Book b;
// Fields are read in list order and the first bad one throws, so a half-filled book never reaches
// the caller. createdAt goes its own way because it may also be text.
#define X(i, f)                                                                                    \
    if constexpr (i == kCreatedAt)                                                                 \
        b.createdAt = readCreatedAt(map);                                                          \
    else                                                                                           \
        readField(map, #f, b.f);
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return b;
}

Book Book::copyWith(const BooksCompanion &changes) const
{
    Book b = *this;
// Presence decides, not the value: a present null isbn clears the old one, an absent isbn keeps
// it.
#define X(i, f)                                                                                    \
    if (changes.f.present())                                                                       \
        b.f = changes.f.value();
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return b;
}

BooksCompanion Book::toCompanion() const
{
    BooksCompanion c;
// Assigning a plain field converts it to a present Value, and an empty optional likewise, so a
// null becomes present and null rather than absent.
#define X(i, f) c.f = f;
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return c;
}

QString Book::toString() const
{
    QStringList parts;
    parts.reserve(28);
#define X(i, f) parts << QStringLiteral(#f ": ") + textField(i, f);
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return QStringLiteral("Book(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

size_t qHash(const Book &book, size_t seed)
{
    size_t h = seed;
#define X(i, f) h = combine(h, hashOf(book.f, seed));
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return h;
}

// --- BooksCompanion ----------------------------------------------------------------

BooksCompanion BooksCompanion::insert(const QString &title, BookList list, bool dirty)
{
    return insert(title, list, dirty, BooksCompanion());
}

BooksCompanion BooksCompanion::insert(const QString &title, BookList list, bool dirty,
                                      const BooksCompanion &optional)
{
    // Any field not named here is let through from optional, so a new field that an insert must
    // not set has to be added to this list.
    const bool extra = optional.id.present() || optional.title.present() || optional.list.present() ||
                       optional.createdAt.present() || optional.targetPrice.present() ||
                       optional.estimatedValue.present() || optional.ownershipState.present() ||
                       optional.acquiredAt.present() || optional.readingStartedAt.present() ||
                       optional.readingFinishedAt.present() || optional.deleted.present() ||
                       optional.dirty.present();
    if (extra)
        throw ArgumentError(QStringLiteral("An insert companion takes no id, createdAt, targetPrice, "
                                           "estimatedValue, ownershipState, acquiredAt, reading times "
                                           "or deleted; title, list and dirty are given apart."));
    BooksCompanion c = optional;
    c.title = title;
    c.list = list;
    c.dirty = dirty;
    return c;
}

BooksCompanion BooksCompanion::copyWith(const BooksCompanion &changes) const
{
    BooksCompanion c = *this;
// The whole Value is copied, so a present null carries over. An absent field in changes means no
// change, so this cannot make a field absent again.
#define X(i, f)                                                                                    \
    if (changes.f.present())                                                                       \
        c.f = changes.f;
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return c;
}

ColumnValues BooksCompanion::toColumns() const
{
    ColumnValues out;
    out.reserve(28);
// A present null yields a NULL entry, an absent field no entry, and a companion with nothing set
// an empty result.
#define X(i, f)                                                                                    \
    if (f.present())                                                                               \
        out.emplace_back(columnOf(i), sqlField(i, f.value()));
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return out;
}

QString BooksCompanion::toString() const
{
    QStringList parts;
    parts.reserve(28);
#define X(i, f)                                                                                    \
    parts << QStringLiteral(#f ": ") +                                                             \
                 (f.present() ? QStringLiteral("Value(") + textField(i, f.value()) + QLatin1Char(')') \
                              : QStringLiteral("Value.absent()"));
    VELTRANE_BOOK_FIELDS(X)
#undef X
    return QStringLiteral("BooksCompanion(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

size_t qHash(const BooksCompanion &companion, size_t seed)
{
    size_t h = seed;
    // Hashing the column values instead of the fields matches operator==, which compares
    // toColumns(). createdAt is in whole seconds there, so companions with 1000 and 1999 in it can
    // be equal and must then hash alike. The name is mixed in so that the same value in another
    // column counts as different.
    for (const auto &[name, value] : companion.toColumns())
        h = combine(combine(h, qHash(name, seed)), hashSqlValue(value, seed));
    return h;
}

#undef VELTRANE_BOOK_FIELDS

} // namespace veltrane
