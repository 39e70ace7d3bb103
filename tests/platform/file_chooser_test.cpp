// The desktop's file chooser: the portal's requests as a fake portal on a
// bus of the test's own receives them, the answers it sends back through the
// request object, the fall back to our own dialog where no portal chooser
// answers, and that dialog's model (what it lists, where it goes, what it
// takes) over a folder the test makes.
#include "platform/cover_picker.h"
#include "platform/file_chooser.h"
#include "platform/file_chooser_dialog.h"
#include "platform/file_picker.h"
#include "platform/share_sheet.h"
#include "support/model_tester.h"
#include "support/async.h"
#include "support/fake_file_chooser_portal.h"
#include "support/fake_ui_host.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeFileChooserPortal;
using veltrane::test::waitUntil;

namespace {

// How one chooser call ended. An empty chosen also stands for a cancel, so error is what tells a
// failure from it.
struct ChooserRun {
    bool done = false;
    std::optional<QString> chosen;
    std::exception_ptr error;
};

// Runs one choice as a coroutine beside the test body. The request and fallback are taken by value
// because they must survive its suspensions; the chooser and the result are plain pointers, so the
// caller keeps both alive until done is set.
QCoro::Task<void> chooseInto(FileChooser *chooser, FileChooserRequest request, ChooserDialogShow fallback,
                             ChooserRun *out)
{
    try {
        out->chosen = co_await chooser->choose(std::move(request), std::move(fallback));
    } catch (...) {
        out->error = std::current_exception();
    }
    // Set last on both paths, so a test that sees it can rely on the other two fields being final.
    out->done = true;
}

// A fake portal on a private bus, and the application's side of it.
class PortalChooserTest : public ::testing::Test {
protected:
    // Skipping or failing here keeps the test body from running, so the tests can use the chooser
    // without checking it.
    void SetUp() override
    {
        if (!bus.running())
            GTEST_SKIP() << "no dbus-daemon";
        ASSERT_TRUE(host.start(bus.connect(QStringLiteral("portal-side"))));
        chooser = std::make_unique<DesktopFileChooser>(bus.connect(QStringLiteral("app-side")));
    }
    FakeFileChooserPortal &portal() { return host.portal(); }

    // Declared first and so destroyed last: the daemon is still there while the host and the
    // chooser go away.
    test::PrivateBus bus;
    test::FakeFileChooserPortalHost host;
    test::FakeUiHost ui;
    // Tests that need a shared owner release this pointer into one; it is null from then on.
    std::unique_ptr<DesktopFileChooser> chooser;
};

} // namespace

TEST(FileChooserFilters, QtFormToPortalForm)
{
    struct Row {
        const char *filter;
        const char *name;
        QStringList globs;
    };
    // The text before the brackets is the name and the words inside are the globs, so "Images
    // (*.jpg *.jpeg *.png)" gives "Images" and three globs. Without a name, or without brackets,
    // the glob serves as its own name, and an empty filter gives neither.
    const Row rows[] = {
        {"CSV (*.csv)", "CSV", {"*.csv"}},
        {"Images (*.jpg *.jpeg *.png)", "Images", {"*.jpg", "*.jpeg", "*.png"}},
        {"*.vlt-backup (*.vlt-backup)", "*.vlt-backup", {"*.vlt-backup"}},
        {"(*.txt)", "*.txt", {"*.txt"}},
        {"*.md", "*.md", {"*.md"}},
        {"", "", {}},
    };
    for (const Row &row : rows) {
        const PortalFilter f = portalFilterOf(QString::fromUtf8(row.filter));
        EXPECT_EQ(f.name, QString::fromUtf8(row.name)) << row.filter;
        EXPECT_EQ(f.globs, row.globs) << row.filter;
    }
}

TEST(FilePicker, AsksForItsTypesAndAFolderWithItsLabel)
{
    EXPECT_EQ(FilePicker::nameFilter(PickedFileType::csv), QStringLiteral("CSV files (*.csv)"));
    EXPECT_EQ(FilePicker::nameFilter(PickedFileType::backup), QStringLiteral("Veltrane backups (*.vlt-backup)"));
    const FileChooserRequest file = DesktopFilePicker::fileRequest(PickedFileType::backup);
    EXPECT_EQ(file.mode, FileChooserMode::openFile);
    EXPECT_EQ(file.nameFilters, QStringList{QStringLiteral("Veltrane backups (*.vlt-backup)")});
    const FileChooserRequest folder = DesktopFilePicker::folderRequest(QStringLiteral("Use backup folder"));
    EXPECT_EQ(folder.mode, FileChooserMode::openFolder);
    EXPECT_EQ(folder.acceptLabel, QStringLiteral("Use backup folder"));
    EXPECT_EQ(DesktopCoverPicker::galleryRequest().nameFilters, DesktopCoverPicker::nameFilters());
}

// The handle the portal wants for the window a chooser stays over: X11's
// window id in hex; nothing the portal could use elsewhere.
TEST(FileChooserParent, TheWindowsHandleAsThePortalReadsIt)
{
    struct Row {
        const char *platform;
        quintptr id;
        const char *handle;
    };
    // The id is written in lower-case hex without a 0x prefix. An id of 0 gives an empty handle
    // even on xcb, and so does every other platform listed, whatever id comes with it.
    const Row rows[] = {
        {"xcb", 0x3a00007, "x11:3a00007"},
        {"xcb", 0xff, "x11:ff"},
        {"xcb", 0, ""},
        {"wayland", 0x3a00007, ""},
        {"offscreen", 0x3a00007, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.platform);
        EXPECT_EQ(portalParentWindow(QString::fromLatin1(row.platform), row.id), QString::fromLatin1(row.handle));
    }
}

// Every kind of file the application picks or saves, named for people in
// the chooser's list of filters, with its glob as the pattern.
TEST_F(PortalChooserTest, EveryFilterIsNamedAsPeopleReadIt)
{
    struct Row {
        const char *what;
        FileChooserRequest request;
        const char *name;
        const char *pattern;
    };
    // Every letter of a suffix becomes a pair of both cases, so "*.csv" is sent as
    // "*.[cC][sS][vV]", while the dot and the hyphen of "vlt-backup" stay as they are. For saved
    // files the filter follows the suffix of the path: an unknown one is named after itself, as
    // "EPUB files", and a missing one admits everything.
    const Row rows[] = {
        {"CSV import", DesktopFilePicker::fileRequest(PickedFileType::csv), "CSV files", "*.[cC][sS][vV]"},
        {"restore", DesktopFilePicker::fileRequest(PickedFileType::backup), "Veltrane backups",
         "*.[vV][lL][tT]-[bB][aA][cC][kK][uU][pP]"},
        {"cover", DesktopCoverPicker::galleryRequest(), "Images", "*.[jJ][pP][gG]"},
        {"saved backup", saveCopyRequest(QStringLiteral("/tmp/veltrane-1.vlt-backup"), {}), "Veltrane backups",
         "*.[vV][lL][tT]-[bB][aA][cC][kK][uU][pP]"},
        {"saved report", saveCopyRequest(QStringLiteral("/tmp/veltrane_inventory_1.csv"), {}), "CSV files",
         "*.[cC][sS][vV]"},
        {"saved web report", saveCopyRequest(QStringLiteral("/tmp/veltrane_inventory_1.html"), {}), "Web pages",
         "*.[hH][tT][mM][lL]"},
        {"saved picture", saveCopyRequest(QStringLiteral("/tmp/veltrane-shelf-personality.png"), {}), "PNG images",
         "*.[pP][nN][gG]"},
        {"saved file of no known kind", saveCopyRequest(QStringLiteral("/tmp/notes.epub"), {}), "EPUB files",
         "*.[eE][pP][uU][bB]"},
        {"saved file without a suffix", saveCopyRequest(QStringLiteral("/tmp/README"), {}), "All files", "*"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Drops the previous row's request, so the count of one below belongs to this row.
        portal().requests.clear();
        // Response 1 with no places is the user's cancel. It ends the call with an empty result,
        // which is enough here because only the request sent is of interest.
        portal().answers.enqueue({1, {}});
        EXPECT_EQ(test::runTask(chooser->choose(row.request, hostedChooserOn(&ui))), std::nullopt);
        ASSERT_EQ(portal().requests.size(), 1);
        const FakeFileChooserPortal::Request &r = portal().requests.first();
        EXPECT_EQ(r.filterNames(), QStringList{QString::fromLatin1(row.name)});
        const auto filters = r.filters();
        ASSERT_EQ(filters.size(), 1);
        // The assertions stop the test before the indexing below could run past an empty list.
        ASSERT_FALSE(filters[0].second.isEmpty());
        // The 0 marks the pattern as a glob rather than a MIME type. Only the first pattern is
        // compared, so the images row checks just its jpg entry.
        EXPECT_EQ(filters[0].second.first(), std::make_pair(0u, QString::fromLatin1(row.pattern)));
    }
}

// A folder through the portal: OpenFile with directory set, the accepting
// label and a token the answer's path is made of; no dialog of our own.
TEST_F(PortalChooserTest, AFolderIsTheDesktopsOwnChooser)
{
    // Response 0 is success. The place comes back as a percent-encoded URL, so "Backups%20here"
    // must reach the caller as the plain path "Backups here".
    portal().answers.enqueue({0, {QStringLiteral("file:///home/reader/Backups%20here")}});
    // Ownership moves from the fixture to the picker, so the fixture's chooser must not be used
    // after this line.
    DesktopFilePicker picker(std::shared_ptr<FileChooser>(chooser.release()));
    const std::optional<QString> chosen = test::runTask(picker.pickFolder(QStringLiteral("Use backup folder"), &ui));
    EXPECT_EQ(chosen, QStringLiteral("/home/reader/Backups here"));
    ASSERT_EQ(portal().requests.size(), 1);
    const FakeFileChooserPortal::Request &r = portal().requests.first();
    EXPECT_EQ(r.method, QStringLiteral("OpenFile"));
    EXPECT_EQ(r.title, QStringLiteral("Choose a folder"));
    EXPECT_EQ(r.options.value(QStringLiteral("directory")), true);
    EXPECT_EQ(r.options.value(QStringLiteral("multiple")), false);
    EXPECT_EQ(r.options.value(QStringLiteral("accept_label")), QStringLiteral("Use backup folder"));
    EXPECT_FALSE(r.options.value(QStringLiteral("handle_token")).toString().isEmpty());
    EXPECT_TRUE(ui.hostedDialogs.isEmpty());
}

// A file of one type: the filter in the portal's form, letter case aside
// (a camera's IMG.JPG); a cancel is a cancel, not a reason to ask again.
TEST_F(PortalChooserTest, AFileOfOneTypeAndACancel)
{
    DesktopCoverPicker covers({}, std::shared_ptr<FileChooser>(chooser.release()));
    portal().answers.enqueue({1, {}});
    // The cancel must come back as an empty result from the one request; a second one would raise
    // the count checked below.
    EXPECT_EQ(test::runTask(covers.pick(CoverPickSource::gallery, 800, &ui)), std::nullopt);
    ASSERT_EQ(portal().requests.size(), 1);
    const FakeFileChooserPortal::Request &r = portal().requests.first();
    EXPECT_EQ(r.method, QStringLiteral("OpenFile"));
    // For a file the option is left out altogether rather than sent as false.
    EXPECT_FALSE(r.options.contains(QStringLiteral("directory")));
    const auto filters = r.filters();
    ASSERT_EQ(filters.size(), 1);
    EXPECT_EQ(filters[0].first, QStringLiteral("Images"));
    // Six globs in their given order, from jpg to heif, all under the single name "Images".
    ASSERT_EQ(filters[0].second.size(), 6);
    EXPECT_EQ(filters[0].second[0], std::make_pair(0u, QStringLiteral("*.[jJ][pP][gG]")));
    EXPECT_EQ(filters[0].second[5], std::make_pair(0u, QStringLiteral("*.[hH][eE][iI][fF]")));
    EXPECT_TRUE(ui.hostedDialogs.isEmpty());
}

// A save: SaveFile with the suggested name and the folder it starts in.
TEST_F(PortalChooserTest, ASaveSuggestsTheNameAndFolder)
{
    // The user saves under another name than the suggested one, and the result must be the place
    // answered, not the suggestion.
    portal().answers.enqueue({0, {QStringLiteral("file:///home/reader/Documents/kept.vlt-backup")}});
    FileChooserRequest request;
    request.mode = FileChooserMode::saveFile;
    request.title = QStringLiteral("Save a copy");
    request.fileName = QStringLiteral("veltrane-17.vlt-backup");
    request.folder = QStringLiteral("/home/reader/Documents");
    request.nameFilters = {QStringLiteral("*.vlt-backup (*.vlt-backup)")};
    EXPECT_EQ(test::runTask(chooser->choose(request, hostedChooserOn(&ui))),
              QStringLiteral("/home/reader/Documents/kept.vlt-backup"));
    const FakeFileChooserPortal::Request &r = portal().requests.first();
    EXPECT_EQ(r.method, QStringLiteral("SaveFile"));
    EXPECT_EQ(r.options.value(QStringLiteral("current_name")), QStringLiteral("veltrane-17.vlt-backup"));
    EXPECT_EQ(r.currentFolder(), QStringLiteral("/home/reader/Documents"));
    // This option belongs to opening files and must not be sent with a save.
    EXPECT_FALSE(r.options.contains(QStringLiteral("multiple")));
}

// The answer may come long after the call: the request stays open (the
// desktop's dialog on show) until the user is done; a place that is no
// local file counts as nothing chosen.
TEST_F(PortalChooserTest, TheAnswerComesWhenTheUserIsDone)
{
    // With hold set the fake leaves the request unanswered until the test calls answer.
    portal().hold = true;
    ChooserRun run;
    // The task is only started here. It makes progress while the waits below process events, and
    // the result it writes to lives in this scope.
    QCoro::Task<void> task = chooseInto(chooser.get(), DesktopFilePicker::fileRequest(PickedFileType::csv),
                                        hostedChooserOn(&ui), &run);
    ASSERT_TRUE(waitUntil([&] { return portal().open() == 1; }));
    // Leaves time for a chooser that would give up early to do so; the call must still be pending
    // afterwards.
    test::settleEvents(100);
    EXPECT_FALSE(run.done);
    // The response says success, but the place is a web address. It must end as an empty result,
    // without an error and without our own dialog opening instead.
    ASSERT_TRUE(portal().answer({0, {QStringLiteral("https://example.com/export.csv")}}));
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    EXPECT_FALSE(run.error);
    EXPECT_EQ(run.chosen, std::nullopt);
    EXPECT_TRUE(ui.hostedDialogs.isEmpty());
}

// No chooser behind the portal, no portal on the bus, no bus: our own
// dialog, through the view's host, with the same request.
TEST_F(PortalChooserTest, WithoutAPortalChooserOurOwnDialogShows)
{
    // Starts a folder choice on the given chooser, waits until our own dialog is hosted, accepts
    // it as it stands and checks the result. The request names no folder, so the dialog starts in
    // the home folder and that is what gets chosen. A failed ASSERT returns from this lambda only,
    // not from the test.
    auto fallbackShows = [&](FileChooser &c, const char *what) {
        ChooserRun run;
        QCoro::Task<void> task =
            chooseInto(&c, DesktopFilePicker::folderRequest(QStringLiteral("Use backup folder")), hostedChooserOn(&ui), &run);
        ASSERT_TRUE(waitUntil([&] { return ui.openHostedDialog<FileChooserDialogModel>() != nullptr; })) << what;
        EXPECT_EQ(ui.hostedDialogs.last().source, FileChooserDialogModel::source());
        FileChooserDialogModel *model = ui.openHostedDialog<FileChooserDialogModel>();
        EXPECT_TRUE(model->folderMode());
        EXPECT_EQ(model->acceptLabel(), QStringLiteral("Use backup folder"));
        model->accept();
        ASSERT_TRUE(waitUntil([&] { return run.done; })) << what;
        EXPECT_FALSE(run.error) << what;
        EXPECT_EQ(run.chosen, QDir::homePath()) << what;
    };
    // The portal answers "could not show one".
    portal().answers.enqueue({2, {}});
    fallbackShows(*chooser, "failed request");
    EXPECT_EQ(portal().requests.size(), 1);

    DesktopFileChooser lonely(bus.connect(QStringLiteral("no-portal")));
    // Looks up the already open connection by its name instead of making a new one. Only the
    // connection that owns the portal's name can give it up.
    QDBusConnection(QStringLiteral("portal-side")).unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    fallbackShows(lonely, "no portal");

    DesktopFileChooser unconnected{QDBusConnection(QStringLiteral("never-connected"))};
    fallbackShows(unconnected, "no bus");
    // Still the single request from the first case: neither of the later choosers reached the fake
    // portal.
    EXPECT_EQ(portal().requests.size(), 1);
}

// --- Our own dialog ---------------------------------------------------------------

namespace {

class ChooserDialogTest : public ::testing::Test {
protected:
    // Builds a small tree in which each name tests a rule: mixed case for the sorting, a suffix in
    // capitals for the filter, dot names for hiding, and a nested folder and file that must not
    // show up at the top.
    void SetUp() override
    {
        for (const char *folder : {"b-folder", "A folder", "A folder/inner", ".hidden-folder"})
            ASSERT_TRUE(QDir(root.path()).mkpath(QString::fromUtf8(folder)));
        for (const char *file : {"notes.txt", "export.csv", "SHOUT.CSV", ".hidden.csv", "A folder/inside.csv"}) {
            QFile f(root.file(QString::fromUtf8(file)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    }

    // Every request starts in the test's own folder unless a test changes it; without filters all
    // kinds of file are admitted.
    FileChooserRequest request(FileChooserMode mode, QStringList filters = {}) const
    {
        FileChooserRequest r;
        r.mode = mode;
        r.title = QStringLiteral("Choose");
        r.nameFilters = std::move(filters);
        r.folder = root.path();
        return r;
    }

    // Reads the rows in order through one role. By default this is the accessible name, which says
    // "Folder" or "File" before the name, so one comparison covers kind, name and order.
    static QStringList shown(FileChooserDialogModel &m, int role = FolderEntriesModel::AccessibleNameRole)
    {
        QStringList out;
        for (int i = 0; i < m.entries()->rowCount(); ++i)
            out << m.entries()->data(m.entries()->index(i), role).toString();
        return out;
    }
    // The row of a plain name in the current listing, or -1 if it is not shown. A row goes stale
    // as soon as the dialog shows another folder, so the tests look it up right before using it.
    static int rowOf(FileChooserDialogModel &m, const QString &name)
    {
        return int(shown(m, FolderEntriesModel::NameRole).indexOf(name));
    }

    test::TempDir root;
};

} // namespace

TEST_F(ChooserDialogTest, FoldersFirstThenTheFilesItsFiltersAdmitEachNamed)
{
    FileChooserDialogModel files(request(FileChooserMode::openFile, {QStringLiteral("CSV (*.csv)")}));
    EXPECT_EQ(files.folder(), root.path());
    // Folders come first, and each group is sorted without regard to case: by character code
    // "SHOUT.CSV" would stand before "export.csv". The glob is matched the same way, so the
    // capitals pass. "notes.txt" fails the filter, the dot names are hidden, and "inside.csv" lies
    // a level deeper.
    EXPECT_EQ(shown(files), (QStringList{"Folder A folder", "Folder b-folder", "File export.csv", "File SHOUT.CSV"}));
    EXPECT_EQ(files.acceptLabel(), QStringLiteral("Open"));
    EXPECT_EQ(files.filterText(), QStringLiteral("CSV (*.csv)"));

    FileChooserDialogModel folders(request(FileChooserMode::openFolder));
    EXPECT_EQ(shown(folders), (QStringList{"Folder A folder", "Folder b-folder"}));
    EXPECT_EQ(folders.acceptLabel(), QStringLiteral("Use this folder"));

    // Without filters the text file appears too, but hidden files still stay out.
    FileChooserDialogModel everything(request(FileChooserMode::openFile));
    EXPECT_TRUE(shown(everything).contains(QStringLiteral("File notes.txt")));
    EXPECT_FALSE(shown(everything).contains(QStringLiteral("File .hidden.csv")));
}

// Inside a folder its own accepting button still takes it: the folder on show.
TEST_F(ChooserDialogTest, AFolderChooserTakesTheFolderItShows)
{
    FileChooserDialogModel m(request(FileChooserMode::openFolder));
    test::ModelTester tester(m.entries());
    QSignalSpy closing(&m, &HostedDialog::closeRequested);
    // Activating a folder row opens it without choosing anything; the chooser finishes only on
    // accept below.
    m.activate(rowOf(m, QStringLiteral("A folder")));
    EXPECT_EQ(m.folder(), root.file(QStringLiteral("A folder")));
    EXPECT_EQ(shown(m), QStringList{QStringLiteral("Folder inner")});
    EXPECT_TRUE(m.canGoUp());
    m.up();
    EXPECT_EQ(m.folder(), root.path());
    m.activate(rowOf(m, QStringLiteral("A folder")));
    // Row 0 is now "inner", yet the result is "A folder": a folder chooser takes the folder on
    // show and ignores the row.
    m.accept(0);
    EXPECT_EQ(m.chosen(), root.file(QStringLiteral("A folder")));
    EXPECT_EQ(closing.count(), 1);
    // Done: nothing more changes it.
    m.cancel();
    m.up();
    EXPECT_EQ(m.chosen(), root.file(QStringLiteral("A folder")));
    EXPECT_EQ(closing.count(), 1);
}

TEST_F(ChooserDialogTest, ThePathFieldGoesToAFolderOrTakesAFile)
{
    FileChooserDialogModel m(request(FileChooserMode::openFile, {QStringLiteral("CSV (*.csv)")}));
    test::ModelTester tester(m.entries());
    // A relative path is resolved against the folder on show, here the test's root.
    m.goTo(QStringLiteral("A folder/inner"));
    EXPECT_EQ(m.folder(), root.file(QStringLiteral("A folder/inner")));
    // A blank path does nothing and leaves no message.
    m.goTo(QStringLiteral("  ") );
    EXPECT_EQ(m.message(), QString());
    // A path that does not exist explains itself in the message and leaves the folder where it
    // was.
    m.goTo(root.file(QStringLiteral("nowhere")));
    EXPECT_EQ(m.message(), QStringLiteral("There is no folder or file at %1").arg(root.file(QStringLiteral("nowhere"))));
    EXPECT_EQ(m.folder(), root.file(QStringLiteral("A folder/inner")));
    // The file exists but does not match the filter, so it is refused with a message and nothing
    // is chosen.
    m.goTo(root.file(QStringLiteral("notes.txt")));
    EXPECT_EQ(m.message(), QStringLiteral("This file is not of the kind asked for: CSV (*.csv)"));
    EXPECT_FALSE(m.chosen());
    // A tilde means the home folder, and the successful move also clears the message left by the
    // refusal.
    m.goTo(QStringLiteral("~"));
    EXPECT_EQ(m.folder(), QDir::homePath());
    EXPECT_EQ(m.message(), QString());
    // An admitted file is chosen straight from the path field, with no press of the accepting
    // button. The path is absolute because the dialog now shows the home folder.
    m.goTo(root.file(QStringLiteral("A folder/inside.csv")));
    EXPECT_EQ(m.chosen(), root.file(QStringLiteral("A folder/inside.csv")));

    // The accepting button of a file chooser takes the file row, and a folder row opens.
    FileChooserDialogModel rows(request(FileChooserMode::openFile, {QStringLiteral("CSV (*.csv)")}));
    // A row of -1 means nothing is selected; a file chooser then asks for a file instead of
    // finishing.
    rows.accept(-1);
    EXPECT_EQ(rows.message(), QStringLiteral("Choose a file first."));
    rows.accept(rowOf(rows, QStringLiteral("b-folder")));
    EXPECT_EQ(rows.folder(), root.file(QStringLiteral("b-folder")));
    // Back to the root, since the next row lookup needs "SHOUT.CSV" in the current listing.
    rows.up();
    rows.accept(rowOf(rows, QStringLiteral("SHOUT.CSV")));
    EXPECT_EQ(rows.chosen(), root.file(QStringLiteral("SHOUT.CSV")));
}

TEST_F(ChooserDialogTest, TheTopHasNoWayUp)
{
    FileChooserRequest r = request(FileChooserMode::openFolder);
    r.folder = QStringLiteral("/");
    FileChooserDialogModel m(r);
    test::ModelTester tester(m.entries());
    EXPECT_FALSE(m.canGoUp());
    // Going up at the top is harmless: the folder stays "/".
    m.up();
    EXPECT_EQ(m.folder(), QStringLiteral("/"));
    // A start folder that is not there starts at home.
    r.folder = root.file(QStringLiteral("gone"));
    EXPECT_EQ(FileChooserDialogModel(r).folder(), QDir::homePath());
}

TEST_F(ChooserDialogTest, ASaveTakesTheTypedNameAndReplacesOnlyOnASecondPress)
{
    FileChooserRequest r = request(FileChooserMode::saveFile, {QStringLiteral("*.csv (*.csv)")});
    r.fileName = QStringLiteral("report.csv");
    FileChooserDialogModel m(r);
    test::ModelTester tester(m.entries());
    EXPECT_EQ(m.fileName(), QStringLiteral("report.csv"));
    EXPECT_EQ(m.acceptLabel(), QStringLiteral("Save"));
    // A file row gives its name; the folder stays.
    m.activate(rowOf(m, QStringLiteral("export.csv")));
    EXPECT_EQ(m.fileName(), QStringLiteral("export.csv"));
    // The file already exists, so the first press only warns and the dialog stays open; the second
    // press on the same name is the consent to replace it.
    m.accept();
    EXPECT_FALSE(m.finished());
    EXPECT_EQ(m.message(), QStringLiteral("“export.csv” already exists. Press Save again to replace it."));
    m.accept();
    EXPECT_EQ(m.chosen(), root.file(QStringLiteral("export.csv")));

    // Empty, blank, "..", and a name containing a separator are no file names. Each gets a fresh
    // model that starts with the good name "report.csv", so the refusal can come only from the
    // name set here.
    for (const char *bad : {"", "  ", "..", "a/b.csv"}) {
        FileChooserDialogModel named(r);
        named.setFileName(QString::fromUtf8(bad));
        named.accept();
        EXPECT_FALSE(named.finished()) << bad;
        EXPECT_EQ(named.message(), QStringLiteral("Type a file name.")) << bad;
    }
    // A path typed into the path field names the folder and the file at once.
    FileChooserDialogModel typed(r);
    // "new.csv" does not exist, so the path is split: the part before the last separator becomes
    // the folder and the rest the file name. Nothing is chosen yet.
    typed.goTo(QStringLiteral("A folder/new.csv"));
    EXPECT_EQ(typed.folder(), root.file(QStringLiteral("A folder")));
    EXPECT_EQ(typed.fileName(), QStringLiteral("new.csv"));
    // One press is enough here, as there is no file of that name to replace.
    typed.accept();
    EXPECT_EQ(typed.chosen(), root.file(QStringLiteral("A folder/new.csv")));
    // A name that is a folder opens it.
    FileChooserDialogModel folderName(r);
    // The typed name matches an existing folder, so accepting moves into it, and the save is still
    // open afterwards.
    folderName.setFileName(QStringLiteral("b-folder"));
    folderName.accept();
    EXPECT_EQ(folderName.folder(), root.file(QStringLiteral("b-folder")));
    EXPECT_FALSE(folderName.finished());
}
