#include "features/shelf/book_grid_model.h"
#include "support/long_text_copy.h"
#include "support/model_dump.h"
#include "support/model_tester.h"
#include "support/shown_texts.h"
#include "util/text.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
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

// Every card text in each mode of the shelf, row by row (golden/card_texts.txt).
TEST(BookGridModel, CardTextsFollowTheSelectionModeAndDetails)
{
    BookGridModel model;
    test::ModelTester tester(&model);
    model.setBooks({book(1, "Dune", "Frank Herbert"), book(2, "dune", "frank herbert"), book(3, "Notes", "")});
    QHash<qint64, QVariantMap> details;
    details.insert(1, {{"shelfName", "Hall"}, {"physicalLocation", "Top shelf"}});
    details.insert(2, {{"shelfName", "  "}, {"physicalLocation", QVariant()}});
    details.insert(3, {{"physicalLocation", "Box 4"}});
    model.setDetails(details);

    QString cards;
    const auto note = [&](const char *state) {
        cards += QStringLiteral("# %1\n").arg(QString::fromUtf8(state));
        cards += test::dumpModel(model, {"bookId", "title", "authors", "copyLabel", "selecting", "selected",
                                         "shelfName", "physicalLocation", "hasDetails", "organizationLine",
                                         "selectLabel"});
    };
    // Outside selection mode: no check box state and no organization line,
    // even though the details are known.
    note("not selecting");

    QSignalSpy selecting(&model, &BookGridModel::selectingChanged);
    model.setSelection(QSet<qint64>{2});
    EXPECT_EQ(selecting.size(), 1);
    // A blank shelf name and an absent location leave nothing to show; empty
    // authors leave the label without an authors part.
    note("selecting, the second copy ticked");

    // Without details, the label ends after the title, authors and copy label.
    model.setDetails({});
    note("selecting, no details");

    model.setSelection(std::nullopt);
    EXPECT_EQ(selecting.size(), 2);
    note("no longer selecting");
    EXPECT_TRUE(test::matchesGolden(cards, QStringLiteral("features/shelf/golden/card_texts.txt")));
}

// A new page changes the rows both pages have in place and only removes or
// inserts the difference in length; what the rows show is the new page's,
// copy labels included, as if the model had been reset.
TEST(BookGridModel, NewPagesReplaceRowsInPlace)
{
    const QList<Book> first = {book(1, "Dune", "Frank Herbert"), book(2, "Emma", "Jane Austen"),
                               book(3, "Notes", "")};
    struct Case {
        const char *name;
        QList<Book> next;
        int removed, inserted; // rows removed / inserted at the end
    };
    const QList<Case> cases = {
        {"same length", {book(4, "Ulysses", "James Joyce"), book(5, "ulysses", "james joyce"), book(6, "Beloved")}, 0, 0},
        {"shorter", {book(7, "Kindred", "Octavia E. Butler")}, 2, 0},
        // The appended copy's twin is among the rows changed in place.
        {"longer", {book(8, "Emma"), book(9, "Persuasion"), book(10, "Sanditon"), book(11, "Beloved"), book(12, " emma ")}, 0, 2},
        {"empty", {}, 3, 0},
    };
    QString pages;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BookGridModel model;
        test::ModelTester tester(&model);
        model.setBooks(first);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy count(&model, &BookGridModel::countChanged);
        QSignalSpy lines(&model, &BookGridModel::linesChanged);
        model.setBooks(c.next);

        EXPECT_EQ(resets.size(), 0);
        const int common = int(std::min(first.size(), c.next.size()));
        ASSERT_EQ(changed.size(), common > 0 ? 1 : 0);
        if (common > 0) {
            EXPECT_EQ(changed[0][0].toModelIndex().row(), 0);
            EXPECT_EQ(changed[0][1].toModelIndex().row(), common - 1);
        }
        ASSERT_EQ(removed.size(), c.removed ? 1 : 0);
        if (c.removed) {
            EXPECT_EQ(removed[0][1].toInt(), common);
            EXPECT_EQ(removed[0][2].toInt(), common + c.removed - 1);
        }
        ASSERT_EQ(inserted.size(), c.inserted ? 1 : 0);
        if (c.inserted) {
            EXPECT_EQ(inserted[0][1].toInt(), common);
            EXPECT_EQ(inserted[0][2].toInt(), common + c.inserted - 1);
        }
        EXPECT_EQ(count.size(), c.next.size() != first.size() ? 1 : 0);

        ASSERT_EQ(model.rowCount(), c.next.size());
        pages += QStringLiteral("# %1\n").arg(QString::fromUtf8(c.name));
        pages += test::dumpModel(model, {"bookId", "title", "copyLabel"});
        const bool labelled = !BookGridModel::copyLabels(c.next).isEmpty();
        EXPECT_EQ(model.hasCopyLabels(), labelled);
        EXPECT_EQ(lines.size(), labelled ? 1 : 0);
    }
    // The rows show the new pages' books and copy labels.
    EXPECT_TRUE(test::matchesGolden(pages, QStringLiteral("features/shelf/golden/new_pages.txt")));
}

// The room for organization lines is kept only while selecting and while a
// card of the page has one.
TEST(BookGridModel, OrganizationLinesNeedSelectionAndDetails)
{
    BookGridModel model;
    test::ModelTester tester(&model);
    model.setBooks({book(1, "Dune"), book(2, "Emma")});
    QSignalSpy lines(&model, &BookGridModel::linesChanged);
    model.setDetails({{2, {{"shelfName", "Hall"}}}});
    EXPECT_FALSE(model.hasOrganizationLines());
    model.setSelection(QSet<qint64>{});
    EXPECT_TRUE(model.hasOrganizationLines());
    // Blank details show no line.
    model.setDetails({{2, {{"shelfName", "  "}, {"physicalLocation", QVariant()}}}});
    EXPECT_FALSE(model.hasOrganizationLines());
    model.setDetails({{1, {{"physicalLocation", "Box 4"}}}});
    EXPECT_TRUE(model.hasOrganizationLines());
    // A page without that copy.
    model.setBooks({book(2, "Emma"), book(3, "Notes")});
    EXPECT_FALSE(model.hasOrganizationLines());
    model.setBooks({book(1, "Dune")});
    EXPECT_TRUE(model.hasOrganizationLines());
    model.setSelection(std::nullopt);
    EXPECT_FALSE(model.hasOrganizationLines());
    EXPECT_EQ(lines.size(), 6);
}

TEST(BookGridModel, GesturesDependOnTheMode)
{
    BookGridModel model;
    test::ModelTester tester(&model);
    model.setBooks({book(5, "Dune"), book(6, "Emma")});
    QSignalSpy toggles(&model, &BookGridModel::toggleRequested);
    QSignalSpy opens(&model, &BookGridModel::openRequested);
    QSignalSpy pages(&model, &BookGridModel::openBookPageRequested);

    // Not selecting: a tap asks for the book page, a long press the actions sheet.
    model.tap(6);
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(pages[0][0].toLongLong(), 6);
    EXPECT_EQ(pages[0][1].toString(), QStringLiteral("/book/6"));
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
    EXPECT_EQ(pages.size(), 1);

    // A card of a book no longer on the page does nothing.
    model.tap(99);
    EXPECT_FALSE(model.longPress(99));
    EXPECT_EQ(toggles.size(), 1);
    EXPECT_EQ(pages.size(), 1);
}

// A copy of mebibyte texts on a selecting shelf: every role the card reads
// holds the start of its text, and no role a whole one.
TEST(BookGridTexts, LongTextsReachTheCardCut)
{
    const QString title = test::mebibyteText(QStringLiteral("Title "));
    const QString authors = test::mebibyteText(QStringLiteral("Author "));
    const QString shelf = test::mebibyteText(QStringLiteral("Shelf "));
    const QString location = test::mebibyteText(QStringLiteral("Location "));
    BookGridModel grid;
    grid.setBooks({book(1, title, authors), book(2, QStringLiteral("Emma"), QStringLiteral("Jane Austen"))});
    grid.setDetails({{1, QVariantMap{{QStringLiteral("shelfName"), shelf}, {QStringLiteral("physicalLocation"), location}}}});
    grid.setSelection(QSet<qint64>{1});

    const test::LongestText longest = test::longestShownText(grid);
    EXPECT_LE(longest.length, kShownTextLength) << longest.where.toStdString();

    const QModelIndex first = grid.index(0);
    const QHash<int, QByteArray> roles = grid.roleNames();
    const auto role = [&](const char *name) { return grid.data(first, roles.key(name)).toString(); };
    EXPECT_TRUE(test::showsStartOf(role("title"), title, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(role("authors"), authors, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(role("shelfName"), shelf, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(role("physicalLocation"), location, kShownLineLength));
    EXPECT_TRUE(role("organizationLine").startsWith(role("shelfName") + QStringLiteral(" \u00B7 ")));
    EXPECT_TRUE(role("selectLabel").startsWith(QStringLiteral("Select ") + role("title") + QStringLiteral(", ")));
    // Short texts are handed on as they are.
    EXPECT_EQ(grid.data(grid.index(1), roles.key("title")).toString(), QStringLiteral("Emma"));
}
