// The real QtKeychain path against a Secret Service. These cases run only
// when scripts/keyring-test.sh starts them, each phase in its own D-Bus
// session (or none) with a throw-away HOME; otherwise they skip.
#include "platform/keyring.h"
#include "platform/secure_store.h"
#include "support/async.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

const char *kPhaseVariable = "VELTRANE_KEYRING_PHASE";
// Shared by the phases: the unlocked phase stores it, the unlocked-again phase expects it back,
// and its bytes are searched for in the sealed file.
const QString kToken = QStringLiteral("tok-keyring-integration");

// Our own deadline is 3 s; allow for a slow machine on top.
constexpr qint64 kPatienceMs = 6000;

// With the variable unset the comparison fails for each phase name used here, so an ordinary test
// run skips these cases.
bool inPhase(const char *phase)
{
    return qEnvironmentVariable(kPhaseVariable) == QLatin1String(phase);
}

// The folder outlives a single phase. Its "keyring" subfolder is filled by the unlocked phase and
// read by the locked and unlocked-again phases, so the unlocked phase has to run first; "no-bus"
// is kept apart from it.
QString storeDir()
{
    return qEnvironmentVariable("VELTRANE_KEYRING_TEST_DIR");
}

// A missing or unreadable file gives the same empty result as an empty one, so a caller that
// compares contents must first check that there are any.
QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The service name has to stay the same between phases, or a later one would not find the key
// entry an earlier one wrote.
auto makeKeyring()
{
    return std::make_shared<SystemKeyring>(QStringLiteral("Veltrane integration test"));
}

} // namespace

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, before
// any work; inside a helper it would leave just the helper. The phase must be a string literal
// because it is pasted into the message.
#define REQUIRE_PHASE(phase)                                                                       \
    if (!inPhase(phase))                                                                           \
    GTEST_SKIP() << "run by scripts/keyring-test.sh (phase " phase ")"

TEST(KeyringIntegration, NoSessionBus)
{
    REQUIRE_PHASE("no-bus");
    auto keyring = makeKeyring();
    QElapsedTimer clock;
    clock.start();
    // The missing bus has to come back as a status in the reply, and within the time limit instead
    // of hanging.
    const KeyringReply reply = runTask(keyring->writeSecret("probe", "x"));
    EXPECT_EQ(reply.status, KeyringStatus::unavailable) << reply.detail.toStdString();
    EXPECT_LT(clock.elapsed(), kPatienceMs);

    // The store falls back to its key file and works.
    const QString dir = storeDir() + QStringLiteral("/no-bus");
    {
        SealedFileStore store(dir, keyring);
        runTask(store.write("token", kToken));
        EXPECT_TRUE(QFile::exists(store.keyFilePath()));
    }
    // The first store is gone by now, so the key must come from the key file and not from memory.
    SealedFileStore reopened(dir, keyring);
    EXPECT_EQ(runTask(reopened.read("token")), kToken);
}

TEST(KeyringIntegration, UnlockedSecretService)
{
    REQUIRE_PHASE("unlocked");
    auto keyring = makeKeyring();
    const KeyringReply write = runTask(keyring->writeSecret("probe", "secret-1"));
    ASSERT_EQ(write.status, KeyringStatus::ok) << write.detail.toStdString();
    const KeyringReply read = runTask(keyring->readSecret("probe"));
    ASSERT_EQ(read.status, KeyringStatus::ok) << read.detail.toStdString();
    EXPECT_EQ(read.secret, "secret-1");
    // An absent entry is reported as notFound, distinct from unavailable, so a caller can tell a
    // keyring that answered from one that did not.
    EXPECT_EQ(runTask(keyring->readSecret("no-such-entry")).status, KeyringStatus::notFound);
    EXPECT_EQ(runTask(keyring->deleteSecret("probe")).status, KeyringStatus::ok);

    const QString dir = storeDir() + QStringLiteral("/keyring");
    {
        SealedFileStore store(dir, keyring);
        runTask(store.write("token", kToken));
        EXPECT_FALSE(QFile::exists(store.keyFilePath())) << "the key went to the keyring";
    }
    SealedFileStore reopened(dir, keyring);
    EXPECT_EQ(runTask(reopened.read("token")), kToken);
    EXPECT_FALSE(bytesOf(reopened.filePath()).contains(kToken.toUtf8()));
}

// Starts from the file the unlocked phase left, whose key sits in a keyring that is now locked.
// Both operations must fail in bounded time and leave the file byte for byte as it was. Had the
// write made a new key instead, the old values would be lost even after unlocking.
TEST(KeyringIntegration, LockedSecretService)
{
    REQUIRE_PHASE("locked");
    const QString dir = storeDir() + QStringLiteral("/keyring");
    SealedFileStore store(dir, makeKeyring());
    const QByteArray before = bytesOf(store.filePath());
    ASSERT_FALSE(before.isEmpty()) << "the unlocked phase left no store";

    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(runTask(store.read("token")), SecureStoreError);
    EXPECT_LT(clock.elapsed(), kPatienceMs);
    clock.restart();
    EXPECT_THROW(runTask(store.write("token", "replacement")), SecureStoreError);
    EXPECT_LT(clock.elapsed(), kPatienceMs);
    EXPECT_EQ(bytesOf(store.filePath()), before) << "never rewritten under a new key";
    EXPECT_FALSE(QFile::exists(store.keyFilePath()));
}

// Closes the sequence: the locked phase's failed read and write must have cost nothing, so the
// token is readable again.
TEST(KeyringIntegration, UnlockedAgain)
{
    REQUIRE_PHASE("unlocked-again");
    SealedFileStore store(storeDir() + QStringLiteral("/keyring"), makeKeyring());
    EXPECT_EQ(runTask(store.read("token")), kToken);
}
