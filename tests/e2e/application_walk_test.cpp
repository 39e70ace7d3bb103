// The application as users get it, walked from outside: the whole program
// (its compiled QML, the desktop's own pickers and dialogs, no fakes inside)
// in a process of its own on an X server, against the loopback account
// server. Signed out first, then signed in through the account screen
// itself, it visits every route, every side-bar and settings entry, the
// dialogs and sheets those screens open, and each file and folder picker,
// checking that each shows. Any QML warning, script error or binding
// failure the application logs on the way fails the walk with its line.
#include "e2e/device_fixture.h"
#include "support/async.h"
#include "support/ui/screenshot_dir.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using test::DeviceProcess;

const QString kWalkEmail = QStringLiteral("walker@example.test");
const QString kWalkPassword = QStringLiteral("a walk through every screen");

// Lines of the child's log that are faults of the QML or its scripts. Qt
// writes them under several categories and with or without a file, so the
// text decides.
const QRegularExpression &qmlFault()
{
    static const QRegularExpression pattern(QStringLiteral(
        "qrc:/|file:/|\\.qml\\b|TypeError|ReferenceError|SyntaxError|RangeError|Unable to assign|"
        "Binding loop|is not installed|Failed to load|Cannot (assign|read|call)|unavailable|"
        "Required property|non-existent|QML "));
    return pattern;
}

// A page of the application: its route and the object it shows.
struct Route {
    QString path;
    QString shows;
};

class ApplicationWalk : public ::testing::Test, protected test::DeviceFixture {
protected:
    void SetUp() override
    {
        test::addTestSecret(kWalkPassword);
        test::DeviceOptions options;
        options.documents = root.file(QStringLiteral("walker"));
        options.origin = server.origin();
        options.serverBase = server.origin();
        options.trusted = server.https().certificate().certificate;
        options.display = qEnvironmentVariable("VELTRANE_XVFB_DISPLAY");
        if (options.display.isEmpty())
            GTEST_SKIP() << "the walk needs an X display (scripts/own-xvfb.sh)";
        DeviceProcess::seedWelcomeSeen(options.documents);
        devices.push_back(std::make_unique<DeviceProcess>(std::move(options), QStringLiteral("walker")));
        device = devices.back().get();
        ASSERT_TRUE(device->start());
        ASSERT_TRUE(device->call(QStringLiteral("library"))[QLatin1String("ok")].toBool());
        bookUuid = device->call(QStringLiteral("addCopy"), {{"title", "A Walk in the Archive"}})["uuid"].toString();
        ASSERT_FALSE(bookUuid.isEmpty());
    }

    void TearDown() override
    {
        if (device && device->running()) {
            expectCleanLog(QStringLiteral("the end"));
            EXPECT_EQ(device->quit(), 0);
        }
    }

    // The faults logged since the last check, each with the step it came in.
    void expectCleanLog(const QString &step)
    {
        const QString log = device->log();
        const QStringList lines = log.mid(m_logSeen).split(u'\n', Qt::SkipEmptyParts);
        m_logSeen = log.size();
        for (const QString &line : lines)
            EXPECT_FALSE(qmlFault().match(line).hasMatch()) << "after " << step.toStdString() << ": "
                                                            << line.toStdString();
    }

    // The window as it was when a step went wrong, for the reader of the
    // failure.
    void shootFailure(const QString &step)
    {
        QString name = step;
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
        device->tryCall(QStringLiteral("screenshot"),
                        {{"path", QDir(test::screenshotDir()).filePath(QStringLiteral("walk-failed-%1.png").arg(name))}});
    }

    bool waitFor(QJsonObject selector, int timeoutMs = 20000)
    {
        selector.insert(QStringLiteral("timeoutMs"), timeoutMs);
        return device->tryCall(QStringLiteral("wait"), selector)[QLatin1String("ok")].toBool();
    }

    bool gone(QJsonObject selector, int timeoutMs = 20000)
    {
        selector.insert(QStringLiteral("gone"), true);
        return waitFor(selector, timeoutMs);
    }

    bool shown(const QJsonObject &selector)
    {
        return !device->tryCall(QStringLiteral("find"), selector)[QLatin1String("items")].toArray().isEmpty();
    }

    void visit(const Route &route)
    {
        device->call(QStringLiteral("navigate"), {{"route", route.path}, {"replace", route.path == u"/"}});
        EXPECT_TRUE(waitFor({{"objectName", route.shows}})) << route.path.toStdString() << " did not show "
                                                             << route.shows.toStdString();
        expectCleanLog(route.path);
    }

    // Presses `control` and waits for `opens`; then Escape and waits for it
    // to go.
    void openAndClose(const QString &step, const QJsonObject &control, const QJsonObject &opens)
    {
        SCOPED_TRACE(step.toStdString());
        if (!waitFor(control)) {
            ADD_FAILURE() << step.toStdString() << ": its control is not shown";
            return;
        }
        device->call(QStringLiteral("click"), control);
        if (!waitFor(opens)) {
            ADD_FAILURE() << step.toStdString() << " opened nothing";
            shootFailure(step);
        }
        expectCleanLog(step);
        device->call(QStringLiteral("key"), {{"key", "Escape"}});
        EXPECT_TRUE(gone(opens)) << step.toStdString() << " stayed open after Escape";
        expectCleanLog(step + QStringLiteral(", closed"));
    }

    // A real file or folder picker is on show: the desktop's chooser as the
    // application opens it, not a stand-in.
    void openPicker(const QString &step, const QJsonObject &control)
    {
        SCOPED_TRACE(step.toStdString());
        ASSERT_TRUE(waitFor(control)) << step.toStdString() << ": its control is not shown";
        device->call(QStringLiteral("click"), control);
        expectPicker(step);
    }

    // The chooser on show, then closed with Escape. With no desktop portal
    // on the child's (absent) session bus, it is the application's own.
    void expectPicker(const QString &step)
    {
        const bool opened = waitFor({{"objectName", "file-chooser-list"}});
        EXPECT_TRUE(opened) << step.toStdString() << ": no picker showed";
        if (!opened)
            shootFailure(step);
        expectCleanLog(step);
        device->call(QStringLiteral("key"), {{"key", "Escape"}});
        EXPECT_TRUE(gone({{"objectName", "file-chooser-list"}})) << step.toStdString() << ": the picker stayed open";
        expectCleanLog(step + QStringLiteral(", closed"));
    }

    QList<Route> routes(bool signedIn)
    {
        return {{QStringLiteral("/"), QStringLiteral("home-shell")},
                {QStringLiteral("/library"), QStringLiteral("shelf-page-library")},
                {QStringLiteral("/settings"), QStringLiteral("settings-screen")},
                {QStringLiteral("/welcome"), QStringLiteral("welcome-screen")},
                {QStringLiteral("/book/") + bookId(), QStringLiteral("book-title")},
                {QStringLiteral("/add"), QStringLiteral("add-edit-screen")},
                {QStringLiteral("/search"), QStringLiteral("book-search-screen")},
                {QStringLiteral("/scan"), QStringLiteral("scan-screen")},
                {QStringLiteral("/scan-batch"), QStringLiteral("scan-batch-screen")},
                {QStringLiteral("/account"), signedIn ? QStringLiteral("account-signed-in")
                                                      : QStringLiteral("account-auth-form")},
                {QStringLiteral("/inbox"), QStringLiteral("inbox-screen")},
                {QStringLiteral("/backup"), QStringLiteral("backup-screen")},
                {QStringLiteral("/import"), QStringLiteral("import-screen")},
                {QStringLiteral("/stats"), QStringLiteral("stats-screen")},
                {QStringLiteral("/tracking"), QStringLiteral("tracking-screen")},
                {QStringLiteral("/series"), QStringLiteral("series-screen")},
                {QStringLiteral("/tools"), QStringLiteral("collection-tools-screen")}};
    }

    QString bookId()
    {
        for (const QJsonValue &row : device->call(QStringLiteral("copies"))[QLatin1String("copies")].toArray())
            if (row[QLatin1String("uuid")].toString() == bookUuid)
                return QString::number(row[QLatin1String("id")].toInteger());
        return {};
    }

    // Every destination of the side bar, from the home shell.
    void walkSideBar()
    {
        visit({QStringLiteral("/"), QStringLiteral("desktop-sidebar")});
        const QJsonArray entries =
            device->call(QStringLiteral("find"), {{"objectNamePrefix", "mac-destination-"}})["items"].toArray();
        EXPECT_GE(entries.size(), 4) << "the side bar lists its destinations";
        for (const QJsonValue &entry : entries) {
            const QString name = entry[QLatin1String("objectName")].toString();
            visit({QStringLiteral("/"), QStringLiteral("desktop-sidebar")});
            device->call(QStringLiteral("click"), {{"objectName", name}});
            // Each destination shows a page in the shell's page area.
            EXPECT_TRUE(waitFor({{"objectName", "desktop-page"}})) << name.toStdString();
            device->call(QStringLiteral("wait"), {{"objectName", "veltrane-app"}});
            expectCleanLog(name);
        }
    }

    // Every entry of the settings screen that leads inside the application
    // (help and privacy open web pages in the browser).
    void walkSettings(bool signedIn)
    {
        const QList<std::pair<QString, QString>> entries = {
            {QStringLiteral("settings-review-local-books"), QString()},
            {QStringLiteral("settings-review-sync-conflicts"), QString()},
            {QStringLiteral("settings-account"), signedIn ? QStringLiteral("account-signed-in")
                                                          : QStringLiteral("account-auth-form")},
            {QStringLiteral("settings-inbox"), QStringLiteral("inbox-screen")},
            {QStringLiteral("settings-collection-tools"), QStringLiteral("collection-tools-screen")},
            {QStringLiteral("settings-backup"), QStringLiteral("backup-screen")},
            {QStringLiteral("settings-welcome-guide"), QStringLiteral("welcome-screen")},
        };
        for (const auto &[entry, opens] : entries) {
            visit({QStringLiteral("/settings"), QStringLiteral("settings-screen")});
            if (!shown({{"objectName", entry}}))
                continue; // offered only in some states (conflicts to review, say)
            device->call(QStringLiteral("click"), {{"objectName", entry}});
            if (!opens.isEmpty())
                EXPECT_TRUE(waitFor({{"objectName", opens}})) << entry.toStdString() << " opened nothing";
            else
                EXPECT_TRUE(test::waitUntil([&] { return !shown({{"objectName", "settings-screen"}}); }, 20s))
                    << entry.toStdString() << " opened nothing";
            expectCleanLog(entry);
        }
        // The theme chips, each one.
        visit({QStringLiteral("/settings"), QStringLiteral("settings-screen")});
        for (const char *theme : {"Light", "Dark", "System"}) {
            if (shown({{"name", theme}})) {
                device->call(QStringLiteral("click"), {{"name", theme}});
                expectCleanLog(QStringLiteral("theme ") + QLatin1String(theme));
            }
        }
        device->call(QStringLiteral("theme"), {{"mode", "dark"}});
    }

    void walkDialogs(bool signedIn)
    {
        visit({QStringLiteral("/library"), QStringLiteral("shelf-page-library")});
        openAndClose(QStringLiteral("shelf filters"), {{"objectName", "shelf-filter-button"}},
                     {{"objectName", "filter-apply"}});
        openAndClose(QStringLiteral("shelf sort"), {{"objectName", "shelf-sort"}}, {{"objectName", "shelf-sort-0"}});
        openAndClose(QStringLiteral("shelf menu"), {{"objectName", "shelf-more"}},
                     {{"objectName", "shelf-select-mode"}});

        visit({QStringLiteral("/book/") + bookId(), QStringLiteral("book-title")});
        openAndClose(QStringLiteral("track a copy"), {{"objectName", "book-ownership-action"}},
                     {{"objectName", "movement-editor-title"}});
        openAndClose(QStringLiteral("organize a copy"), {{"objectName", "book-organize"}},
                     {{"objectName", "organization-help"}});

        visit({QStringLiteral("/tools"), QStringLiteral("collection-tools-screen")});
        openAndClose(QStringLiteral("inventory report"), {{"objectName", "collection-tool-report"}},
                     {{"objectName", "report-create"}});

        visit({QStringLiteral("/stats"), QStringLiteral("stats-screen")});
        openAndClose(QStringLiteral("share the personality"), {{"objectName", "share-personality"}},
                     {{"objectName", "share-sheet-file"}});

        if (signedIn) {
            visit({QStringLiteral("/account"), QStringLiteral("account-signed-in")});
            openAndClose(QStringLiteral("delete the account"), {{"objectName", "account-delete"}},
                         {{"objectName", "delete-account-title"}});
        } else {
            visit({QStringLiteral("/account"), QStringLiteral("account-auth-form")});
            device->call(QStringLiteral("click"), {{"objectName", "account-server-row"}});
            EXPECT_TRUE(waitFor({{"objectName", "account-server-url"}}));
            expectCleanLog(QStringLiteral("the server section"));
        }
    }

    void walkPickers()
    {
        visit({QStringLiteral("/import"), QStringLiteral("import-screen")});
        openPicker(QStringLiteral("Choose CSV file"), {{"objectName", "import-choose"}});

        visit({QStringLiteral("/backup"), QStringLiteral("backup-screen")});
        openPicker(QStringLiteral("Choose backup to inspect"), {{"objectName", "backup-choose"}});
        openPicker(QStringLiteral("the backup folder"), {{"objectName", "backup-choose-folder"}});

        visit({QStringLiteral("/add"), QStringLiteral("add-edit-screen")});
        openPicker(QStringLiteral("a cover from a file"), {{"objectName", "add-gallery"}});

        // A backup made by hand is offered to save first, then the share
        // sheet shows, whose own save opens the chooser again.
        visit({QStringLiteral("/backup"), QStringLiteral("backup-screen")});
        device->call(QStringLiteral("click"), {{"objectName", "backup-create"}});
        ASSERT_TRUE(waitFor({{"objectName", "file-chooser-list"}}, 60000)) << "the backup's save";
        expectPicker(QStringLiteral("the backup's save"));
        ASSERT_TRUE(waitFor({{"objectName", "share-save-copy"}}, 60000)) << "the backup's share sheet";
        openPicker(QStringLiteral("the share sheet's save"), {{"objectName", "share-save-copy"}});
        device->call(QStringLiteral("key"), {{"key", "Escape"}});
        EXPECT_TRUE(gone({{"objectName", "share-save-copy"}}));
        expectCleanLog(QStringLiteral("the share sheet"));
    }

    void walk(bool signedIn)
    {
        for (const Route &route : routes(signedIn))
            visit(route);
        walkSideBar();
        walkSettings(signedIn);
        walkDialogs(signedIn);
        walkPickers();
        const QString name = QStringLiteral("walk-%1.png").arg(signedIn ? "signed-in" : "signed-out");
        device->call(QStringLiteral("screenshot"), {{"path", QDir(test::screenshotDir()).filePath(name)}});
    }

    DeviceProcess *device = nullptr;
    QString bookUuid;

private:
    qsizetype m_logSeen = 0;
};

TEST_F(ApplicationWalk, EveryScreenDialogAndPickerSignedOutThenSignedIn)
{
    {
        SCOPED_TRACE("signed out");
        walk(false);
    }

    // Registered through the account screen, as a new user does it.
    visit({QStringLiteral("/account"), QStringLiteral("account-auth-form")});
    device->call(QStringLiteral("click"), {{"objectName", "account-switch-mode"}});
    device->call(QStringLiteral("type"), {{"objectName", "account-email"}, {"text", kWalkEmail}, {"clear", true}});
    device->call(QStringLiteral("type"),
                 {{"objectName", "account-password"}, {"text", kWalkPassword}, {"clear", true}});
    device->call(QStringLiteral("click"), {{"objectName", "account-submit"}});
    // Signing in opens the account's library, for which every screen is
    // made anew.
    const bool signedIn = test::waitUntil(
        [&] { return device->call(QStringLiteral("state"))[QLatin1String("signedIn")].toBool(); }, 60s);
    if (!signedIn) {
        shootFailure(QStringLiteral("registering"));
        FAIL() << "registering through the account screen did not sign in";
    }
    ASSERT_TRUE(test::waitUntil(
        [&] { return device->call(QStringLiteral("library"))[QLatin1String("library")].toString() != u"local-v1"; }, 60s));
    ASSERT_TRUE(waitFor({{"objectName", "veltrane-app"}}));
    bookUuid = device->call(QStringLiteral("addCopy"), {{"title", "A Walk in the Account"}})["uuid"].toString();
    ASSERT_TRUE(server.userIdOf(kWalkEmail).has_value()) << "the server saw no registration";
    expectCleanLog(QStringLiteral("registering"));

    {
        SCOPED_TRACE("signed in");
        walk(true);
    }
}

} // namespace
} // namespace veltrane
