/*
 * Drives the movement draft store against an in-memory secure store, so a test can both use the
 * public handle and read or plant the raw JSON text behind it. A draft travels from a handle's
 * write through the same checks as MovementDraft::parse into one JSON list under a single key, and
 * it comes back through load. Opening yields a handle bound to one library scope and copy, and
 * loads, writes and retires go through that handle. The tests cover entry age, entry count, total
 * bytes, malformed storage and sign-in changes. Time comes from a field of the fixture, which
 * makes the expiry limits exact.
 */
#include "data/movements/movement_draft_store.h"

#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

const qint64 kDraftNow = 1'800'000'000'000;
// The fixture reads and plants text directly under this key, so it has to match the key the store
// uses. With a different one, planted lists would go unnoticed.
const QString kDraftsKey = QStringLiteral("movementDraftsV1");

MovementDraft sampleDraft(const QString &revision = QStringLiteral("rev-1"))
{
    // The values are chosen to show loss in a round trip: milliseconds in the event time, spaces
    // around the destination, a line break in the notes and an amount with one decimal. A store
    // that trimmed or normalised text would fail the equality checks.
    MovementDraft d;
    d.revision = revision;
    d.state = OwnershipState::loaned;
    d.event = QDateTime(QDate(2026, 12, 14), QTime(9, 30, 0, 250));
    d.due = QDateTime(QDate(2026, 12, 28), QTime(0, 0));
    d.destination = QStringLiteral("  Ana ");
    d.notes = QStringLiteral("first line\nsecond");
    d.amount = QStringLiteral("12.5");
    return d;
}

Json storedEntry(const char *scope, const char *copy, qint64 updated, const char *revision = "r",
                 const char *kind = "local")
{
    // The draft goes through toJson, so a planted entry has a valid body by default. Tests then
    // spoil one field at a time, and a dropped entry can be blamed on that field alone.
    Json draft = sampleDraft(QString::fromLatin1(revision)).toJson();
    return {{"scope", scope}, {"copy", copy}, {"kind", kind}, {"updated", updated}, {"draft", draft}};
}

class MovementDraftStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemorySecureStore> mem = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(mem);
    qint64 nowMs = kDraftNow;
    // The clock lambda reads nowMs at each call, so raising the field between two writes gives
    // their entries different ages without any waiting. It captures the fixture by pointer, which
    // is why the store must not be used after the fixture is gone.
    std::shared_ptr<MovementDraftStore> store = std::make_shared<MovementDraftStore>(
        settings, [this] { return QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC); });

    MovementDraftHandle open(const QString &copy, LibraryScope scope = LibraryScope::local())
    {
        return runTask(store->open(std::move(scope), copy));
    }
    // Writes past the store and its checks, which is how the tests produce expired, malformed or
    // oversized lists that handle.write would not leave behind.
    void putStored(const Json &list) { mem->values()[kDraftsKey] = dumpJsonQ(list); }
    std::optional<QString> storedText() const
    {
        const auto it = mem->values().constFind(kDraftsKey);
        // Keeps a key that was not written apart from a written empty list: the first gives
        // nullopt, the second the text "[]". Tests use this to see that an operation rewrote the
        // storage.
        return it == mem->values().constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    Json stored() const { return Json::parse(storedText().value_or("[]").toStdString()); }
    // "scope/copy" of each stored entry, oldest first.
    std::vector<std::string> storedKeys() const
    {
        std::vector<std::string> keys;
        for (const Json &e : stored())
            keys.push_back(e["scope"].get<std::string>() + "/" + e["copy"].get<std::string>());
        return keys;
    }
};

} // namespace

TEST(MovementDraft, JsonFormKeepsKeyOrderAndReadsBack)
{
    const MovementDraft draft = sampleDraft();
    const Json json = draft.toJson();
    // Comparing the dumped text instead of two Json values also pins the key order and the
    // millisecond form of the dates. Renaming or moving a field in toJson fails here.
    EXPECT_EQ(dumpJson(json), R"({"revision":"rev-1","state":"loaned","event":"2026-12-14T09:30:00.250",)"
                              R"("due":"2026-12-28T00:00:00.000","destination":"  Ana ",)"
                              R"("notes":"first line\nsecond","amount":"12.5"})");
    EXPECT_EQ(MovementDraft::parse(json), draft);

    // The due date is the one optional field: null and a missing key both read as no date. The
    // loop at the end of the next test shows that the six other keys must be present as text.
    Json noDue = json;
    noDue["due"] = nullptr;
    EXPECT_EQ(MovementDraft::parse(noDue).due, std::nullopt);
    noDue.erase("due");
    EXPECT_EQ(MovementDraft::parse(noDue).due, std::nullopt);
}

TEST(MovementDraft, ParseChecksEveryRule)
{
    const QString invalid = QStringLiteral("Invalid movement draft.");
    const QString tooLarge = QStringLiteral("Draft is too large. Shorten the input.");
    // "é" is two UTF-8 bytes: the limits count bytes, not characters.
    const std::string e2 = "\xC3\xA9";
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Case {
        const char *name;
        const char *key;
        Json value;
        QString message; // empty: accepted
    };
    // Limits are tested in pairs, the last accepted size and one byte more. For the destination,
    // 1024 two-byte characters make 2048 bytes and pass, and the added "x" makes 2049 and fails.
    // The notes case with 32768 quotation marks shows that the limit applies to the plain text,
    // before JSON escaping. An empty revision is refused with the size message too.
    const std::vector<Case> cases = {
        {"active state", "state", "active", invalid},
        {"unknown state", "state", "stolen", invalid},
        {"event in 1899", "event", "1899-12-31T23:59:59.000", invalid},
        {"event in 1900", "event", "1900-01-01T00:00:00.000", {}},
        {"event in 2200", "event", "2200-12-31T00:00:00.000", {}},
        {"due in 2201", "due", "2201-01-01T00:00:00.000", invalid},
        {"event not a date", "event", "next tuesday", invalid},
        {"empty revision", "revision", "", tooLarge},
        {"revision of 100", "revision", std::string(100, 'r'), {}},
        {"revision of 101", "revision", std::string(101, 'r'), tooLarge},
        {"destination of 2048 bytes", "destination", repeat(e2, 1024), {}},
        {"destination of 2049 bytes", "destination", repeat(e2, 1024) + "x", tooLarge},
        {"notes of 32768 bytes", "notes", std::string(32768, '"'), {}},
        {"notes of 32769 bytes", "notes", repeat(e2, 16384) + "x", tooLarge},
        {"amount of 256 bytes", "amount", std::string(256, '1'), {}},
        {"amount of 257 bytes", "amount", repeat(e2, 128) + "1", tooLarge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json json = sampleDraft().toJson();
        json[c.key] = c.value;
        // An empty message marks a case that must parse, so the loop moves on before the branch
        // that expects a FormatError with an exact text.
        if (c.message.isEmpty()) {
            EXPECT_NO_THROW(MovementDraft::parse(json));
            continue;
        }
        try {
            MovementDraft::parse(json);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // A wrong shape raises TypeError, while a well-typed value outside the rules raises
    // FormatError. Callers that tell the two apart depend on this split.
    for (const char *key : {"revision", "state", "event", "destination", "notes", "amount"}) {
        SCOPED_TRACE(key);
        Json missing = sampleDraft().toJson();
        missing.erase(key);
        EXPECT_THROW(MovementDraft::parse(missing), TypeError);
        Json number = sampleDraft().toJson();
        number[key] = 5;
        EXPECT_THROW(MovementDraft::parse(number), TypeError);
    }
    EXPECT_THROW(MovementDraft::parse(Json::array()), TypeError);
}

TEST_F(MovementDraftStoreTest, OpenRefusesABadCopyAndAForeignAccountLibrary)
{
    // A copy name must have 1 to 100 characters. Both sides of the range are tried here, and the
    // accepted maximum follows below.
    for (const QString &copy : {QString(), QString(101, u'c')}) {
        try {
            open(copy);
            ADD_FAILURE() << "opened";
        } catch (const ArgumentError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid copy."));
        }
    }
    EXPECT_NO_THROW(open(QString(100, u'c')));
    try {
        // Nobody is signed in within this fixture, so an account scope cannot match the current
        // session. The refusal comes at open, before there is a handle to write with.
        open("copy", LibraryScope::account("https://books.example.org", 7));
        ADD_FAILURE() << "opened without a sign-in";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The account library changed. Reopen this copy."));
    }
}

TEST_F(MovementDraftStoreTest, WriteLoadAndRetireOneCopysDraft)
{
    const MovementDraftHandle handle = open("copy-a");
    EXPECT_EQ(runTask(handle.load()), std::nullopt);
    EXPECT_TRUE(runTask(handle.write(sampleDraft("rev-1"))));
    EXPECT_EQ(runTask(handle.load()), sampleDraft("rev-1"));
    // Pins the whole stored form, including the "local-v1" scope text and the clock's time in
    // "updated". Drafts already on a device are read back in this form, so a change here would
    // make the store drop them.
    EXPECT_EQ(stored(), Json::array({{{"scope", "local-v1"}, {"copy", "copy-a"}, {"kind", "local"},
                                      {"updated", kDraftNow}, {"draft", sampleDraft("rev-1").toJson()}}}));

    // The same copy of another library is another draft.
    const MovementDraftHandle recovered = open("copy-a", LibraryScope::recovered());
    EXPECT_EQ(runTask(recovered.load()), std::nullopt);

    // A later write replaces the entry; a retire of an older revision keeps it.
    EXPECT_TRUE(runTask(handle.write(sampleDraft("rev-2"))));
    // Retire removes a draft only if its revision is the stored one. Someone who finishes with
    // rev-1 after rev-2 was written therefore cannot delete the newer text.
    runTask(handle.retire("rev-1"));
    EXPECT_EQ(runTask(handle.load()), sampleDraft("rev-2"));
    EXPECT_EQ(stored().size(), 1u);
    runTask(handle.retire("rev-2"));
    EXPECT_EQ(runTask(handle.load()), std::nullopt);
    EXPECT_EQ(storedText(), QString("[]"));
}

TEST_F(MovementDraftStoreTest, AnInvalidDraftStoresNothing)
{
    const MovementDraftHandle handle = open("copy-a");
    ASSERT_TRUE(runTask(handle.write(sampleDraft("rev-1"))));
    const std::optional<QString> before = storedText();
    MovementDraft active = sampleDraft("rev-2");
    active.state = OwnershipState::active;
    // Write applies the parse rules before it touches storage. Comparing the full text afterwards
    // shows that the earlier rev-1 entry was neither replaced nor rewritten.
    EXPECT_THROW(runTask(handle.write(active)), FormatError);
    MovementDraft longNotes = sampleDraft("rev-2");
    longNotes.notes = QString(32769, u'n');
    EXPECT_THROW(runTask(handle.write(longNotes)), FormatError);
    EXPECT_EQ(storedText(), before);
}

TEST_F(MovementDraftStoreTest, EntriesLiveForLessThanADayAndNeverFromTheFuture)
{
    // An entry is kept while its age is from 0 to 86,399,999 ms. At 86,400,000 ms, a full day, it
    // is gone, and an age of -1 ms counts as the future. The minimum 64-bit value guards the
    // subtraction: an overflowed age could wrap round and look acceptable.
    putStored(Json::array({storedEntry("local-v1", "kept", kDraftNow - 86'399'999),
                           storedEntry("local-v1", "expired", kDraftNow - 86'400'000),
                           storedEntry("local-v1", "future", kDraftNow + 1),
                           // So far back that now minus it leaves the 64-bit range.
                           storedEntry("local-v1", "ancient", std::numeric_limits<qint64>::min()),
                           storedEntry("local-v1", "now", kDraftNow)}));
    EXPECT_NE(runTask(open("kept").load()), std::nullopt);
    // The load of one copy also cleaned the shared list: the three entries outside the age range
    // are gone from storage, although none of them was asked for.
    EXPECT_EQ(storedKeys(), (std::vector<std::string>{"local-v1/kept", "local-v1/now"}));
    EXPECT_EQ(runTask(open("expired").load()), std::nullopt);
    EXPECT_EQ(runTask(open("future").load()), std::nullopt);
    EXPECT_EQ(runTask(open("ancient").load()), std::nullopt);
}

TEST_F(MovementDraftStoreTest, ForeignLookingEntriesAreDroppedOnTheNextOperation)
{
    Json numericScope = storedEntry("local-v1", "numeric", kDraftNow);
    numericScope["scope"] = 12;
    Json extraKey = storedEntry("local-v1", "extra", kDraftNow);
    // An unknown key does not condemn an entry. It is stripped when the list is written back,
    // which is why the later comparison expects the entry without "colour".
    extraKey["colour"] = "red";
    Json badDraft = storedEntry("local-v1", "bad-draft", kDraftNow);
    badDraft["draft"]["state"] = "active";
    Json realUpdated = storedEntry("local-v1", "real", kDraftNow);
    // The number is the same but its JSON type is floating point, and the store accepts only an
    // integer here.
    realUpdated["updated"] = double(kDraftNow);
    putStored(Json::array({storedEntry("local-v1", "shared", kDraftNow, "r", "shared"), numericScope, extraKey,
                           badDraft, realUpdated, "text", 5, nullptr,
                           storedEntry("acct", "account", kDraftNow, "r", "account")}));
    // Retiring a revision that does not exist, on a copy without an entry, still rewrites the
    // list. Of the nine planted items two survive: the one with the extra key and the account
    // entry, which stays although no account is signed in.
    runTask(open("other").retire("nothing"));
    const Json list = stored();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], storedEntry("local-v1", "extra", kDraftNow));
    EXPECT_EQ(list[1]["kind"], "account");

    for (const char *text : {"{\"not\":\"a list\"}", "not json", ""}) {
        SCOPED_TRACE(text);
        mem->values()[kDraftsKey] = QString::fromLatin1(text);
        EXPECT_EQ(runTask(open("copy").load()), std::nullopt);
        EXPECT_EQ(storedText(), QString("[]"));
    }
    // Over the limit reads as empty, even when it is a fine list otherwise.
    Json big = Json::array({storedEntry("local-v1", "copy", kDraftNow)});
    // Unknown keys are tolerated, as shown above, so the 70,000 bytes of padding can only fail on
    // size: the limit is 64 KiB, or 65,536 bytes. The valid entry in the same list is lost with
    // it.
    big[0]["padding"] = std::string(70000, 'p');
    putStored(big);
    EXPECT_EQ(runTask(open("copy").load()), std::nullopt);
    EXPECT_EQ(storedText(), QString("[]"));
}

TEST_F(MovementDraftStoreTest, TwoEntriesOfOneCopyLoadTheNewerAndWriteLeavesOne)
{
    // The newer entry stands first, so a load that took the last match would return "older". The
    // choice follows "updated": now minus 10 ms beats now minus 20 ms.
    putStored(Json::array({storedEntry("local-v1", "copy", kDraftNow - 10, "newer"),
                           storedEntry("local-v1", "copy", kDraftNow - 20, "older")}));
    const MovementDraftHandle handle = open("copy");
    EXPECT_EQ(runTask(handle.load())->revision, QString("newer"));
    ASSERT_TRUE(runTask(handle.write(sampleDraft("mine"))));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0]["draft"]["revision"], "mine");
}

TEST_F(MovementDraftStoreTest, ATwentyFirstCopyPushesOutTheOldest)
{
    Json list = Json::array();
    for (int i = 0; i < 20; ++i)
        list.push_back(storedEntry("local-v1", ("copy-" + std::to_string(i)).c_str(), kDraftNow - 1000 + i));
    // Stored out of order: age decides, not position.
    std::swap(list[0], list[5]);
    putStored(list);
    ASSERT_TRUE(runTask(open("copy-new").write(sampleDraft())));
    const std::vector<std::string> keys = storedKeys();
    ASSERT_EQ(keys.size(), 20u);
    EXPECT_EQ(keys.front(), "local-v1/copy-1");
    EXPECT_EQ(keys.back(), "local-v1/copy-new");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "local-v1/copy-0"), 0);
}

TEST_F(MovementDraftStoreTest, LargeDraftsPushOutOlderOnesToStayWithinTheByteLimit)
{
    // Three drafts of about 30 KB each cannot all fit into 64 KiB.
    for (const char *copy : {"a", "b", "c"}) {
        MovementDraft draft = sampleDraft();
        draft.notes = QString(30000, u'n');
        ASSERT_TRUE(runTask(open(copy).write(draft)));
        // Without this step the three entries would share one time and none would be the oldest.
        // The drafts for a and b take a little over 60,000 bytes together and fit; c brings the
        // total above 90,000, so a has to go.
        nowMs += 1;
    }
    EXPECT_EQ(storedKeys(), (std::vector<std::string>{"local-v1/b", "local-v1/c"}));
    EXPECT_LE(storedText()->toUtf8().size(), SettingsStore::kMaxMovementDraftBytes);
}

TEST_F(MovementDraftStoreTest, ADraftTooLargeEvenAloneLeavesTheStoredDraftsAlone)
{
    ASSERT_TRUE(runTask(open("other-1").write(sampleDraft())));
    ASSERT_TRUE(runTask(open("other-2").write(sampleDraft())));
    const std::optional<QString> before = storedText();
    MovementDraft quotes = sampleDraft();
    // Within the draft's own limit; JSON escapes each mark into two bytes.
    quotes.notes = QString(32768, u'"');
    const MovementDraftHandle handle = open("copy");
    try {
        runTask(handle.write(quotes));
        ADD_FAILURE() << "stored";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Draft storage is full. Shorten the notes."));
    }
    EXPECT_EQ(storedText(), before);
    EXPECT_NE(runTask(open("other-1").load()), std::nullopt);
    EXPECT_NE(runTask(open("other-2").load()), std::nullopt);
}

TEST_F(MovementDraftStoreTest, AHandleIsInertOnceTheSignInChanged)
{
    const MovementDraftHandle handle = open("copy");
    ASSERT_TRUE(runTask(handle.write(sampleDraft("rev-1"))));
    // The handle was opened under the earlier session state. From here on its load finds nothing,
    // its write reports false and its retire does nothing, all without throwing. The fresh handle
    // below still finds rev-1, which proves that the late write and retire had no effect.
    runTask(settings->clearSession());
    EXPECT_EQ(runTask(handle.load()), std::nullopt);
    EXPECT_FALSE(runTask(handle.write(sampleDraft("rev-2"))));
    runTask(handle.retire("rev-1"));
    // A local library's draft outlives the sign-out; only the old handle is dead.
    EXPECT_EQ(runTask(open("copy").load()), sampleDraft("rev-1"));
}
