/*
 * Runs the organization undo review over receipts written by the real services: copies are added,
 * organized in bulk under one receipt, and the hosted model is then paged, switched to another
 * receipt, restored or cancelled. The plain review answers with the chosen receipt id, which a
 * test may process itself; the combined call goes on to the undo and answers with its counts.
 * Either runs as a coroutine held by the fixture, which stores its answer and then sets finished.
 * Tests wait for a phase or for finished before they read results.
 */
#include "features/organization/organization_undo_review_model.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/organization/organization.h"
#include "data/organization/organization_service.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_controller.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/sync_facet.h"
#include "support/registry_fixture.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/text.h"
#include "util/json.h"
#include "util/text_format.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

class OrganizationUndoReviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        settleEvents();
        screen = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }

    // The coroutine holds a raw pointer to this fixture, so a review still open after a failed
    // assertion is dismissed and waited for before the members are destroyed.
    void TearDown() override
    {
        if (!finished) {
            screen->ui.dismissHostedDialog();
            waitUntil([&] { return finished; });
        }
    }

    ProviderRegistry &registry() { return *fixture.registry; }
    std::shared_ptr<AppDatabase> database() { return registry().facet<LibraryFacet>().database(); }

    // Copies come back in the order they were added, and the tests pick them by index to tell
    // which one was edited or organized.
    QList<Book> addCopies(int count)
    {
        QList<Book> out;
        for (int i = 0; i < count; ++i)
            out.append(fixture.addBook(QStringLiteral("Book %1").arg(i)));
        return out;
    }

    // One bulk organize under a new receipt, as the shelf runs it.
    QString organize(const QList<Book> &copies, const Organization &organization)
    {
        // The service is a temporary that lives until the end of the full expression, so runTask()
        // is done with it before it goes.
        const OrganizationReceipt receipt = runTask(OrganizationUndoService(*database()).begin());
        OrganizationService service(*database());
        // Each copy has its own assign(), but all name the same receipt id. Organizing 45 copies
        // therefore shows up as one operation of 45 in the review, not as 45 operations.
        for (const Book &copy : copies)
            runTask(service.assign(copy.uuid, organization, std::nullopt, {[] { return true; }, receipt.id}));
        return receipt.id;
    }

    // Reads the stored values afresh; the Book objects the tests hold were made before any
    // organizing and do not follow it.
    Json details(const Book &copy) { return runTask(BookSyncStore(*database()).details(copy.uuid)); }

    OrganizationUndoReviewOptions options(std::optional<QString> receiptId)
    {
        OrganizationUndoReviewOptions o;
        o.database = database();
        // The shared flag is captured by value and read at each call, so a test can change the
        // answer while the review is open.
        o.isCurrent = [current = current] { return *current; };
        o.receiptId = std::move(receiptId);
        return o;
    }

    // Opens the review; waits until its first page (or its empty state) shows.
    OrganizationUndoReviewModel *open(std::optional<QString> receiptId)
    {
        // Cleared before the coroutine starts, since it runs at once up to its first suspension.
        // An answer left from an earlier review in the same test could otherwise pass for the new
        // one.
        finished = false;
        reviewResult.reset();
        driver = review(this, options(std::move(receiptId)));
        OrganizationUndoReviewModel *model = screen->ui.openHostedDialog<OrganizationUndoReviewModel>();
        if (model)
            waitUntil([&] { return settled(*model); });
        return model;
    }

    // Failed is not counted as settled, so after a history that cannot be read open() would wait
    // in vain.
    static bool settled(const OrganizationUndoReviewModel &model)
    {
        return model.phase() == OrganizationUndoReviewModel::PageShown
               || model.phase() == OrganizationUndoReviewModel::NothingToUndo;
    }

    static QCoro::Task<> review(OrganizationUndoReviewTest *self, OrganizationUndoReviewOptions o)
    {
        // The answer is stored before finished is set, so a test that has waited for finished can
        // read it straight away.
        self->reviewResult = co_await showOrganizationUndoReview(&self->screen->context, std::move(o));
        self->finished = true;
    }

    // Same as review(), but for the call that also carries out the undo; the answer is the set of
    // counts instead of a receipt id.
    static QCoro::Task<> reviewAndUndo(OrganizationUndoReviewTest *self, OrganizationUndoReviewOptions o)
    {
        self->undoResult = co_await reviewAndUndoOrganization(&self->screen->context, std::move(o));
        self->finished = true;
    }

    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> screen;
    std::shared_ptr<bool> current = std::make_shared<bool>(true);
    // Starts true so that TearDown dismisses nothing when no review was opened, or when SetUp
    // failed before the screen existed.
    bool finished = true;
    // The receipt id after a restore, empty after a cancel. It is empty while a review is open
    // too, so it means a cancel only once finished is true.
    std::optional<QString> reviewResult;
    std::optional<OrganizationUndoResult> undoResult;
    QCoro::Task<> driver;
};

// Sets the shelf, leaves the location alone and replaces the tags. Only the two changed fields
// turn up in a receipt, so the tests below expect two entries for each copy.
const Organization kToHall(QStringLiteral("Hall"), std::nullopt, {QStringLiteral("signed")},
                           OrganizationFieldOperation::set, OrganizationFieldOperation::preserve,
                           OrganizationTagOperation::replace);

} // namespace

// 45 copies: pages of 20, 20 and 5; the preview counts the page shown only.
TEST_F(OrganizationUndoReviewTest, PagesThroughAReceiptAndPreviewsThePageShown)
{
    const QList<Book> copies = addCopies(45);
    const QString receipt = organize(copies, kToHall);
    // The first copy's shelf was changed again since; its tags were not.
    runTask(registry().facet<BooksFacet>().bookRepository()->applyPatch(copies[0].uuid, Json{{"shelfName", "Den"}}));

    OrganizationUndoReviewModel *model = open(receipt);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->phase(), OrganizationUndoReviewModel::PageShown);
    EXPECT_EQ(model->selectedId(), receipt);
    // One receipt leaves nothing to choose between, so the chooser stays hidden.
    EXPECT_FALSE(model->chooserShown());
    EXPECT_TRUE(model->notice().isEmpty());
    EXPECT_TRUE(model->pageLine().endsWith(QStringLiteral(" \u00b7 45 copies"))) << model->pageLine().toStdString();
    EXPECT_EQ(model->restorationText(),
              QStringLiteral("Restoration checks all 45 copies in this operation, including other pages."));
    // The changed copy counts both as restorable (tags) and skipped (shelf).
    EXPECT_EQ(model->previewText(),
              QStringLiteral("20 copies restored; 0 unchanged; 1 with skipped fields; 0 failed. This page only."));
    const QVariantMap first = model->copies().first().toMap();
    EXPECT_EQ(first["copyText"], QStringLiteral("Copy %1\n%2").arg(copies[0].id).arg(copies[0].uuid));
    // Each entry gives the value before, the applied one and the current one, then the verdict.
    // The shelf now reads Den where Hall was applied, so it is skipped; the tags still read
    // signed, so they can be restored.
    EXPECT_EQ(first["fields"].toStringList(),
              QStringList({"Named shelf\nBefore: Unassigned\nApplied: Hall\nCurrent: Den\nskipped: A later edit "
                           "changed this field.",
                           "Tags\nBefore: No tags\nApplied: signed\nCurrent: signed\nrestorable: Still matches the "
                           "applied change."}));
    EXPECT_TRUE(model->restoreEnabled());

    // The edited copy is on the first page, so these two previews skip nothing: 20 restored at
    // offset 20, then 5 at offset 40.
    for (const auto &[offset, size] : {std::pair{20, 20}, std::pair{40, 5}}) {
        model->nextPage();
        // Checked before the event loop gets another turn, while the new page is still on its way.
        EXPECT_FALSE(model->restoreEnabled()) << "disabled while the page loads";
        ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
        EXPECT_EQ(model->offset(), offset);
        EXPECT_EQ(model->copies().size(), size);
        // The key joins the receipt and the offset, so it differs for each page and for each
        // operation.
        EXPECT_EQ(model->listKey(), QStringLiteral("%1:%2").arg(receipt).arg(offset));
        EXPECT_EQ(model->previewText(),
                  QStringLiteral("%1 copies restored; 0 unchanged; 0 with skipped fields; 0 failed. This page only.")
                      .arg(size));
    }
    // 40 plus the 5 shown makes 45, so nothing follows this page.
    EXPECT_FALSE(model->nextEnabled());
    EXPECT_TRUE(model->previousEnabled());

    // The caller no longer shows its library: no restore.
    *current = false;
    EXPECT_FALSE(model->restoreEnabled());
    // With the flag false this call must leave the review open, which the next check confirms.
    model->restore();
    EXPECT_FALSE(finished);
    *current = true;
    // Pressed on the third page, it still answers with the receipt as a whole; no page or offset
    // goes into the result.
    model->restore();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(reviewResult, receipt);
}

// Restore matching fields: the undo run of the chosen receipt, its counts in
// a snack bar, a sync pass, and the receipt gone from the history.
TEST_F(OrganizationUndoReviewTest, RestoresMatchingFieldsAndSaysHowItWent)
{
    const QList<Book> copies = addCopies(3);
    const QString receipt = organize(copies, kToHall);
    runTask(registry().facet<BooksFacet>().bookRepository()->applyPatch(copies[0].uuid, Json{{"shelfName", "Den"}}));
    // Taken before the undo, since the count need not be zero: opening the library and the edits
    // above may have asked for syncs as well.
    const quint64 syncsBefore = registry().facet<SyncFacet>().syncController()->runCalls();

    finished = false;
    // Not started through open(), which drives the plain review and would leave undoResult empty.
    driver = reviewAndUndo(this, options(receipt));
    OrganizationUndoReviewModel *model = screen->ui.openHostedDialog<OrganizationUndoReviewModel>();
    ASSERT_NE(model, nullptr);
    // Waits for the button itself, as restore() has no effect while restoring is not allowed.
    ASSERT_TRUE(waitUntil([&] { return model->restoreEnabled(); }));
    model->restore();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    ASSERT_TRUE(undoResult.has_value());
    // In the order of the snack bar text: restored, unchanged, skipped, failed. Three copies give
    // 3 and 1 because the edited one counts twice, restored for its tags and skipped for its
    // shelf.
    EXPECT_EQ(*undoResult, (OrganizationUndoResult{3, 0, 1, 0}));
    ASSERT_EQ(screen->ui.snackBars.size(), 1);
    EXPECT_EQ(screen->ui.snackBars[0].text,
              QStringLiteral("3 copies restored; 0 unchanged; 1 with skipped fields; 0 failed."));
    // The sync pass is waited for on its own, as it need not have begun when the undo reports its
    // counts.
    EXPECT_TRUE(waitUntil([&] { return registry().facet<SyncFacet>().syncController()->runCalls() > syncsBefore; }));

    // The later edit stays; everything else is as before the action.
    EXPECT_EQ(details(copies[0])["shelfName"], "Den");
    EXPECT_EQ(details(copies[0])["tags"], Json::array());
    for (const Book &copy : copies.mid(1)) {
        // The shelf was unset before the organize, so it is compared with null, using the
        // service's own rule for when two values of a field are the same.
        EXPECT_TRUE(OrganizationUndoService::same(QStringLiteral("shelfName"), details(copy)["shelfName"], nullptr));
        EXPECT_EQ(details(copy)["tags"], Json::array());
    }

    // Opened again for that receipt: it is gone, and nothing else is left.
    OrganizationUndoReviewModel *again = open(receipt);
    ASSERT_NE(again, nullptr);
    // The notice has two parts here: the receipt asked for is gone, and there is no other one to
    // fall back on.
    EXPECT_EQ(again->phase(), OrganizationUndoReviewModel::NothingToUndo);
    EXPECT_EQ(again->notice(), QStringLiteral("That organization operation is no longer available. No retained "
                                              "operation is available."));
    EXPECT_FALSE(again->restoreEnabled());
    again->cancel();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(reviewResult.has_value());
}

TEST_F(OrganizationUndoReviewTest, ChoosesAmongRetainedOperations)
{
    const QList<Book> copies = addCopies(4);
    // Receipts of 2, 1 and 1 copies, so the copy counts in the choices tell the oldest from the
    // newest.
    const QString oldest = organize(copies.mid(0, 2), kToHall);
    const QString undone = organize(copies.mid(2, 1), kToHall);
    const QString newest = organize(copies.mid(3, 1), kToHall);
    // The middle one was undone already.
    runTask(OrganizationUndoService(*database())._process(undone, [] { return true; }));

    {
        SCOPED_TRACE("without an id: the newest");
        OrganizationUndoReviewModel *model = open(std::nullopt);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->selectedId(), newest);
        EXPECT_TRUE(model->notice().isEmpty());
        ASSERT_TRUE(model->chooserShown());
        const QList<OrganizationHistory> history = model->history().value();
        // Three operations were run, but the undone one is no longer offered.
        ASSERT_EQ(history.size(), 2);
        const QVariantList choices = model->choices();
        ASSERT_EQ(choices.size(), 2);
        EXPECT_EQ(choices[0].toMap()["id"], newest);
        // The times are taken from the history itself, since they depend on when the test runs.
        // The newest comes first and carries the selected mark; one copy is written in the
        // singular.
        EXPECT_EQ(choices[0].toMap()["text"],
                  friendlyDateTime(history[0].createdAt) + QStringLiteral(" \u00b7 1 copy \u00b7 selected"));
        EXPECT_EQ(choices[1].toMap()["text"], friendlyDateTime(history[1].createdAt) + QStringLiteral(" \u00b7 2 copies"));
        EXPECT_EQ(model->restorationText(),
                  QStringLiteral("Restoration checks the 1 copy in this operation, including other pages."));

        model->choose(oldest);
        // Settled is also true when there is nothing to undo, so a loaded page is asked for as
        // well.
        ASSERT_TRUE(waitUntil([&] { return settled(*model) && model->page(); }));
        EXPECT_EQ(model->selectedId(), oldest);
        EXPECT_TRUE(model->choices()[1].toMap()["text"].toString().endsWith(QStringLiteral(" \u00b7 selected")));
        EXPECT_EQ(model->copies().size(), 2);
        // The first review has to end before the next block opens another: both use the same
        // driver and the same finished flag, and a late end would mark the wrong one as done.
        model->cancel();
        ASSERT_TRUE(waitUntil([&] { return finished; }));
    }
    {
        SCOPED_TRACE("with the id of an undone one: the newest, with the notice");
        // Asking for an operation that is gone does not fail while others remain: the newest is
        // chosen in its place and the notice says so.
        OrganizationUndoReviewModel *model = open(undone);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->selectedId(), newest);
        EXPECT_EQ(model->offset(), 0);
        EXPECT_EQ(model->notice(), QStringLiteral("That organization operation is no longer available. Showing the "
                                                  "newest retained operation."));
        EXPECT_EQ(model->phase(), OrganizationUndoReviewModel::PageShown);
    }
}

namespace {

// The statement is a by-value parameter, so its text lives in the coroutine's frame until the
// database has run it.
QCoro::Task<int> runSql(std::shared_ptr<AppDatabase> db, QString sql)
{
    co_return co_await db->run(
        [](Connection &c, const QString &statement) {
            c.execute(statement.toStdString());
            return 0;
        },
        sql);
}

} // namespace

// A history that cannot be read: its text and a Retry that reads it again.
TEST_F(OrganizationUndoReviewTest, AFailedHistoryCanBeRetried)
{
    // A table of that name that the receipts cannot be read from.
    runTask(runSql(database(), QStringLiteral("CREATE TABLE organization_receipts (unrelated TEXT)")));
    // Started by hand, because open() waits for a page or the empty state and this history reaches
    // neither.
    finished = false;
    driver = review(this, options(std::nullopt));
    OrganizationUndoReviewModel *model = screen->ui.openHostedDialog<OrganizationUndoReviewModel>();
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(waitUntil([&] { return model->phase() == OrganizationUndoReviewModel::Failed; }));
    EXPECT_EQ(model->errorText(), QStringLiteral("Organization history could not be loaded. Retry."));
    EXPECT_FALSE(model->restoreEnabled());

    // The table has to go before organize() begins a receipt, or the history would still be
    // unreadable when retry() asks again.
    runTask(runSql(database(), QStringLiteral("DROP TABLE organization_receipts")));
    const QString receipt = organize(addCopies(1), kToHall);
    // The same model loads again without being reopened. It selects the receipt written since the
    // failure and drops its error text.
    model->retry();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    EXPECT_EQ(model->selectedId(), receipt);
    EXPECT_TRUE(model->errorText().isEmpty());
}

// A bulk organize of a copy whose title, shelf and one tag hold a mebibyte
// each: the receipt's values before the change are shown by their start,
// and its undo still restores them whole.
TEST_F(OrganizationUndoReviewTest, ReceiptsOfMebibyteTextsShowTheStartOfEach)
{
    const test::LongTextCopy copy = test::sql(*database(), test::writeLongTextCopy);
    // Read before the organize replaces the shelf and tags, as the full values to compare with
    // after the undo.
    const Json before = details(copy.book);
    const QString receipt = organize({copy.book}, kToHall);

    OrganizationUndoReviewModel *model = open(receipt);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->phase(), OrganizationUndoReviewModel::PageShown);
    const test::LongestText longest = test::longestShownText(*model);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
    const QVariantMap shown = model->copies().value(0).toMap();
    EXPECT_TRUE(test::showsStartOf(shown["title"].toString(), copy.book.title, kShownLineLength));
    const QStringList fields = shown["fields"].toStringList();
    // Shelf and tags only, as the location was preserved. An assertion, because both entries are
    // read by index below.
    ASSERT_EQ(fields.size(), 2);
    EXPECT_TRUE(test::showsStartOf(fields[0], copy.shelfName, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(fields[1], copy.tag, kShownLineLength));
    // The short applied value is still whole after a huge value before it, so the cut is made on
    // each value and not on the entry as a whole.
    EXPECT_TRUE(fields[1].contains(QStringLiteral("\nApplied: signed\n")));

    model->restore();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    ASSERT_EQ(reviewResult, receipt);
    // The review has only answered with the receipt id, so the undo is run here.
    runTask(OrganizationUndoService(*database())._process(receipt, [] { return true; }));
    const Json after = details(copy.book);
    // Compared inside EXPECT_TRUE, so that a failure prints the short message and not two values
    // of a mebibyte each.
    EXPECT_TRUE(after["shelfName"] == before["shelfName"]) << "the shelf was not restored whole";
    EXPECT_TRUE(after["tags"] == before["tags"]) << "the tags were not restored whole";
}
