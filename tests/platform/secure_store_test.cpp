/*
 * Puts the sealed key-value file through reopening, damage, lost keys, failed writes, sudden death
 * and competing writers. Most tests write through one store and read through a new one on the same
 * folder, so that what they see comes from disk and not from memory. The encryption key sits in a
 * keyring, played here by an in-memory fake, or in a key file when the keyring refuses or is null.
 * A key that is out of reach for now must raise an error, while contents that cannot be opened any
 * more are set aside and replaced. Two tests run this same binary again as a child process,
 * steered by environment variables.
 */
#include "platform/secure_store.h"

#include "data/settings/settings_store.h"
#include "platform/keyring.h"
#include "support/async.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QCoroTimer>

#include <gtest/gtest.h>

#include <map>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::TempDir;

namespace {

// A keyring whose answers the test decides.
class FakeKeyring : public Keyring {
public:
    KeyringStatus mode = KeyringStatus::ok; // ok: works; unavailable: refuses everything
    std::map<QString, QString> entries;
    // Counts reads and writes, refused ones included, so a test can tell whether the store asked
    // at all.
    int calls = 0;

    QCoro::Task<KeyringReply> readSecret(QString name) override
    {
        ++calls;
        KeyringReply reply;
        // Checked before the lookup, so entries survive an outage and are found again once the
        // mode goes back to ok.
        if (mode == KeyringStatus::unavailable) {
            reply.status = KeyringStatus::unavailable;
        } else if (auto it = entries.find(name); it != entries.end()) {
            reply.status = KeyringStatus::ok;
            reply.secret = it->second;
        } else {
            reply.status = KeyringStatus::notFound;
        }
        co_return reply;
    }

    QCoro::Task<KeyringReply> writeSecret(QString name, QString secret) override
    {
        ++calls;
        KeyringReply reply;
        // Any mode but unavailable accepts the write; a refused one leaves the entries as they
        // were.
        reply.status = mode == KeyringStatus::unavailable ? KeyringStatus::unavailable : KeyringStatus::ok;
        if (reply.status == KeyringStatus::ok)
            entries[name] = secret;
        co_return reply;
    }
};

// A file that cannot be opened gives empty bytes, not a failure.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Returns void because gtest's ASSERT macros need it. A failed assertion leaves just this helper,
// and the calling test goes on.
void putBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Takes in hidden files and subfolders, so that leftovers such as a temporary or lock file show up
// in the tests that count files.
QStringList filesIn(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// An absent key gives nullopt. A SecureStoreError passes through, which the EXPECT_THROW checks
// rely on.
std::optional<QString> readValue(SecureStore &store, const QString &key)
{
    return runTask(store.read(key));
}

} // namespace

TEST(SealedFileStore, ValuesSurviveAReopenAndStaySealed)
{
    TempDir dir;
    auto keyring = std::make_shared<FakeKeyring>();
    {
        SealedFileStore store(dir.path(), keyring);
        EXPECT_EQ(readValue(store, "missing"), std::nullopt);
        EXPECT_FALSE(QFile::exists(store.filePath())) << "a read creates nothing";
        runTask(store.write("token", "tok-Abc123-secret"));
        runTask(store.write("email", "reader@example.org"));
        runTask(store.write("gone", "x"));
        // Written and then removed, so that the reopened store shows whether a removal reaches the
        // disk.
        runTask(store.remove("gone"));
        EXPECT_EQ(readValue(store, "token"), QString("tok-Abc123-secret"));
    }
    SealedFileStore reopened(dir.path(), keyring);
    EXPECT_EQ(readValue(reopened, "token"), QString("tok-Abc123-secret"));
    EXPECT_EQ(readValue(reopened, "email"), QString("reader@example.org"));
    EXPECT_EQ(readValue(reopened, "gone"), std::nullopt);
    // Several values were written but the keyring holds a single entry: it keeps the key, not the
    // values.
    EXPECT_EQ(keyring->entries.size(), 1u) << "the key lives in the keyring";
    EXPECT_FALSE(QFile::exists(reopened.keyFilePath()));
    EXPECT_EQ(QFileInfo(reopened.filePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST(SealedFileStore, EveryWriteUsesAFreshNonce)
{
    TempDir dir;
    SealedFileStore store(dir.path(), std::make_shared<FakeKeyring>());
    runTask(store.write("a", "1"));
    const QByteArray first = fileBytes(store.filePath());
    runTask(store.write("a", "2"));
    runTask(store.write("a", "1"));
    const QByteArray third = fileBytes(store.filePath());
    // Equal sizes are required first. The first and third writes hold the same contents, {a: 1},
    // so what differs between the files must come from the sealing.
    ASSERT_EQ(first.size(), third.size());
    EXPECT_NE(first, third) << "same contents, new nonce and ciphertext";
}

TEST(SealedFileStore, WithoutAKeyringTheKeyLivesInAUserOnlyFile)
{
    TempDir dir;
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->mode = KeyringStatus::unavailable;
    {
        SealedFileStore store(dir.path(), keyring);
        runTask(store.write("k", "v"));
        ASSERT_TRUE(QFile::exists(store.keyFilePath()));
        // Qt reports the owner bits and the current user's bits separately, so a file of one's own
        // that is readable and writable by its owner shows all four flags. Exact equality rules
        // out any group or other access.
        EXPECT_EQ(QFileInfo(store.keyFilePath()).permissions(),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }
    // A keyring that answers later does not move the key: the header says where it is.
    keyring->mode = KeyringStatus::ok;
    SealedFileStore reopened(dir.path(), keyring);
    EXPECT_EQ(readValue(reopened, "k"), QString("v"));
    runTask(reopened.write("k", "w"));
    EXPECT_TRUE(keyring->entries.empty());
    // With no keyring at all, the value just written can be opened only through the key file, so
    // the write kept the key where it was.
    SealedFileStore noKeyring(dir.path(), nullptr);
    EXPECT_EQ(readValue(noKeyring, "k"), QString("w"));
}

// An unreachable key is not a lost key. The store must throw on reads and writes alike instead of
// reporting the value as absent or starting over with a new key, since either would cost the user
// data that is still recoverable.
TEST(SealedFileStore, AKeyringKeyOutOfReachFailsAndNeverRekeys)
{
    TempDir dir;
    auto keyring = std::make_shared<FakeKeyring>();
    {
        SealedFileStore store(dir.path(), keyring);
        runTask(store.write("sessionEnvelopeV1", "{}"));
    }
    const QString path = QDir(dir.path()).filePath(SealedFileStore::kDefaultFileName);
    const QByteArray before = fileBytes(path);
    // A copy, because the second case empties the fake's entries and the end of the test puts them
    // back.
    const auto saved = keyring->entries;

    struct Case {
        const char *name;
        KeyringStatus mode;
        bool dropEntry;
    };
    for (const Case &c : {Case{"keyring unreachable", KeyringStatus::unavailable, false},
                          Case{"entry not found (a locked collection looks the same)", KeyringStatus::ok, true}}) {
        SCOPED_TRACE(c.name);
        keyring->mode = c.mode;
        keyring->entries = c.dropEntry ? decltype(keyring->entries){} : saved;
        // A new store for each case, so that neither a key already in memory nor the retry pause
        // from the case before affects the result.
        SealedFileStore store(dir.path(), keyring);
        EXPECT_THROW(readValue(store, "sessionEnvelopeV1"), SecureStoreError);
        // Writing a different key fails too: the values share one sealed file, which has to be
        // opened before anything can be added.
        EXPECT_THROW(runTask(store.write("themeMode", "light")), SecureStoreError);
        EXPECT_EQ(fileBytes(path), before);
        EXPECT_FALSE(QFile::exists(store.keyFilePath()));
        // The one file is the store itself: no temporary file, lock or set-aside copy remains
        // after the failures.
        EXPECT_EQ(filesIn(dir.path()).size(), 1);
    }
    // Once the keyring answers again, everything is there.
    keyring->mode = KeyringStatus::ok;
    keyring->entries = saved;
    SealedFileStore store(dir.path(), keyring);
    EXPECT_EQ(readValue(store, "sessionEnvelopeV1"), QString("{}"));
}

TEST(SealedFileStore, AKeyringThatFailedIsAskedAgainOnlyAfterAPause)
{
    TempDir dir;
    auto keyring = std::make_shared<FakeKeyring>();
    {
        SealedFileStore store(dir.path(), keyring);
        runTask(store.write("k", "v"));
    }
    keyring->mode = KeyringStatus::unavailable;
    // Creating the file above already used the keyring, so counting starts again here.
    keyring->calls = 0;
    SealedFileStore store(dir.path(), keyring);
    // With a pause of 300 ms the first read asks the keyring and fails, call 1. The two operations
    // after it fail without asking, and so does the read made after the keyring has recovered.
    // After a sleep of 350 ms the pause is over and the next read asks again, call 2.
    store.setKeyringRetryInterval(std::chrono::milliseconds(300));
    EXPECT_THROW(readValue(store, "k"), SecureStoreError);
    EXPECT_THROW(readValue(store, "k"), SecureStoreError);
    EXPECT_THROW(runTask(store.write("k", "w")), SecureStoreError);
    EXPECT_EQ(keyring->calls, 1) << "one time-out, not one per operation";
    keyring->mode = KeyringStatus::ok;
    EXPECT_THROW(readValue(store, "k"), SecureStoreError) << "still pausing";
    QThread::msleep(350);
    EXPECT_EQ(readValue(store, "k"), QString("v"));
    EXPECT_EQ(keyring->calls, 2);
}

// Here the key is available but the contents do not check out, so waiting would not help. The
// damaged file is renamed and kept, reads report nothing stored, and the next write begins a new
// file. The header is covered as well as the ciphertext.
TEST(SealedFileStore, AFileThatCannotOpenIsMovedAsideAndTheStoreStartsAfresh)
{
    struct Case {
        const char *name;
        int offset; // byte to flip; -1 truncates
    };
    for (const Case &c : {Case{"ciphertext", -2}, Case{"recorded key source", 9}, Case{"truncated", -1}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto keyring = std::make_shared<FakeKeyring>();
        QString path;
        {
            SealedFileStore store(dir.path(), keyring);
            runTask(store.write("k", "v"));
            path = store.filePath();
        }
        QByteArray bytes = fileBytes(path);
        if (c.offset == -1)
            bytes.truncate(20);
        else {
            // A negative offset counts from the end: -2 in a file of 100 bytes gives index 98. The
            // value -1 is taken by truncation and does not get here.
            const int at = c.offset < 0 ? int(bytes.size()) + c.offset : c.offset;
            // XOR with 'K' ^ 'F' turns one of these letters into the other, so the header still
            // names a key source, but the wrong one. The ciphertext case flips a single bit.
            bytes[at] = char(bytes[at] ^ (c.offset == 9 ? ('K' ^ 'F') : 0x01));
        }
        putBytes(path, bytes);

        SealedFileStore store(dir.path(), keyring);
        EXPECT_EQ(readValue(store, "k"), std::nullopt);
        runTask(store.write("k", "new"));
        EXPECT_EQ(readValue(store, "k"), QString("new"));
        // Exactly one file set aside: the write and the second read must not move the new file
        // away as well.
        const QStringList aside = QDir(dir.path()).entryList({"*.unreadable-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(fileBytes(QDir(dir.path()).filePath(aside[0])), bytes) << "kept, not destroyed";
    }
}

// Unlike a keyring that may answer later, a deleted key file leaves nothing to wait for, so the
// store starts afresh instead of throwing. The last read shows that the new key was saved too.
TEST(SealedFileStore, AMissingKeyFileSetsTheFileAside)
{
    TempDir dir;
    {
        SealedFileStore store(dir.path(), nullptr);
        runTask(store.write("k", "v"));
        ASSERT_TRUE(QFile::remove(store.keyFilePath()));
    }
    SealedFileStore store(dir.path(), nullptr);
    EXPECT_EQ(readValue(store, "k"), std::nullopt);
    runTask(store.write("k", "w"));
    SealedFileStore reopened(dir.path(), nullptr);
    EXPECT_EQ(readValue(reopened, "k"), QString("w"));
}

TEST(SealedFileStore, AFailedWriteChangesNothing)
{
    TempDir dir;
    auto keyring = std::make_shared<FakeKeyring>();
    SealedFileStore store(dir.path(), keyring);
    runTask(store.write("a", "1"));
    const QByteArray before = fileBytes(store.filePath());
    // A folder where the temporary file belongs makes the write fail.
    ASSERT_TRUE(QDir().mkpath(store.filePath() + ".tmp/blocker"));
    // A change without a value removes its key. Pairing a removal with an addition shows whether
    // the batch is applied as a whole: neither half may be visible after the failure, in memory or
    // on disk.
    QList<SecureStore::Change> batch;
    batch.append(SecureStore::Change{"a", std::nullopt});
    batch.append(SecureStore::Change{"b", "2"});
    EXPECT_THROW(runTask(store.apply(batch)), SecureStoreError);
    EXPECT_EQ(readValue(store, "a"), QString("1"));
    EXPECT_EQ(readValue(store, "b"), std::nullopt);
    EXPECT_EQ(fileBytes(store.filePath()), before);
    ASSERT_TRUE(QDir(store.filePath() + ".tmp").removeRecursively());
    // The same batch goes through once the obstacle is gone, so the failure left the store object
    // usable.
    runTask(store.apply(batch));
    SealedFileStore reopened(dir.path(), keyring);
    EXPECT_EQ(readValue(reopened, "a"), std::nullopt);
    EXPECT_EQ(readValue(reopened, "b"), QString("2"));
}

TEST(SealedFileStore, ALeftoverTemporaryFileIsIgnored)
{
    TempDir dir;
    auto keyring = std::make_shared<FakeKeyring>();
    QString path;
    {
        SealedFileStore store(dir.path(), keyring);
        runTask(store.write("k", "committed"));
        path = store.filePath();
    }
    // What a write cut short before its rename leaves behind.
    putBytes(path + ".tmp", fileBytes(path).left(30));
    // The leftover is present during this first read, which must take the committed file and
    // ignore the shorter one.
    SealedFileStore store(dir.path(), keyring);
    EXPECT_EQ(readValue(store, "k"), QString("committed"));
    // Only a writer holding the lock may clear it: for a reader it could be
    // another process's write under way.
    runTask(store.write("other", "value"));
    EXPECT_FALSE(QFile::exists(path + ".tmp"));
    EXPECT_EQ(readValue(store, "k"), QString("committed"));
}

// The child half of the kill test: writes ever higher counters with a large
// payload until it is killed; reports each finished write on stdout.
TEST(SealedFileStoreCrashChild, WritesUntilKilled)
{
    // The parent sets this variable; without it the endless loop below would hang an ordinary run
    // of the test binary.
    const QString dir = qEnvironmentVariable("VELTRANE_CRASH_CHILD_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the child of SealedFileStore.AWriteKilledMidwayLeavesThePreviousValues";
    SealedFileStore store(dir, nullptr);
    // Goes on from the counter that the previous round left in the folder, or from 0 in the first
    // round, so the numbers keep rising across kills.
    qint64 n = runTask(store.read("counter")).value_or("0").toLongLong();
    for (;;) {
        ++n;
        QList<SecureStore::Change> batch;
        batch.append(SecureStore::Change{"counter", QString::number(n)});
        // The letter follows from the counter: n = 27 gives 27 % 26 = 1, so 'b'. Both values go in
        // one batch, which lets the parent detect a file that mixes two writes. The size keeps
        // each write under way long enough to be hit.
        batch.append(SecureStore::Change{"payload", QString(512 * 1024, QChar(char16_t(u'a' + n % 26)))});
        runTask(store.apply(batch));
        std::printf("%lld\n", static_cast<long long>(n));
        // Output to a pipe is buffered, and SIGKILL discards what has not been flushed, so the
        // parent would not learn of finished writes.
        std::fflush(stdout);
    }
}

TEST(SealedFileStore, AWriteKilledMidwayLeavesThePreviousValues)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "uses a POSIX kill";
#endif
    TempDir dir;
    int interrupted = 0; // kills that left a half-written temporary file
    // The rounds share one folder, so each later child has to cope with whatever the kill before
    // it left behind.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELTRANE_CRASH_CHILD_DIR", dir.path());
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=SealedFileStoreCrashChild.WritesUntilKilled"});
        ASSERT_TRUE(child.waitForStarted());
        // The child's finished writes, one counter a line (gtest's own lines skipped).
        QByteArray out;
        // Parses all the output gathered so far on each call; it holds out by reference and so
        // sees bytes added later.
        const auto reported = [&out] {
            QList<qint64> counters;
            for (const QByteArray &line : out.split('\n')) {
                bool ok = false;
                const qint64 n = line.trimmed().toLongLong(&ok);
                if (ok)
                    counters << n;
            }
            return counters;
        };
        // Waits for 3 reports in round 0 and up to 6 in round 3, which proves that the child is
        // writing and varies the moment of the kill.
        while (reported().size() < 3 + round) {
            ASSERT_TRUE(child.waitForReadyRead(30000)) << "the child wrote nothing";
            out += child.readAllStandardOutput();
        }
        // Strike while a write is under way: its temporary file exists.
        const QString temp = QDir(dir.path()).filePath(SealedFileStore::kDefaultFileName) + ".tmp";
        QElapsedTimer waited;
        waited.start();
        // Polls every tenth of a millisecond, as the temporary file exists just briefly. If none
        // turns up within 5 s the child is killed all the same, and the round may then not count
        // as interrupted.
        while (!QFile::exists(temp) && waited.elapsed() < 5000)
            QThread::usleep(100);
        child.kill(); // SIGKILL: no clean-up of any kind
        ASSERT_TRUE(child.waitForFinished(10000));
        // Picks up reports that were sent between the last read and the kill. Without them
        // lastReported would be too low and the comparison below would fail for no reason.
        out += child.readAllStandardOutput();
        const qint64 lastReported = reported().last();
        // A finished write has renamed its temporary file away, so one that is still there marks a
        // write that was cut off.
        if (QFile::exists(temp))
            ++interrupted;

        SealedFileStore store(dir.path(), nullptr);
        const qint64 counter = runTask(store.read("counter")).value_or("0").toLongLong();
        // The write in flight at the kill may or may not have reached its rename.
        EXPECT_TRUE(counter == lastReported || counter == lastReported + 1)
            << counter << " after reports up to " << lastReported;
        const QString payload = runTask(store.read("payload")).value_or(QString());
        // The payload must belong to the counter just read: a counter of 30 calls for 30 % 26 = 4,
        // the letter 'e'. An old counter beside a new payload would fail here.
        EXPECT_EQ(payload, QString(512 * 1024, QChar(char16_t(u'a' + counter % 26))));
        // A kill must not make the store take its own file for damaged.
        EXPECT_TRUE(QDir(dir.path()).entryList({"*.unreadable-*"}).isEmpty());
    }
    // Most kills must have hit a write in progress, or the test shows nothing.
    EXPECT_GE(interrupted, 2);
}

TEST(SealedFileStore, NoTokenOrEmailInClearInAnyFileWritten)
{
    // Both homes of the key are tried because they leave different files on disk: the sealed file
    // alone, or the sealed file and a key file.
    for (bool withKeyring : {true, false}) {
        SCOPED_TRACE(withKeyring ? "key in keyring" : "key in key file");
        TempDir dir;
        auto keyring = std::make_shared<FakeKeyring>();
        if (!withKeyring)
            keyring->mode = KeyringStatus::unavailable;
        auto sealed = std::make_shared<SealedFileStore>(dir.path(), keyring);
        SettingsStore settings(sealed);
        const QString token = QStringLiteral("tok_9f8e7d6c5b4a");
        const QString email = QStringLiteral("quiet.reader@example.org");
        runTask(settings.saveSession("https://books.example.org", email, token, 42));
        runTask(settings.setThemeMode("light"));
        ASSERT_EQ(runTask(settings.token()), token);

        const QStringList files = filesIn(dir.path());
        ASSERT_EQ(files.size(), withKeyring ? 1 : 2) << files.join(", ").toStdString();
        for (const QString &file : files) {
            const QByteArray bytes = fileBytes(file);
            // The server name and the name of a settings key are searched for too, since the names
            // of the entries must be sealed along with their values.
            for (const QString &secret : {token, email, QStringLiteral("books.example.org"), QStringLiteral("sessionEnvelopeV1")}) {
                EXPECT_FALSE(bytes.contains(secret.toUtf8())) << file.toStdString() << " holds " << secret.toStdString();
                // The same text as QString holds it in memory, two bytes per UTF-16 unit. A search
                // for UTF-8 alone would miss strings written out in that form.
                const QByteArray wide(reinterpret_cast<const char *>(secret.utf16()), secret.size() * 2);
                EXPECT_FALSE(bytes.contains(wide)) << file.toStdString();
            }
        }
        // Without this check a store that dropped the values would pass the search above.
        SettingsStore reopened(std::make_shared<SealedFileStore>(dir.path(), keyring));
        EXPECT_EQ(runTask(reopened.session())->email, email);
    }
}

// Two stores on one folder are two processes as far as the file goes: each
// change starts from the file as the other left it.
TEST(SealedFileStore, AChangeStartsFromWhatAnotherWriterLeft)
{
    TempDir dir;
    SealedFileStore a(dir.path(), nullptr);
    SealedFileStore b(dir.path(), nullptr);
    runTask(a.write("themeMode", "dark"));
    // Besides checking the value, this read leaves b with a copy that the next write through a
    // makes stale.
    EXPECT_EQ(readValue(b, "themeMode"), QString("dark"));

    runTask(a.write("themeMode", "light"));
    // b still held "dark" from its last read; its own change keeps a's.
    runTask(b.write("shelfView", "titleAsc"));
    {
        // A third store that has read nothing yet shows what is really in the file.
        SealedFileStore file(dir.path(), nullptr);
        EXPECT_EQ(readValue(file, "themeMode"), QString("light"));
        EXPECT_EQ(readValue(file, "shelfView"), QString("titleAsc"));
    }
    // And a read sees the other's change.
    EXPECT_EQ(readValue(a, "shelfView"), QString("titleAsc"));

    // A change of one key read by both merges instead of overwriting.
    for (SealedFileStore *store : {&a, &b, &a}) {
        // The plan works out its changes from the values it is handed, not from an earlier read.
        // Taking turns a, b, a, the count goes from missing, read as 0, to 1, 2 and 3. A store
        // that used its own old copy on its second turn would write 2 again.
        SecureStore::Plan plan = [](const SecureStore::Values &values) {
            const int n = values.value("count").value_or("0").toInt();
            return QList<SecureStore::Change>{SecureStore::Change{"count", QString::number(n + 1)}};
        };
        runTask(store->update({"count"}, std::move(plan)));
    }
    SealedFileStore fresh(dir.path(), nullptr);
    EXPECT_EQ(readValue(fresh, "count"), QString("3"));
    EXPECT_EQ(readValue(fresh, "themeMode"), QString("light"));
    // The lock file must not outlast the changes it guarded.
    EXPECT_FALSE(QFile::exists(fresh.filePath() + ".lock"));
}

// The other process of the next test: one change, then exit.
TEST(SealedFileStoreOtherProcessChild, WritesOneValue)
{
    const QString dir = qEnvironmentVariable("VELTRANE_OTHER_PROCESS_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the child of SealedFileStore.AWriteKeepsWhatAnotherProcessChanged";
    SealedFileStore store(dir, nullptr);
    // Uses the same key file as the parent, since both open the folder without a keyring.
    runTask(store.write("themeMode", "light"));
}

TEST(SealedFileStore, AWriteKeepsWhatAnotherProcessChanged)
{
    TempDir dir;
    SealedFileStore store(dir.path(), nullptr);
    runTask(store.write("themeMode", "dark"));
    // Makes sure the parent has read "dark" before the child changes it, so a stale copy would
    // show below.
    EXPECT_EQ(readValue(store, "themeMode"), QString("dark"));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_OTHER_PROCESS_DIR", dir.path());
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SealedFileStoreOtherProcessChild.*"});
    ASSERT_TRUE(child.waitForFinished(60000));
    // A skipped test also exits with 0, so this alone does not show that the child wrote; the read
    // of "light" below does.
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();

    EXPECT_EQ(readValue(store, "themeMode"), QString("light"));
    // Changes a different key on purpose: if the store wrote back an old copy of the whole file,
    // the child's "light" would be lost.
    runTask(store.write("shelfView", "titleAsc"));
    SealedFileStore fresh(dir.path(), nullptr);
    EXPECT_EQ(readValue(fresh, "themeMode"), QString("light"));
    EXPECT_EQ(readValue(fresh, "shelfView"), QString("titleAsc"));
}
