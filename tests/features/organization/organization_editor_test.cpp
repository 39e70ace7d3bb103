/*
 * Drives the organization editor through its model, with a fake screen standing in for the host.
 * Each test opens the dialog in a coroutine, sets texts and actions on the model as a view would,
 * then saves, cancels or dismisses, and reads the outcome the coroutine stored. Saved outcomes are
 * mostly judged by the patch they produce against a stored record, since that shows which fields
 * would be written. The last test also runs a patch through the database, to check that long
 * values the editor shows cut are not overwritten by their shortened form.
 */
#include "features/organization/organization_editor_model.h"

#include "data/organization/organization.h"
#include "data/organization/organization_service.h"
#include "data/outbox/book_sync_store.h"
#include "providers/library_facet.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/registry_fixture.h"
#include "support/shown_texts.h"
#include "util/json.h"
#include "util/text.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;

namespace {

// Shared ending of the length errors; the table puts the field's label in front, as in "Each tag
// is too long. Shorten it and try again."
const QString kTooLong = QStringLiteral(" is too long. Shorten it and try again.");

// The limits under test are in UTF-8 bytes, so the size reached is the bytes of the piece times
// the count: 27 copies of a three-byte character make 81 bytes.
QString repeated(const QString &piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Makes distinct tags with no separator after the last, so lines(3) is tag0, tag1 and tag2 on
// three lines. Another separator puts blank lines between them without changing the number of
// tags.
QString lines(int count, const QString &separator = QStringLiteral("\n"))
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out.append(QStringLiteral("tag%1").arg(i));
    return out.join(separator);
}

// Opens the editor through the host and hands back its model and the wait.
struct OpenEditor {
    test::FakeScreenContext screen{nullptr};
    // The outer optional is filled once the wait has ended, the inner one only when the editor was
    // saved. A cancelled or dismissed editor therefore leaves an outer value that holds nothing.
    std::optional<std::optional<Organization>> result;
    // Must stay the last member: its initializer starts the coroutine, which uses the screen and
    // writes the result through the pointer to this object, so both have to be constructed before
    // it. Members are destroyed in reverse order, so the task also goes first.
    QCoro::Task<> driver;

    explicit OpenEditor(OrganizationEditorOptions options)
        : driver(run(this, std::move(options)))
    {
    }

    // A dialog left open is dismissed, so the wait ends before its owner goes.
    ~OpenEditor()
    {
        if (!result) {
            screen.ui.dismissHostedDialog();
            finished();
        }
    }

    // Takes the options by value so that they live in the coroutine's own frame while it is
    // suspended; a reference could outlive the constructor's argument. The object behind self must
    // stay at its address until the wait ends.
    static QCoro::Task<> run(OpenEditor *self, OrganizationEditorOptions options)
    {
        self->result = co_await showOrganizationEditor(&self->screen.context, std::move(options));
    }

    OrganizationEditorModel *model() { return screen.ui.openHostedDialog<OrganizationEditorModel>(); }

    // The result is written by the coroutine when it resumes, so tests wait here after a save,
    // cancel or dismissal before they dereference it.
    bool finished()
    {
        return test::waitUntil([&] { return result.has_value(); });
    }
};

} // namespace

// Every limit the editor can check without a copy, on shown and hidden fields.
TEST(OrganizationEditor, ValidationTexts)
{
    // One save attempt: the texts to type, the actions to choose afterwards and the error
    // expected.
    struct Case {
        const char *what;
        bool bulk;
        QString shelf;
        QString location;
        QString tags;
        int shelfOperation; // OrganizationFieldOperation, -1: the mode's default
        int tagOperation;   // OrganizationTagOperation, -1: the mode's default
        QString error;      // empty: saved
    };
    const QString threeByte = QString(QChar(0x20AC)); // €, three UTF-8 bytes
    // Cases come in pairs around each limit: 80 bytes for a tag, 160 for the shelf, 255 for the
    // location, 20 for the number of tags. The padded tag has 5 + 80 + 5 characters and passes
    // because the blanks around it don't count. Repeated tags count one by one, while lines
    // holding only spaces or a tab don't count. In bulk the tag count is checked even under
    // preserve (0) and clear (4), whereas a shelf of 200 bytes passes under preserve and fails
    // only under set.
    const QList<Case> cases = {
        {"a tag of 80 bytes", false, {}, {}, repeated(QStringLiteral("a"), 80), -1, -1, {}},
        {"a tag of 81 bytes", false, {}, {}, repeated(QStringLiteral("a"), 81), -1, -1, QStringLiteral("Each tag") + kTooLong},
        {"27 three-byte characters", false, {}, {}, repeated(threeByte, 27), -1, -1, QStringLiteral("Each tag") + kTooLong},
        {"a tag padded with blanks to 90", false, {}, {}, QStringLiteral("     ") + repeated(QStringLiteral("a"), 80) + QStringLiteral("     "), -1, -1, {}},
        {"a shelf of 160 bytes", false, repeated(QStringLiteral("s"), 160), {}, {}, -1, -1, {}},
        {"a shelf of 161 bytes", false, repeated(QStringLiteral("s"), 161), {}, {}, -1, -1, QStringLiteral("Named shelf") + kTooLong},
        {"a location of 255 bytes", false, {}, repeated(QStringLiteral("l"), 255), {}, -1, -1, {}},
        {"a location of 256 bytes", false, {}, repeated(QStringLiteral("l"), 256), {}, -1, -1, QStringLiteral("Physical location") + kTooLong},
        {"21 tags", false, {}, {}, lines(21), -1, -1, QStringLiteral("Use at most 20 tags.")},
        {"21 tags, duplicates count", false, {}, {}, repeated(QStringLiteral("a\n"), 21), -1, -1, QStringLiteral("Use at most 20 tags.")},
        {"20 tags between blank lines", false, {}, {}, lines(20, QStringLiteral("\n\n  \n\t\n")), -1, -1, {}},
        // Bulk: a hidden field keeps its text and is validated where its action would write it.
        {"bulk, 21 hidden tags under preserve", true, {}, {}, lines(21), -1, 0, QStringLiteral("Use at most 20 tags.")},
        {"bulk, 21 hidden tags under clear", true, {}, {}, lines(21), -1, 4, QStringLiteral("Use at most 20 tags.")},
        {"bulk, a long hidden shelf under preserve", true, repeated(QStringLiteral("s"), 200), {}, {}, 0, -1, {}},
        {"bulk, a long shelf under set", true, repeated(QStringLiteral("s"), 200), {}, {}, 1, -1, QStringLiteral("Named shelf") + kTooLong},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh editor for each case, so no text, action or error carries over from the one
        // before.
        OpenEditor open(OrganizationEditorOptions{c.bulk, {}, {}});
        OrganizationEditorModel *model = open.model();
        ASSERT_NE(model, nullptr);
        if (c.bulk) {
            // Typed while the field showed, then hidden by the action.
            model->setShelfOperation(1);
            model->setTagOperation(1);
        }
        model->setShelfText(c.shelf);
        model->setLocationText(c.location);
        model->setTagsText(c.tags);
        // Applied after the texts, so that an action which hides a field meets text already in it.
        // In the bulk cases -1 leaves the action at 1, as chosen above.
        if (c.shelfOperation >= 0)
            model->setShelfOperation(c.shelfOperation);
        if (c.tagOperation >= 0)
            model->setTagOperation(c.tagOperation);
        model->save();
        if (c.error.isEmpty()) {
            ASSERT_TRUE(open.finished());
            EXPECT_TRUE(open.result->has_value());
        } else {
            // Pending events get their chance to run first; otherwise a dialog that wrongly closed
            // might not have delivered its result yet and the check would pass too early.
            settleEvents();
            EXPECT_FALSE(open.result.has_value()) << "the dialog stays open";
            EXPECT_EQ(model->errorText(), c.error);
        }
    }
}

TEST(OrganizationEditor, TheErrorStaysWhileEditingAndASaveStillCloses)
{
    OpenEditor open(OrganizationEditorOptions{});
    OrganizationEditorModel *model = open.model();
    ASSERT_NE(model, nullptr);
    model->setTagsText(lines(21));
    model->save();
    EXPECT_EQ(model->errorText(), QStringLiteral("Use at most 20 tags."));
    // Typing doesn't check again: the message still speaks of the 21 tags although only 3 are
    // left. The next save checks the new text and closes.
    model->setTagsText(lines(3));
    EXPECT_EQ(model->errorText(), QStringLiteral("Use at most 20 tags."));
    model->save();
    ASSERT_TRUE(open.finished());
    ASSERT_TRUE(open.result->has_value());
    EXPECT_EQ((*open.result)->tags(), QStringList({"tag0", "tag1", "tag2"}));
}

// For one copy: prefilled from its details, all three fields replaced.
TEST(OrganizationEditor, OneCopy)
{
    const Json details = {{"shelfName", "Hall"}, {"physicalLocation", "Den"}, {"tags", {"sci-fi", "signed"}}};
    const Organization initial = Organization::fromRecord(details);

    {
        SCOPED_TRACE("saved as prefilled: writes nothing");
        OpenEditor open(OrganizationEditorOptions{false, initial, {}});
        OrganizationEditorModel *model = open.model();
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->title(), QStringLiteral("Organize this copy"));
        EXPECT_EQ(model->shelfText(), QStringLiteral("Hall"));
        EXPECT_EQ(model->locationText(), QStringLiteral("Den"));
        EXPECT_EQ(model->tagsText(), QStringLiteral("sci-fi\nsigned"));
        EXPECT_TRUE(model->shelfFieldShown() && model->locationFieldShown() && model->tagsFieldShown());
        model->save();
        ASSERT_TRUE(open.finished());
        ASSERT_TRUE(open.result->has_value());
        // The first dereference gives the finished wait's outcome, the second the organization
        // inside it; both were asserted just above.
        const Organization saved = **open.result;
        EXPECT_EQ(saved.shelfOperation(), OrganizationFieldOperation::set);
        EXPECT_EQ(saved.locationOperation(), OrganizationFieldOperation::set);
        EXPECT_EQ(saved.tagOperation(), OrganizationTagOperation::replace);
        // A key may be missing from the patch or repeat the stored value; either way the record
        // stays as it was.
        const Json patch = saved.toPatch(details);
        for (const auto &[key, value] : patch.items())
            EXPECT_EQ(value, details[key]) << key;
    }
    {
        SCOPED_TRACE("emptied fields clear the shelf and every tag");
        OpenEditor open(OrganizationEditorOptions{false, initial, {}});
        OrganizationEditorModel *model = open.model();
        ASSERT_NE(model, nullptr);
        // Both actions stay at set and replace here. An empty text under set becomes a null in the
        // patch, and lines with nothing but blanks under replace become an empty tag list, while
        // the untouched location is still written as Den.
        model->setShelfText(QString());
        model->setTagsText(QStringLiteral("\n  \n"));
        model->save();
        ASSERT_TRUE(open.finished());
        ASSERT_TRUE(open.result->has_value());
        const Json patch = (*open.result)->toPatch(details);
        EXPECT_TRUE(patch["shelfName"].is_null());
        EXPECT_EQ(patch["physicalLocation"], "Den");
        EXPECT_EQ(patch["tags"], Json::array());
    }
    {
        SCOPED_TRACE("cancel and dismissal give none");
        // Text is typed before leaving in both ways, to show that the edit is dropped and not
        // returned. Each editor has its own fake screen, so the two dialogs don't meet.
        OpenEditor cancelled(OrganizationEditorOptions{false, initial, {}});
        ASSERT_NE(cancelled.model(), nullptr);
        cancelled.model()->setShelfText(QStringLiteral("Attic"));
        cancelled.model()->cancel();
        ASSERT_TRUE(cancelled.finished());
        EXPECT_FALSE(cancelled.result->has_value());

        OpenEditor dismissed(OrganizationEditorOptions{false, initial, {}});
        ASSERT_NE(dismissed.model(), nullptr);
        dismissed.model()->setShelfText(QStringLiteral("Attic"));
        EXPECT_TRUE(dismissed.screen.ui.dismissHostedDialog());
        ASSERT_TRUE(dismissed.finished());
        EXPECT_FALSE(dismissed.result->has_value());
    }
}

// For a selection: per-field actions, fields shown only where an action
// takes a value, the summary in the operations' value names.
TEST(OrganizationEditor, Selection)
{
    OpenEditor open(OrganizationEditorOptions{true, {}, {}});
    OrganizationEditorModel *model = open.model();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->title(), QStringLiteral("Organize copies"));
    EXPECT_FALSE(model->shelfFieldShown() || model->locationFieldShown() || model->tagsFieldShown());
    EXPECT_EQ(model->summary(), QStringLiteral("Selected copies: shelf preserve, location preserve, tags preserve. "
                                               "Changes are checked against the preview before saving."));
    // The position of a label is the number the setters take: 0 preserves, 1 sets and 2 clears a
    // field; for tags 1 replaces, 2 appends, 3 removes and 4 clears.
    EXPECT_EQ(model->fieldOperationLabels(),
              QStringList({"Preserve existing", "Set value", "Clear assignment"}));
    EXPECT_EQ(model->tagOperationLabels(), QStringList({"Preserve existing", "Replace tags", "Append tags",
                                                        "Remove these tags", "Clear all tags"}));

    struct Shown {
        int tagOperation;
        bool shown;
    };
    // Preserve comes last so that the loop leaves the tag action at 0, which the check after the
    // ignored choices relies on.
    for (const Shown s : {Shown{1, true}, Shown{2, true}, Shown{3, true}, Shown{4, false}, Shown{0, false}}) {
        model->setTagOperation(s.tagOperation);
        EXPECT_EQ(model->tagsFieldShown(), s.shown) << s.tagOperation;
    }
    // A choice of nothing is ignored.
    model->setTagOperation(-1);
    // Only 0 to 2 exist for a field, so 7 must leave the shelf at preserve, just as -1 leaves the
    // tags.
    model->setShelfOperation(7);
    EXPECT_EQ(model->tagOperation(), OrganizationTagOperation::preserve);
    EXPECT_EQ(model->shelfOperation(), OrganizationFieldOperation::preserve);

    model->setShelfOperation(1);
    EXPECT_TRUE(model->shelfFieldShown());
    model->setShelfText(QStringLiteral("  Hall  "));
    model->setLocationOperation(2);
    EXPECT_FALSE(model->locationFieldShown());
    model->setTagOperation(2);
    model->setTagsText(QStringLiteral("new\n\nsigned\n"));
    EXPECT_EQ(model->summary(), QStringLiteral("Selected copies: shelf set, location clear, tags append. "
                                               "Changes are checked against the preview before saving."));
    model->save();
    ASSERT_TRUE(open.finished());
    ASSERT_TRUE(open.result->has_value());
    const Organization saved = **open.result;
    EXPECT_EQ(saved.shelfOperation(), OrganizationFieldOperation::set);
    EXPECT_EQ(saved.locationOperation(), OrganizationFieldOperation::clear);
    EXPECT_EQ(saved.tagOperation(), OrganizationTagOperation::append);
    // As typed: the action cleans the texts itself.
    EXPECT_EQ(saved.shelfName(), QStringLiteral("  Hall  "));
    EXPECT_EQ(saved.tags(), QStringList({"new", "signed"}));
    // Appending keeps the stored tags in their order and adds only what is missing: signed is
    // already there, so signed, old gains just new. The shelf loses its blanks at this step, and
    // the cleared location becomes null.
    const Json patch = saved.toPatch(Json{{"tags", {"signed", "old"}}});
    EXPECT_EQ(patch, (Json{{"shelfName", "Hall"}, {"physicalLocation", nullptr}, {"tags", {"signed", "old", "new"}}}));

    // With a count given, the summary opens with that number, grouped in thousands, instead of
    // "Selected copies".
    OpenEditor counted(OrganizationEditorOptions{true, {}, 1234});
    ASSERT_NE(counted.model(), nullptr);
    EXPECT_TRUE(counted.model()->summary().startsWith(QStringLiteral("1,234 copies: shelf preserve,")));
}

// A copy whose shelf, location and one tag hold a mebibyte each: the editor
// shows the start of each, and a save writes only what the user typed; the
// untouched long values stay whole in the copy's record.
TEST(OrganizationEditor, LongStoredTextsAreShownCutAndKeptWholeUnlessTyped)
{
    test::RegistryFixture fixture;
    fixture.make();
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    const std::shared_ptr<AppDatabase> database = fixture.registry->facet<LibraryFacet>().database();
    const test::LongTextCopy copy = test::sql(*database, test::writeLongTextCopy);
    const QString uuid = copy.book.uuid;
    // Reads the record anew on each call, so a call after the assignment sees what was really
    // written.
    const auto detailsNow = [&] { return runTask(BookSyncStore(*database).details(uuid)); };
    // The snapshot from before any edit, used both as the base for the patches and as the
    // reference for what must stay whole.
    const Json stored = detailsNow();
    const Organization initial = Organization::fromRecord(stored);

    // Opened as the book page opens it, saved after `edit`; the action.
    const auto saveAfter = [&](const std::function<void(OrganizationEditorModel &)> &edit) {
        // Each call starts from the same initial values in a new editor. An empty return means
        // that no dialog opened, it never finished, or it gave nothing, so callers assert a value
        // first. All returns spell out the same type because the lambda's return type is deduced
        // from them.
        OpenEditor open(OrganizationEditorOptions{false, initial, {}});
        OrganizationEditorModel *model = open.model();
        if (!model)
            return std::optional<Organization>();
        edit(*model);
        model->save();
        if (!open.finished())
            return std::optional<Organization>();
        return *open.result;
    };

    {
        SCOPED_TRACE("shown");
        OpenEditor open(OrganizationEditorOptions{false, initial, {}});
        OrganizationEditorModel *model = open.model();
        ASSERT_NE(model, nullptr);
        const test::LongestText longest = test::longestShownText(*model);
        EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
        EXPECT_TRUE(test::showsStartOf(model->shelfText(), copy.shelfName, kShownLineLength));
        EXPECT_TRUE(test::showsStartOf(model->locationText(), copy.physicalLocation, kShownLineLength));
        // One tag a line: the long one cut, the short one after it.
        EXPECT_TRUE(test::showsStartOf(model->tagsText(), copy.tag, kShownLineLength));
        // The cut tag ends in an ellipsis and still takes exactly one line, so the short tag
        // follows it on the next.
        EXPECT_TRUE(model->tagsText().endsWith(QStringLiteral("\u2026\nshort")));
    }
    {
        SCOPED_TRACE("the view hands back what it shows, and saves: nothing to write");
        // Setting a field to the text it already shows must not count as typing. If it did, the
        // cut text would replace the full stored value on save.
        const std::optional<Organization> saved = saveAfter([](OrganizationEditorModel &m) {
            m.setShelfText(m.shelfText());
            m.setLocationText(m.locationText());
            m.setTagsText(m.tagsText());
        });
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->toPatch(stored), Json::object());
    }
    {
        SCOPED_TRACE("a typed location is written; the shelf and tags stay whole");
        const std::optional<Organization> saved =
            saveAfter([](OrganizationEditorModel &m) { m.setLocationText(QStringLiteral("Den")); });
        ASSERT_TRUE(saved.has_value());
        runTask(OrganizationService(*database).assign(uuid, *saved, stored, {}));
        const Json after = detailsNow();
        EXPECT_EQ(after["physicalLocation"], "Den");
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on failure, and
        // these are a mebibyte long.
        EXPECT_TRUE(after["shelfName"] == stored["shelfName"]) << "the shelf was not kept whole";
        EXPECT_TRUE(after["tags"] == stored["tags"]) << "the tags were not kept whole";
    }
    {
        SCOPED_TRACE("typed over: the long tag line removed, the shelf cleared");
        const std::optional<Organization> saved = saveAfter([](OrganizationEditorModel &m) {
            // Section -1 is the last line, so only the short tag is left in the field.
            m.setTagsText(m.tagsText().section(QLatin1Char('\n'), -1));
            m.setShelfText(QString());
        });
        ASSERT_TRUE(saved.has_value());
        const Json patch = saved->toPatch(stored);
        // The tags are now replaced by what was typed, without the long one, and the emptied shelf
        // becomes null. The location is absent because its shown text was never changed.
        EXPECT_EQ(patch, (Json{{"shelfName", nullptr}, {"tags", {"short"}}}));
    }
}
