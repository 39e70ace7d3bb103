// The backup screen's models on a registry's local library, with a scripted
// file picker and share sheet: the status tile's texts, the folder card's
// actions, and the share, inspect and restore part of the screen, each with
// a library switch under it.

#include "features/backup/backup_screen_model.h"
#include "features/backup/local_archive_controls_model.h"

#include "app/local_protection_lifecycle_model.h"
#include "app/veltrane_app_model.h"
#include "data/backup/backup_service.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/graph/task_entry.h"
#include "data/backup/local_backup_scheduler.h"
#include "data/settings/settings_store.h"
#include "platform/backup_fs.h"
#include "providers/backup_facet.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "support/async.h"
#include "support/fake_file_picker.h"
#include "support/fake_screen_context.h"
#include "support/registry_fixture.h"
#include "support/test_files.h"
#include "util/async.h"
#include "util/json.h"
#include "widgets/local_protection_tile_model.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veltrane {
namespace {

using test::runTask;
using test::waitUntil;

// A day in milliseconds: 24 * 60 * 60 * 1000.
constexpr qint64 backupDayMs = 86400000;
// The folder card and the backup screen show this same text after a cancel, so a change of wording
// touches both.
const QString backupCancelledText =
    QStringLiteral("Archive operation cancelled. Check the saved and inspected receipts for completed work.");

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Json backupJsonOf(const char *text) { return *tryParseJson(std::string(text)); }

TEST(LocalProtectionTile, TitlesInPrecedenceAndTheirSubtitles)
{
    // Day 1000 as the time of the last archive; the cases state now as an offset from it, so their
    // ages don't depend on the clock.
    const qint64 last = 1000 * backupDayMs;
    const std::string receipt = R"({"scopeId":"local-v1","destination":"/b","name":"1.vlt-backup","sha256":"aa"})";
    // Differs from the first receipt in the hash alone, so the "receipts differ" case fails if
    // only scope, folder and name are compared.
    const std::string other = R"({"scopeId":"local-v1","destination":"/b","name":"1.vlt-backup","sha256":"bb"})";
    // Builds a record with lastArchive set. The comma goes in only when there are further fields,
    // as record("") must give {"lastArchive":86400000000} and still parse.
    const auto record = [&](const std::string &fields) {
        return backupJsonOf(("{\"lastArchive\":" + std::to_string(last) + (fields.empty() ? "" : ",") + fields + "}").c_str());
    };
    // The age limit is a week and its end counts as old: 6 days read as recent, exactly 7 already
    // ask for a new backup, even with matching receipts. Matching receipts that are recent are the
    // one case marked verified. An archive issue replaces the subtitle but leaves the title to the
    // other rules.
    const struct {
        const char *name;
        Json status;
        bool failed;
        qint64 now;
        const char *title;
        const char *subtitleStart;
        bool verified;
    } cases[] = {
        {"never backed up", Json::object(), false, last, "Time for a backup", "No backup saved for this library yet.",
         false},
        {"unreadable", Json::object(), true, last, "Backup status unavailable", "No backup", false},
        {"saved, not inspected", record("\"savedReceipt\":" + receipt), false, last + 1, "Check your latest backup",
         "Last backup: ", false},
        {"receipts differ", record("\"savedReceipt\":" + receipt + ",\"inspectedReceipt\":" + other), false,
         last + 1, "Check your latest backup", "Last checked backup: ", false},
        {"no receipt, recent", record(""), false, last + 6 * backupDayMs, "Backed up recently", "Last backup: ", false},
        {"no receipt, old", record(""), false, last + 8 * backupDayMs, "Time for a backup", "Last backup: ", false},
        {"checked, exactly 7 days", record("\"savedReceipt\":" + receipt + ",\"inspectedReceipt\":" + receipt), false,
         last + 7 * backupDayMs, "Time for a backup", "Last checked backup: ", false},
        {"checked, recent", record("\"savedReceipt\":" + receipt + ",\"inspectedReceipt\":" + receipt), false,
         last + backupDayMs, "Backed up and checked", "Last checked backup: ", true},
        {"issue", record("\"archiveIssue\":\"The archive could not be saved.\""), false, last + 1,
         "Backed up recently", "The archive could not be saved.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LocalProtectionTileModel::Text t = LocalProtectionTileModel::describe(c.status, c.failed, c.now);
        EXPECT_EQ(t.title, QString::fromUtf8(c.title));
        EXPECT_TRUE(t.subtitle.startsWith(QString::fromUtf8(c.subtitleStart))) << t.subtitle.toStdString();
        EXPECT_EQ(t.checkedAndCurrent, c.verified);
    }
}

TEST(LocalArchiveControls, WeeklySubtitleAndProgress)
{
    EXPECT_EQ(LocalArchiveControlsModel::weeklySubtitleFor(backupJsonOf(R"({"enabled":false})"), 5),
              QStringLiteral("Saves a full backup each week while the app is open."));
    // The last archive was at time 0, so at day 8 the week has passed and the backup is due; at
    // day 1, below, the subtitle gives a coming time instead.
    EXPECT_EQ(LocalArchiveControlsModel::weeklySubtitleFor(backupJsonOf(R"({"enabled":true,"lastArchive":0})"), 8 * backupDayMs),
              QStringLiteral("Next backup is due now and runs while the app is open."));
    EXPECT_TRUE(LocalArchiveControlsModel::weeklySubtitleFor(backupJsonOf(R"({"enabled":true,"lastArchive":0})"), backupDayMs)
                    .startsWith(QStringLiteral("Next backup ")));

    // -1 stands for an indeterminate bar; it is returned both before any progress exists and when
    // the total of bytes is 0.
    EXPECT_EQ(LocalArchiveControlsModel::fractionOf(std::nullopt), -1);
    EXPECT_EQ(LocalArchiveControlsModel::labelOf(std::nullopt), QString::fromUtf8("Preparing backup\u2026"));
    const BackupProgress entriesOnly{QStringLiteral("Inspecting archive"), 3, 10, 0, 0};
    EXPECT_EQ(LocalArchiveControlsModel::fractionOf(entriesOnly), -1) << "no byte total: indeterminate";
    // 15 of 10 bytes is held at 1.0, so a total that was too low can't push the bar past its end.
    EXPECT_EQ(LocalArchiveControlsModel::fractionOf(BackupProgress{QStringLiteral("x"), 0, 0, 15, 10}), 1.0);
    EXPECT_EQ(LocalArchiveControlsModel::fractionOf(BackupProgress{QStringLiteral("x"), 0, 0, 5, 10}), 0.5);
}

// Runs the models on a real registry, database and folder, with the picker, the folder opener and
// the share sheet replaced. The members' order matters: they are destroyed in reverse, so the
// context goes before the registry it points to, and the registry before the temporary directory
// that holds its chosen folder.
class BackupModelsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(folder());
        QDir().mkpath(temporaryBase());
        const QString base = temporaryBase();
        // The picker and the list of opened addresses are captured as shared pointers, so the
        // facet built later works on the same objects the tests fill and read. They are captured
        // by value, without this, which keeps them alive as long as the options are.
        fixture.configure = [picker = picker, base, opened = opened](ProviderRegistry::Options &o) {
            o.filePicker = picker;
            o.replaceFacet<BackupFacet>([base, opened](ProviderRegistry &registry) {
                BackupFacet::Options options;
                options.scheduler.currencyTickMs = 5;
                // Work files go under the test's own directory, which lets temporaries() show
                // whether an operation left something behind.
                options.scheduler.temporaryBase = base;
                // Notes the address and then reports a refusal, so the open action takes its
                // failure path without starting a file manager.
                options.opener = [opened](const QUrl &url) {
                    opened->append(url);
                    return false;
                };
                return std::make_unique<BackupFacet>(registry, options);
            });
        };
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        // Five books are the base of the later counts: an inspected export reads "5 copies", and
        // "6 copies" after one more is added.
        fixture.addBooks(5);
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }

    QString folder() const { return files.file(QStringLiteral("chosen")); }
    // An archive of the open library, as the backup service writes one;
    // empty when the library has no backup service.
    QString exportedArchive(const QString &name)
    {
        const QString archive = files.file(name);
        const LibrarySession session(fixture.registry.get());
        auto backup = session.backup();
        if (!backup)
            return {};
        runTask(backup->service.exportScope(archive, nullptr, {}));
        return archive;
    }
    QString temporaryBase() const { return files.file(QStringLiteral("tmp")); }
    // Archives are put in a subfolder named after the library's scope, not directly in the chosen
    // folder.
    QString archiveFolder() const { return folder() + QStringLiteral("/Veltrane/local-v1"); }
    // Hidden files are listed too, so a dot file left by an unfinished save would also upset the
    // counts.
    QStringList archives() const { return QDir(archiveFolder()).entryList(QDir::Files | QDir::Hidden); }
    SettingsStore &settings() const { return *fixture.registry->facet<SettingsFacet>().settingsStoreProvider()->value(); }
    // Reads the store anew at each call and names local-v1 outright, so it still gives the old
    // library's record after a switch.
    Json record() const { return runTask(settings().libraryProtection(QStringLiteral("local-v1"))); }
    QStringList temporaries() const
    {
        // Lists folders as well as files, so an unpacked directory left behind is noticed too.
        return QDir(privateTempDirectory(temporaryBase())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
    // This sets the selection; the active scope follows asynchronously, so a test that depends on
    // the new library has to wait for it.
    void switchLibrary() const { fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered()); }

    // A model gets its context after construction, as the screens' models do here. The returned
    // object is a local of the test and so goes before the fixture's context and registry.
    template <typename Model>
    std::unique_ptr<Model> made()
    {
        auto model = std::make_unique<Model>();
        model->setContext(&context->context);
        return model;
    }

    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    std::shared_ptr<QList<QUrl>> opened = std::make_shared<QList<QUrl>>();
    test::TempDir files;
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
};

TEST_F(BackupModelsTest, ChoosingAFolderSavesOneAndSwitchingWeeklyOnSavesAnother)
{
    auto card = made<LocalArchiveControlsModel>();
    EXPECT_FALSE(card->hasFolder());
    // The answer has to be queued before the action, which asks the picker while it runs.
    picker->answers.enqueue(folder());
    runTask(card->_act(LocalArchiveControlsModel::Action::choose), std::chrono::seconds(60));
    ASSERT_EQ(picker->asked.size(), 1);
    EXPECT_EQ(picker->asked[0].acceptLabel, QStringLiteral("Use backup folder"));
    EXPECT_EQ(card->message(), QStringLiteral("Backup saved and checked."));
    EXPECT_EQ(card->messageTone(), 1);
    EXPECT_EQ(archives().size(), 1);
    Json r = record();
    // Choosing a folder saves one backup at once but leaves the weekly backup off.
    EXPECT_EQ(r["enabled"], false);
    EXPECT_EQ(r["destinationLabel"], folder().toStdString());
    // Equal receipts mean the archive just written was also inspected; the tile further down needs
    // this pair to call the backup checked.
    EXPECT_EQ(dumpJson(r["savedReceipt"]), dumpJson(r["inspectedReceipt"]));
    // The card learns of the folder through the record's status, which may arrive after the action
    // itself has ended.
    ASSERT_TRUE(waitUntil([&] { return card->hasFolder(); }));
    EXPECT_EQ(card->folderLabel(), folder());

    // Switching weekly on saves straight away instead of waiting a week, hence the second archive.
    runTask(card->_act(LocalArchiveControlsModel::Action::weekly, true), std::chrono::seconds(60));
    EXPECT_EQ(record()["enabled"], true);
    EXPECT_EQ(archives().size(), 2);
    EXPECT_FALSE(card->busy());
    EXPECT_TRUE(temporaries().isEmpty());

    auto tile = made<LocalProtectionTileModel>();
    ASSERT_TRUE(waitUntil([&] { return tile->title() == QStringLiteral("Backed up and checked"); }));
    EXPECT_EQ(tile->icon(), QStringLiteral("verified"));

    // The folder opener refuses here.
    runTask(card->_act(LocalArchiveControlsModel::Action::open));
    ASSERT_EQ(opened->size(), 1);
    EXPECT_EQ(card->message(),
              QStringLiteral("Could not save the backup. Choose the folder again and check there is free space. "
                             "Could not access the file or folder. Check access and available storage, then choose "
                             "it again."));
    EXPECT_EQ(card->messageTone(), 2);
}

TEST_F(BackupModelsTest, CardCancelAndAForcedSaveBesideTheWeeklyCheck)
{
    runTask(settings().chooseBackupDestination(QStringLiteral("local-v1"), folder(), folder()));
    auto card = made<LocalArchiveControlsModel>();

    // Cancel as soon as the work reports.
    QObject::connect(card.get(), &LocalArchiveControlsModel::changed, card.get(), [&] {
        // Any label other than the preparing text means the work has begun to report, so the
        // cancel lands in the middle of it and not before it starts.
        if (card->busy() && card->progressLabel() != QString::fromUtf8("Preparing backup\u2026"))
            card->cancel();
    });
    runTask(card->_act(LocalArchiveControlsModel::Action::save), std::chrono::seconds(60));
    EXPECT_EQ(card->message(), backupCancelledText);
    EXPECT_TRUE(archives().isEmpty());
    // A cancel is the user's choice, so it must not be stored as an issue that the status tile
    // would go on showing.
    EXPECT_TRUE(record()["archiveIssue"].is_null());
    // The handler would otherwise cancel this card's second save below as well.
    QObject::disconnect(card.get(), nullptr, card.get(), nullptr);

    // The weekly check runs (forced by the card's save of another model): a
    // second forced save finds its library's pass under way.
    auto other = made<LocalArchiveControlsModel>();
    bool asked = false;
    QObject::connect(other.get(), &LocalArchiveControlsModel::changed, other.get(), [&] {
        // The flag lets the second save start once, although changed is signalled many times
        // during a pass. It is set before the save starts, because that call can bring further
        // signals.
        if (!asked && other->busy() && other->message().startsWith(QStringLiteral("Creating"))) {
            asked = true;
            // Detached because a signal handler can't wait here: the pass it would wait for is the
            // one that is signalling.
            detach(card->_act(LocalArchiveControlsModel::Action::save), {});
        }
    });
    runTask(other->_act(LocalArchiveControlsModel::Action::save), std::chrono::seconds(60));
    ASSERT_TRUE(asked);
    // The card's save was detached, so the end of the other model's action says nothing about it.
    ASSERT_TRUE(waitUntil([&] { return !card->busy(); }));
    EXPECT_EQ(card->message(), QStringLiteral("A backup is already running, or the library or folder changed."));
    EXPECT_EQ(other->message(), QStringLiteral("Backup saved and checked."));
    // The second request is turned away, not queued, so the two saves leave one archive.
    EXPECT_EQ(archives().size(), 1);
}

TEST_F(BackupModelsTest, ASwitchDuringTheCardsSaveCancelsItAndShowsNothing)
{
    runTask(settings().chooseBackupDestination(QStringLiteral("local-v1"), folder(), folder()));
    auto card = made<LocalArchiveControlsModel>();
    bool switched = false;
    QObject::connect(card.get(), &LocalArchiveControlsModel::changed, card.get(), [&] {
        // Switches once, after the save has begun to report, so that there is work under way to
        // cancel.
        if (!switched && card->busy() && card->progressLabel() != QString::fromUtf8("Preparing backup\u2026")) {
            switched = true;
            switchLibrary();
        }
    });
    runTask(card->_act(LocalArchiveControlsModel::Action::save), std::chrono::seconds(60));
    EXPECT_TRUE(switched);
    // The user's own cancel shows a text, but here the result belongs to a library that is no
    // longer open, so the card stays silent.
    EXPECT_EQ(card->message(), QString());
    EXPECT_TRUE(archives().isEmpty());
    EXPECT_TRUE(temporaries().isEmpty());
    // Neither library gets blamed: the old one's record, read by its id, holds no issue from the
    // interrupted save.
    EXPECT_TRUE(record()["archiveIssue"].is_null());
}

TEST_F(BackupModelsTest, LifecycleChecksOnlyWhenNotSuspended)
{
    Json fields = Json::object();
    fields["enabled"] = true;
    runTask(settings().chooseBackupDestination(QStringLiteral("local-v1"), folder(), folder()));
    // The destination and the weekly switch are both needed; with either missing, an empty folder
    // below would prove nothing about the suspension.
    runTask(settings().setLibraryProtection(QStringLiteral("local-v1"), fields));
    bool paused = true;
    // Each tick asks whether the platform suspended the application; a
    // check that ran to its end says so through checking().
    int asked = 0;
    int checksEnded = 0;
    auto lifecycle = std::make_unique<LocalProtectionLifecycleModel>();
    // The check and the interval are set before the context, so the model uses them from its first
    // tick.
    lifecycle->setPausedCheck([&] {
        ++asked;
        return paused;
    });
    QObject::connect(lifecycle.get(), &LocalProtectionLifecycleModel::checkingChanged, lifecycle.get(), [&] {
        // Counts the changes to not checking, that is, ended checks, whether or not they saved
        // anything.
        if (!lifecycle->checking())
            ++checksEnded;
    });
    lifecycle->setCheckIntervalMs(20);
    lifecycle->setContext(&context->context);
    // Ticks asked while the context was being set are left out, so the wait covers three further
    // ones.
    const int askedAtStart = asked;
    ASSERT_TRUE(waitUntil([&] { return asked >= askedAtStart + 3; }, std::chrono::seconds(30)));
    EXPECT_FALSE(lifecycle->checking());
    EXPECT_EQ(checksEnded, 0);
    EXPECT_TRUE(archives().isEmpty()) << "suspended: no tick starts a check";

    paused = false;
    // The archive can be in the folder before its check has finished, so the wait needs both
    // conditions before the ended checks are counted.
    ASSERT_TRUE(waitUntil([&] { return archives().size() == 1 && !lifecycle->checking(); }, std::chrono::seconds(60)));
    // Not due again: the checks of later ticks save nothing more.
    const int endedAfterSave = checksEnded;
    // Two more checks have to end first; looking at the folder right away would pass even if a
    // later tick saved again.
    ASSERT_TRUE(waitUntil([&] { return checksEnded >= endedAfterSave + 2 && !lifecycle->checking(); },
                          std::chrono::seconds(60)));
    EXPECT_EQ(archives().size(), 1);
}

TEST_F(BackupModelsTest, ExportSharesTheFileAndADoublePressExportsOnce)
{
    auto screen = made<BackupScreenModel>();
    screen->createBackup();
    // Comes before the event loop has run again, so the first export is still busy and this press
    // must be dropped.
    screen->createBackup();
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }, std::chrono::seconds(60)));
    ASSERT_EQ(context->ui.shares.size(), 1);
    const ShareRequest &shared = context->ui.shares[0];
    EXPECT_EQ(shared.subject, QStringLiteral("Veltrane full backup"));
    ASSERT_EQ(shared.files.size(), 1);
    EXPECT_TRUE(QFileInfo(shared.files[0]).fileName().startsWith(QStringLiteral("veltrane-")));
    EXPECT_TRUE(QFileInfo::exists(shared.files[0])) << "the share target may still read it";
    EXPECT_EQ(screen->message(), QStringLiteral("Full backup created. Save the shared file somewhere safe."));
    const Json r = record();
    EXPECT_EQ(r["createdReceipt"]["scopeId"], "local-v1");
    // Two fields in all, against the four of a folder receipt: a shared file has no lasting
    // destination or name to record.
    EXPECT_EQ(r["createdReceipt"].size(), 2u);
}

TEST_F(BackupModelsTest, CancelledExportLeavesNoFile)
{
    auto screen = made<BackupScreenModel>();
    QObject::connect(screen.get(), &BackupScreenModel::changed, screen.get(), [&] {
        if (screen->busy() && screen->progressLabel() != QString::fromUtf8("Preparing backup\u2026"))
            screen->cancel();
    });
    // Runs the action as a task instead of through createBackup(), so the test waits for the
    // cancelled export to end.
    runTask(screen->_act(BackupScreenModel::Action::exportFile), std::chrono::seconds(60));
    EXPECT_EQ(screen->message(), backupCancelledText);
    EXPECT_TRUE(context->ui.shares.isEmpty());
    // A cancelled export shares nothing, so no share target needs the file and it has to be gone,
    // unlike after a successful export.
    EXPECT_TRUE(QDir(privateTempDirectory(temporaryBase()))
                    .entryList({QStringLiteral("veltrane-*.vlt-backup")}, QDir::Files)
                    .isEmpty());
}

TEST_F(BackupModelsTest, InspectingTheLatestSavedArchiveRecordsItAnyOtherChangesNothing)
{
    // A weekly pass saves one archive; another export is valid but not it.
    runTask(settings().chooseBackupDestination(QStringLiteral("local-v1"), folder(), folder()));
    auto card = made<LocalArchiveControlsModel>();
    runTask(card->_act(LocalArchiveControlsModel::Action::save), std::chrono::seconds(60));
    ASSERT_EQ(archives().size(), 1);
    const QString saved = archiveFolder() + QLatin1Char('/') + archives()[0];
    Json fields = Json::object();
    // A low value put in by hand, so that the time written by the inspection is sure to be
    // greater, even within the same millisecond as the save.
    fields["lastInspected"] = 5;
    runTask(settings().setLibraryProtection(QStringLiteral("local-v1"), fields));

    auto screen = made<BackupScreenModel>();
    picker->answers.enqueue(saved);
    runTask(screen->_act(BackupScreenModel::Action::inspect), std::chrono::seconds(60));
    EXPECT_EQ(picker->asked.last().type, PickedFileType::backup);
    EXPECT_EQ(screen->message(), QStringLiteral("This backup matches the latest one saved for this library."));
    EXPECT_GT(record()["lastInspected"].get<qint64>(), 5);
    EXPECT_TRUE(screen->hasInspection());
    EXPECT_EQ(screen->copiesText(), QStringLiteral("5 copies"));
    EXPECT_EQ(screen->contentsLine(), QString::fromUtf8("0 loans and moves \u00b7 0 cover photos"));
    // The inspection works from a copy of its own; its path is noted to see it removed once
    // another file is inspected.
    const QString firstCopy = screen->keptCopy();
    EXPECT_TRUE(QFileInfo::exists(firstCopy));

    // Makes the next export differ from the saved archive, so it is valid but doesn't match the
    // saved receipt.
    fixture.addBook(QStringLiteral("One more"));
    const QString other = files.file(QStringLiteral("other.vlt-backup"));
    {
        const LibrarySession session(fixture.registry.get());
        auto backup = session.backup();
        ASSERT_TRUE(backup);
        runTask(backup->service.exportScope(other, nullptr, {}));
    }
    // Taken after the export, so the comparison covers the inspection alone. The whole record is
    // compared, which also catches a changed lastInspected.
    const std::string before = dumpJson(record());
    picker->answers.enqueue(other);
    runTask(screen->_act(BackupScreenModel::Action::inspect), std::chrono::seconds(60));
    EXPECT_EQ(screen->message(), QStringLiteral("Backup file checked. It is not the latest backup saved for this "
                                                "library, but you can still restore it."));
    EXPECT_EQ(dumpJson(record()), before);
    EXPECT_EQ(screen->copiesText(), QStringLiteral("6 copies"));
    EXPECT_FALSE(QFileInfo::exists(firstCopy)) << "the copy kept before goes";

    // Restore, then open the recovered library.
    runTask(screen->_act(BackupScreenModel::Action::restore), std::chrono::seconds(60));
    ASSERT_TRUE(screen->hasRestored()) << screen->message().toStdString();
    EXPECT_TRUE(screen->message().startsWith(QStringLiteral("Restored as a separate recovered library.")));
    screen->openRecovered();
    EXPECT_EQ(context->navigator.visited.last(), QStringLiteral("go:/"));
    // The navigation is seen at once, but the recovered library becomes the active scope later.
    ASSERT_TRUE(waitUntil([&] {
        const auto &scope = fixture.registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        return scope.state() == AsyncState::value && scope.value().kind() == LibraryKind::recovered;
    }));
    EXPECT_FALSE(screen->hasInspection()) << "a library change drops the inspection";
    // With the inspection dropped, its kept copy has to go as well.
    ASSERT_TRUE(waitUntil([&] { return temporaries().isEmpty(); }));
}

// Choosing another file to inspect keeps "Open recovered library": only a
// change of library lets the restored one go.
TEST_F(BackupModelsTest, ARestoredLibraryStaysOfferedWhileAnotherFileIsInspected)
{
    const QString archive = exportedArchive(QStringLiteral("one.vlt-backup"));
    ASSERT_FALSE(archive.isEmpty());
    auto screen = made<BackupScreenModel>();
    picker->answers.enqueue(archive);
    runTask(screen->_act(BackupScreenModel::Action::inspect), std::chrono::seconds(60));
    runTask(screen->_act(BackupScreenModel::Action::restore), std::chrono::seconds(60));
    ASSERT_TRUE(screen->hasRestored()) << screen->message().toStdString();

    // The same archive serves again: what counts is a second inspection, not other contents.
    picker->answers.enqueue(archive);
    runTask(screen->_act(BackupScreenModel::Action::inspect), std::chrono::seconds(60));
    EXPECT_TRUE(screen->hasInspection());
    // The new inspection and the earlier restored library are held side by side; the library
    // change below ends the second.
    EXPECT_TRUE(screen->hasRestored());
    screen->openRecovered();
    ASSERT_TRUE(waitUntil([&] {
        const auto &scope = fixture.registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        return scope.state() == AsyncState::value && scope.value().kind() == LibraryKind::recovered;
    }));
    EXPECT_FALSE(screen->hasRestored()) << "the library changed";
}

// The manual backup's advice stays until a folder backup is checked after
// it; other changes of the record leave it.
TEST_F(BackupModelsTest, TheManualBackupsMessageGoesOnceALaterFolderBackupIsChecked)
{
    runTask(settings().chooseBackupDestination(QStringLiteral("local-v1"), folder(), folder()));
    auto card = made<LocalArchiveControlsModel>();
    runTask(card->_act(LocalArchiveControlsModel::Action::save), std::chrono::seconds(60));
    ASSERT_EQ(archives().size(), 1);

    auto screen = made<BackupScreenModel>();
    runTask(screen->_act(BackupScreenModel::Action::exportFile), std::chrono::seconds(60));
    const QString exported = QStringLiteral("Full backup created. Save the shared file somewhere safe.");
    ASSERT_EQ(screen->message(), exported);

    // A change of the record that is no new checked backup.
    Json on = Json::object();
    on["enabled"] = true;
    runTask(settings().setLibraryProtection(QStringLiteral("local-v1"), on));
    // The store was written directly, past the models, so the status has to be told to read it
    // again.
    fixture.registry->facet<SyncFacet>().protectionStatusProvider()->invalidate();
    // Once the card shows the switch, the changed record has reached the models; checking the
    // message sooner could pass before they had seen it.
    ASSERT_TRUE(waitUntil([&] { return card->weeklyOn(); }));
    EXPECT_EQ(screen->message(), exported);

    // A newer checked backup in the folder makes the advice about the shared file outdated, so the
    // message is cleared.
    runTask(card->_act(LocalArchiveControlsModel::Action::save), std::chrono::seconds(60));
    EXPECT_EQ(card->message(), QStringLiteral("Backup saved and checked."));
    EXPECT_TRUE(waitUntil([&] { return screen->message().isEmpty(); }));
}

// A cover that cannot go in: the export, the folder save and the card say
// how many pictures were left out, and the backups are made all the same.
TEST_F(BackupModelsTest, BackupsWithAMissingCoverSayWhatWasLeftOut)
{
    const LibrarySession session(fixture.registry.get());
    // Points one book at a picture file that does not exist, which gives the "1 missing" of the
    // sentence below.
    runTask(toTask(session.database()->run([](Connection &c) {
        c.execute("UPDATE books SET local_cover_path = ? WHERE rowid = 1",
                  QStringLiteral("assets/") + QString(64, u'c') + QStringLiteral(".jpg"));
    })));
    const QString sentence = QStringLiteral("1 cover picture was left out of this backup (1 missing); copies that use "
                                            "it restore without a cover.");
    auto screen = made<BackupScreenModel>();
    runTask(screen->_act(BackupScreenModel::Action::exportFile), std::chrono::seconds(60));
    EXPECT_EQ(screen->message(), QStringLiteral("Full backup created. Save the shared file somewhere safe. ") + sentence);

    // Its restore says which copies came back bare, and what the safety
    // backup of this library, taken first, left out.
    ASSERT_EQ(context->ui.shares.size(), 1);
    // The shared file is still there after the export and serves as the archive to restore.
    picker->answers.enqueue(context->ui.shares[0].files[0]);
    runTask(screen->_act(BackupScreenModel::Action::inspect), std::chrono::seconds(60));
    runTask(screen->_act(BackupScreenModel::Action::restore), std::chrono::seconds(60));
    ASSERT_TRUE(screen->hasRestored()) << screen->message().toStdString();
    // Counted in the database instead of written as a number, because the fixture's books without
    // a cover address count as well. The session still reads the previous library here, as a
    // restore doesn't open the recovered one.
    const std::int64_t bare = runTask(toTask(session.database()->run([](Connection &c) {
        return c.queryInt64("SELECT count(*) FROM books WHERE COALESCE(cover_url, '') = ''").value_or(0);
    })));
    EXPECT_EQ(screen->message(),
              QStringLiteral("Restored as a separate recovered library. Your previous library and the backup made just "
                             "before restoring are untouched. %1 copies came back without a cover picture. 1 cover "
                             "picture was left out of the backup made just before restoring (1 missing); copies that "
                             "use it restore without a cover.")
                  .arg(bare));

    runTask(settings().chooseBackupDestination(QStringLiteral("local-v1"), folder(), folder()));
    auto card = made<LocalArchiveControlsModel>();
    runTask(card->_act(LocalArchiveControlsModel::Action::save), std::chrono::seconds(60));
    EXPECT_EQ(card->message(), QStringLiteral("Backup saved and checked."));
    EXPECT_EQ(archives().size(), 1);
    // The card keeps its short success message and gives the left-out pictures in a separate
    // notice, which follows with the status.
    EXPECT_TRUE(waitUntil([&] { return card->coverNotice() == sentence; }));
}

// A library too large for one archive: the backup screen and the folder
// card say so with its size, not that a file is damaged or the folder full.
TEST_F(BackupModelsTest, ALibraryTooLargeForOneBackupFileIsToldSo)
{
    const LibrarySession session(fixture.registry.get());
    runTask(toTask(session.database()->run([](Connection &c) {
        // hex() gives two characters a byte, so each description has 35,000,000 and the pair
        // 70,000,000. Divided by 1,048,576 that is about 66.8, shown as 67 MB and above the limit
        // of 64 MB. The text is made inside SQLite, so the test need not build it.
        c.exec("INSERT INTO books (uuid, title, list, description) VALUES "
               "('big-1', 't', 0, hex(zeroblob(17500000))), ('big-2', 't', 0, hex(zeroblob(17500000)))");
    })));
    const QString sentence = QStringLiteral(
        "This library is too large for one backup file: its catalogue is 67 MB, and a backup holds at most 64 MB.");
    auto screen = made<BackupScreenModel>();
    runTask(screen->_act(BackupScreenModel::Action::exportFile), std::chrono::seconds(60));
    EXPECT_EQ(screen->message(), sentence);
    EXPECT_TRUE(context->ui.shares.isEmpty());

    runTask(settings().chooseBackupDestination(QStringLiteral("local-v1"), folder(), folder()));
    auto card = made<LocalArchiveControlsModel>();
    runTask(card->_act(LocalArchiveControlsModel::Action::save), std::chrono::seconds(60));
    EXPECT_EQ(card->message(), sentence);
    EXPECT_TRUE(archives().isEmpty());
    // Unlike a cancel, this failure is stored, as the next save would meet it again until the
    // library shrinks.
    EXPECT_EQ(record()["archiveIssue"], sentence.toStdString());
}

TEST_F(BackupModelsTest, ChosenFilesThatCannotBeInspected)
{
    const QString damaged = QStringLiteral(
        "This file has an unsupported or damaged format. Check the file and choose a supported complete export.");
    const QString access = QStringLiteral(
        "Could not access the file or folder. Check access and available storage, then choose it again.");
    const QString fifo = files.file(QStringLiteral("pipe.vlt-backup"));
    // Opening a pipe for reading normally blocks until someone writes to it, so a screen that
    // simply opened the chosen path would hang here instead of answering.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString large = files.file(QStringLiteral("large.vlt-backup"));
    {
        QFile f(large);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size to be refused. Growing the file by resize()
        // avoids writing that much data.
        ASSERT_TRUE(f.resize(BackupScreenModel::maxChosenBytes + 1));
    }
    // Begins like a zip entry but has no valid archive behind it, so a check of the first bytes
    // alone would let it through.
    const QString hostile = test::writeFile(files.file(QStringLiteral("hostile.vlt-backup")), "PK\x03\x04 not a zip");
    const struct {
        QString path;
        QString message;
    } cases[] = {{fifo, access}, {large, damaged}, {hostile, damaged}};
    // One model takes the three files in turn, so a refused file must also leave it ready for the
    // next.
    auto screen = made<BackupScreenModel>();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        picker->answers.enqueue(c.path);
        runTask(screen->_act(BackupScreenModel::Action::inspect), std::chrono::seconds(60));
        EXPECT_EQ(screen->message(), c.message);
        EXPECT_FALSE(screen->hasInspection());
        EXPECT_TRUE(temporaries().isEmpty()) << "nothing kept";
    }
}

TEST_F(BackupModelsTest, ASwitchDuringARestoreShowsNoLibraryAndNoMessage)
{
    const QString archive = exportedArchive(QStringLiteral("mine.vlt-backup"));
    ASSERT_FALSE(archive.isEmpty());
    auto screen = made<BackupScreenModel>();
    picker->answers.enqueue(archive);
    runTask(screen->_act(BackupScreenModel::Action::inspect), std::chrono::seconds(60));
    ASSERT_TRUE(screen->hasInspection());

    bool switched = false;
    QObject::connect(screen.get(), &BackupScreenModel::changed, screen.get(), [&] {
        // Waits for the restore's own progress text, so the switch falls within the restore and
        // not in its preparation.
        if (!switched && screen->busy() && screen->progressLabel().startsWith(QStringLiteral("Restoring"))) {
            switched = true;
            switchLibrary();
        }
    });
    runTask(screen->_act(BackupScreenModel::Action::restore), std::chrono::seconds(60));
    // Without this, a changed progress text would leave the switch undone and the test would no
    // longer cover it.
    EXPECT_TRUE(switched);
    EXPECT_FALSE(screen->hasRestored());
    EXPECT_EQ(screen->message(), QString());
    // The switch drops the inspection, and the removal of its copy may finish after the restore
    // action has returned.
    ASSERT_TRUE(waitUntil([&] { return temporaries().isEmpty(); }));
}

} // namespace
} // namespace veltrane
