/*
 * Drives the selected-copies review, and in one case the organization undo review, on a fake
 * screen over a library opened through the registry fixture. The fixture's open() starts the
 * review coroutine, keeps its task in a member, fetches the hosted model and waits until it leaves
 * Loading; a test then calls the model and waits for its phase before reading it. Callbacks given
 * to the review record ids in the fixture's lists, and a shared flag answers whether the caller's
 * library is still current. TearDown ends a review that a test left open.
 */
#include "features/organization/organization_undo_review_model.h"
#include "features/organization/selected_copies_review_model.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/graph/provider_entries.h"
#include "data/models/library_scope.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "screen/screen_context.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/text.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// Sets the flag straight in the table, so the id can still be handed to a review although the copy
// no longer counts. The coroutine takes the pointer by value, which keeps the database alive while
// it is suspended.
QCoro::Task<int> markRemoved(std::shared_ptr<AppDatabase> db, qint64 id)
{
    co_return co_await db->run(
        [](Connection &c, qint64 book) {
            c.execute("UPDATE books SET deleted=1 WHERE id=?1", book);
            return 0;
        },
        id);
}

class SelectedCopiesReviewTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body but not TearDown, which then finds closed still
    // true and leaves the null screen alone.
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        screen = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }

    ProviderRegistry &registry() { return *fixture.registry; }

    // The Book returned is the one from before the patch: its id and uuid hold, but the
    // organization has to be read through the review.
    Book add(const QString &title, const Json &organization = Json::object())
    {
        ManualBookEntry entry;
        entry.authors = QStringLiteral("Ann Author");
        Book book = fixture.addBook(title, BookList::library, entry);
        if (!organization.empty())
            runTask(registry().facet<BooksFacet>().bookRepository()->applyPatch(book.uuid, organization));
        return book;
    }

    // Opens the review on the open library; its wait runs until it closes.
    SelectedCopiesReviewModel *open(const QSet<qint64> &ids)
    {
        SelectedCopiesReviewOptions options;
        options.database = registry().facet<LibraryFacet>().database();
        // Captures the shared pointer, not the fixture, so a test can flip the answer during a
        // review by writing to *current.
        options.isCurrent = [current = current] { return *current; };
        options.ids = ids;
        options.onDeselect = [this](qint64 id) { deselected.append(id); };
        options.onOpen = [this](const Book &book) { opened.append(book.id); };
        // Must come before drive(): a QCoro task starts running at once, and one that ended
        // without suspending would have its true overwritten.
        closed = false;
        driver = drive(this, std::move(options));
        SelectedCopiesReviewModel *model = screen->ui.openHostedDialog<SelectedCopiesReviewModel>();
        // A null model is handed back for the test to assert on, since the ASSERT macros only work
        // in functions returning void.
        if (model)
            waitUntil([&] { return model->phase() != SelectedCopiesReviewModel::Loading; });
        return model;
    }

    // Static with an explicit pointer; the options are a by-value parameter, so they live in the
    // coroutine's frame for as long as the review is open.
    static QCoro::Task<> drive(SelectedCopiesReviewTest *self, SelectedCopiesReviewOptions options)
    {
        co_await showSelectedCopiesReview(&self->screen->context, std::move(options));
        self->closed = true;
    }

    // A test stopped by a failed assertion leaves its coroutine waiting, and that coroutine writes
    // through a raw pointer to this fixture. It has to finish before the members go.
    void TearDown() override
    {
        if (!closed) {
            screen->ui.dismissHostedDialog();
            waitUntil([&] { return closed; });
        }
    }

    static QList<qint64> idsOf(const SelectedCopiesReviewModel &model)
    {
        // Without a loaded page the result is an empty list, not an exception.
        QList<qint64> out;
        for (const Book &book : model.books().value_or(QList<Book>()))
            out.append(book.id);
        return out;
    }

    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> screen;
    std::shared_ptr<bool> current = std::make_shared<bool>(true);
    QList<qint64> deselected;
    QList<qint64> opened;
    bool closed = true;
    // Holds the running review. Declared last, so it is destroyed before the lists, flags and
    // screen that the review refers to.
    QCoro::Task<> driver;
};

} // namespace

TEST_F(SelectedCopiesReviewTest, PagesOfTwentyInAscendingId)
{
    // The copies are added one after another, so this list is in ascending id. The QSet passed to
    // open() has no order, so matching pages prove that the review sorts.
    QList<qint64> all;
    for (int i = 0; i < 45; ++i)
        all.append(add(QStringLiteral("Book %1").arg(i)).id);
    SelectedCopiesReviewModel *model = open(QSet<qint64>(all.cbegin(), all.cend()));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->title(), QStringLiteral("Review 45 selected copies"));

    struct Page {
        int first;
        int size;
        bool previous;
        bool next;
    };
    // 45 copies split into 20, 20 and 5: only the first page lacks a previous one, only the last a
    // next one.
    const QList<Page> pages = {{0, 20, false, true}, {20, 20, true, true}, {40, 5, true, false}};
    for (const Page &page : pages) {
        SCOPED_TRACE(page.first);
        ASSERT_EQ(model->phase(), SelectedCopiesReviewModel::Shown);
        EXPECT_EQ(idsOf(*model), all.mid(page.first, page.size));
        EXPECT_EQ(model->previousEnabled(), page.previous);
        EXPECT_EQ(model->nextEnabled(), page.next);
        EXPECT_EQ(model->listKey(), QStringLiteral("selected-%1").arg(page.first));
        EXPECT_FALSE(model->someMissing());
        model->nextPage();
        // The result of this wait is not looked at here; the phase assertion at the top of the
        // next pass catches a page that never came.
        waitUntil([&] { return model->phase() == SelectedCopiesReviewModel::Shown; });
    }
    // "Next copies" did nothing on the last page.
    EXPECT_EQ(model->offset(), 40);
    model->previousPage();
    ASSERT_TRUE(waitUntil([&] { return model->phase() == SelectedCopiesReviewModel::Shown; }));
    EXPECT_EQ(idsOf(*model), all.mid(20, 20));
}

TEST_F(SelectedCopiesReviewTest, ShowsEachCopysOrganizationAndLeavesRemovedOnesOut)
{
    const Book tagged = add(QStringLiteral("Tagged"),
                            Json{{"shelfName", "Hall"}, {"physicalLocation", "Den"}, {"tags", {"a", "b"}}});
    const Book bare = add(QStringLiteral("Bare"));
    const Book removed = add(QStringLiteral("Removed"));
    // Three ids are selected but only two copies can still be found, which is what someMissing()
    // reports.
    runTask(markRemoved(registry().facet<LibraryFacet>().database(), removed.id));

    SelectedCopiesReviewModel *model = open({tagged.id, bare.id, removed.id});
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->phase(), SelectedCopiesReviewModel::Shown);
    EXPECT_TRUE(model->someMissing());
    const QVariantList copies = model->copies();
    ASSERT_EQ(copies.size(), 2);
    const QVariantMap first = copies[0].toMap();
    EXPECT_EQ(first["title"], QStringLiteral("Tagged"));
    EXPECT_EQ(first["authors"], QStringLiteral("Ann Author"));
    EXPECT_EQ(first["copyText"], QStringLiteral("Copy %1\n%2").arg(tagged.id).arg(tagged.uuid));
    EXPECT_EQ(first["shelfText"], QStringLiteral("Named shelf: Hall"));
    EXPECT_EQ(first["locationText"], QStringLiteral("Physical location: Den"));
    EXPECT_EQ(first["tagsText"], QStringLiteral("Tags: a \u00b7 b"));
    const QVariantMap second = copies[1].toMap();
    EXPECT_EQ(second["shelfText"], QStringLiteral("Named shelf: Unassigned"));
    EXPECT_EQ(second["locationText"], QStringLiteral("Physical location: Unassigned"));
    // An empty tag list keeps its bare label, while an empty shelf or location reads Unassigned.
    EXPECT_EQ(second["tagsText"], QStringLiteral("Tags: "));

    // Details closes the review, then opens the copy.
    model->openDetails(bare.id);
    // The callback has run by the time openDetails() returns, so this needs no wait; the end of
    // the coroutine does.
    EXPECT_EQ(opened, QList<qint64>{bare.id});
    EXPECT_TRUE(waitUntil([&] { return closed; }));
}

// A copy whose texts, shelf, location and one tag hold a mebibyte each,
// beside one with short ones: the review shows the start of each.
TEST_F(SelectedCopiesReviewTest, ACopyOfMebibyteTextsShowsTheStartOfEach)
{
    // Written before the plain copy, so it takes row 0 and the plain one row 1 in the ascending
    // list.
    const test::LongTextCopy copy =
        test::sql(*registry().facet<LibraryFacet>().database(), test::writeLongTextCopy);
    const Book plain = add(QStringLiteral("Plain"));
    SelectedCopiesReviewModel *model = open({copy.book.id, plain.id});
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->phase(), SelectedCopiesReviewModel::Shown);
    const test::LongestText longest = test::longestShownText(*model);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();

    const QVariantMap shown = model->copies().value(0).toMap();
    const struct {
        const char *name;
        QString shown;
        QString stored;
    } cases[] = {
        {"title", shown["title"].toString(), copy.book.title},
        {"authors", shown["authors"].toString(), copy.book.authors},
        {"shelf", shown["shelfText"].toString(), copy.shelfName},
        {"location", shown["locationText"].toString(), copy.physicalLocation},
        {"tags", shown["tagsText"].toString(), copy.tag},
    };
    // The shown texts are cut and some carry a label in front, so each is checked for the start of
    // its stored value, not for equality.
    for (const auto &c : cases)
        EXPECT_TRUE(test::showsStartOf(c.shown, c.stored, kShownLineLength)) << c.name;
    EXPECT_EQ(model->copies().value(1).toMap()["title"], QStringLiteral("Plain"));
}

TEST_F(SelectedCopiesReviewTest, DeselectingMovesBackFromAnEmptiedLastPage)
{
    // 21 copies make one full page and a second page with a single copy.
    QList<qint64> all;
    for (int i = 0; i < 21; ++i)
        all.append(add(QStringLiteral("Book %1").arg(i)).id);
    SelectedCopiesReviewModel *model = open(QSet<qint64>(all.cbegin(), all.cend()));
    ASSERT_NE(model, nullptr);
    model->nextPage();
    ASSERT_TRUE(waitUntil([&] { return model->phase() == SelectedCopiesReviewModel::Shown && model->offset() == 20; }));
    EXPECT_EQ(idsOf(*model), QList<qint64>{all.last()});

    // Taking out the only copy at offset 20 leaves 20, so that offset has nothing to show and the
    // review falls back to offset 0.
    model->deselect(all.last());
    ASSERT_TRUE(waitUntil([&] { return model->phase() == SelectedCopiesReviewModel::Shown; }));
    EXPECT_EQ(deselected, QList<qint64>{all.last()});
    EXPECT_EQ(model->offset(), 0);
    EXPECT_EQ(idsOf(*model), all.mid(0, 20));
    EXPECT_EQ(model->title(), QStringLiteral("Review 20 selected copies"));

    // Each removal is waited for before the next, so every call meets a review that is showing its
    // page.
    for (qint64 id : all.mid(0, 20)) {
        model->deselect(id);
        ASSERT_TRUE(waitUntil([&] { return model->phase() == SelectedCopiesReviewModel::Shown; }));
    }
    // With nothing selected the review stays open and empty. No ids were asked for, so none count
    // as missing.
    EXPECT_EQ(model->title(), QStringLiteral("Review 0 selected copies"));
    EXPECT_TRUE(model->copies().isEmpty());
    EXPECT_FALSE(model->someMissing());
    EXPECT_FALSE(model->previousEnabled());
    EXPECT_FALSE(model->nextEnabled());
}

// A library switch closes the review after the current turn; a review whose
// caller no longer shows its library ignores its buttons.
TEST_F(SelectedCopiesReviewTest, ClosesWhenItsLibraryIsNoLongerInUse)
{
    const Book book = add(QStringLiteral("Dune"));
    SelectedCopiesReviewModel *model = open({book.id});
    ASSERT_NE(model, nullptr);

    *current = false;
    // With the flag false neither call reaches its callback, and the id stays in the selection.
    model->deselect(book.id);
    model->openDetails(book.id);
    EXPECT_TRUE(deselected.isEmpty());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(model->ids(), QList<qint64>{book.id});
    *current = true;

    // The flag is true again by now, so it is the library switch alone that closes the review.
    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));

    // Opened for a library that is gone already: it never shows.
    SelectedCopiesReviewOptions stale;
    // isCurrent says yes, so the null database alone has to keep the dialog from showing.
    stale.database = nullptr;
    stale.isCurrent = [] { return true; };
    stale.ids = {book.id};
    // This test has hosted a dialog already, so the count is compared with its earlier value, not
    // with zero.
    const qsizetype before = screen->ui.hostedDialogs.size();
    // Returns without anyone pressing a button, so the coroutine must end by itself when there is
    // no database.
    runTask(showSelectedCopiesReview(&screen->context, std::move(stale)));
    EXPECT_EQ(screen->ui.hostedDialogs.size(), before);
}

TEST_F(SelectedCopiesReviewTest, TheUndoReviewClosesOnALibrarySwitchToo)
{
    OrganizationUndoReviewOptions options;
    options.database = registry().facet<LibraryFacet>().database();
    options.isCurrent = [] { return true; };
    // The outer optional says whether the coroutine has ended, the inner one what it answered. A
    // closed review with no receipt chosen gives a set outer and an empty inner value.
    std::optional<std::optional<QString>> result;
    // Everything comes in as parameters, because a coroutine copies those into its frame but reads
    // captures from the lambda object. The fixture's own driver is not used, so closed stays true
    // and TearDown has nothing to dismiss.
    auto run = [](test::FakeScreenContext *s, OrganizationUndoReviewOptions o,
                  std::optional<std::optional<QString>> *out) -> QCoro::Task<> {
        *out = co_await showOrganizationUndoReview(&s->context, std::move(o));
    };
    auto task = run(screen.get(), std::move(options), &result);
    OrganizationUndoReviewModel *model = screen->ui.openHostedDialog<OrganizationUndoReviewModel>();
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(waitUntil([&] { return model->phase() != OrganizationUndoReviewModel::LoadingHistory; }));

    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
}
