// The organization dialogs in the real application over a generated library
// of 250 copies, under Xvfb: the editor for one copy and for a selection,
// the selected copies review, the organization undo review and an undo run
// end to end, with pictures at three widths in both themes. The shelf does
// not open these dialogs yet: the tests call the dialogs' entry points with
// the shelf page's own screen context, as the shelf and the book page will.
#include "app/view_ui_host.h"
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/library_scope.h"
#include "data/organization/organization.h"
#include "data/organization/organization_service.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "features/organization/organization_editor_model.h"
#include "features/organization/organization_undo_review_model.h"
#include "features/organization/selected_copies_review_model.h"
#include "features/shelf/shelf_screen_model.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "theme/app_theme.h"
#include "util/json.h"

#include "support/ui/quick_items.h"
#include "support/ui/shelf_window.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::visibleItems;
using veltrane::test::waitUntil;

namespace {

// Gives an empty text for an item that is not there, so a missing label shows up as a failed
// comparison and not as a crash.
QString organizationItemText(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

class OrganizationDialogsUi : public test::ShelfWindowTest {
protected:

    // Reads the record afresh on each call, so a result kept from before a change can be compared
    // with one taken after it.
    Json details(const QString &uuid) { return test::runTask(BookSyncStore(*database).details(uuid)); }
    // The id must belong to a stored copy, because the lookup's result is dereferenced directly;
    // the tests take theirs from live.
    Book book(qint64 id) { return *test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(id)); }

};

// With an optional as T there are two levels to read. An empty outer value means the dialog is
// still open; an outer value holding an empty inner one means it closed without a result; both
// filled means the user went through with it. Tests therefore wait on the outer level and then
// assert the inner one.
template <typename T>
struct Outcome {
    std::optional<T> value;
};

// Stays suspended while the dialog is open and fills out when it closes. The options are moved
// into the coroutine, but context and out are plain pointers and must outlive it, so the tests
// declare the outcome before the task.
QCoro::Task<> editFor(ScreenContext *context, OrganizationEditorOptions options,
                      Outcome<std::optional<Organization>> *out)
{
    out->value = co_await showOrganizationEditor(context, std::move(options));
}

} // namespace

TEST_F(OrganizationDialogsUi, TheEditorForOneCopy)
{
    const Book copy = book(live[3]);
    // Gives each of the three fields a value of its own, so that every field in the editor has
    // something to show and the later patch can tell a kept value from a replaced one.
    ASSERT_TRUE(test::runTask(registry->facet<BooksFacet>().bookRepository()->applyPatch(
        copy.uuid, Json{{"shelfName", "Hall"}, {"physicalLocation", "Study, top shelf"}, {"tags", {"signed", "first edition"}}})));
    const Organization initial = Organization::fromRecord(details(copy.uuid));

    Outcome<std::optional<Organization>> outcome;
    // False asks for the form for one copy, filled from initial. The test for a selection passes
    // true, no initial values and a count instead.
    auto run = editFor(context, {false, initial, {}}, &outcome);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-shelf")) != nullptr; }));
    EXPECT_EQ(organizationItemText(item(QStringLiteral("organization-shelf"))), QStringLiteral("Hall"));
    EXPECT_EQ(organizationItemText(item(QStringLiteral("organization-location"))), QStringLiteral("Study, top shelf"));
    // The field holds one tag per line, in the record's order.
    EXPECT_EQ(organizationItemText(item(QStringLiteral("organization-tags"))), QStringLiteral("signed\nfirst edition"));
    EXPECT_EQ(item(QStringLiteral("organization-shelf-action")), nullptr) << "no actions for one copy";
    shootEveryLook(QStringLiteral("organization-editor-one-copy"));

    // A tag too long: the message under the fields, the dialog stays.
    type(QStringLiteral("organization-tags"), QString(81, QLatin1Char('x')));
    // The 81 characters stand on one line and so make a single tag, which is refused. The outcome
    // stays empty, as the dialog has not closed.
    press(QStringLiteral("organization-save"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-error")) != nullptr; }));
    EXPECT_EQ(organizationItemText(item(QStringLiteral("organization-error"))),
              QStringLiteral("Each tag is too long. Shorten it and try again."));
    shootEveryLook(QStringLiteral("organization-editor-error"));

    // Typing replaces what a field held: the patch below has "Den" and not "HallDen", and neither
    // the long tag nor "first edition" is left.
    type(QStringLiteral("organization-shelf"), QStringLiteral("Den"));
    type(QStringLiteral("organization-tags"), QStringLiteral("signed"));
    press(QStringLiteral("organization-save"));
    ASSERT_TRUE(waitUntil([&] { return outcome.value.has_value(); }));
    ASSERT_TRUE(outcome.value->has_value());
    EXPECT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-editor-shelf")) == nullptr
                                       && item(QStringLiteral("organization-shelf")) == nullptr; }));
    // The patch names all three fields. The location was never touched in the dialog and comes
    // through with the value it was opened with.
    const Json patch = (*outcome.value)->toPatch(details(copy.uuid));
    EXPECT_EQ(patch, (Json{{"shelfName", "Den"}, {"physicalLocation", "Study, top shelf"}, {"tags", {"signed"}}}));
}

TEST_F(OrganizationDialogsUi, TheEditorForASelection)
{
    Outcome<std::optional<Organization>> outcome;
    // The editor gets only the number of copies, not their ids. What it returns is an instruction
    // to be applied to them, not a changed record.
    auto run = editFor(context, {true, {}, 45}, &outcome);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-shelf-action")) != nullptr; }));
    // Every action preserves at first: no fields.
    EXPECT_EQ(item(QStringLiteral("organization-shelf")), nullptr);
    EXPECT_EQ(item(QStringLiteral("organization-tags")), nullptr);
    EXPECT_EQ(organizationItemText(item(QStringLiteral("organization-summary"))),
              QStringLiteral("45 copies: shelf preserve, location preserve, tags preserve. "
                             "Changes are checked against the preview before saving."));
    shootEveryLook(QStringLiteral("organization-editor-selection"));

    auto *model = openModel<OrganizationEditorModel>();
    ASSERT_NE(model, nullptr);
    // The drop-downs as the user picks from them.
    QQuickItem *tagsBox = item(QStringLiteral("organization-tags-action-box"));
    ASSERT_NE(tagsBox, nullptr);
    // Emits the signal a pick from the drop-down would. Index 2 is append for the tags and index 1
    // is set for the shelf, as the summary and the saved operations confirm.
    QMetaObject::invokeMethod(tagsBox, "activated", Q_ARG(int, 2));
    // The field appears only once its action needs a value, so it must be waited for before
    // anything is typed into it.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-tags")) != nullptr; }));
    QMetaObject::invokeMethod(item(QStringLiteral("organization-shelf-action-box")), "activated", Q_ARG(int, 1));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-shelf")) != nullptr; }));
    QMetaObject::invokeMethod(item(QStringLiteral("organization-help")), "clicked");
    type(QStringLiteral("organization-shelf"), QStringLiteral("Favorites"));
    type(QStringLiteral("organization-tags"), QStringLiteral("to lend"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-help-text")) != nullptr; }));
    EXPECT_EQ(organizationItemText(item(QStringLiteral("organization-summary"))),
              QStringLiteral("45 copies: shelf set, location preserve, tags append. "
                             "Changes are checked against the preview before saving."));
    shootEveryLook(QStringLiteral("organization-editor-selection-set"));

    press(QStringLiteral("organization-save"));
    ASSERT_TRUE(waitUntil([&] { return outcome.value.has_value(); }));
    ASSERT_TRUE(outcome.value->has_value());
    const Organization saved = **outcome.value;
    EXPECT_EQ(saved.shelfOperation(), OrganizationFieldOperation::set);
    // No location action was picked, so the saved organization still says preserve and the copies
    // keep the locations they have.
    EXPECT_EQ(saved.locationOperation(), OrganizationFieldOperation::preserve);
    EXPECT_EQ(saved.tagOperation(), OrganizationTagOperation::append);
    EXPECT_EQ(saved.shelfName(), QStringLiteral("Favorites"));
    // For an append, the tags are just the ones to add; nothing here is merged with tags the
    // copies already carry.
    EXPECT_EQ(saved.tags(), QStringList{QStringLiteral("to lend")});
}

TEST_F(OrganizationDialogsUi, TheSelectedCopiesReview)
{
    // 45 copies make three pages of 20, 20 and 5. The pages start at positions 0, 20 and 40 of
    // this list, which the checks after each press of Next look for.
    const QList<qint64> selected = live.mid(10, 45);
    ASSERT_TRUE(test::runTask(registry->facet<BooksFacet>().bookRepository()->applyPatch(
        book(selected[0]).uuid, Json{{"shelfName", "Hall"}, {"tags", {"a", "b"}}})));
    QList<qint64> deselected;
    SelectedCopiesReviewOptions options;
    options.database = database;
    options.isCurrent = [] { return true; };
    // A set keeps no order, so the page checks below rely on the review listing the copies in the
    // order of live.
    options.ids = QSet<qint64>(selected.cbegin(), selected.cend());
    // Called from inside the open dialog and holding deselected by reference, which is why that
    // list is declared before the dialog starts.
    options.onDeselect = [&](qint64 id) { deselected.append(id); };
    bool closed = false;
    // Captures nothing and takes its state as parameters: the coroutine is still suspended after
    // this lambda object has been destroyed.
    auto run = [](ScreenContext *c, SelectedCopiesReviewOptions o, bool *done) -> QCoro::Task<> {
        co_await showSelectedCopiesReview(c, std::move(o));
        *done = true;
    }(context, std::move(options), &closed);

    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("selected-copy-%1").arg(selected[0])) != nullptr; }));
    EXPECT_EQ(visibleItem(window, QStringLiteral("selected-copies-review")), nullptr) << "a popup, not an item";
    shootEveryLook(QStringLiteral("organization-selected-review"));

    press(QStringLiteral("selected-copies-next"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("selected-copy-%1").arg(selected[20])) != nullptr; }));
    press(QStringLiteral("selected-copies-next"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("selected-copy-%1").arg(selected[40])) != nullptr; }));
    // Positions 40 to 44 are the last ones, so there is no page to go on to.
    EXPECT_FALSE(item(QStringLiteral("selected-copies-next"))->isEnabled());
    // The list makes only the copies in view.
    QMetaObject::invokeMethod(item(QStringLiteral("selected-copies-list")), "positionViewAtEnd");
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("selected-copy-%1").arg(selected[44])) != nullptr; }));
    QQuickItem *last = item(QStringLiteral("selected-copy-%1").arg(selected[44]));
    ASSERT_NE(last, nullptr);
    // The button is looked up inside the last card rather than in the whole window, so the click
    // cannot land on another card's button of the same name.
    QMetaObject::invokeMethod(visibleItem(last, QStringLiteral("selected-copy-deselect")), "clicked");
    // The neighbour must still be there. Without that half, a list that is briefly empty while it
    // reloads would pass for the removal of one copy.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("selected-copy-%1").arg(selected[44])) == nullptr
                                       && item(QStringLiteral("selected-copy-%1").arg(selected[43])) != nullptr; }));
    EXPECT_EQ(deselected, QList<qint64>{selected[44]});
    shootEveryLook(QStringLiteral("organization-selected-review-last-page"));

    press(QStringLiteral("selected-copies-close"));
    EXPECT_TRUE(waitUntil([&] { return closed; }));
}

namespace {

// The outcome reads as for the editor: an inner empty value means the review closed without
// running an undo.
QCoro::Task<> undoFor(ScreenContext *context, OrganizationUndoReviewOptions options,
                      Outcome<std::optional<OrganizationUndoResult>> *out)
{
    out->value = co_await reviewAndUndoOrganization(context, std::move(options));
}

} // namespace

// Two retained operations; the newer one undone from its review: the
// chooser, a page of fields with their values, the run and its snack bar.
TEST_F(OrganizationDialogsUi, AnUndoRunFromItsReview)
{
    OrganizationService service(*database);
    OrganizationUndoService undo(*database);
    // Each call makes one operation: a single receipt is begun first, and its id goes with every
    // assignment, which is what lets the review count the copies together and undo them as one.
    auto organizeUnder = [&](const QList<qint64> &ids, const Organization &organization) {
        const OrganizationReceipt receipt = test::runTask(undo.begin());
        for (qint64 id : ids)
            test::runTask(service.assign(book(id).uuid, organization, std::nullopt, {[] { return true; }, receipt.id}));
        return receipt.id;
    };
    const QList<qint64> older = live.mid(0, 3);
    // 25 copies, so that the review needs a second page: 20 and then 5. The range does not overlap
    // the older one, so the two operations share no copy.
    const QList<qint64> newer = live.mid(100, 25);
    // Must be taken before anything is organized, since the end of the test compares each restored
    // record with it.
    QMap<qint64, Json> before;
    for (qint64 id : newer)
        before.insert(id, details(book(id).uuid));
    // This receipt is not kept. The operation is there so that the chooser has a second one, which
    // must not be the one undone.
    organizeUnder(older, Organization(QStringLiteral("Attic"), std::nullopt, {}, OrganizationFieldOperation::set,
                                      OrganizationFieldOperation::preserve, OrganizationTagOperation::preserve));
    const QString receipt =
        organizeUnder(newer, Organization(QStringLiteral("Reading nook"), QStringLiteral("Box 4"),
                                          {QStringLiteral("to lend")}, OrganizationFieldOperation::set,
                                          OrganizationFieldOperation::set, OrganizationTagOperation::append));
    // A later edit of one copy's location.
    const Book edited = book(newer[0]);
    // Comes after the operation, so this copy's location no longer holds the "Box 4" that the
    // operation wrote. The undo has to leave the field alone and count the copy as one with
    // skipped fields.
    ASSERT_TRUE(test::runTask(registry->facet<BooksFacet>().bookRepository()->applyPatch(edited.uuid, Json{{"physicalLocation", "Porch"}})));

    Outcome<std::optional<OrganizationUndoResult>> outcome;
    OrganizationUndoReviewOptions options;
    options.database = database;
    options.isCurrent = [] { return true; };
    // Names the operation the review opens on; its entry in the chooser must end in "selected".
    options.receiptId = receipt;
    auto run = undoFor(context, std::move(options), &outcome);

    // Restore is enabled only once the page has been checked, so waiting for it keeps the texts
    // below from being read too early.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *restore = item(QStringLiteral("organization-undo-restore"));
        return restore && restore->isEnabled();
    }));
    EXPECT_NE(item(QStringLiteral("undo-operation-%1").arg(receipt)), nullptr);
    EXPECT_TRUE(organizationItemText(item(QStringLiteral("undo-operation-%1").arg(receipt)))
                    .endsWith(QStringLiteral(" \u00b7 25 copies \u00b7 selected")));
    EXPECT_EQ(organizationItemText(item(QStringLiteral("organization-undo-restoration"))),
              QStringLiteral("Restoration checks all 25 copies in this operation, including other pages."));
    EXPECT_NE(item(QStringLiteral("organization-undo-copy-%1").arg(edited.uuid)), nullptr);
    shootEveryLook(QStringLiteral("organization-undo-review"));

    press(QStringLiteral("organization-undo-next"));
    // Restore was already enabled on the first page, so the wait also needs the edited copy, the
    // first of the 25, to be gone. Together they show that the second page is in place and ready.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *restore = item(QStringLiteral("organization-undo-restore"));
        return restore && restore->isEnabled() && item(QStringLiteral("organization-undo-copy-%1").arg(edited.uuid)) == nullptr;
    }));
    // Counts the five copies of this page alone. The copy with the later edit is on the first
    // page, so no skipped fields appear here.
    EXPECT_EQ(organizationItemText(item(QStringLiteral("organization-undo-preview"))),
              QStringLiteral("5 copies restored; 0 unchanged; 0 with skipped fields; 0 failed. This page only."));
    shootEveryLook(QStringLiteral("organization-undo-review-second-page"));

    press(QStringLiteral("organization-undo-restore"));
    ASSERT_TRUE(waitUntil([&] { return outcome.value.has_value(); }));
    ASSERT_TRUE(outcome.value->has_value());
    // In the order of the snack bar's text: 25 restored, 0 unchanged, 1 with skipped fields, 0
    // failed. The edited copy counts twice, because its shelf and tags were restored while its
    // location was skipped.
    EXPECT_EQ(**outcome.value, (OrganizationUndoResult{25, 0, 1, 0}));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("snack-bar-text")) != nullptr; }));
    EXPECT_EQ(organizationItemText(item(QStringLiteral("snack-bar-text"))),
              QStringLiteral("25 copies restored; 0 unchanged; 1 with skipped fields; 0 failed."));
    settleWindow(window);
    saveScreenshot(window, QStringLiteral("organization-undo-done-1280-dark"));

    // Every field back where it stood, except the location edited since.
    for (qint64 id : newer) {
        const Json now = details(book(id).uuid);
        // A key missing from a record is read as a null value on both sides, so a field that was
        // absent before the operation can be compared as well. Only the edited copy's location is
        // held to "Porch".
        for (const char *key : {"shelfName", "physicalLocation", "tags"}) {
            const QString k = QString::fromLatin1(key);
            if (id == edited.id && k == QLatin1String("physicalLocation"))
                EXPECT_EQ(now[key], "Porch");
            else
                EXPECT_TRUE(OrganizationUndoService::same(k, now.value(key, Json()), before[id].value(key, Json())))
                    << id << " " << key << " " << now.dump() << " was " << before[id].dump();
        }
    }
}

// A library switch while both review dialogs wait their turn: they close
// without a result, and the new library's shelf shows no dialog.
TEST_F(OrganizationDialogsUi, ALibrarySwitchClosesTheReviews)
{
    bool reviewClosed = false;
    SelectedCopiesReviewOptions selection;
    selection.database = database;
    // Answers true throughout, here and for the undo review, so it is the switch of library that
    // ends the dialogs and not this check.
    selection.isCurrent = [] { return true; };
    selection.ids = {live[0], live[1]};
    auto review = [](ScreenContext *c, SelectedCopiesReviewOptions o, bool *done) -> QCoro::Task<> {
        co_await showSelectedCopiesReview(c, std::move(o));
        *done = true;
    }(context, std::move(selection), &reviewClosed);

    Outcome<std::optional<OrganizationUndoResult>> undone;
    OrganizationUndoReviewOptions undoOptions;
    undoOptions.database = database;
    undoOptions.isCurrent = [] { return true; };
    // Asked for while the first review is already under way. The test waits only for the first one
    // to show its copies before it switches.
    auto undo = undoFor(context, std::move(undoOptions), &undone);

    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("selected-copy-%1").arg(live[0])) != nullptr; }));
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    // Both coroutines must finish, also the one whose dialog was not waited for; otherwise a
    // caller would hang on a library that is no longer open.
    ASSERT_TRUE(waitUntil([&] { return reviewClosed && undone.value.has_value(); }));
    // The outer value is set and the inner one empty: the review ended, but no undo ran.
    EXPECT_FALSE(undone.value->has_value());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    ASSERT_TRUE(waitUntil([&] { return shelfPage() != nullptr; }));
    settleWindow(window);
    // Checked only after the new shelf has settled, so that a dialog opening late over the new
    // library would still be caught.
    EXPECT_EQ(item(QStringLiteral("selected-copy-%1").arg(live[0])), nullptr);
    EXPECT_EQ(item(QStringLiteral("organization-undo-restore")), nullptr);
    // The context of the old view is gone with it.
    context = nullptr;
}
