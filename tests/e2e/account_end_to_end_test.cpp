// The account as a new user meets it, on two devices, each the whole
// application in its own process, driven through its window: the server
// address typed into the account screen, an account registered there and its
// first pass, the second device signed in, an edit on one device shown on
// the other after "Sync now" on both, a token the server revoked that signs
// its device out and keeps the library, a sign-out, the account deleted
// (its library then listed as recovered, and the message of the deletion
// still on screen after the view was rebuilt for the local library), and
// restarts that keep or drop the sign-in. Then no token is in a log line, in
// a request's URL or headers, or in clear in any file of either device.
#include "data/models/library_scope.h"
#include "e2e/device_fixture.h"
#include "support/async.h"
#include "support/secrets_guard.h"
#include "support/ui/screenshot_dir.h"
#include "util/json.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using test::DeviceFixture;
using test::DeviceOptions;
using test::DeviceProcess;

const QString kNewEmail = QStringLiteral("new.reader@example.test");
const QString kNewPassword = QStringLiteral("a long enough passphrase");
const QString kFirstTitle = QStringLiteral("The Word for World Is Forest");
const QString kEditedTitle = QStringLiteral("The Lathe of Heaven");
const QString kDeletedMessage = QStringLiteral("Your account and synced data were deleted");

class AccountEndToEnd : public ::testing::Test, protected DeviceFixture {
protected:
    void SetUp() override { test::addTestSecret(kNewPassword); }

    // A new installation: signed out, its default server somewhere nothing
    // listens, so nothing syncs until the user types the address in. The
    // built-in origin (remote configuration, web pages) is the fake. Real
    // windows under Xvfb when the run has a display.
    DeviceProcess *newDevice(const QString &label)
    {
        DeviceOptions options;
        options.documents = root.file(label);
        options.origin = server.origin();
        options.serverBase = QStringLiteral("https://127.0.0.1:1");
        options.trusted = server.https().certificate().certificate;
        options.display = qEnvironmentVariable("VELTRANE_XVFB_DISPLAY");
        DeviceProcess::seedWelcomeSeen(options.documents);
        devices.push_back(std::make_unique<DeviceProcess>(std::move(options), label));
        DeviceProcess *device = devices.back().get();
        return device->start() ? device : nullptr;
    }

    QString accountLibrary() const
    {
        return LibraryScope::account(LibraryScope::normalizeApiBase(server.origin()), *server.userIdOf(kNewEmail)).id();
    }

    // The window at three widths in both themes; back to its size and the
    // dark theme afterwards.
    void shootAll(DeviceProcess &device, const QString &name)
    {
        for (const char *theme : {"light", "dark"}) {
            device.call(QStringLiteral("theme"), {{"mode", theme}});
            for (const int width : {1280, 700, 420}) {
                device.call(QStringLiteral("resize"), {{"width", width}, {"height", 800}});
                const QString file = QStringLiteral("account-e2e-%1-%2-%3.png").arg(name).arg(width).arg(QLatin1String(theme));
                device.call(QStringLiteral("screenshot"), {{"path", QDir(test::screenshotDir()).filePath(file)}});
            }
        }
        device.call(QStringLiteral("resize"), {{"width", 1280}, {"height", 800}});
    }

    static bool waitFor(DeviceProcess &device, const QJsonObject &selector, int timeoutMs = 30000)
    {
        QJsonObject args = selector;
        args.insert(QStringLiteral("timeoutMs"), timeoutMs);
        return device.call(QStringLiteral("wait"), args)[QLatin1String("ok")].toBool();
    }

    static QJsonObject stateOf(DeviceProcess &device) { return device.call(QStringLiteral("state")); }

    static bool signedIn(DeviceProcess &device) { return stateOf(device)[QLatin1String("signedIn")].toBool(); }

    // Waits for the device to show `libraryId` with its view up.
    static bool shows(DeviceProcess &device, const QString &libraryId)
    {
        return test::waitUntil(
            [&] {
                return device.call(QStringLiteral("library"))[QLatin1String("library")].toString() == libraryId &&
                       device.tryCall(QStringLiteral("find"), {{"objectName", "veltrane-app"}})[QLatin1String("items")]
                               .toArray()
                               .size() == 1;
            },
            30s);
    }

    // The account screen's form, its server section opened and the fake's
    // address typed in and saved.
    void setServerAddress(DeviceProcess &device)
    {
        device.call(QStringLiteral("navigate"), {{"route", "/account"}});
        ASSERT_TRUE(waitFor(device, {{"objectName", "account-auth-form"}}));
        device.call(QStringLiteral("click"), {{"objectName", "account-server-row"}});
        ASSERT_TRUE(waitFor(device, {{"objectName", "account-server-url"}}));
        device.call(QStringLiteral("type"),
                    {{"objectName", "account-server-url"}, {"text", server.origin()}, {"clear", true}});
        device.call(QStringLiteral("click"), {{"objectName", "account-server-save"}});
        ASSERT_TRUE(waitFor(device, {{"objectName", "snack-bar-text"}, {"text", "Server URL saved"}}));
        EXPECT_TRUE(device.call(QStringLiteral("find"), {{"objectName", "account-server-error"}})["items"]
                        .toArray()
                        .isEmpty());
    }

    static void fillAndSubmit(DeviceProcess &device, const QString &email, const QString &password)
    {
        device.call(QStringLiteral("type"), {{"objectName", "account-email"}, {"text", email}, {"clear", true}});
        device.call(QStringLiteral("type"), {{"objectName", "account-password"}, {"text", password}, {"clear", true}});
        device.call(QStringLiteral("click"), {{"objectName", "account-submit"}});
    }

    // The account screen's signed-in panel on show.
    static bool openPanel(DeviceProcess &device)
    {
        device.call(QStringLiteral("navigate"), {{"route", "/account"}});
        return waitFor(device, {{"objectName", "account-signed-in"}});
    }

    static bool syncIdle(DeviceProcess &device)
    {
        return test::waitUntil([&] { return stateOf(device)[QLatin1String("sync")].toString() != QLatin1String("running"); },
                               60s);
    }

    // "Sync now" on the panel; once a pass that started after the press has
    // ended, the line under the button.
    static QString syncNow(DeviceProcess &device)
    {
        if (!openPanel(device) || !syncIdle(device))
            return {};
        const qint64 before = stateOf(device)[QLatin1String("passes")].toInteger();
        device.call(QStringLiteral("click"), {{"objectName", "account-sync-now"}});
        const bool ran = test::waitUntil(
            [&] {
                const QJsonObject state = stateOf(device);
                return state[QLatin1String("passes")].toInteger() > before &&
                       state[QLatin1String("sync")].toString() != QLatin1String("running");
            },
            60s);
        if (!ran)
            return {};
        const QJsonObject line = device.tryCall(QStringLiteral("text"), {{"objectName", "account-sync-result"}});
        if (line[QLatin1String("ok")].toBool())
            return line[QLatin1String("text")].toString();
        return device.call(QStringLiteral("text"), {{"objectName", "account-sync-error"}})[QLatin1String("text")].toString();
    }

    // Every file below `folder`, read from a copy taken first (the device may
    // be running: its sealed settings are never opened in place).
    QList<std::pair<QString, QByteArray>> snapshotOf(const QString &folder)
    {
        const QString copy = root.file(QStringLiteral("snapshot-%1").arg(++m_snapshots));
        QList<std::pair<QString, QByteArray>> out;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString target = QDir(copy).filePath(QDir(folder).relativeFilePath(path));
            QDir().mkpath(QFileInfo(target).path());
            QFile::copy(path, target);
            QFile file(target);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            out.append({QDir(folder).relativeFilePath(path), file.readAll()});
        }
        return out;
    }

    // No file of the device holds any of `secrets` as plain bytes; the files
    // looked at include the sealed settings and a library database.
    void expectNoSecretInFiles(DeviceProcess &device, const QStringList &secrets)
    {
        bool sawSettings = false;
        bool sawDatabase = false;
        for (const auto &[name, bytes] : snapshotOf(device.documents())) {
            sawSettings = sawSettings || name == QLatin1String("secure-settings.sealed");
            sawDatabase = sawDatabase || name.endsWith(QLatin1String(".sqlite"));
            for (const QString &secret : secrets)
                EXPECT_FALSE(bytes.contains(secret.toUtf8())) << "in clear in " << name.toStdString();
        }
        EXPECT_TRUE(sawSettings);
        EXPECT_TRUE(sawDatabase);
    }

    int m_snapshots = 0;
};

TEST_F(AccountEndToEnd, ANewUserRegistersSyncsTwoDevicesAndEndsTheAccount)
{
    DeviceProcess *first = newDevice(QStringLiteral("first"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ready()[QLatin1String("library")].toString(), QStringLiteral("local-v1"));
    EXPECT_FALSE(signedIn(*first));

    // The server address, then registration: the account's library opens and
    // its first pass runs by itself.
    ASSERT_NO_FATAL_FAILURE(setServerAddress(*first));
    first->call(QStringLiteral("click"), {{"objectName", "account-switch-mode"}});
    ASSERT_TRUE(waitFor(*first, {{"objectName", "account-heading"}, {"text", "Create your account"}}));
    first->call(QStringLiteral("type"), {{"objectName", "account-email"}, {"text", kNewEmail}});
    first->call(QStringLiteral("type"), {{"objectName", "account-password"}, {"text", kNewPassword}});
    shootAll(*first, QStringLiteral("register"));
    first->call(QStringLiteral("click"), {{"objectName", "account-submit"}});
    ASSERT_TRUE(test::waitUntil([&] { return server.userIdOf(kNewEmail).has_value(); }, 30s));
    ASSERT_TRUE(shows(*first, accountLibrary()));
    EXPECT_TRUE(signedIn(*first));
    const QString accountDatabase = first->call(QStringLiteral("library"))[QLatin1String("database")].toString();
    const QString firstToken = server.tokensOf(kNewEmail).value(0);
    ASSERT_TRUE(openPanel(*first));
    EXPECT_TRUE(waitFor(*first, {{"objectName", "account-sync-result"},
                                 {"text", "Last sync: 0 changes sent, 0 changes received"}}));
    EXPECT_GE(server.count("/api/sync.php"), 1);

    // A copy of the first device goes up with "Sync now".
    const QString uuid = first->call(QStringLiteral("addCopy"), {{"title", kFirstTitle}})[QLatin1String("uuid")].toString();
    EXPECT_EQ(syncNow(*first), QStringLiteral("Last sync: 1 change sent, 0 changes received"));
    EXPECT_EQ(toQ(server.book(uuid, firstToken).value("title", std::string())), kFirstTitle);
    shootAll(*first, QStringLiteral("signed-in"));

    // The second device signs in to the same account and gets the copy.
    DeviceProcess *second = newDevice(QStringLiteral("second"));
    ASSERT_NE(second, nullptr);
    ASSERT_NO_FATAL_FAILURE(setServerAddress(*second));
    fillAndSubmit(*second, kNewEmail, kNewPassword);
    ASSERT_TRUE(shows(*second, accountLibrary()));
    const QStringList tokens = server.tokensOf(kNewEmail);
    ASSERT_EQ(tokens.size(), 2); // one per sign-in
    const QString secondToken = tokens[1];
    ASSERT_TRUE(syncIdle(*second));
    EXPECT_TRUE(waitFor(*second, {{"text", kFirstTitle}}));

    // An edit on the first shows on the second after "Sync now" on both.
    first->call(QStringLiteral("edit"), {{"uuid", uuid}, {"patch", QJsonObject{{"title", kEditedTitle}}}});
    EXPECT_EQ(syncNow(*first), QStringLiteral("Last sync: 1 change sent, 0 changes received"));
    EXPECT_EQ(syncNow(*second), QStringLiteral("Last sync: 0 changes sent, 1 change received"));
    EXPECT_EQ(copy(*second, uuid)[QLatin1String("title")].toString(), kEditedTitle);
    second->call(QStringLiteral("back"));
    EXPECT_TRUE(waitFor(*second, {{"text", kEditedTitle}}));
    shootAll(*second, QStringLiteral("edit-arrived"));

    // A restart keeps the sign-in and the server address: the next pass
    // reaches the fake.
    ASSERT_TRUE(second->restart());
    EXPECT_TRUE(signedIn(*second));
    EXPECT_EQ(second->ready()[QLatin1String("library")].toString(), accountLibrary());
    EXPECT_TRUE(syncNow(*second).startsWith(QStringLiteral("Last sync: ")));

    // The server ends the first device's token. A copy added meanwhile is
    // not sent; the next pass meets the refusal and signs the device out.
    // The library stays: the database is still there, and the copy is
    // there again at the next sign-in.
    ASSERT_TRUE(syncIdle(*first));
    const QString unsent = first->call(QStringLiteral("addCopy"), {{"title", "Left on this device"}})[QLatin1String("uuid")].toString();
    server.revokeToken(firstToken);
    ASSERT_TRUE(openPanel(*first));
    first->call(QStringLiteral("click"), {{"objectName", "account-sync-now"}});
    ASSERT_TRUE(test::waitUntil([&] { return !signedIn(*first); }, 30s));
    ASSERT_TRUE(shows(*first, QStringLiteral("local-v1")));
    EXPECT_TRUE(QFile::exists(accountDatabase));
    EXPECT_TRUE(server.book(unsent, secondToken).is_null());
    // Signed out for good: the stored sign-in went with the refusal.
    ASSERT_TRUE(first->restart());
    EXPECT_FALSE(signedIn(*first));
    EXPECT_EQ(first->ready()[QLatin1String("library")].toString(), QStringLiteral("local-v1"));

    // Sign-out on the second device ends its token on the server too, and a
    // restart finds it signed out.
    ASSERT_TRUE(openPanel(*second));
    second->call(QStringLiteral("click"), {{"objectName", "account-sign-out"}});
    ASSERT_TRUE(test::waitUntil([&] { return !signedIn(*second); }, 30s));
    EXPECT_TRUE(test::waitUntil([&] { return !server.tokensOf(kNewEmail).contains(secondToken); }, 30s));
    ASSERT_TRUE(shows(*second, QStringLiteral("local-v1")));
    ASSERT_TRUE(second->restart());
    EXPECT_FALSE(signedIn(*second));

    // The first signs in again, on the address it kept: the kept library
    // opens with its unsent copy, which its pass then sends.
    first->call(QStringLiteral("navigate"), {{"route", "/account"}});
    ASSERT_TRUE(waitFor(*first, {{"objectName", "account-auth-form"}}));
    first->call(QStringLiteral("click"), {{"objectName", "account-server-row"}});
    ASSERT_TRUE(waitFor(*first, {{"objectName", "account-server-url"}}));
    EXPECT_EQ(first->call(QStringLiteral("text"), {{"objectName", "account-server-url"}})[QLatin1String("text")].toString(),
              LibraryScope::normalizeApiBase(server.origin()));
    fillAndSubmit(*first, kNewEmail, kNewPassword);
    ASSERT_TRUE(shows(*first, accountLibrary()));
    EXPECT_EQ(copy(*first, unsent)[QLatin1String("title")].toString(), QStringLiteral("Left on this device"));
    const QString thirdToken = server.tokensOf(kNewEmail).value(0);
    EXPECT_TRUE(test::waitUntil([&] { return !server.book(unsent, thirdToken).is_null(); }, 30s));
    ASSERT_TRUE(syncIdle(*first));

    // Nothing in clear while the devices run either (the library's write-ahead
    // log included, if it has one).
    expectNoSecretInFiles(*first, server.everyToken() + QStringList{kNewPassword});
    expectNoSecretInFiles(*second, server.everyToken() + QStringList{kNewPassword});

    // Deleting the account: the password dialog, then the local library
    // with the message of the deletion, and the account's library listed as
    // a recovered one.
    ASSERT_TRUE(openPanel(*first));
    first->call(QStringLiteral("click"), {{"objectName", "account-delete"}});
    ASSERT_TRUE(waitFor(*first, {{"objectName", "delete-account-password"}}));
    first->call(QStringLiteral("type"), {{"objectName", "delete-account-password"}, {"text", kNewPassword}});
    shootAll(*first, QStringLiteral("delete-dialog"));
    first->call(QStringLiteral("click"), {{"objectName", "delete-account-confirm"}});
    ASSERT_TRUE(test::waitUntil([&] { return !server.userIdOf(kNewEmail).has_value(); }, 30s));
    ASSERT_TRUE(test::waitUntil([&] { return !signedIn(*first); }, 30s));
    ASSERT_TRUE(shows(*first, QStringLiteral("local-v1")));
    EXPECT_TRUE(waitFor(*first, {{"objectName", "snack-bar-text"}, {"text", kDeletedMessage}}, 4000));
    first->call(QStringLiteral("screenshot"),
                {{"path", QDir(test::screenshotDir()).filePath(QStringLiteral("account-e2e-deleted-1280-dark.png"))},
                 {"settleMs", 50}});
    first->call(QStringLiteral("navigate"), {{"route", "/settings"}});
    EXPECT_TRUE(waitFor(*first, {{"text", "Recovered library"}}));
    shootAll(*first, QStringLiteral("recovered"));
    EXPECT_TRUE(QFile::exists(accountDatabase));

    // A restart stays signed out, with the recovered library still listed.
    ASSERT_TRUE(first->restart());
    EXPECT_FALSE(signedIn(*first));
    EXPECT_EQ(first->ready()[QLatin1String("library")].toString(), QStringLiteral("local-v1"));
    first->call(QStringLiteral("navigate"), {{"route", "/settings"}});
    EXPECT_TRUE(waitFor(*first, {{"text", "Recovered library"}}));

    // No token in clear anywhere: the devices' files, their logs and
    // answers, and the requests. A token travels only as the "token" of a
    // request's JSON body, as the server's paths ask.
    EXPECT_EQ(first->quit(), 0);
    EXPECT_EQ(second->quit(), 0);
    const QStringList allTokens = server.everyToken();
    ASSERT_GE(allTokens.size(), 4); // the fake's own, two registrations' and sign-ins' more
    for (DeviceProcess *device : {first, second}) {
        expectNoSecretInFiles(*device, allTokens + QStringList{kNewPassword});
        for (const QString &secret : allTokens + QStringList{kNewPassword}) {
            EXPECT_FALSE(device->log().contains(secret)) << "in the log";
            EXPECT_FALSE(device->output().contains(secret.toUtf8())) << "in an answer";
        }
    }
    int carried = 0;
    for (const test::HttpRequest &request : server.requests()) {
        for (const QString &token : allTokens) {
            const QByteArray bytes = token.toUtf8();
            EXPECT_FALSE(request.path.contains(bytes) || request.query.contains(bytes)) << request.path.toStdString();
            for (auto header = request.headers.cbegin(); header != request.headers.cend(); ++header)
                EXPECT_FALSE(header.value().contains(bytes)) << header.key().toStdString();
            if (!request.body.contains(bytes))
                continue;
            Json body = Json::parse(request.body.toStdString(), nullptr, false);
            ASSERT_TRUE(body.is_object()) << request.path.toStdString();
            EXPECT_EQ(toQ(body.value("token", std::string())), token) << request.path.toStdString();
            body.erase("token");
            EXPECT_FALSE(QByteArray::fromStdString(body.dump()).contains(bytes)) << request.path.toStdString();
            ++carried;
        }
    }
    EXPECT_GT(carried, 0);
}

} // namespace
} // namespace veltrane
