// The sync conflicts page: the card texts of stored conflict payloads, and
// resolutions over a real registry whose conflicts were stored from a
// server reply, through the store as the sync pass stores them.
#include "features/review/sync_conflicts_screen_model.h"

#include "data/db/app_database.h"
#include "data/outbox/book_sync_store.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/model_tester.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/registry_fixture.h"
#include "support/shown_texts.h"
#include "util/json.h"
#include "util/text.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

const QString kConflictGeneral =
    QStringLiteral("Could not finish this action. Your existing books are safe. Try again or contact support.");

// One row of the table: a stored conflict as JSON and the card texts expected from it. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct ConflictCardCase {
    const char *name;
    const char *conflict;
    const char *heading;
    const char *summary;
    QStringList lines;
};

class ConflictCardText : public ::testing::TestWithParam<ConflictCardCase> {};

} // namespace

TEST_P(ConflictCardText, ShowsTheConflict)
{
    const ConflictCardCase &c = GetParam();
    // cardOf is static and needs only the payload, so these cases run without a registry or a
    // page.
    const ConflictCard card = SyncConflictsScreenModel::cardOf(Json::parse(c.conflict));
    EXPECT_EQ(card.heading, QString::fromUtf8(c.heading));
    EXPECT_EQ(card.summary, QString::fromUtf8(c.summary));
    EXPECT_EQ(card.fieldLines, c.lines);
}

// The cases fix the card's rules. A missing or null title falls back to "Book conflict", but an
// empty or blank one is kept. A message replaces the list of fields. A value missing or null on
// one side reads "empty", while an empty list reads "[]": tags ["a","b"] against [] show both as
// JSON. Fields without a label of their own, such as shelfColour, appear under their raw name.
INSTANTIATE_TEST_SUITE_P(
    Cards, ConflictCardText,
    ::testing::Values(
        ConflictCardCase{"BothSidesOfEachField",
                 R"({"record":{"title":"Dune","notes":"Signed","rating":4.5},"conflictingFields":["notes","rating"],
                     "localPatch":{"notes":"First edition","rating":4},"mutationId":"m1","revision":3})",
                 "Dune", "Edited in two places: Your notes, Rating",
                 {QStringLiteral("Your notes: account has “Signed”, this device has “First edition”"),
                  QStringLiteral("Rating: account has “4.5”, this device has “4”")}},
        ConflictCardCase{"NoTitleAndAFieldMissingLocally",
                 R"({"record":{"series":"Dune"},"conflictingFields":["series"],"localPatch":{}})", "Book conflict",
                 "Edited in two places: Series",
                 {QStringLiteral("Series: account has “Dune”, this device has “empty”")}},
        ConflictCardCase{"ANullTitleIsMissing",
                 R"({"record":{"title":null},"conflictingFields":[],"localPatch":{}})", "Book conflict",
                 "Edited in two places: ", {}},
        ConflictCardCase{"ABlankTitleIsShownAsItIs",
                 R"({"record":{"title":"   "},"conflictingFields":[],"localPatch":{}})", "   ",
                 "Edited in two places: ", {}},
        ConflictCardCase{"AnEmptyTitleIsNoMissingOne",
                 R"({"record":{"title":""},"conflictingFields":[],"localPatch":{}})", "",
                 "Edited in two places: ", {}},
        ConflictCardCase{"NoRecordAtAll", R"({"conflictingFields":["title"],"localPatch":{"title":"Emma"}})",
                 "Book conflict", "Edited in two places: Title",
                 {QStringLiteral("Title: account has “empty”, this device has “Emma”")}},
        ConflictCardCase{"ARefusalWithoutFields", R"({"record":{"title":"Emma"},"message":"This copy is on loan."})",
                 "Emma", "Your account could not accept this change: This copy is on loan.", {}},
        ConflictCardCase{"ValuesThatAreNotText",
                 R"({"record":{"title":12,"tags":["a","b"],"deleted":false,"manualValue":{"amount":"12.50","currency":"USD"}},
                     "conflictingFields":["tags","deleted","manualValue","seriesIndex"],
                     "localPatch":{"tags":[],"deleted":true,"manualValue":null,"seriesIndex":2.25}})",
                 "12", "Edited in two places: Tags, Removed, Your value, Series number",
                 {QStringLiteral("Tags: account has “[\"a\",\"b\"]”, this device has “[]”"),
                  QStringLiteral("Removed: account has “false”, this device has “true”"),
                  QStringLiteral("Your value: account has “{\"amount\":\"12.50\",\"currency\":\"USD\"}”, this device "
                                 "has “empty”"),
                  QStringLiteral("Series number: account has “empty”, this device has “2.25”")}},
        ConflictCardCase{"AFieldOutsideTheTable",
                 R"({"record":{"title":"Emma","shelfColour":"red"},"conflictingFields":["shelfColour"],
                     "localPatch":{"shelfColour":"blue"}})",
                 "Emma", "Edited in two places: shelfColour",
                 {QStringLiteral("shelfColour: account has “red”, this device has “blue”")}}),
    [](const ::testing::TestParamInfo<ConflictCardCase> &info) { return std::string(info.param.name); });

namespace {

// SetUp opens the local library without a sign-in, conflictOn() stores conflicts in it, and
// openPage() comes last, so that its first load finds them.
class SyncConflictsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.syncTriggers = std::make_shared<int>(0);
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    }

    // The copy's queued change refused by the server as a conflict on its title.
    void conflictOn(const QString &title, qint64 revision)
    {
        fixture.addBook(title);
        BookSyncStore store(*fixture.registry->facet<LibraryFacet>().database());
        // Freezing yields the queued changes as they would be sent. Each is answered with a
        // conflict that repeats its uuid and mutationId, so that the reply can be matched to the
        // waiting change.
        for (const Json &sent : runTask(store.freezeNext())) {
            // The account's title differs from the local one by its suffix, so a card shows which
            // side a text came from: "Dune (account)" against "Dune".
            Json record = {{"uuid", sent["uuid"]}, {"title", toStd(title + QStringLiteral(" (account)"))}};
            // The nested braces build an object whose "conflicts" is a list of one object;
            // {"title"} is likewise a list with one field name.
            runTask(store.applyResponse({{"conflicts",
                                          {{{"uuid", sent["uuid"]},
                                            {"mutationId", sent["mutationId"]},
                                            {"revision", revision},
                                            {"record", record},
                                            {"conflictingFields", {"title"}}}}}}));
        }
    }

    void openPage()
    {
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        screen = std::make_unique<SyncConflictsScreenModel>();
        // Attached before the page loads, so the tester sees the first fill of the model and each
        // reload after a resolution.
        cardsTester = std::make_unique<test::ModelTester>(screen->cardModel());
        screen->setContext(&context->context);
        screen->componentComplete();
        // The load may end in "empty" or in "items"; the tests check which.
        ASSERT_TRUE(waitUntil([&] { return screen->body() != QStringLiteral("loading"); }));
    }

    QStringList headings() const
    {
        QStringList out;
        for (const ConflictCard &card : screen->cards())
            out << card.heading;
        return out;
    }

    // Destroyed from the last member up: the tester first, then the page, its context and finally
    // the registry.
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<SyncConflictsScreenModel> screen;
    std::unique_ptr<test::ModelTester> cardsTester;
};

} // namespace

// Mebibyte texts on both sides of a conflict, in its title, message and
// field names: the card shows the start of each.
TEST(ConflictCardLongTexts, EachTextIsShownByItsStart)
{
    // Each text starts with words of its own, so a check on a start also proves that the right
    // text stands in that place.
    const QString title = test::mebibyteText(QStringLiteral("Title "));
    const QString account = test::mebibyteText(QStringLiteral("Account notes "));
    const QString device = test::mebibyteText(QStringLiteral("Device notes "));
    const QString field = test::mebibyteText(QStringLiteral("field "));
    const QString message = test::mebibyteText(QStringLiteral("Refused "));
    // The long field name has no label and is missing on both sides, so its line opens with the
    // name itself. With notes that makes two field lines.
    const Json conflict = {{"record", {{"title", toStd(title)}, {"notes", toStd(account)}}},
                           {"conflictingFields", {"notes", toStd(field)}},
                           {"localPatch", {{"notes", toStd(device)}}}};
    const ConflictCard card = SyncConflictsScreenModel::cardOf(conflict);
    EXPECT_TRUE(test::showsStartOf(card.heading, title, kShownLineLength));
    ASSERT_EQ(card.fieldLines.size(), 2);
    const QString &notes = card.fieldLines[0];
    EXPECT_TRUE(notes.startsWith(QStringLiteral("Your notes: account has \u201cAccount notes ")));
    // "this device has" is 15 characters; the space and the opening quote make 17, so the rest
    // starts at the device's text.
    EXPECT_TRUE(test::showsStartOf(notes.mid(notes.indexOf(QStringLiteral("this device has")) + 17), device,
                                   kShownLineLength));
    // Each side may take one line's length. The fixed words and quotes of this line come to 46
    // characters, which leaves 14 of the 60 to spare for marks of shortening.
    EXPECT_LE(notes.size(), 2 * kShownLineLength + 60);
    EXPECT_TRUE(test::showsStartOf(card.fieldLines[1], field, kShownLineLength));
    // The summary joins the field names, one of them a mebibyte long, so it is bounded as a whole;
    // one character beyond the limit is allowed.
    EXPECT_LE(card.summary.size(), kShownTextLength + 1);

    // The conflicting fields stay in the payload, so this also shows that a message takes
    // precedence over them in the summary.
    Json refused = conflict;
    refused["message"] = toStd(message);
    const QString lead = QStringLiteral("Your account could not accept this change: ");
    const QString summary = SyncConflictsScreenModel::cardOf(refused).summary;
    ASSERT_TRUE(summary.startsWith(lead));
    // The limit holds for the whole summary. The lead uses 43 characters of it, and the message
    // gets only the remainder.
    EXPECT_TRUE(test::showsStartOf(summary.mid(lead.size()), message, kShownTextLength - lead.size()));
}

TEST_F(SyncConflictsTest, WithoutConflictsThePageSaysSo)
{
    openPage();
    EXPECT_EQ(screen->body(), QStringLiteral("empty"));
}

TEST_F(SyncConflictsTest, EachResolutionReloadsAndSyncsUntilNoneIsLeft)
{
    conflictOn(QStringLiteral("Dune"), 2);
    conflictOn(QStringLiteral("Emma"), 5);
    openPage();
    ASSERT_EQ(screen->body(), QStringLiteral("items"));
    // Cards come in the order in which the conflicts were stored.
    EXPECT_EQ(headings(), (QStringList{QStringLiteral("Dune (account)"), QStringLiteral("Emma (account)")}));
    EXPECT_EQ(screen->cards()[0].fieldLines,
              QStringList{QStringLiteral("Title: account has “Dune (account)”, this device has “Dune”")});

    // The two calls pass different choices, false here and true below; either one must remove the
    // conflict.
    runTask(screen->_resolve(screen->cards()[0].mutationId, screen->cards()[0].revision, false));
    EXPECT_EQ(headings(), QStringList{QStringLiteral("Emma (account)")});
    EXPECT_EQ(*fixture.syncTriggers, 1);

    // _resolve ends only after the list was loaded again, so index 0 is now Emma, and its mutation
    // id and revision are read afresh.
    runTask(screen->_resolve(screen->cards()[0].mutationId, screen->cards()[0].revision, true));
    EXPECT_EQ(screen->body(), QStringLiteral("empty"));
    // Every successful resolution triggers a sync of its own, so the counter goes from one to two.
    EXPECT_EQ(*fixture.syncTriggers, 2);
    EXPECT_TRUE(context->ui.snackBars.isEmpty());
}

TEST_F(SyncConflictsTest, ASecondPressBeforeTheReloadShowsTheGeneralText)
{
    conflictOn(QStringLiteral("Dune"), 2);
    openPage();
    // Both presses go out before either resolution ends.
    screen->resolve(0, false);
    // The list has not been loaded again yet, so row 0 is still the same card and both presses aim
    // at one conflict. Only one can succeed; the other finds it already resolved.
    screen->resolve(0, true);
    ASSERT_TRUE(waitUntil([&] { return !context->ui.snackBars.isEmpty(); }));
    // The error and the reload may come in either order, so each is awaited before the counts are
    // checked.
    ASSERT_TRUE(waitUntil([&] { return screen->body() == QStringLiteral("empty"); }));
    ASSERT_EQ(context->ui.snackBars.size(), 1);
    EXPECT_EQ(context->ui.snackBars[0].text, kConflictGeneral);
    // Only the press that succeeded triggers a sync.
    EXPECT_EQ(*fixture.syncTriggers, 1);
}

TEST_F(SyncConflictsTest, AChangedAccountRevisionIsRefusedAndTheListStays)
{
    conflictOn(QStringLiteral("Dune"), 2);
    openPage();
    // The conflict was stored with revision 2, so 7 stands for an account copy that has changed
    // since the card was shown.
    runTask(screen->_resolve(screen->cards()[0].mutationId, 7, true));
    ASSERT_EQ(context->ui.snackBars.size(), 1);
    EXPECT_EQ(context->ui.snackBars[0].text, kConflictGeneral);
    // A refused resolution keeps the conflict, so the user can choose again, and no sync is
    // triggered.
    EXPECT_EQ(headings(), QStringList{QStringLiteral("Dune (account)")});
    EXPECT_EQ(*fixture.syncTriggers, 0);
}
