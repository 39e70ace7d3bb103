#include "features/shelf/book_grid_model.h"

#include "app/router.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace veltrane;

namespace {

Book book(qint64 id, const QString &title, const QString &authors = {}, std::optional<QString> isbn = {})
{
    Book b;
    b.id = id;
    b.title = title;
    b.authors = authors;
    b.isbn = std::move(isbn);
    return b;
}

QVariant role(const BookGridModel &model, int row, int role)
{
    return model.data(model.index(row), role);
}

} // namespace

TEST(BookGridCopyLabels, GroupsCopiesOfOneBookOnThePage)
{
    struct Case {
        const char *name;
        QList<Book> books;
        QHash<qint64, QString> expected;
    };
    const QString c1of2 = QStringLiteral("Copy 1 of 2");
    const QString c2of2 = QStringLiteral("Copy 2 of 2");
    const QList<Case> cases = {
        {"ISBN-10 with hyphens and its ISBN-13, higher id first on the page",
         {book(7, "Dune", "Frank Herbert", QStringLiteral("0-306-40615-2")),
          book(3, "Dune (reissue)", "F. Herbert", QStringLiteral("9780306406157"))},
         {{3, c1of2}, {7, c2of2}}},
        {"the same pair, lower id first",
         {book(3, "Dune (reissue)", "F. Herbert", QStringLiteral("9780306406157")),
          book(7, "Dune", "Frank Herbert", QStringLiteral("0-306-40615-2"))},
         {{3, c1of2}, {7, c2of2}}},
        {"no ISBN: titles differ in case and surrounding blanks",
         {book(5, "  the HOBBIT ", "J. R. R. Tolkien"), book(2, "The Hobbit", "  j. r. r. tolkien\u00A0")},
         {{2, c1of2}, {5, c2of2}}},
        {"an unusable ISBN counts as none",
         {book(1, "Emma", "Jane Austen", QStringLiteral("12345")), book(4, "emma", "jane austen")},
         {{1, c1of2}, {4, c2of2}}},
        {"a usable ISBN is never grouped with a book without one",
         {book(1, "Emma", "Jane Austen", QStringLiteral("9780306406157")), book(2, "Emma", "Jane Austen")},
         {}},
        {"same title, other authors",
         {book(1, "Poems", "Emily Dickinson"), book(2, "Poems", "Walt Whitman")},
         {}},
        {"a copy alone on this page (its twin is on another page)",
         {book(9, "Dune", "Frank Herbert", QStringLiteral("9780306406157")), book(10, "Emma", "Jane Austen")},
         {}},
        {"three copies and an unrelated book",
         {book(30, "Ulysses", "James Joyce"), book(4, "Other", ""), book(10, "ULYSSES", "James Joyce"),
          book(20, "Ulysses ", "James Joyce")},
         {{10, QStringLiteral("Copy 1 of 3")}, {20, QStringLiteral("Copy 2 of 3")},
          {30, QStringLiteral("Copy 3 of 3")}}},
        {"an empty page", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BookGridModel::copyLabels(c.books), c.expected);
    }
}

TEST(BookGridLayout, ColumnsAndCellAspectFollowWidthAndTextScale)
{
    struct Case {
        double width;
        double textScale;
        int columns;
    };
    const QList<Case> cases = {
        {959, 1, 5},
        {100, 1, 1},
        {2000, 1, 6},
        {959, 1.5, 3},
        {960, 1, 6},
        // 1.4 itself still uses the normal unit.
        {480, 1.4, 3},
        {480, 1.41, 2},
        {0, 1, 1},
        {-50, 1, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 at %2").arg(c.width).arg(c.textScale).toStdString());
        EXPECT_EQ(BookGridModel::columns(c.width, c.textScale), c.columns);
    }

    EXPECT_DOUBLE_EQ(BookGridModel::cellAspect(1), 0.56);
    EXPECT_DOUBLE_EQ(BookGridModel::cellAspect(0.8), 0.56);
    EXPECT_DOUBLE_EQ(BookGridModel::cellAspect(1.3), 0.56 / 1.3);
    EXPECT_DOUBLE_EQ(BookGridModel::cellAspect(3), 0.56 / 1.65);
}

TEST(BookGridModel, CardTextsFollowTheSelectionModeAndDetails)
{
    BookGridModel model;
    model.setBooks({book(1, "Dune", "Frank Herbert"), book(2, "dune", "frank herbert"), book(3, "Notes", "")});
    QHash<qint64, QVariantMap> details;
    details.insert(1, {{"shelfName", "Hall"}, {"physicalLocation", "Top shelf"}});
    details.insert(2, {{"shelfName", "  "}, {"physicalLocation", QVariant()}});
    details.insert(3, {{"physicalLocation", "Box 4"}});
    model.setDetails(details);

    // Outside selection mode: no check box state and no organization line,
    // even though the details are known.
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_FALSE(role(model, row, BookGridModel::SelectingRole).toBool());
        EXPECT_FALSE(role(model, row, BookGridModel::SelectedRole).toBool());
        EXPECT_EQ(role(model, row, BookGridModel::OrganizationLineRole).toString(), QString());
    }
    EXPECT_EQ(role(model, 0, BookGridModel::CopyLabelRole).toString(), QStringLiteral("Copy 1 of 2"));
    EXPECT_EQ(role(model, 2, BookGridModel::CopyLabelRole).toString(), QString());

    QSignalSpy selecting(&model, &BookGridModel::selectingChanged);
    model.setSelection(QSet<qint64>{2});
    EXPECT_EQ(selecting.size(), 1);
    EXPECT_FALSE(role(model, 0, BookGridModel::SelectedRole).toBool());
    EXPECT_TRUE(role(model, 1, BookGridModel::SelectedRole).toBool());
    EXPECT_EQ(role(model, 0, BookGridModel::OrganizationLineRole).toString(), QStringLiteral("Hall \u00B7 Top shelf"));
    // A blank shelf name and an absent location leave nothing to show.
    EXPECT_EQ(role(model, 1, BookGridModel::OrganizationLineRole).toString(), QString());
    EXPECT_EQ(role(model, 2, BookGridModel::OrganizationLineRole).toString(), QStringLiteral("Box 4"));

    EXPECT_EQ(role(model, 0, BookGridModel::SelectLabelRole).toString(),
              QStringLiteral("Select Dune, Frank Herbert, Copy 1 of 2, Hall, Top shelf"));
    EXPECT_EQ(role(model, 1, BookGridModel::SelectLabelRole).toString(),
              QStringLiteral("Select dune, frank herbert, Copy 2 of 2, Unassigned shelf, Unassigned location"));
    // Empty authors: no authors part.
    EXPECT_EQ(role(model, 2, BookGridModel::SelectLabelRole).toString(),
              QStringLiteral("Select Notes, Unassigned shelf, Box 4"));

    // Without details, the label ends after the title, authors and copy label.
    model.setDetails({});
    EXPECT_EQ(role(model, 2, BookGridModel::SelectLabelRole).toString(), QStringLiteral("Select Notes"));
    EXPECT_EQ(role(model, 0, BookGridModel::OrganizationLineRole).toString(), QString());

    model.setSelection(std::nullopt);
    EXPECT_EQ(selecting.size(), 2);
    EXPECT_FALSE(role(model, 1, BookGridModel::SelectedRole).toBool());
}

TEST(BookGridModel, GesturesDependOnTheMode)
{
    BookGridModel model;
    Router router;
    model.setRouter(&router);
    model.setBooks({book(5, "Dune"), book(6, "Emma")});
    QSignalSpy toggles(&model, &BookGridModel::toggleRequested);
    QSignalSpy opens(&model, &BookGridModel::openRequested);

    // Not selecting: a tap opens the book page, a long press the actions sheet.
    model.tap(6);
    EXPECT_EQ(router.currentLocation(), QStringLiteral("/book/6"));
    EXPECT_EQ(router.depth(), 2);
    EXPECT_TRUE(model.longPress(5));
    EXPECT_TRUE(toggles.isEmpty());
    EXPECT_TRUE(opens.isEmpty());

    // Selecting: a tap toggles, a long press opens the book (through the shelf).
    model.setSelection(QSet<qint64>{});
    model.tap(5);
    EXPECT_FALSE(model.longPress(6));
    ASSERT_EQ(toggles.size(), 1);
    EXPECT_EQ(toggles.first().first().toLongLong(), 5);
    ASSERT_EQ(opens.size(), 1);
    EXPECT_EQ(opens.first().first().toLongLong(), 6);
    EXPECT_EQ(router.depth(), 2);

    // A card of a book no longer on the page does nothing.
    model.tap(99);
    EXPECT_FALSE(model.longPress(99));
    EXPECT_EQ(toggles.size(), 1);
}
