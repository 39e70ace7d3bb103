/*
 * Checks, without a database, how an organization action becomes a patch and how organization
 * values are compared. An action holds a shelf, a location and tags, each with its own operation;
 * toPatch cleans them, enforces the limits and combines the tags with those in the given details.
 * Limit failures arrive as FormatError and are compared by message. The last tests cover the
 * canonical comparison that undo relies on and the wording of its result.
 */
#include "data/organization/organization.h"
#include "data/organization/organization_undo_service.h"

#include "support/failure.h"
#include "util/errors.h"
#include "util/json.h"

#include <gtest/gtest.h>

using namespace veltrane;


namespace {

using FieldOp = OrganizationFieldOperation;
using TagOp = OrganizationTagOperation;

const QString kTooLongTag = QStringLiteral("Each tag is too long. Shorten it and try again.");
const QString kTooLongShelf = QStringLiteral("Named shelf is too long. Shorten it and try again.");
const QString kTooLongLocation = QStringLiteral("Physical location is too long. Shorten it and try again.");
// Two separate limits share the number 20: this one is for the tags handed to the action, the next
// for the tags a copy would end up with.
const QString kTooManyGiven = QStringLiteral("Use at most 20 tags.");
const QString kTooManyResult = QStringLiteral("This change would exceed 20 tags on a copy. Remove tags first.");

QString repeated(const QString &unit, int times) { return unit.repeated(times); }

// Numbers run from zero, so ("t", 3) gives t0, t1 and t2. Lists with the same prefix overlap,
// which the append tests use.
QStringList numberedTags(const QString &prefix, int count)
{
    QStringList tags;
    for (int i = 0; i < count; ++i)
        tags << prefix + QString::number(i);
    return tags;
}

Json orgTagsJson(const QStringList &tags)
{
    Json out = Json::array();
    for (const QString &tag : tags)
        out.push_back(toStd(tag));
    return out;
}

// Details with a tags key and nothing else, enough for toPatch to work out append and remove.
Json orgCurrent(const QStringList &tags)
{
    Json details = Json::object();
    details["tags"] = orgTagsJson(tags);
    return details;
}

// The message of toPatch's failure, or "ok".
QString patchOutcome(const Organization &organization, const Json &current = Json::object())
{
    // failureOf returns "no failure" when nothing is thrown, which is turned into "ok" below. The
    // patch itself is discarded, so this shows only whether the limits were met.
    const QString message = veltrane::test::failureOf<FormatError>([&] { organization.toPatch(current); });
    return message == u"no failure" ? QStringLiteral("ok") : message;
}

struct LimitCase {
    const char *name;
    Organization organization;
    QString outcome;
};

TEST(OrganizationPatch, LimitsCountUtf8BytesOfTheTrimmedText)
{
    const QString euro = QString(QChar(0x20AC)); // three UTF-8 bytes
    const QString bom = QString(QChar(0xFEFF));  // trimmed here, kept by QString::trimmed
    // Limits are 80 bytes for a tag, 160 for the shelf and 255 for the location. 27 euro signs
    // make 81 bytes and fail, while 26 of them plus "ab" make exactly 80 and pass. Texts are
    // measured only when they are set, but tags are measured even under preserve and clear.
    const std::vector<LimitCase> cases = {
        {"tag of 80 bytes", Organization({}, {}, {repeated("a", 80)}), "ok"},
        {"tag of 81 bytes", Organization({}, {}, {repeated("a", 81)}), kTooLongTag},
        {"27 three-byte characters", Organization({}, {}, {repeated(euro, 27)}), kTooLongTag},
        {"26 three-byte characters and 2 bytes", Organization({}, {}, {repeated(euro, 26) + "ab"}), "ok"},
        {"80 bytes inside trimmable code points",
         Organization({}, {}, {bom + "\t " + repeated("a", 80) + QChar(0x3000) + QChar(0x85)}), "ok"},
        {"shelf of 160 bytes", Organization(repeated("s", 160), {}, {}), "ok"},
        {"shelf of 161 bytes", Organization(repeated("s", 161), {}, {}), kTooLongShelf},
        {"shelf of 161 bytes preserved", Organization(repeated("s", 161), {}, {}, FieldOp::preserve), "ok"},
        {"shelf of 161 bytes cleared", Organization(repeated("s", 161), {}, {}, FieldOp::clear), "ok"},
        {"location of 255 bytes", Organization({}, repeated("l", 255), {}), "ok"},
        {"location of 256 bytes", Organization({}, repeated("l", 256), {}), kTooLongLocation},
        {"location of 256 bytes preserved",
         Organization({}, repeated("l", 256), {}, FieldOp::set, FieldOp::preserve), "ok"},
        {"tag limit also under preserve",
         Organization({}, {}, {repeated("a", 81)}, FieldOp::set, FieldOp::set, TagOp::preserve), kTooLongTag},
        {"tag limit also under clear",
         Organization({}, {}, {repeated("a", 81)}, FieldOp::set, FieldOp::set, TagOp::clear), kTooLongTag},
    };
    for (const LimitCase &c : cases)
        EXPECT_EQ(patchOutcome(c.organization), c.outcome) << c.name;
}

TEST(OrganizationPatch, TagCountsBeforeCleaningAndAfterTheChange)
{
    QStringList withBlanksAndRepeats = numberedTags("t", 15);
    withBlanksAndRepeats << "" << "  " << "t1" << "t1" << "t2" << "t3"; // 21 given, 15 distinct
    // The raw list is counted before blanks and repeats are dropped, so 21 entries fail although
    // only 15 distinct tags would remain.
    EXPECT_EQ(patchOutcome(Organization({}, {}, withBlanksAndRepeats)), kTooManyGiven);
    EXPECT_EQ(patchOutcome(Organization({}, {}, numberedTags("t", 21), FieldOp::set, FieldOp::set, TagOp::preserve)),
              kTooManyGiven);
    // Exactly 20 is still allowed.
    EXPECT_EQ(patchOutcome(Organization({}, {}, numberedTags("t", 20))), "ok");

    const Json fifteen = orgCurrent(numberedTags("old", 15));
    const Organization appendSix({}, {}, numberedTags("new", 6), FieldOp::preserve, FieldOp::preserve, TagOp::append);
    // Six given tags pass the first limit, but 15 + 6 = 21 exceeds the second. With no current
    // tags the same action yields six and passes.
    EXPECT_EQ(patchOutcome(appendSix, fifteen), kTooManyResult);
    EXPECT_EQ(patchOutcome(appendSix), "ok"); // the editor's check knows no copy's tags

    // Tags the copy already has add nothing.
    const Organization appendKnown({}, {}, numberedTags("old", 6), FieldOp::preserve, FieldOp::preserve,
                                   TagOp::append);
    // old0 to old5 are already among the fifteen, so the result keeps its length and order; the
    // limit applies to the merged list and not to 15 + 6.
    EXPECT_EQ(appendKnown.toPatch(fifteen)["tags"], fifteen["tags"]);
}

TEST(OrganizationPatch, TagOperationsOverTheCurrentTags)
{
    const Json current = orgCurrent({"x", "y"});
    // Cleans to ["z","y"]: the blanks around "z" go first, which turns the last entry into a
    // repeat, and the empty one is dropped.
    const QStringList given = {"  z ", "y", "", "z"};
    const auto tagsOf = [&](TagOp op) {
        return Organization({}, {}, given, FieldOp::preserve, FieldOp::preserve, op).toPatch(current);
    };
    EXPECT_EQ(tagsOf(TagOp::replace), Json::parse(R"({"tags":["z","y"]})"));
    // Current tags keep their places and only new ones go to the end, so "y" is not moved or
    // doubled.
    EXPECT_EQ(tagsOf(TagOp::append), Json::parse(R"({"tags":["x","y","z"]})"));
    EXPECT_EQ(tagsOf(TagOp::remove), Json::parse(R"({"tags":["x"]})"));
    EXPECT_EQ(tagsOf(TagOp::clear), Json::parse(R"({"tags":[]})"));
    // Preserve leaves the key out altogether, whereas clear writes an empty list; a patch without
    // the key does not touch the copy's tags.
    EXPECT_EQ(tagsOf(TagOp::preserve), Json::object());

    // Removing a tag the copy does not have leaves its tags as they are.
    EXPECT_EQ(Organization({}, {}, {"q"}, FieldOp::preserve, FieldOp::preserve, TagOp::remove).toPatch(current),
              Json::parse(R"({"tags":["x","y"]})"));
    // Repeats are dropped case-sensitively, keeping the first in its place.
    EXPECT_EQ(Organization({}, {}, {"a", "a", "A"}).toPatch()["tags"], Json::parse(R"(["a","A"])"));
    // Without current tags, append gives the given ones.
    EXPECT_EQ(Organization({}, {}, {"b"}, FieldOp::preserve, FieldOp::preserve, TagOp::append).toPatch(),
              Json::parse(R"({"tags":["b"]})"));
}

TEST(OrganizationPatch, FieldOperationsAndKeyOrder)
{
    // Compared as dumped text and not as parsed values, so the order of the keys is checked too.
    EXPECT_EQ(dumpJson(Organization(QStringLiteral(" Fiction "), QStringLiteral("Den"), {"a"}).toPatch()),
              R"({"shelfName":"Fiction","physicalLocation":"Den","tags":["a"]})");
    // Blanks under set clear the field, as clear does.
    EXPECT_EQ(dumpJson(Organization(QStringLiteral("   "), QString(), {}).toPatch()),
              R"({"shelfName":null,"physicalLocation":null,"tags":[]})");
    // Clear ignores the text "Hall" and writes null, while the preserved location and tags produce
    // no key.
    EXPECT_EQ(dumpJson(Organization(QStringLiteral("Hall"), QStringLiteral("Den"), {}, FieldOp::clear,
                                    FieldOp::preserve, TagOp::preserve)
                           .toPatch()),
              R"({"shelfName":null})");
    // A default action is not a no-op: its operations are set and replace, so with empty values it
    // clears all three fields.
    EXPECT_EQ(Organization().toPatch(), Json::parse(R"({"shelfName":null,"physicalLocation":null,"tags":[]})"));
}

TEST(OrganizationPatch, FromRecordWritesTheSameValuesAgain)
{
    const Json details = Json::parse(R"({"title":"Dune","shelfName":"Hall","physicalLocation":null})");
    const Organization organization = Organization::fromRecord(details);
    // A null location becomes no value and the missing tags an empty list, under the default
    // operations. Applied again, the action writes the record's own values back.
    EXPECT_EQ(organization, Organization(QStringLiteral("Hall"), std::nullopt, {}));
    EXPECT_EQ(dumpJson(organization.toPatch(details)), R"({"shelfName":"Hall","physicalLocation":null,"tags":[]})");

    const Organization tagged = Organization::fromRecord(Json::parse(R"({"tags":["b","a"]})"));
    EXPECT_EQ(tagged.tags(), QStringList({"b", "a"}));
    EXPECT_EQ(tagged.tagOperation(), TagOp::replace);
}

TEST(OrganizationPatch, OperationNamesAndLabels)
{
    EXPECT_EQ(enumName(FieldOp::preserve), "preserve");
    EXPECT_EQ(enumName(TagOp::remove), "remove");
    EXPECT_EQ(organizationOperationLabel(FieldOp::clear), "Clear assignment");
    EXPECT_EQ(organizationOperationLabel(TagOp::remove), "Remove these tags");
    // Pins the position of clear among the tag operations, so reordering them or inserting one
    // before it fails here.
    EXPECT_EQ(enumFromIndex<TagOp>(4), TagOp::clear);
}

TEST(OrganizationValues, SameComparesCanonicalForms)
{
    const Json none = nullptr;
    EXPECT_TRUE(OrganizationUndoService::same("shelfName", Json(""), none));
    EXPECT_TRUE(OrganizationUndoService::same("tags", none, Json::array()));
    // Tag order counts as a difference, so a copy whose tags were only rearranged does not match.
    EXPECT_FALSE(OrganizationUndoService::same("tags", Json::parse(R"(["a","b"])"), Json::parse(R"(["b","a"])")));
    EXPECT_FALSE(OrganizationUndoService::same("shelfName", Json("Hall"), Json("hall")));
    EXPECT_FALSE(OrganizationUndoService::same("physicalLocation", Json("Den"), none));
    // Each kind of field has one empty form: [] for tags and null for the texts. An absent value
    // and an empty one therefore do not look like an edit.
    EXPECT_EQ(OrganizationUndoService::canonical("tags", none), Json::array());
    EXPECT_EQ(OrganizationUndoService::canonical("physicalLocation", Json("")), none);
}

TEST(OrganizationValues, ResultDescriptionKeepsCopiesPlural)
{
    // The initializer order is restored, unchanged, skipped, failed. The word "copies" stays
    // plural for 1, and 1234 is printed without a digit separator.
    EXPECT_EQ((OrganizationUndoResult{1, 2, 1, 0}.description()),
              "1 copies restored; 2 unchanged; 1 with skipped fields; 0 failed.");
    EXPECT_EQ(OrganizationUndoResult{}.description(), "0 copies restored; 0 unchanged; 0 with skipped fields; 0 failed.");
    EXPECT_EQ((OrganizationUndoResult{1234, 0, 0, 3}.description()),
              "1234 copies restored; 0 unchanged; 0 with skipped fields; 3 failed.");
}

} // namespace
