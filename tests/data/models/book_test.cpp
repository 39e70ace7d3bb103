/*
 * Checks a book row in its three forms: the Book value, its JSON record, and BooksCompanion, a
 * partial row in which each field is absent, null or set. A Book turns into JSON or a full
 * companion and back without loss. Reading JSON is strict, with a separate error type for a wrong
 * kind, a value out of range and unreadable text. A companion changes a Book through copyWith and
 * gives the columns to write, and absent fields take no part in either.
 */
#include "data/models/book.h"
#include "util/errors.h"
#include "util/json.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

// Sets most fields to values that differ from a default Book, so a field lost in a conversion
// shows up as an inequality. A few, such as description, stay unset to cover null. createdAt is a
// whole second because companions compare it in seconds.
Book sampleBook()
{
    Book b;
    b.id = 7;
    b.uuid = QStringLiteral("0b7c2a8e-4c1f-4e7e-9a3b-2f6d1c0e9a11");
    b.isbn = QStringLiteral("978-0-306-40615-7");
    b.title = QStringLiteral("The Long Road");
    b.authors = QStringLiteral("A. Author, B. Writer");
    b.pageCount = 412;
    b.categories = QStringLiteral("Fiction, Travel");
    b.list = BookList::wishlist;
    b.status = ReadingStatus::read;
    b.rating = 4.5;
    b.createdAt = 1'700'000'005'000;
    b.series = QStringLiteral("Roads");
    b.seriesIndex = 2.5;
    b.estimatedValue = 12.0;
    b.ownershipState = OwnershipState::lost;
    b.readingFinishedAt = 1'700'000'100'123;
    b.updatedAt = 1'700'000'200'000;
    b.dirty = true;
    return b;
}

} // namespace

TEST(BookJson, RoundTripsEveryField)
{
    const Book b = sampleBook();
    const Json j = b.toJson();
    // All 28 fields are written, the unset ones as null.
    ASSERT_EQ(j.size(), 28u);
    // The record keeps the order in which the fields are written. Sorted by name, it would begin
    // with acquiredAt and end with uuid.
    EXPECT_EQ(j.begin().key(), "id");
    EXPECT_EQ((--j.end()).key(), "dirty");
    // Enums are stored by index, so reordering their values would change the meaning of records
    // already stored: 1 is wishlist, 2 is read and 5 is lost.
    EXPECT_EQ(j["list"], 1);
    EXPECT_EQ(j["status"], 2);
    EXPECT_EQ(j["ownershipState"], 5);
    EXPECT_EQ(j["createdAt"], 1'700'000'005'000);
    EXPECT_TRUE(j["description"].is_null());
    EXPECT_EQ(Book::fromJson(j), b);
    // Through text as a stored record would travel.
    EXPECT_EQ(Book::fromJson(Json::parse(j.dump())), b);
}

TEST(BookJson, FromJsonIsStrictAboutTypes)
{
    // A case makes one edit to a valid record and names the outcome, so the error can be traced to
    // that key alone.
    struct Case {
        const char *name;
        std::function<void(Json &)> edit;
        enum { ok, type, range, format } expected;
    };
    // An integer is accepted where a real is wanted, but a real is refused for an integer field
    // even when it is whole, as with 3.0. A missing key reads as null, which is fine for isbn and
    // a type error for a required field. Booleans must be real booleans, not 0, and enums must be
    // indexes, not names.
    const std::vector<Case> cases = {
        {"missing dirty", [](Json &j) { j.erase("dirty"); }, Case::type},
        {"null title", [](Json &j) { j["title"] = nullptr; }, Case::type},
        {"missing isbn reads as null", [](Json &j) { j.erase("isbn"); }, Case::ok},
        {"pageCount as a real", [](Json &j) { j["pageCount"] = 3.0; }, Case::type},
        {"seriesIndex as an integer", [](Json &j) { j["seriesIndex"] = 3; }, Case::ok},
        {"list index 2", [](Json &j) { j["list"] = 2; }, Case::range},
        {"status -1", [](Json &j) { j["status"] = -1; }, Case::range},
        {"ownershipState by name", [](Json &j) { j["ownershipState"] = "lost"; }, Case::type},
        {"deleted as 0", [](Json &j) { j["deleted"] = 0; }, Case::type},
        {"id as text", [](Json &j) { j["id"] = "7"; }, Case::type},
        {"title as a number", [](Json &j) { j["title"] = 5; }, Case::type},
        {"rating as text", [](Json &j) { j["rating"] = "4"; }, Case::type},
        {"createdAt beyond the date-time range", [](Json &j) { j["createdAt"] = 8'640'000'000'000'001LL; }, Case::range},
        {"createdAt as ISO text", [](Json &j) { j["createdAt"] = "2024-03-01T10:00:00Z"; }, Case::ok},
        {"createdAt as other text", [](Json &j) { j["createdAt"] = "yesterday"; }, Case::format},
        {"extra keys are ignored", [](Json &j) { j["shelfName"] = "A"; }, Case::ok},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Starts from a fresh record each time, so edits do not build up from case to case.
        Json j = sampleBook().toJson();
        tc.edit(j);
        switch (tc.expected) {
        case Case::ok:
            EXPECT_NO_THROW(Book::fromJson(j));
            break;
        case Case::type:
            EXPECT_THROW(Book::fromJson(j), TypeError);
            break;
        case Case::range:
            EXPECT_THROW(Book::fromJson(j), RangeError);
            break;
        case Case::format:
            EXPECT_THROW(Book::fromJson(j), FormatError);
            break;
        }
    }
    EXPECT_THROW(Book::fromJson(Json::array()), TypeError);

    // The loop only shows that these three edits are accepted. This part checks what they become:
    // null, the real 3.0 and epoch milliseconds.
    Json j = sampleBook().toJson();
    j.erase("isbn");
    j["seriesIndex"] = 3;
    j["createdAt"] = "2024-03-01T10:00:00Z";
    const Book b = Book::fromJson(j);
    EXPECT_EQ(b.isbn, std::nullopt);
    EXPECT_EQ(b.seriesIndex, 3.0);
    EXPECT_EQ(b.createdAt, QDateTime::fromString(QStringLiteral("2024-03-01T10:00:00Z"), Qt::ISODate).toMSecsSinceEpoch());
}

TEST(BookValue, EqualityHashAndCopies)
{
    const Book a = sampleBook();
    Book b = sampleBook();
    EXPECT_EQ(a, b);
    // Equal values must have equal hashes, or a hashed container would hold the same book twice.
    EXPECT_EQ(qHash(a), qHash(b));
    // Equality covers the id too, so two rows with the same content are still different books.
    b.id = 8;
    EXPECT_NE(a, b);

    // A field set to nullopt is cleared, while a field left out keeps its value, as authors does
    // here. The integer 2 is stored as the real 2.0.
    const Book c = a.copyWith({.isbn = std::nullopt, .title = QStringLiteral("Other"), .rating = 2});
    EXPECT_EQ(c.isbn, std::nullopt);
    EXPECT_EQ(c.title, QStringLiteral("Other"));
    EXPECT_EQ(c.rating, 2.0);
    EXPECT_EQ(c.authors, a.authors);
    EXPECT_EQ(a.copyWith({}), a);

    // Every field present, nulls included, and back again unchanged.
    const BooksCompanion full = a.toCompanion();
    EXPECT_EQ(full.toColumns().size(), 28u);
    EXPECT_TRUE(full.description.present());
    EXPECT_EQ(full.description.value(), std::nullopt);
    // Starting from a default Book means that every value has to come from the companion. A field
    // it left out would keep its default and break the equality.
    EXPECT_EQ(Book{}.copyWith(full), a);
}

TEST(BookValue, TextForms)
{
    Book b = sampleBook();
    // Built from local time because the text form prints local time; a fixed epoch value would
    // give different text in another time zone.
    b.createdAt = QDateTime(QDate(2024, 1, 2), QTime(12, 0, 5)).toMSecsSinceEpoch();
    const QString text = b.toString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Book(id: 7, uuid: 0b7c2a8e-4c1f-4e7e-9a3b-2f6d1c0e9a11, "
                                               "isbn: 978-0-306-40615-7, title: The Long Road, ")));
    EXPECT_TRUE(text.contains(QStringLiteral(", description: null, ")));
    // Enums appear with their type name, and whole reals keep one decimal, as in 12.0 below.
    EXPECT_TRUE(text.contains(QStringLiteral(", list: BookList.wishlist, status: ReadingStatus.read, rating: 4.5, ")));
    EXPECT_TRUE(text.contains(QStringLiteral(", createdAt: 2024-01-02 12:00:05.000, ")));
    EXPECT_TRUE(text.contains(QStringLiteral(", estimatedValue: 12.0, ownershipState: OwnershipState.lost, ")));
    EXPECT_TRUE(text.endsWith(QStringLiteral(", deleted: false, dirty: true)")));

    // The text tells the two empty states apart: isbn was passed as nullopt and prints as
    // Value(null), while fields never mentioned print as Value.absent(). The false passed as third
    // argument ends up in dirty.
    const auto insert = BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, false,
                                               {.isbn = std::nullopt});
    EXPECT_EQ(insert.toString(),
              QStringLiteral("BooksCompanion(id: Value.absent(), uuid: Value.absent(), isbn: Value(null), "
                             "title: Value(Dune), authors: Value.absent(), description: Value.absent(), "
                             "publisher: Value.absent(), publishedDate: Value.absent(), pageCount: Value.absent(), "
                             "categories: Value.absent(), coverUrl: Value.absent(), localCoverPath: Value.absent(), "
                             "list: Value(BookList.library), status: Value.absent(), rating: Value.absent(), "
                             "notes: Value.absent(), createdAt: Value.absent(), series: Value.absent(), "
                             "seriesIndex: Value.absent(), targetPrice: Value.absent(), "
                             "estimatedValue: Value.absent(), ownershipState: Value.absent(), "
                             "acquiredAt: Value.absent(), readingStartedAt: Value.absent(), "
                             "readingFinishedAt: Value.absent(), updatedAt: Value.absent(), "
                             "deleted: Value.absent(), dirty: Value(false))"));
    // enumText puts the type name in front and enumName does not. enumFromName reads the short
    // form, matches case exactly and returns none for an unknown name.
    EXPECT_EQ(enumText(OwnershipState::gifted), QStringLiteral("OwnershipState.gifted"));
    EXPECT_EQ(enumName(ReadingStatus::reading), QStringLiteral("reading"));
    EXPECT_EQ(enumFromName<OwnershipState>(QStringLiteral("donated")), OwnershipState::donated);
    EXPECT_EQ(enumFromName<OwnershipState>(QStringLiteral("Donated")), std::nullopt);
}

TEST(BooksCompanion, ColumnsEqualityAndInsertForm)
{
    const auto a = BooksCompanion::insert(QStringLiteral("Dune"), BookList::wishlist, true,
                                          {.isbn = QStringLiteral("123"), .status = ReadingStatus::reading});
    const ColumnValues columns = a.toColumns();
    // Only present fields become columns, in table order: isbn, title, list, status and dirty.
    // Position in this list therefore depends on what is set.
    ASSERT_EQ(columns.size(), 5u);
    EXPECT_EQ(columns[0].first, QStringLiteral("isbn"));
    // Enums and booleans reach the database as integers, so wishlist and true both show as 1.
    EXPECT_EQ(columns[2], (std::pair<QString, SqlValue>(QStringLiteral("list"), qint64(1))));
    EXPECT_EQ(columns[4], (std::pair<QString, SqlValue>(QStringLiteral("dirty"), qint64(1))));

    // Equal column maps make equal companions: createdAt counts in seconds.
    const BooksCompanion x{.createdAt = qint64(5'000)};
    const BooksCompanion y{.createdAt = qint64(5'999)};
    EXPECT_EQ(x, y);
    EXPECT_EQ(qHash(x), qHash(y));
    // An absent createdAt gives no column at all, which is different from any time.
    EXPECT_NE(x, BooksCompanion{});
    // Present null differs from absent.
    EXPECT_NE(BooksCompanion{.isbn = std::nullopt}, BooksCompanion{});

    // Present fields of the argument win, even a null one, which here clears the ISBN 123. The
    // title is absent there and carries over.
    const auto replaced = a.copyWith({.uuid = QStringLiteral("u"), .isbn = std::nullopt});
    EXPECT_EQ(replaced.uuid.value(), QStringLiteral("u"));
    EXPECT_EQ(replaced.isbn.value(), std::nullopt);
    EXPECT_EQ(replaced.title.value(), QStringLiteral("Dune"));

    // Fields an insert never sets are refused rather than silently dropped.
    EXPECT_THROW(BooksCompanion::insert(QStringLiteral("x"), BookList::library, true, {.id = qint64(3)}),
                 ArgumentError);
    EXPECT_THROW(BooksCompanion::insert(QStringLiteral("x"), BookList::library, true,
                                        {.ownershipState = OwnershipState::sold}),
                 ArgumentError);
}
