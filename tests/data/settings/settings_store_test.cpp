/*
 * Checks the settings store against an in-memory secure store whose raw values the tests plant and
 * inspect directly, and at the end against sealed files shared by several stores. A sign-in is one
 * JSON envelope carrying a generation; work that captured an older generation is refused once a
 * sign-in starts, is saved or is cleared. Changes to records are queued and run in call order, so
 * a task has to be run to its end before its effect is looked at. The generation is shared by the
 * whole process and carries over from test to test, which is why expectations are written relative
 * to it.
 */
#include "data/settings/settings_store.h"

#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/sign_in.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

// Written in the normalized form, with a lower-case host, no port and no trailing slash, because
// tests compare it directly with the base the store saved.
const QString kBase = QStringLiteral("https://books.example.org");

// The account generation is process-wide, so tests look at its changes,
// never at its absolute value.
qint64 gen()
{
    return SettingsStore::accountGeneration();
}

// The tests and the store look at the same memory store, so a test can plant text the store would
// never write itself and see exactly what a call left behind.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Declared before the store, because members are initialized in this order and the store is
    // built from it.
    std::shared_ptr<InMemorySecureStore> mem = std::make_shared<InMemorySecureStore>();
    SettingsStore store{mem};

    // The live map, not a copy. Changes made through it bypass the store and its read and write
    // counters.
    QHash<QString, QString> &values() { return mem->values(); }
    std::optional<QString> stored(const QString &key) const
    {
        // Looks the key up without creating it, and keeps a missing key (nullopt) apart from a
        // stored empty text.
        const auto it = mem->values().constFind(key);
        return it == mem->values().constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    // A missing key gives JSON null; stored text that is not JSON throws and fails the test.
    Json storedJson(const QString &key) const { return Json::parse(stored(key).value_or("null").toStdString()); }

    // Plants an envelope behind the store's back. The process-wide generation does not move until
    // the store reads the envelope, so a test can choose a stored generation ahead of it.
    void putEnvelope(const QString &token, qint64 userId, qint64 generation, int version = 1)
    {
        Json e = {{"version", version}, {"token", token.toStdString()}, {"userId", userId},
                  {"email", "a@example.org"}, {"apiBase", kBase.toStdString()}, {"generation", generation}};
        values()["sessionEnvelopeV1"] = dumpJsonQ(e);
    }

    AuthSession signIn(const QString &token = "tok", qint64 userId = 7) { return test::signIn(store, kBase, userId, token); }

    // Runs the task and gives the message of an E it throws. An exception of another type escapes
    // and fails the test, and a task that succeeds gives a text no expected message equals. It
    // takes only tasks without a result; others have to be wrapped first.
    template <typename E>
    QString failure(QCoro::Task<> task)
    {
        try {
            runTask(std::move(task));
        } catch (const E &e) {
            return e.message();
        }
        return QStringLiteral("<no failure>");
    }
};

// The id under which the records of this user's library at kBase are kept. A different user id
// gives a different library.
QString accountId(qint64 userId)
{
    return LibraryScope::account(kBase, userId).id();
}

// Destination and size are fixed, so that two receipts differ only in library, name or digest, the
// parts the inspection test varies.
Json receipt(const QString &libraryId, const char *name, const char *sha)
{
    return {{"scopeId", libraryId.toStdString()}, {"destination", "folder-1"}, {"name", name}, {"sha256", sha}, {"bytes", 10}};
}

// Two different digests in the accepted form, lower-case hex.
const char *kShaA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char *kShaB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

} // namespace

TEST_F(SettingsStoreTest, NothingStoredReadsAsTheDefaults)
{
    EXPECT_EQ(runTask(store.session()), std::nullopt);
    EXPECT_EQ(runTask(store.token()), std::nullopt);
    EXPECT_EQ(runTask(store.themeMode()), QString("dark"));
    EXPECT_FALSE(runTask(store.scanSound()));
    EXPECT_TRUE(runTask(store.scanHaptics()));
    EXPECT_FALSE(runTask(store.seenWelcome()));
    EXPECT_EQ(runTask(store.baseUrlOverride()), std::nullopt);
    EXPECT_EQ(runTask(store.getShelfView("local-v1", "library")), Json::object());
    EXPECT_EQ(runTask(store.libraryProtection("local-v1")), Json::object());
    // Defaults are answered, not stored: reading an empty store must leave it empty.
    EXPECT_EQ(mem->writeCount(), 0);
}

TEST_F(SettingsStoreTest, SingleValuesReadOnlyTheirExactTexts)
{
    struct Case {
        const char *text;
        bool sound, haptics, welcome;
    };
    // Only "1" and "0" are understood; other text counts as the setting's default. So "yes" leaves
    // sound off but haptics on, and " 1" is not trimmed into "1".
    for (const Case &c : {Case{"1", true, true, true}, Case{"0", false, false, false},
                          Case{"yes", false, true, false}, Case{"", false, true, false},
                          Case{" 1", false, true, false}}) {
        SCOPED_TRACE(c.text);
        values()["scanSound"] = values()["scanHaptics"] = values()["seenWelcome"] = c.text;
        EXPECT_EQ(runTask(store.scanSound()), c.sound);
        EXPECT_EQ(runTask(store.scanHaptics()), c.haptics);
        EXPECT_EQ(runTask(store.seenWelcome()), c.welcome);
    }
    runTask(store.setScanSound(true));
    runTask(store.setScanHaptics(false));
    runTask(store.setSeenWelcome());
    runTask(store.setThemeMode("system"));
    runTask(store.setBaseUrl("https://other.example.org"));
    EXPECT_EQ(stored("scanSound"), QString("1"));
    EXPECT_EQ(stored("scanHaptics"), QString("0"));
    EXPECT_EQ(stored("seenWelcome"), QString("1"));
    EXPECT_EQ(runTask(store.themeMode()), QString("system"));
    EXPECT_EQ(runTask(store.baseUrlOverride()), QString("https://other.example.org"));
    // An unknown mode is refused before the write, so the earlier "system" stays stored.
    EXPECT_THROW(runTask(store.setThemeMode("sepia")), ArgumentError);
    EXPECT_EQ(stored("themeMode"), QString("system"));
}

TEST_F(SettingsStoreTest, DeviceIdIsMadeOnceAndKept)
{
    const QString first = runTask(store.deviceId());
    EXPECT_TRUE(isUuidV4(first));
    EXPECT_EQ(first, first.toLower());
    EXPECT_EQ(first.size(), 36);
    EXPECT_EQ(stored("installationIdV1"), first);
    // The second call must give back the stored id; a new one would make the same installation
    // look like another device.
    EXPECT_EQ(runTask(store.deviceId()), first);
}

TEST_F(SettingsStoreTest, EnvelopeIsWrittenInKeyOrderAndReadWhateverItsVersion)
{
    const AuthSession s = signIn("tok-1", 7);
    const Json e = storedJson("sessionEnvelopeV1");
    // Collected in iteration order, so the check covers the order of the keys in the stored text
    // and not just their presence.
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "token", "userId", "email", "apiBase", "generation"}));
    EXPECT_EQ(e["version"], 1);
    EXPECT_EQ(s.token, "tok-1");
    EXPECT_EQ(s.userId, 7);
    EXPECT_EQ(s.email, "a@example.org");
    EXPECT_EQ(s.apiBase, kBase);
    EXPECT_EQ(s.generation, gen());

    // A version of 2 is read like version 1 as long as the fields are there. The current
    // generation is used so that nothing but the version and the account changes.
    putEnvelope("tok-2", 9, gen(), 2);
    const auto v2 = runTask(store.session());
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->token, "tok-2");
    EXPECT_EQ(runTask(store.token()), QString("tok-2"));
}

TEST_F(SettingsStoreTest, SaveSessionNormalizesTheBaseAndDeletesLegacyKeys)
{
    values()["token"] = "old";
    values()["userId"] = "7";
    values()["email"] = "old@example.org";
    // Normalizing trims the blanks, lower-cases scheme and host, and drops the default port 443
    // and the trailing slash, which leaves exactly kBase.
    runTask(store.saveSession("  HTTPS://Books.Example.ORG:443/ ", "a@example.org", "tok", 7));
    EXPECT_EQ(runTask(store.session())->apiBase, kBase);
    EXPECT_FALSE(stored("token") || stored("userId") || stored("email"));
    // A base that is no HTTPS address fails before anything changes.
    const qint64 before = gen();
    // This has to be a copy. With a reference to the live map, the comparison below would hold
    // whatever the failed save had changed.
    const auto snapshot = values();
    EXPECT_THROW(runTask(store.saveSession("http://books.example.org", "b@example.org", "tok2", 8)), ArgumentError);
    EXPECT_EQ(values(), snapshot);
    EXPECT_EQ(gen(), before);
}

TEST_F(SettingsStoreTest, ASignInClearedBeforeItsSaveIsSuperseded)
{
    // The number handed out here is the generation the later save must still find. Clearing in
    // between raises it by one, so the save comes too late and must not bring the sign-in back.
    const qint64 expected = runTask(store.beginSessionChange());
    runTask(store.clearSession());
    try {
        runTask(store.saveSession(kBase, "a@example.org", "tok", 7, expected));
        FAIL() << "the save went through";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.message(), "The sign-in request was superseded.");
        // The failure arises on the device, so it carries no status code, error or body of a
        // server answer.
        EXPECT_EQ(e.statusCode(), std::nullopt);
        EXPECT_EQ(e.error(), std::nullopt);
        EXPECT_EQ(e.body(), nullptr);
    }
    EXPECT_FALSE(stored("sessionEnvelopeV1"));

    const qint64 again = runTask(store.beginSessionChange());
    runTask(store.saveSession(kBase, "a@example.org", "tok", 7, again));
    // A save that is still current raises the generation once more and stores the raised number,
    // hence expected plus one.
    EXPECT_EQ(runTask(store.session())->generation, again + 1);
}

TEST_F(SettingsStoreTest, GenerationRisesAtExactlyTheListedPoints)
{
    struct Step {
        const char *name;
        std::function<void()> run;
        qint64 rise;
    };
    // The steps share one store and build on each other: saveSession puts "tok" in place for the
    // steps that need a session, and the matching expireToken takes it away, so the last two run
    // signed out. Clearing raises the generation even with nothing to clear; a token that does not
    // match never does.
    const std::vector<Step> steps = {
        {"beginSessionChange", [&] { runTask(store.beginSessionChange()); }, 1},
        {"saveSession", [&] { signIn("tok", 7); }, 1},
        {"session", [&] { runTask(store.session()); }, 0},
        {"isCurrent", [&] { runTask(store.isCurrent(*runTask(store.session()))); }, 0},
        {"expireToken, other token", [&] { EXPECT_FALSE(runTask(store.expireToken("nope"))); }, 0},
        {"captureMovementDraftGeneration",
         [&] { runTask(store.captureMovementDraftGeneration(LibraryScope::local())); }, 0},
        {"setBaseUrl", [&] { runTask(store.setBaseUrl("https://x.example.org")); }, 0},
        {"migrateLegacySession", [&] { runTask(store.migrateLegacySession(kBase)); }, 0},
        {"expireToken", [&] { EXPECT_TRUE(runTask(store.expireToken("tok"))); }, 1},
        {"clearSession, signed out", [&] { runTask(store.clearSession()); }, 1},
        {"expireToken, signed out", [&] { EXPECT_FALSE(runTask(store.expireToken("tok"))); }, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const qint64 before = gen();
        step.run();
        // Only the difference is compared, since earlier tests have already moved the shared
        // number.
        EXPECT_EQ(gen() - before, step.rise);
    }
}

TEST_F(SettingsStoreTest, ClearSessionRaisesTheGenerationAtTheCall)
{
    signIn();
    const qint64 before = gen();
    // The call itself raises the generation, before the task is run, so work holding the old
    // number is stale at once although the envelope is still stored. The task must still be run to
    // delete it.
    auto pending = store.clearSession();
    EXPECT_EQ(gen(), before + 1);
    EXPECT_TRUE(stored("sessionEnvelopeV1")) << "the clearing itself is queued";
    runTask(std::move(pending));
    EXPECT_FALSE(stored("sessionEnvelopeV1"));
}

TEST_F(SettingsStoreTest, ReadingRaisesTheGenerationToTheStoredOne)
{
    const qint64 start = gen();
    // The stored generation is four ahead. The save first takes over start + 4 and then raises it
    // by one, giving start + 5; counting on from the process's own number would give start + 1,
    // below one already in use.
    putEnvelope("tok", 7, start + 4);
    // The save continues from the higher of the two.
    runTask(store.saveSession(kBase, "a@example.org", "tok", 7));
    EXPECT_EQ(runTask(store.session())->generation, start + 5);
    EXPECT_EQ(gen(), start + 5);

    // Ten ahead of start + 5 makes start + 15. Reading just the token is enough to lift the
    // process to it.
    putEnvelope("tok", 7, gen() + 10);
    runTask(store.token());
    EXPECT_EQ(gen(), start + 15);
}

TEST_F(SettingsStoreTest, IsCurrentComparesTokenGenerationAndBase)
{
    // The session must match the stored envelope in token and base, and its generation must be the
    // process's current one. Each change below breaks one of these, starting again from a fresh
    // copy of the session.
    const AuthSession s = signIn("tok", 7);
    EXPECT_TRUE(runTask(store.isCurrent(s)));
    AuthSession other = s;
    other.token = "tok2";
    EXPECT_FALSE(runTask(store.isCurrent(other)));
    other = s;
    other.apiBase = "https://elsewhere.example.org";
    EXPECT_FALSE(runTask(store.isCurrent(other)));
    runTask(store.beginSessionChange()); // a sign-in starts: the stored one is stale work now
    EXPECT_FALSE(runTask(store.isCurrent(s)));
    runTask(store.clearSession());
    EXPECT_FALSE(runTask(store.isCurrent(s)));
}

TEST_F(SettingsStoreTest, ExpireTokenForgetsOnlyTheMatchingSignIn)
{
    const AuthSession s = signIn("tok-old", 7);
    // The second sign-in replaces the first. A late expiry for the old token, or for the new token
    // with an older generation, must not sign the user out of it.
    const AuthSession newer = signIn("tok-new", 7);
    EXPECT_FALSE(runTask(store.expireToken("tok-old")));
    EXPECT_FALSE(runTask(store.expireToken("tok-new", newer.generation - 1)));
    EXPECT_EQ(runTask(store.token()), QString("tok-new"));
    // Token and generation both match now, so the sign-in is forgotten and the call reports true.
    EXPECT_TRUE(runTask(store.expireToken("tok-new", newer.generation)));
    EXPECT_EQ(runTask(store.session()), std::nullopt);
    (void)s;
}

TEST_F(SettingsStoreTest, ForgettingTheSignInDeletesOnlySignInValuesAndAccountDrafts)
{
    signIn();
    // One draft of an account, one of the local library and one entry that is no object.
    // Forgetting the sign-in keeps just the local one.
    const Json drafts = Json::array({{{"kind", "account"}, {"copy", "a"}}, {{"kind", "local"}, {"copy", "l"}}, 5});
    values()["movementDraftsV1"] = dumpJsonQ(drafts);
    const QString hexKey = "loanRemindersV1." + QString(64, u'a');
    for (const char *key : {"token", "userId", "email", "lastSyncAt", "syncCursorV2"})
        values()[key] = "x";
    // Values that belong to the device rather than the account: the address override, the
    // installation id, preferences, shelf views, protection records and reminder settings. A key
    // added to the sign-out by mistake shows up here.
    const QHash<QString, QString> kept = {
        {"baseUrl", "https://x.example.org"}, {"installationIdV1", uuidV4()}, {"themeMode", "light"},
        {"scanSound", "1"}, {"scanHaptics", "0"}, {"seenWelcome", "1"},
        {"shelfViewV1:local-v1:library", "{}"}, {"libraryProtectionV1:local-v1", "{\"lastSyncSuccess\":5}"},
        {"loanReminderReceiptsV1", "r"}, {hexKey, "h"}};
    for (auto it = kept.begin(); it != kept.end(); ++it)
        values()[it.key()] = it.value();

    runTask(store.clearSession());
    for (const char *key : {"sessionEnvelopeV1", "token", "userId", "email", "lastSyncAt", "syncCursorV2"})
        EXPECT_FALSE(stored(key)) << key;
    for (auto it = kept.begin(); it != kept.end(); ++it)
        EXPECT_EQ(stored(it.key()), it.value()) << it.key().toStdString();
    // The entry 5 goes together with the account draft, since it has no kind that would let it
    // stay.
    EXPECT_EQ(storedJson("movementDraftsV1"), Json::array({{{"kind", "local"}, {"copy", "l"}}}));
}

TEST_F(SettingsStoreTest, DroppingAccountDraftsHandlesEveryStoredForm)
{
    struct Case {
        const char *name;
        std::optional<QString> before;
        std::optional<QString> after;
    };
    // Entries stay when they are objects of a kind other than account. Text that is not a JSON
    // array is deleted as a whole, as no draft can be told apart in it. An array with nothing to
    // drop is still written again, which is why its spaces disappear.
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, std::nullopt},
        {"mixed entries", R"([{"kind":"account"},{"kind":"local","draft":{}},7,"x",{"kind":"recovered"}])",
         R"([{"kind":"local","draft":{}},{"kind":"recovered"}])"},
        {"nothing to drop is rewritten as JSON", R"([ {"kind" : "local"} ])", R"([{"kind":"local"}])"},
        {"not an array", R"({"kind":"account"})", std::nullopt},
        {"not JSON", "[{", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, so that the case with nothing stored really starts
        // without the key.
        values().remove("movementDraftsV1");
        if (c.before)
            values()["movementDraftsV1"] = *c.before;
        runTask(store.saveSession(kBase, "a@example.org", "tok", 7)); // a save drops them too
        EXPECT_EQ(stored("movementDraftsV1"), c.after);
    }
}

TEST_F(SettingsStoreTest, MovementDraftsAreLimitedTo65536Utf8Bytes)
{
    const qint64 g = runTask(store.captureMovementDraftGeneration(LibraryScope::local()));
    // Makes an update function that ignores the stored text and returns a fixed one, so the size
    // of that text alone decides the outcome.
    auto to = [](QString text) { return [text](const std::optional<QString> &) { return text; }; };

    // Exactly at the limit, which is still allowed: 65,536 ASCII letters are as many bytes.
    const QString exact(65536, u'a');
    EXPECT_EQ(runTask(store.updateMovementDrafts(g, to(exact))), exact);
    EXPECT_EQ(stored("movementDraftsV1"), exact);

    // Both are 65,537 bytes, one too many. The second has only 32,769 characters, but 32,768 of
    // them take two bytes each, so a limit on the string's length would let it through.
    for (const QString &tooLong : {QString(65537, u'a'), QString(32768, QChar(0xE9)) + u'a'}) {
        try {
            runTask(store.updateMovementDrafts(g, to(tooLong)));
            ADD_FAILURE() << "accepted " << tooLong.toUtf8().size() << " bytes";
        } catch (const FormatError &e) {
            EXPECT_EQ(e.message(), "Draft storage is full. Shorten the notes.");
        }
        // A refused text must leave the earlier drafts as they were.
        EXPECT_EQ(stored("movementDraftsV1"), exact);
    }
    // Two-byte characters count as two.
    const QString accents(32768, QChar(0xE9));
    EXPECT_EQ(runTask(store.updateMovementDrafts(g, to(accents))), accents);

    const int writes = mem->writeCount();
    std::optional<QString> seen;
    // The function is handed the stored text and returns it unchanged. Reading through the
    // optional needs a value, which the update before has stored.
    const auto same = runTask(store.updateMovementDrafts(g, [&seen](const std::optional<QString> &s) {
        seen = s;
        return *s;
    }));
    EXPECT_EQ(seen, accents);
    EXPECT_EQ(same, accents);
    EXPECT_EQ(mem->writeCount(), writes) << "an unchanged text is not written";
}

TEST_F(SettingsStoreTest, DraftsOfAStaleGenerationAreNotWritten)
{
    signIn();
    const LibraryScope account = LibraryScope::account(kBase, 7);
    // Captured while signed in; the sign-out that follows makes it stale before the drafts are
    // saved.
    const qint64 g = runTask(store.captureMovementDraftGeneration(account));
    EXPECT_EQ(g, gen());
    runTask(store.clearSession());
    bool called = false;
    const auto result = runTask(store.updateMovementDrafts(g, [&called](const std::optional<QString> &) {
        called = true;
        return QStringLiteral("[]");
    }));
    // A stale save is no exception: it gives nullopt, does not even call the update function and
    // writes nothing. Otherwise drafts of the old account would reappear after the sign-out.
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(called);
    EXPECT_FALSE(stored("movementDraftsV1"));
}

TEST_F(SettingsStoreTest, DraftGenerationOfAnAccountLibraryNeedsItsSession)
{
    // Gives the message of the StateError, or an empty text when the capture succeeds, which then
    // fails the comparison.
    const auto fails = [&](const LibraryScope &scope) {
        try {
            runTask(store.captureMovementDraftGeneration(scope));
        } catch (const StateError &e) {
            return e.message();
        }
        return QString();
    };
    const QString changed = "The account library changed. Reopen this copy.";
    // The local and the recovered library belong to no account, so their drafts can be captured
    // while signed out.
    EXPECT_EQ(runTask(store.captureMovementDraftGeneration(LibraryScope::local())), gen());
    EXPECT_EQ(runTask(store.captureMovementDraftGeneration(LibraryScope::recovered())), gen());
    EXPECT_EQ(fails(LibraryScope::account(kBase, 7)), changed) << "signed out";
    signIn("tok", 7);
    EXPECT_EQ(runTask(store.captureMovementDraftGeneration(LibraryScope::account(kBase, 7))), gen());
    signIn("tok", 8); // another account
    EXPECT_EQ(fails(LibraryScope::account(kBase, 7)), changed);
    // The envelope of user 8 is still stored, but its generation is now one behind, so it no
    // longer vouches for the library.
    runTask(store.beginSessionChange()); // a sign-in under way
    EXPECT_EQ(fails(LibraryScope::account(kBase, 8)), changed);
}

TEST_F(SettingsStoreTest, LegacySignInBecomesTheEnvelopeOnlyWhenComplete)
{
    struct Case {
        const char *name;
        std::optional<QString> token, userId, email;
        bool migrates;
    };
    // Migration needs the token, the e-mail and a user id that reads as a number. With one of them
    // missing or unreadable there is no envelope to build, and the old keys must not be lost.
    const std::vector<Case> cases = {
        {"complete", QString("t"), QString("12"), QString("e@x.org"), true},
        {"user id not a number", QString("t"), QString("twelve"), QString("e@x.org"), false},
        {"user id missing", QString("t"), std::nullopt, QString("e@x.org"), false},
        {"e-mail missing", QString("t"), QString("12"), std::nullopt, false},
        {"token missing", std::nullopt, QString("12"), QString("e@x.org"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the envelope of the case before; with one present the migration would do
        // nothing and the case would test nothing.
        values().clear();
        const QList<std::pair<const char *, std::optional<QString>>> legacy = {
            {"token", c.token}, {"userId", c.userId}, {"email", c.email}};
        for (const auto &[key, value] : legacy)
            if (value)
                values()[key] = *value;
        // A copy taken before the call, to show that an incomplete sign-in is left exactly as it
        // was.
        const auto before = values();
        runTask(store.migrateLegacySession(kBase));
        if (c.migrates) {
            const auto s = runTask(store.session());
            ASSERT_TRUE(s);
            EXPECT_EQ(s->token, "t");
            EXPECT_EQ(s->userId, 12);
            EXPECT_EQ(s->email, "e@x.org");
            EXPECT_EQ(s->apiBase, kBase);
            EXPECT_FALSE(stored("token") || stored("userId") || stored("email"));
        } else {
            EXPECT_EQ(values(), before) << "incomplete legacy keys stay";
        }
    }
    // With an envelope present, legacy keys are left alone; clearing deletes them.
    signIn();
    values()["token"] = "t";
    values()["userId"] = "12";
    values()["email"] = "e@x.org";
    const QString envelope = *stored("sessionEnvelopeV1");
    runTask(store.migrateLegacySession(kBase));
    EXPECT_EQ(stored("sessionEnvelopeV1"), envelope);
    EXPECT_EQ(stored("token"), QString("t"));
    runTask(store.clearSession());
    // The envelope and the three legacy keys were the last values in the map, so an empty map
    // shows that clearing took them together.
    EXPECT_TRUE(values().isEmpty());
}

TEST_F(SettingsStoreTest, ADamagedEnvelopeFailsReadsButNeverBlocksASignIn)
{
    // The forms of damage are text that is no JSON, an array, a token of the wrong type, missing
    // fields, and a user id stored as text. None of them may be read as being signed out.
    for (const char *damaged : {"{not json", "[1,2]", R"({"generation":3,"token":5})", R"({"token":"t"})",
                                R"({"version":1,"token":"t","userId":"7","email":"e","apiBase":"b","generation":1})"}) {
        SCOPED_TRACE(damaged);
        values()["sessionEnvelopeV1"] = damaged;
        EXPECT_ANY_THROW(runTask(store.session()));
        EXPECT_ANY_THROW(runTask(store.token()));
        EXPECT_ANY_THROW(runTask(store.isCurrent(AuthSession{})));
        EXPECT_ANY_THROW(runTask(store.expireToken("t")));
        // Even the local library fails here: finding the current generation means reading the
        // envelope first.
        EXPECT_ANY_THROW(runTask(store.captureMovementDraftGeneration(LibraryScope::local())));

        // Starting and saving a sign-in get past the damaged record and replace it. Without that,
        // the user could never sign in again.
        const qint64 expected = runTask(store.beginSessionChange());
        runTask(store.saveSession(kBase, "a@example.org", "fresh", 7, expected));
        const auto s = runTask(store.session());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->token, "fresh");
        EXPECT_EQ(s->generation, expected + 1);
    }
}

TEST_F(SettingsStoreTest, PlatformFailuresReachTheCaller)
{
    signIn();
    // Makes one read fail; the reads after it work again.
    mem->failReads(1);
    EXPECT_THROW(runTask(store.session()), SecureStoreError);
    // A failed read is not a damaged record: the sign-in save fails too.
    mem->failReads(1);
    // The save reads the old envelope before it writes. Going on after a failed read could
    // overwrite a newer generation that was merely unreadable for the moment, so it stops.
    EXPECT_THROW(runTask(store.saveSession(kBase, "a@example.org", "tok2", 7)), SecureStoreError);
    mem->failWrites(1);
    EXPECT_THROW(runTask(store.setThemeMode("light")), SecureStoreError);
    // Still the first token: neither the failed save nor the failed theme change has touched the
    // sign-in.
    EXPECT_EQ(runTask(store.token()), QString("tok"));
}

TEST_F(SettingsStoreTest, ShelfViewsAreStoredWholeAndReadAsStored)
{
    // The number under "author" is deliberate: the store checks that a view is an object but keeps
    // its fields as they come.
    const Json view = {{"sort", "titleAsc"}, {"statuses", {"read"}}, {"shelfName", ""}, {"author", 5}, {"loaned", true}};
    runTask(store.setShelfView("local-v1", "library", view));
    EXPECT_EQ(stored("shelfViewV1:local-v1:library"), dumpJsonQ(view));
    EXPECT_EQ(runTask(store.getShelfView("local-v1", "library")).dump(), view.dump()) << "key order kept";
    // Each list of a library has its own key, so the wishlist does not see the view saved for the
    // library.
    EXPECT_EQ(runTask(store.getShelfView("local-v1", "wishlist")), Json::object());

    runTask(store.setShelfView("local-v1", "library", Json{{"sort", "ratingDesc"}}));
    EXPECT_EQ(runTask(store.getShelfView("local-v1", "library")), (Json{{"sort", "ratingDesc"}})) << "replaced, not merged";

    // Text that is not JSON counts as no saved view, but valid JSON of another type is an error on
    // reading, just as it is on saving.
    values()["shelfViewV1:local-v1:library"] = "not json {";
    EXPECT_EQ(runTask(store.getShelfView("local-v1", "library")), Json::object());
    values()["shelfViewV1:local-v1:library"] = "[1]";
    EXPECT_ANY_THROW(runTask(store.getShelfView("local-v1", "library")));
    EXPECT_THROW(runTask(store.setShelfView("local-v1", "library", Json::array())), ArgumentError);
}

TEST_F(SettingsStoreTest, ProtectionRecordsMergeFieldByField)
{
    const QString id = "local-v1";
    // Unlike a shelf view, a protection record reads as empty both for broken text and for JSON
    // that is no object, so the next write can start afresh.
    values()["libraryProtectionV1:" + id] = "not json";
    EXPECT_EQ(runTask(store.libraryProtection(id)), Json::object());
    values()["libraryProtectionV1:" + id] = "[]";
    EXPECT_EQ(runTask(store.libraryProtection(id)), Json::object());

    runTask(store.setLibraryProtection(id, {{"enabled", true}, {"custom", {{"x", 1}}}}));
    // Fields named here replace the stored ones in place, and the others stay: "enabled" turns
    // false and keeps its position, "custom" survives, and null is stored as a value instead of
    // removing the field.
    runTask(store.setLibraryProtection(id, {{"enabled", false}, {"archiveIssue", nullptr}}));
    EXPECT_EQ(storedJson("libraryProtectionV1:" + id).dump(),
              R"({"enabled":false,"custom":{"x":1},"archiveIssue":null})");
}

TEST_F(SettingsStoreTest, ChoosingAFolderStartsANewRevision)
{
    const QString id = "local-v1";
    // Fills the record with facts on both sides: the last save, which belongs to the folder, and
    // the created archive and sync times, which do not.
    runTask(store.setLibraryProtection(id, {{"lastCreated", 5}, {"createdReceipt", {{"sha256", kShaA}}},
                                            {"lastSyncSuccess", 9}, {"lastSaved", 4}, {"enabled", true}}));
    runTask(store.chooseBackupDestination(id, "folder-1", "Backups"));
    const Json first = runTask(store.libraryProtection(id));
    // The same folder again, on purpose. It still gets a new revision, so work begun under the
    // earlier choice can be told apart.
    runTask(store.chooseBackupDestination(id, "folder-1", "Backups"));
    const Json second = runTask(store.libraryProtection(id));

    const QString rev1 = toQ(first["destinationRevision"].get<std::string>());
    const QString rev2 = toQ(second["destinationRevision"].get<std::string>());
    EXPECT_TRUE(isUuidV4(rev1));
    EXPECT_NE(rev1, rev2);
    EXPECT_EQ(second["destination"], "folder-1");
    EXPECT_EQ(second["destinationLabel"], "Backups");
    EXPECT_EQ(second["enabled"], false);
    // What was known about archives in the folder is set to null, not removed, and backups are
    // switched off until they are enabled again.
    for (const char *key : {"lastArchive", "lastSaved", "lastInspected", "savedReceipt", "inspectedReceipt", "archiveIssue"})
        EXPECT_TRUE(second.contains(key) && second[key].is_null()) << key;
    EXPECT_EQ(second["lastCreated"], 5);
    EXPECT_EQ(second["lastSyncSuccess"], 9);
    EXPECT_EQ(second["createdReceipt"]["sha256"], kShaA);

    // A result is taken only when folder and revision both match the current choice. The first
    // call has an outdated revision, the second another folder.
    EXPECT_FALSE(runTask(store.recordBackupState(id, "folder-1", rev1, {{"lastSaved", 10}})));
    EXPECT_FALSE(runTask(store.recordBackupState(id, "folder-2", rev2, {{"lastSaved", 10}})));
    EXPECT_TRUE(runTask(store.recordBackupState(id, "folder-1", rev2, {{"lastSaved", 10}})))
        << "no isCurrent function: folder and revision decide";
    // Folder and revision match, but the function says the work is no longer current, so 11 is
    // refused and 10 stays.
    EXPECT_FALSE(runTask(store.recordBackupState(id, "folder-1", rev2, {{"lastSaved", 11}}, [] { return false; })));
    EXPECT_EQ(runTask(store.libraryProtection(id))["lastSaved"], 10);
}

TEST_F(SettingsStoreTest, AnInspectionIsRecordedOnlyAgainstTheSavedArchive)
{
    const QString id = "local-v1";
    runTask(store.chooseBackupDestination(id, "folder-1", "Backups"));
    const QString rev = toQ(runTask(store.libraryProtection(id))["destinationRevision"].get<std::string>());
    const Json saved = receipt(id, "1712345678901234.vlt-backup", kShaA);
    // Records the saved archive that an inspection has to match, along with an issue that a
    // successful inspection should clear.
    ASSERT_TRUE(runTask(store.recordBackupState(id, "folder-1", rev,
                                                {{"lastSaved", 1000}, {"savedReceipt", saved}, {"archiveIssue", "late"}})));
    const auto yes = [] { return true; };

    struct Case {
        const char *name;
        Json inspected;
    };
    // Each entry spoils one thing about the receipt. The fourth and fifth also break the form
    // asked of a name and a digest: digits before the ending, and lower-case hex.
    const std::vector<Case> refused = {
        {"other digest", receipt(id, "1712345678901234.vlt-backup", kShaB)},
        {"other name", receipt(id, "1712345678901235.vlt-backup", kShaA)},
        {"other library", receipt("recovered-v1", "1712345678901234.vlt-backup", kShaA)},
        {"name without digits", receipt(id, ".vlt-backup", kShaA)},
        {"upper-case digest", receipt(id, "1712345678901234.vlt-backup", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")},
        {"not an object", Json("receipt")},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        const int writes = mem->writeCount();
        EXPECT_FALSE(runTask(store.recordInspectedSavedArchive(id, "folder-1", rev, c.inspected, yes)));
        // A refused inspection must not write at all, not even the unchanged record.
        EXPECT_EQ(mem->writeCount(), writes);
    }
    // The matching receipt is refused as well when the work is no longer current.
    EXPECT_FALSE(runTask(store.recordInspectedSavedArchive(id, "folder-1", rev, saved, [] { return false; })));

    // Taken before the call, so it is a lower bound for the inspection time the store stamps
    // itself.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_TRUE(runTask(store.recordInspectedSavedArchive(id, "folder-1", rev, saved, yes)));
    const Json record = runTask(store.libraryProtection(id));
    // The archive's time is the moment it was saved, copied from "lastSaved", not the moment of
    // the inspection.
    EXPECT_EQ(record["lastArchive"], 1000);
    EXPECT_TRUE(record["archiveIssue"].is_null());
    EXPECT_EQ(record["inspectedReceipt"], saved);
    EXPECT_GE(record["lastInspected"].get<qint64>(), before);

    // Without a save time on record there is nothing to match.
    runTask(store.setLibraryProtection(id, {{"lastSaved", "soon"}}));
    EXPECT_FALSE(runTask(store.recordInspectedSavedArchive(id, "folder-1", rev, saved, yes)));
}

TEST_F(SettingsStoreTest, CreatedArchivesAreRecordedWhileTheWorkIsCurrent)
{
    const QString id = "local-v1";
    const Json fields = {{"lastCreated", 77}, {"createdReceipt", {{"scopeId", "local-v1"}, {"sha256", kShaA}}}, {"extra", 1}};
    EXPECT_FALSE(runTask(store.recordCreatedArchive(id, fields, [] { return false; })));
    // An empty function counts as not current here, whereas recordBackupState accepts a result
    // without one and relies on folder and revision.
    EXPECT_FALSE(runTask(store.recordCreatedArchive(id, fields, {})));
    EXPECT_FALSE(stored("libraryProtectionV1:" + id));
    EXPECT_TRUE(runTask(store.recordCreatedArchive(id, fields, [] { return true; })));
    // The fields are stored as given, including one the store does not know.
    EXPECT_EQ(runTask(store.libraryProtection(id)), fields);
}

TEST_F(SettingsStoreTest, SyncSuccessIsRecordedOnlyForTheSessionsAccountLibrary)
{
    const AuthSession s = signIn("tok", 7);
    // A sync counts only for the library of the session's own account, so the local library and
    // that of user 8 are refused although the session is current.
    EXPECT_FALSE(runTask(store.recordSyncSuccess("local-v1", s, 100)));
    EXPECT_FALSE(runTask(store.recordSyncSuccess(accountId(8), s, 100)));
    EXPECT_TRUE(runTask(store.recordSyncSuccess(accountId(7), s, 100)));
    EXPECT_EQ(runTask(store.libraryProtection(accountId(7)))["lastSyncSuccess"], 100);
    signIn("tok", 7); // a new sign-in makes the old session stale
    // Token, user and base are the same as before; only the generation differs, and that is enough
    // to refuse the late result.
    EXPECT_FALSE(runTask(store.recordSyncSuccess(accountId(7), s, 200)));
    EXPECT_EQ(runTask(store.libraryProtection(accountId(7)))["lastSyncSuccess"], 100);
}

TEST_F(SettingsStoreTest, OnlyDeviceReminderKeysAreWritable)
{
    // A writable key is either the exact receipts key or the reminder prefix followed by 64
    // lower-case hex digits.
    const QString hex(64, u'c');
    for (const QString &key : {QStringLiteral("loanReminderReceiptsV1"), "loanRemindersV1." + hex,
                               QStringLiteral("loanRemindersV1.0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")}) {
        runTask(store.writeLocalReminderSetting(key, "v"));
        EXPECT_EQ(runTask(store.read(key)), QString("v"));
    }
    // Near misses: an upper-case digit, one digit too few, one too many, a letter beyond f, no
    // digits, another version, an ordinary setting, and a colon in place of the dot. Letting
    // "themeMode" through would open the other settings to this call.
    const QString upper = "loanRemindersV1." + QString(63, u'c') + u'C';
    for (const QString &key : {upper, "loanRemindersV1." + QString(63, u'c'), "loanRemindersV1." + QString(65, u'c'),
                               "loanRemindersV1." + QString(63, u'c') + u'g', QStringLiteral("loanRemindersV1."),
                               QStringLiteral("loanReminderReceiptsV2"), QStringLiteral("themeMode"),
                               "loanRemindersV1:" + hex}) {
        SCOPED_TRACE(key.toStdString());
        const int reads = mem->readCount();
        const int writes = mem->writeCount();
        // The key is checked first, so a refused one costs neither a read nor a write.
        EXPECT_EQ(failure<ArgumentError>(store.writeLocalReminderSetting(key, "v")), "Invalid device reminder setting.");
        EXPECT_EQ(mem->readCount(), reads);
        EXPECT_EQ(mem->writeCount(), writes);
    }
}

TEST_F(SettingsStoreTest, TheRecordLockRunsActionsInCallOrderWithoutLostUpdates)
{
    const qint64 g = runTask(store.captureMovementDraftGeneration(LibraryScope::local()));
    // Adds its piece to the text it is handed, so the final text shows both the order of the
    // actions and whether one of them worked from an outdated read.
    const auto append = [](QString piece) {
        return [piece](const std::optional<QString> &s) { return s.value_or(QString()) + piece; };
    };
    // All four calls are made before the first task is run, so they are queued together.
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    for (const char *piece : {"a", "b", "c", "d"})
        tasks.push_back(store.updateMovementDrafts(g, append(piece)));
    // Each action reads before it writes; without the lock all four would
    // read the same empty text.
    for (auto &t : tasks)
        runTask(std::move(t));
    EXPECT_EQ(stored("movementDraftsV1"), QString("abcd"));
}

TEST_F(SettingsStoreTest, AQueuedActionNeverStartsInsideTheCall)
{
    signIn();
    const int reads = mem->readCount();
    auto save = store.saveSession(kBase, "a@example.org", "tok2", 7);
    auto shelf = store.setShelfView("local-v1", "library", Json::object());
    EXPECT_EQ(mem->readCount(), reads) << "nothing ran although the lock was free";
    // The one write is that of the sign-in above; the two new calls have added none.
    EXPECT_EQ(mem->writeCount(), 1);
    // Both tasks are run to their end, so no queued action is left when the store goes away.
    runTask(std::move(save));
    runTask(std::move(shelf));
}

TEST_F(SettingsStoreTest, AFailedActionReachesOnlyItsOwnCaller)
{
    const QString id = "local-v1";
    // Only the next write fails, which is the one of the first record change in the queue.
    mem->failWrites(1);
    auto first = store.setLibraryProtection(id, {{"a", 1}});
    auto second = store.setLibraryProtection(id, {{"b", 2}});
    // This action fails in the update function instead of in the store, and the one queued behind
    // it must run all the same.
    auto third = store.updateMovementDrafts(gen(), [](const std::optional<QString> &) -> QString {
        throw FormatError(QStringLiteral("bad draft"));
    });
    auto fourth = store.setLibraryProtection(id, {{"c", 3}});
    EXPECT_THROW(runTask(std::move(first)), SecureStoreError);
    EXPECT_NO_THROW(runTask(std::move(second)));
    // The helper takes a task without a result, so a small coroutine awaits this one and drops its
    // value. The task is passed as a parameter, which keeps it alive inside the coroutine.
    EXPECT_EQ(failure<FormatError>([](QCoro::Task<std::optional<QString>> t) -> QCoro::Task<> {
                  co_await std::move(t);
              }(std::move(third))),
              "bad draft");
    EXPECT_NO_THROW(runTask(std::move(fourth)));
    // The field "a" is missing because its write failed; "b" and "c" were merged by the actions on
    // either side of the bad draft.
    EXPECT_EQ(runTask(store.libraryProtection(id)), (Json{{"b", 2}, {"c", 3}}));
}

// Two stores on one folder act as two running copies of the application: a
// record one of them changes is merged by the other's write, and a sign-out
// in one is not undone by the other's next write.
TEST(SettingsStoreProcesses, AWriteMergesWhatAnotherProcessChanged)
{
    // Declared before the stores, so the folder outlives them.
    veltrane::test::TempDir dir;
    SettingsStore a(std::make_shared<SealedFileStore>(dir.path(), nullptr));
    SettingsStore b(std::make_shared<SealedFileStore>(dir.path(), nullptr));
    runTask(a.saveSession(QStringLiteral("https://books.example"), QStringLiteral("a@example.com"),
                          QStringLiteral("token-1"), 7));
    // Makes b read the session and the theme before a changes them. Without these reads, b would
    // have no old values that its later writes could wrongly put back.
    EXPECT_TRUE(runTask(b.session()).has_value());
    EXPECT_EQ(runTask(b.themeMode()), QStringLiteral("dark"));

    runTask(a.setThemeMode(QStringLiteral("light")));
    runTask(a.setLibraryProtection(QStringLiteral("local-v1"), Json{{"enabled", true}}));
    runTask(a.clearSession());
    // b last read the old values; its own writes keep a's.
    runTask(b.setShelfView(QStringLiteral("local-v1"), QStringLiteral("library"), Json{{"sort", "titleAsc"}}));
    // Both stores write to this one record, so the label has to be added to the "enabled" that a
    // stored, not put in its place.
    runTask(b.setLibraryProtection(QStringLiteral("local-v1"), Json{{"destinationLabel", "Backups"}}));

    // A third store that has read nothing yet, so its answers come from the files and not from
    // what a or b still remember.
    SettingsStore fresh(std::make_shared<SealedFileStore>(dir.path(), nullptr));
    EXPECT_EQ(runTask(fresh.themeMode()), QStringLiteral("light"));
    EXPECT_FALSE(runTask(fresh.session()).has_value());
    EXPECT_EQ(runTask(fresh.token()), std::nullopt);
    // Both fields are there, a's first, which shows that b merged its field into the record as it
    // stood in the file.
    EXPECT_EQ(runTask(fresh.libraryProtection(QStringLiteral("local-v1"))),
              (Json{{"enabled", true}, {"destinationLabel", "Backups"}}));
    EXPECT_EQ(runTask(fresh.getShelfView(QStringLiteral("local-v1"), QStringLiteral("library")))["sort"], "titleAsc");
}
