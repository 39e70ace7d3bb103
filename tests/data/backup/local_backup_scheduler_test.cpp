/*
 * Runs backup passes in process on a generated library, with a temporary folder as destination,
 * settings in memory and a clock the tests set by hand. The first two tests check plain rules,
 * when a backup is due and whether a manifest belongs to a library; the others run whole passes. A
 * pass reads the database, writes an archive into the chosen folder and leaves receipts or an
 * issue in the settings, and the tests compare folder and record. The clock value becomes the
 * archive's name and so its age for retention. Even a forced pass does nothing until a folder is
 * chosen.
 */
#include "data/backup/local_backup_scheduler.h"

#include "data/backup/backup_archive.h"
#include "data/backup/backup_service.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "platform/backup_fs.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace veltrane;
using namespace veltrane::test;

namespace {

// Due times and the record's time stamps are in milliseconds, while the scheduler's clock and the
// archive names are in microseconds; dividing by 1000 leads from one to the other.
constexpr qint64 schedDayMs = 86400000;
constexpr qint64 schedHourMs = 3600000;
const qint64 schedStartMicros = 1760000000000000LL;
const char *const schedIssueText =
    "The archive could not be saved and verified. Choose the folder again, check storage, and retry.";

// Lets a test start a pass from inside a callback, where it cannot block for the result. The outer
// optional is empty until the task has finished, the inner one is what the pass returned. The
// object behind out has to outlive the coroutine.
QCoro::Task<void> schedKeepResult(QCoro::Task<std::optional<Json>> task, std::optional<std::optional<Json>> *out)
{
    *out = co_await std::move(task);
}

Json schedObjectOf(const char *text) { return *tryParseJson(std::string(text)); }

TEST(LocalBackupSchedulerDue, DueCountsSevenDaysFromTheLastArchive)
{
    // 1000 days are 86400000000 ms, the lastArchive written in the records below. The
    // switched-off, folderless and malformed cases are asked at twice that, 1000 days later, so
    // too little time cannot be why they are not due.
    const qint64 last = 1000 * schedDayMs;
    const struct {
        const char *name;
        Json record;
        qint64 now;
        bool due;
    } cases[] = {
        {"never backed up", schedObjectOf(R"({"enabled":true,"destination":"/b"})"), last, true},
        {"6 days 23 hours", schedObjectOf(R"({"enabled":true,"destination":"/b","lastArchive":86400000000})"),
         last + 6 * schedDayMs + 23 * schedHourMs, false},
        {"exactly 7 days", schedObjectOf(R"({"enabled":true,"destination":"/b","lastArchive":86400000000})"),
         last + 7 * schedDayMs, true},
        {"switched off", schedObjectOf(R"({"enabled":false,"destination":"/b"})"), last * 2, false},
        {"no folder", schedObjectOf(R"({"enabled":true,"destination":""})"), last * 2, false},
        {"enabled not a boolean", schedObjectOf(R"({"enabled":1,"destination":"/b"})"), last * 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is inclusive: at 6 days 23 hours one hour is missing, while exactly seven days
        // already counts as due.
        EXPECT_EQ(LocalBackupScheduler::isDue(c.record, c.now), c.due);
    }
    // Without a lastArchive the seven days count from zero, giving 604800000 ms, long past on a
    // real clock and so due.
    EXPECT_EQ(LocalBackupScheduler::nextDue(schedObjectOf(R"({"enabled":true})")), 7 * schedDayMs);
    // Without enabled there is no due time, even though a last archive is recorded.
    EXPECT_EQ(LocalBackupScheduler::nextDue(schedObjectOf(R"({"lastArchive":5})")), std::nullopt);
}

TEST(LocalBackupSchedulerScope, TheManifestMustNameThisVeryLibrary)
{
    const auto matches = [](const LibraryScope &scope, const char *sourceScope) {
        BackupInspection inspection;
        inspection.manifest = QByteArray(R"({"format":"vlt-backup","sourceScope":)") + sourceScope + "}";
        return LocalBackupScheduler::matchesScope(scope, inspection);
    };
    const LibraryScope account = LibraryScope::account(QStringLiteral("https://books.example"), 7);
    const QString accountScope = QStringLiteral(R"({"id":"%1","kind":"account","apiBase":"https://books.example","userId":7})")
                                     .arg(account.id());
    const LibraryScope recovered = LibraryScope::recoveredAccount(QString(64, QLatin1Char('a')));
    EXPECT_TRUE(matches(LibraryScope::local(), R"({"id":"local-v1","kind":"local","apiBase":null,"userId":null})"));
    // For the local library an absent or null id is accepted, and so are absent apiBase and userId
    // in the next line.
    EXPECT_TRUE(matches(LibraryScope::local(), R"({"kind":"local","apiBase":null,"userId":null})"));
    EXPECT_TRUE(matches(LibraryScope::local(), R"({"id":null,"kind":"local"})"));
    EXPECT_TRUE(matches(account, accountScope.toUtf8().constData()));
    // A null id passes for the local library but not for a recovered one, whose manifest has no
    // server or user to tell it by.
    EXPECT_FALSE(matches(recovered, R"({"id":null,"kind":"recovered","apiBase":null,"userId":null})"));
    // The next four refused manifests each change one field of an accepted one: the id, the kind,
    // the server, then the user. In the last of them the id still fits user 7, so a matching id
    // does not excuse the other fields.
    EXPECT_FALSE(matches(LibraryScope::local(), R"({"id":"other","kind":"local","apiBase":null,"userId":null})"));
    EXPECT_FALSE(matches(LibraryScope::local(), R"({"id":"local-v1","kind":"account","apiBase":null,"userId":null})"));
    EXPECT_FALSE(matches(LibraryScope::local(), R"({"id":"local-v1","kind":"local","apiBase":"https://x","userId":null})"));
    EXPECT_FALSE(matches(account, QStringLiteral(R"({"id":"%1","kind":"account","apiBase":"https://books.example","userId":8})")
                                      .arg(account.id()).toUtf8().constData()));
    EXPECT_FALSE(matches(LibraryScope::local(), R"("local-v1")"));
}

// Sets up one installation with its library, chosen folder, temporary folder and settings for the
// length of one test. Weekly backups stay switched off, so the tests force their passes.
class LocalBackupSchedulerTest : public ::testing::Test {
protected:
    LocalBackupSchedulerTest()
        : libraries(dir.file(QStringLiteral("documents"))), chosen(dir.file(QStringLiteral("chosen"))),
          tempBase(dir.file(QStringLiteral("tmp"))), secure(std::make_shared<InMemorySecureStore>()), settings(secure)
    {
        const QString folder = libraries.directory(LibraryScope::local());
        QDir().mkpath(folder);
        QDir().mkpath(tempBase);
        QDir().mkpath(chosen);
        db = std::make_unique<AppDatabase>(folder + QStringLiteral("/library.sqlite"));
        runTask(toTask(db->run([](Connection &c) {
            generateLibrary(c, LibraryProfile{.copies = 40});
            // No cover files stand behind the generated references.
            c.exec("UPDATE books SET local_cover_path = NULL");
        })));
    }

    BackupService service() const { return BackupService(*db, LibraryScope::local(), libraries, tempBase); }
    // Makes a new scheduler for each call. Its clock reads clockMicros when asked, so setting the
    // member moves the time of the next pass.
    LocalBackupScheduler scheduler()
    {
        return LocalBackupScheduler(BackupDestination(), LocalBackupScheduler::retentionBudget,
                                    {[this] { return clockMicros; }, 5, tempBase});
    }
    void chooseFolder(const QString &folder) { runTask(settings.chooseBackupDestination(id(), folder, folder)); }
    static QString id() { return QStringLiteral("local-v1"); }
    Json record() { return runTask(settings.libraryProtection(id())); }
    QString libraryFolder() const { return chosen + QStringLiteral("/Veltrane/local-v1"); }
    // Lists hidden files and partials too, in reversed name order. For names with the same number
    // of digits that is newest first.
    QStringList archives() const
    {
        return QDir(libraryFolder()).entryList(QDir::Files | QDir::Hidden, QDir::Name | QDir::Reversed);
    }
    std::optional<Json> pass(bool force, std::function<bool()> current = {}, BackupToken token = nullptr,
                             BackupProgressCallback onWork = {})
    {
        LocalBackupScheduler::RunOptions options;
        options.force = force;
        options.onWorkProgress = std::move(onWork);
        // runTask waits within this one expression, so the temporary scheduler and service outlive
        // the coroutine that uses them.
        return runTask(scheduler().run(service(), settings, std::move(token), std::move(current), options),
                       std::chrono::seconds(120));
    }
    // A pass at `micros` that must complete.
    QString passAt(qint64 micros)
    {
        clockMicros = micros;
        const std::optional<Json> receipt = pass(true);
        EXPECT_TRUE(receipt.has_value());
        return receipt ? toQ((*receipt)["name"].get<std::string>()) : QString();
    }
    static QString nameAt(qint64 micros) { return QString::number(micros) + QStringLiteral(".vlt-backup"); }
    // Marks archives copied into the folder by hand as this installation's
    // own, as if its passes had saved them.
    void recordAsOwn(const QStringList &names)
    {
        Json r = record();
        // The list is handed over as a whole, so the entries already there are read and carried
        // along; otherwise archives saved by real passes could be lost from it.
        Json own = r.contains("ownArchives") ? r["ownArchives"] : Json::array();
        for (const QString &name : names) {
            QFile f(libraryFolder() + QLatin1Char('/') + name);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            own.push_back({{"destination", toStd(chosen)}, {"name", toStd(name)}, {"sha256", toStd(sha256Hex(f.readAll()))}});
        }
        runTask(settings.setLibraryProtection(id(), Json{{"ownArchives", own}}));
    }
    QStringList leftoverTemporaries() const
    {
        return QDir(privateTempDirectory(tempBase)).entryList({QStringLiteral("vlt-archive-*")}, QDir::Dirs);
    }

    // Declared first because members below take their paths from it. It is also destroyed last, so
    // the folder is still there when the database goes.
    TempDir dir;
    LibraryScopeStore libraries;
    QString chosen;
    QString tempBase;
    std::shared_ptr<InMemorySecureStore> secure;
    SettingsStore settings;
    std::unique_ptr<AppDatabase> db;
    qint64 clockMicros = schedStartMicros;
};

TEST_F(LocalBackupSchedulerTest, ForcedPassSavesChecksAndRecordsEveryStep)
{
    EXPECT_EQ(pass(true), std::nullopt); // no folder chosen: not even forced
    chooseFolder(chosen);
    EXPECT_EQ(pass(false), std::nullopt); // switched off: nothing due
    EXPECT_TRUE(archives().isEmpty());

    std::vector<QString> phases;
    LocalBackupScheduler::RunOptions options;
    options.force = true;
    options.onProgress = [&](const QString &p) { phases.push_back(p); };
    const std::optional<Json> receipt = runTask(scheduler().run(service(), settings, nullptr, {}, options));
    ASSERT_TRUE(receipt);
    const QString name = nameAt(schedStartMicros);
    EXPECT_EQ(archives(), QStringList{name});
    EXPECT_EQ((std::vector<QString>{QString::fromUtf8("Creating full archive\u2026"),
                                    QString::fromUtf8("Saving archive to your folder\u2026"),
                                    QString::fromUtf8("Reopening and checking saved archive\u2026")}),
              phases);

    const Json r = record();
    // The clock stands still during the pass, so the four time stamps are equal: 1760000000000000
    // microseconds are 1760000000000 ms.
    const qint64 ms = schedStartMicros / 1000;
    // The returned receipt and the three stored ones are compared as text and must agree, so the
    // archive that was checked is the one that was created and saved.
    EXPECT_EQ(dumpJson((*receipt)), dumpJson(r["createdReceipt"]));
    EXPECT_EQ(dumpJson(r["savedReceipt"]), dumpJson(r["inspectedReceipt"]));
    EXPECT_EQ(dumpJson(r["savedReceipt"]), dumpJson(*receipt));
    EXPECT_EQ((*receipt)["bytes"].get<qint64>(), QFileInfo(libraryFolder() + "/" + name).size());
    EXPECT_EQ((*receipt)["sha256"].get<std::string>().size(), 64u);
    for (const char *key : {"lastCreated", "lastSaved", "lastInspected", "lastArchive"})
        EXPECT_EQ(r[key], ms) << key;
    EXPECT_TRUE(r["archiveIssue"].is_null());
    EXPECT_TRUE(leftoverTemporaries().isEmpty());
}

TEST_F(LocalBackupSchedulerTest, RetentionKeepsTheNewestThreeOfThisLibraryOnly)
{
    chooseFolder(chosen);
    QStringList own;
    // Retention keeps three, so own[0] is already gone after the fourth pass.
    for (int i = 0; i < 4; ++i)
        own << passAt(schedStartMicros + i * 1000000);
    // Another library's archive among them, and a damaged one at the top.
    AppDatabase otherDb(dir.file(QStringLiteral("other.sqlite")));
    const LibraryScope other = LibraryScope::account(QStringLiteral("https://books.example"), 9);
    // Lies between own[2] at 2 seconds and own[3] at 3. If it were counted as this library's, it
    // would take a place among the three and own[2] would be deleted.
    const QString foreign = nameAt(schedStartMicros + 2500000);
    runTask(BackupService(otherDb, other, libraries, tempBase).exportScope(dir.file(foreign), nullptr, {}));
    QFile::copy(dir.file(foreign), libraryFolder() + QLatin1Char('/') + foreign);
    const QString damaged = nameAt(schedStartMicros + 9000000);
    writeFile(libraryFolder() + QLatin1Char('/') + damaged, "not a zip");

    const QString newest = passAt(schedStartMicros + 5000000);
    // The last pass keeps newest, own[3] and own[2] and deletes own[1]. The foreign and the
    // damaged archive are neither counted nor deleted.
    EXPECT_EQ(archives(), (QStringList{damaged, newest, own[3], foreign, own[2]}));
    EXPECT_TRUE(record()["archiveIssue"].is_null());
}

TEST_F(LocalBackupSchedulerTest, RetentionLooksAtTheNewest32Only)
{
    chooseFolder(chosen);
    const QString first = passAt(schedStartMicros);
    QStringList expected;
    for (int i = 1; i <= 40; ++i) {
        const QString name = nameAt(schedStartMicros - i * 1000000);
        QFile::copy(libraryFolder() + QLatin1Char('/') + first, libraryFolder() + QLatin1Char('/') + name);
        if (i > 30) // beyond the newest 32, the new pass's and the first among them
            expected << name;
    }
    QStringList copies;
    for (int i = 1; i <= 40; ++i)
        copies << nameAt(schedStartMicros - i * 1000000);
    // Without these entries retention would leave the copies alone, and the test would prove
    // nothing about the limit.
    recordAsOwn(copies);
    const QString newest = passAt(schedStartMicros + 1000000);
    // The 32 looked at are the new archive, the first one and the copies 1 to 30. Three of them
    // stay, the new one, the first and copy 1; copies 2 to 30 go. Copies 31 to 40 are not looked
    // at and stay, which makes 13 files.
    expected.prepend(first);
    expected.prepend(nameAt(schedStartMicros - 1000000));
    expected.prepend(newest);
    std::sort(expected.begin(), expected.end(), BackupDestination::newerFirst);
    EXPECT_EQ(archives(), expected);
}

// Two installations whose local libraries are both "local-v1" save into one
// shared folder (a folder synced by a cloud drive): each one's retention
// deletes only archives it saved itself, and another's partial copy of a
// save under way is left alone.
TEST_F(LocalBackupSchedulerTest, TwoInstallationsSharingAFolderKeepEachOthersArchives)
{
    // A second installation with its own library, settings and temporary folder; it shares just
    // the chosen folder with the fixture. Members are built in the order they are declared, so
    // root has to come first.
    struct Installation {
        TempDir root;
        LibraryScopeStore libraries{root.file(QStringLiteral("documents"))};
        QString tempBase = root.file(QStringLiteral("tmp"));
        SettingsStore settings{std::make_shared<InMemorySecureStore>()};
        std::unique_ptr<AppDatabase> db;
        Installation()
        {
            QDir().mkpath(libraries.directory(LibraryScope::local()));
            QDir().mkpath(tempBase);
            db = std::make_unique<AppDatabase>(libraries.directory(LibraryScope::local()) + QStringLiteral("/library.sqlite"));
            runTask(toTask(db->run([](Connection &c) { generateLibrary(c, LibraryProfile{.copies = 5}); })));
            runTask(toTask(db->run([](Connection &c) { c.exec("UPDATE books SET local_cover_path = NULL"); })));
        }
        QString passAt(qint64 micros)
        {
            const LocalBackupScheduler scheduler(BackupDestination(), LocalBackupScheduler::retentionBudget,
                                                 {[micros] { return micros; }, 5, tempBase});
            LocalBackupScheduler::RunOptions options;
            options.force = true;
            const BackupService service(*db, LibraryScope::local(), libraries, tempBase);
            const std::optional<Json> receipt =
                runTask(scheduler.run(service, settings, nullptr, {}, options), std::chrono::seconds(120));
            EXPECT_TRUE(receipt.has_value());
            return receipt ? toQ((*receipt)["name"].get<std::string>()) : QString();
        }
    };
    Installation other;
    runTask(other.settings.chooseBackupDestination(id(), chosen, chosen));
    chooseFolder(chosen);

    const QString othersOnly = other.passAt(schedStartMicros);
    // Another installation's save under way, and a stray partial.
    QDir().mkpath(libraryFolder());
    const QString othersPartial = nameAt(schedStartMicros + 500) + QStringLiteral(".partial");
    writeFile(libraryFolder() + QLatin1Char('/') + othersPartial, "half an archive");
    writeFile(libraryFolder() + QStringLiteral("/999.vlt-backup.partial"), "not ours");
    QStringList mine;
    // Five passes, of which the last three stay: mine[0] and mine[1] are deleted, although the
    // other installation's archive is older still.
    for (int i = 1; i <= 5; ++i)
        mine << passAt(schedStartMicros + i * 1000000);
    const QString stray = QStringLiteral("999.vlt-backup.partial");
    // The stray comes first because the listing goes by text, where 9 is above 1. othersOnly is
    // the oldest archive here and stays, since this installation did not save it.
    EXPECT_EQ(archives(), (QStringList{stray, mine[4], mine[3], mine[2], othersPartial, othersOnly}));

    // The other installation goes on with its own and leaves these alone.
    QStringList theirs{othersOnly};
    // Together with othersOnly this makes four archives of the other installation, so its third
    // pass here deletes othersOnly.
    for (int i = 1; i <= 3; ++i)
        theirs << other.passAt(schedStartMicros + 10000000 + i * 1000000);
    EXPECT_EQ(archives(),
              (QStringList{stray, theirs[3], theirs[2], theirs[1], mine[4], mine[3], mine[2], othersPartial}));

    // The next pass here, with the other's three now the newest in the
    // folder, still keeps three of this installation's own.
    const QString next = passAt(schedStartMicros + 20000000);
    // Kept are next, mine[4] and mine[3], while mine[2] goes. Counting the newest three across
    // both installations would have left just next of this one's archives.
    EXPECT_EQ(archives(),
              (QStringList{stray, next, theirs[3], theirs[2], theirs[1], mine[4], mine[3], othersPartial}));
    runTask(toTask(other.db->close()));
}

// A library whose covers cannot all go in backs up weekly all the same;
// the record says in one sentence what was left out.
TEST_F(LocalBackupSchedulerTest, AWeeklyPassLeavesOutCoversItCannotArchiveAndSaysSo)
{
    runTask(toTask(db->run([](Connection &c, const QString &folder) {
        // Book 1 names a cover file that does not exist and book 2 one whose bytes are no picture,
        // one case for each reason counted in the notice.
        c.execute("UPDATE books SET local_cover_path = ? WHERE id = 1", QStringLiteral("assets/") + QString(64, u'a') + ".jpg");
        QDir().mkpath(folder + QStringLiteral("/assets"));
        QFile f(folder + QStringLiteral("/assets/") + QString(64, u'b') + QStringLiteral(".png"));
        f.open(QIODevice::WriteOnly);
        f.write("no picture at all");
        c.execute("UPDATE books SET local_cover_path = ? WHERE id = 2", QStringLiteral("assets/") + QString(64, u'b') + ".png");
    }, libraries.directory(LibraryScope::local()))));
    chooseFolder(chosen);
    ASSERT_FALSE(passAt(schedStartMicros).isEmpty());
    const Json r = record();
    EXPECT_EQ(r["coverNotice"], "2 cover pictures were left out of this backup (1 missing, 1 not a picture of a "
                                "supported format); copies that use them restore without a cover.");
    // Left-out covers are told in coverNotice and not as an issue; the archive was still saved and
    // checked.
    EXPECT_TRUE(r["archiveIssue"].is_null());
    EXPECT_TRUE(r["inspectedReceipt"].is_object());

    // Once the covers are whole again the notice goes.
    runTask(toTask(db->run([](Connection &c) { c.exec("UPDATE books SET local_cover_path = NULL"); })));
    ASSERT_FALSE(passAt(schedStartMicros + 1000000).isEmpty());
    // The notice describes the latest pass, so one that left nothing out clears it.
    EXPECT_TRUE(record()["coverNotice"].is_null());
}

// A pass that fails before anything reached the folder does not send the
// user to choose the folder again.
TEST_F(LocalBackupSchedulerTest, AFailureBeforeTheFolderIsNotBlamedOnIt)
{
    chooseFolder(chosen);
    const QString privateTemp = privateTempDirectory(tempBase);
    QDir(privateTemp).removeRecursively();
    // A plain file at the path of the private temporary folder keeps the pass from making its
    // working folder there, so it fails before it gets to the destination.
    writeFile(privateTemp, "a file where the private folder goes");
    EXPECT_THROW(pass(true), FileSystemError);
    EXPECT_EQ(record()["archiveIssue"], "The backup could not be created from this library, so nothing was saved "
                                        "to your folder. Try Save backup now again later.");
    QFile::remove(privateTemp);
}

// A library no single archive can hold: the weekly record says so, with its
// size, instead of blaming the folder or asking to try again later.
TEST_F(LocalBackupSchedulerTest, ALibraryTooLargeForOneArchiveIsToldSoInTheRecord)
{
    chooseFolder(chosen);
    runTask(toTask(db->run([](Connection &c) {
        // hex doubles the length, so each book has 35000000 characters and the two together
        // 70000000, which is 66.8 times 1048576 and rounds to the 67 MB in the message. Neither
        // book alone exceeds the 64 MB.
        c.exec("INSERT INTO books (uuid, title, list, description) VALUES "
               "('big-1', 't', 0, hex(zeroblob(17500000))), ('big-2', 't', 0, hex(zeroblob(17500000)))");
    })));
    EXPECT_THROW(pass(true), BackupTooLarge);
    EXPECT_EQ(record()["archiveIssue"], "This library is too large for one backup file: its catalogue is 67 MB, and "
                                        "a backup holds at most 64 MB.");
    EXPECT_TRUE(archives().isEmpty());
}

TEST_F(LocalBackupSchedulerTest, OnePassPerLibraryAtATime)
{
    chooseFolder(chosen);
    std::optional<std::optional<Json>> second;
    bool asked = false;
    LocalBackupScheduler::RunOptions options;
    options.force = true;
    options.onWorkProgress = [&](const BackupProgress &) {
        // Progress can be reported more than once, and the second pass is given the same options
        // with this very callback; the flag keeps further passes from being started.
        if (asked)
            return;
        asked = true;
        // isRunning is static and takes just the library's id: the running mark is shared between
        // scheduler objects, so the new scheduler made for the second pass meets it too.
        EXPECT_TRUE(LocalBackupScheduler::isRunning(id()));
        // Completes at once: the library's place is taken.
        auto again = scheduler().run(service(), settings, nullptr, {}, options);
        detach(schedKeepResult(std::move(again), &second), {});
    };
    ASSERT_TRUE(runTask(scheduler().run(service(), settings, nullptr, {}, options)));
    ASSERT_TRUE(second);
    // The second pass ended with an empty result, not with an exception and not by waiting for the
    // first.
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_EQ(archives().size(), 1);
    EXPECT_FALSE(LocalBackupScheduler::isRunning(id()));
}

TEST_F(LocalBackupSchedulerTest, AChangeMidPassRecordsNothingMoreAndCleansUp)
{
    enum class Change { library, folder };
    // Two ways for a pass to lose its ground: the caller's check turns false, or another folder is
    // chosen in the settings. Both happen at the first progress report, before an archive has
    // reached the folder.
    for (const Change change : {Change::library, Change::folder}) {
        SCOPED_TRACE(change == Change::library ? "library" : "folder");
        chooseFolder(chosen);
        bool current = true;
        bool changed = false;
        auto token = std::make_shared<BackupCancellation>();
        const auto onWork = [&](const BackupProgress &) {
            if (changed)
                return;
            changed = true;
            if (change == Change::library)
                current = false;
            else
                detach(settings.chooseBackupDestination(id(), dir.file("elsewhere"), dir.file("elsewhere")), {});
        };
        std::optional<Json> result;
        bool cancelled = false;
        // Either end is accepted, BackupCancelled or an empty result, since it depends on where
        // the pass notices the change.
        try {
            result = pass(true, [&current] { return current; }, token, onWork);
        } catch (const BackupCancelled &) {
            cancelled = true;
        }
        EXPECT_TRUE(changed);
        EXPECT_TRUE(cancelled || !result);
        // The test never cancels the token itself, so this shows that the pass does.
        EXPECT_TRUE(token->isCancelled());
        const Json after = record();
        // A missing key and a null both pass; what must not be there is a stored receipt. The next
        // check does the same for the issue, as a change by the user is no failure.
        EXPECT_FALSE(after.contains("savedReceipt") && after["savedReceipt"].is_object());
        EXPECT_TRUE(!after.contains("archiveIssue") || after["archiveIssue"].is_null());
        EXPECT_TRUE(archives().isEmpty());
        EXPECT_TRUE(leftoverTemporaries().isEmpty());
        EXPECT_FALSE(LocalBackupScheduler::isRunning(id()));
    }
}

TEST_F(LocalBackupSchedulerTest, AFailedSaveRecordsTheIssueAndTheCreatedReceipt)
{
    // The archive is made in the temporary folder first, so it exists before this plain file
    // proves unusable as a destination. That is why the record ends with a created receipt and no
    // saved one.
    const QString notAFolder = writeFile(dir.file(QStringLiteral("file-not-folder")), "x");
    chooseFolder(notAFolder);
    try {
        pass(true);
        ADD_FAILURE() << "no failure";
    } catch (const FileSystemError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Backup destination unavailable"));
    }
    const Json r = record();
    EXPECT_EQ(r["archiveIssue"], schedIssueText);
    EXPECT_TRUE(r["createdReceipt"].is_object());
    EXPECT_TRUE(r["savedReceipt"].is_null());
    EXPECT_TRUE(leftoverTemporaries().isEmpty());

    // Choosing the folder again clears the issue; the next pass succeeds.
    chooseFolder(chosen);
    EXPECT_TRUE(record()["archiveIssue"].is_null());
    EXPECT_TRUE(pass(true));
    EXPECT_TRUE(record()["archiveIssue"].is_null());
}

} // namespace
