// Our own file and folder chooser (where the desktop has no portal) in the
// real application under Xvfb: reached by keys alone and through the
// accessibility interface a screen reader uses. The path field goes to a
// typed folder, arrows and Return walk the rows, every row and the way up
// carry names and answer the press action, and inside a folder its own
// "Use backup folder" takes it. Pictures of the folder and the file
// chooser in every look.
#include "platform/file_chooser.h"
#include "platform/file_chooser_dialog.h"
#include "platform/file_picker.h"
#include "screen/screen_context.h"
#include "support/temp_dir.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::AccessibilityProbe;
using veltrane::test::waitUntil;

namespace {

struct PickRun {
    bool done = false;
    std::optional<QString> chosen;
};

QCoro::Task<void> pickFolderInto(FilePicker *picker, UiHost *host, PickRun *out)
{
    out->chosen = co_await picker->pickFolder(QStringLiteral("Use backup folder"), host);
    out->done = true;
}

QCoro::Task<void> pickCsvInto(FilePicker *picker, UiHost *host, PickRun *out)
{
    out->chosen = co_await picker->pickFile(PickedFileType::csv, host);
    out->done = true;
}

class FileChooserUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        for (const char *folder : {"Backups/2026", "Backups/Older", "Letters"})
            ASSERT_TRUE(QDir(root.path()).mkpath(QString::fromUtf8(folder)));
        for (const char *file : {"Letters/books.csv", "Letters/notes.txt"}) {
            QFile f(root.file(QString::fromUtf8(file)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(openWindow({.activate = true, .library = QStringLiteral("local-v1")}));
        host = homeShell()->context()->uiHost();
    }
    void TearDown() override { closeOpenPopup(); }

    QQuickItem *focused() const { return window->activeFocusItem(); }
    // The keys are in the list (on its current row, as a list view gives them).
    bool inList() const
    {
        QQuickItem *list = item(QStringLiteral("file-chooser-list"));
        return list && list->hasActiveFocus();
    }
    std::string focusName() const
    {
        QQuickItem *f = focused();
        return f ? (f->objectName() + QStringLiteral(" ") + QString::fromLatin1(f->metaObject()->className())).toStdString()
                 : std::string("nothing");
    }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(window, k, mods); }
    // Types into the focused field as the keyboard does.
    void typeText(const QString &text) { test::typeKeys(window, text); }
    // The shown rows' accessible names, in order.
    QStringList rowNames() const
    {
        QStringList out;
        for (int i = 0;; ++i) {
            QQuickItem *row = item(QStringLiteral("file-chooser-row-%1").arg(i));
            if (!row)
                return out;
            out << AccessibilityProbe::name(row);
        }
    }
    QString folderShown() const
    {
        QQuickItem *path = item(QStringLiteral("file-chooser-path"));
        return path ? path->property("text").toString() : QString();
    }

    test::TempDir root;
    UiHost *host = nullptr;
    // Members: a pick still open when a check fails ends as the window goes.
    PickRun run;
    PickRun second;
    // Our own dialog: no bus, so no portal.
    DesktopFilePicker picker{std::make_shared<DesktopFileChooser>(QDBusConnection(QStringLiteral("no-bus")))};
};

} // namespace

TEST_F(FileChooserUi, AFolderChosenByKeysAndByTheAccessiblePress)
{
    QCoro::Task<void> task = pickFolderInto(&picker, host, &run);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("file-chooser-list")) != nullptr; }));
    test::settleWindow(window);
    // It opens on the list, for the arrows.
    ASSERT_TRUE(waitUntil([&] { return inList(); }));
    QQuickItem *up = item(QStringLiteral("file-chooser-up"));
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(AccessibilityProbe::name(up), QStringLiteral("Up to the parent folder"));
    EXPECT_EQ(AccessibilityProbe::name(item(QStringLiteral("file-chooser-path"))), QStringLiteral("Folder path"));
    EXPECT_EQ(AccessibilityProbe::name(item(QStringLiteral("file-chooser-accept"))), QStringLiteral("Use backup folder"));

    // The path field: Shift+Tab reaches it from the list; a typed folder opens.
    key(Qt::Key_Backtab);
    ASSERT_EQ(focused(), item(QStringLiteral("file-chooser-path")));
    key(Qt::Key_A, Qt::ControlModifier);
    typeText(root.path());
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return folderShown() == root.path(); }));
    EXPECT_EQ(rowNames(), (QStringList{"Folder Backups", "Folder Letters"}));

    // Tab to the rows, Down and Return into a folder, and its own accepting
    // button still takes it.
    key(Qt::Key_Tab);
    ASSERT_TRUE(inList()) << focusName();
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return folderShown() == root.file(QStringLiteral("Backups")); }));
    EXPECT_EQ(rowNames(), (QStringList{"Folder 2026", "Folder Older"}));
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return folderShown() == root.file(QStringLiteral("Backups/Older")); }));
    EXPECT_TRUE(item(QStringLiteral("file-chooser-empty"))->isVisible());
    key(Qt::Key_Backspace);
    ASSERT_TRUE(waitUntil([&] { return folderShown() == root.file(QStringLiteral("Backups")); }));

    // The press action, as a screen reader sends it: a row opens, the way up goes up.
    ASSERT_TRUE(AccessibilityProbe::press(up));
    ASSERT_TRUE(waitUntil([&] { return folderShown() == root.path(); }));
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("file-chooser-row-0"))));
    ASSERT_TRUE(waitUntil([&] { return folderShown() == root.file(QStringLiteral("Backups")); }));
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("file-chooser-row-0"))));
    ASSERT_TRUE(waitUntil([&] { return folderShown() == root.file(QStringLiteral("Backups/2026")); }));
    QQuickItem *accept = item(QStringLiteral("file-chooser-accept"));
    ASSERT_NE(accept, nullptr);
    EXPECT_TRUE(accept->isEnabled());
    shootEveryLook(QStringLiteral("file-chooser-folder"));
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("file-chooser-accept"))));
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    EXPECT_EQ(run.chosen, root.file(QStringLiteral("Backups/2026")));
    EXPECT_TRUE(waitUntil([&] { return item(QStringLiteral("file-chooser-list")) == nullptr; }));
}

TEST_F(FileChooserUi, AFileReachedByKeysAloneAndEscapeCancels)
{
    QCoro::Task<void> task = pickCsvInto(&picker, host, &run);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("file-chooser-list")) != nullptr; }));
    test::settleWindow(window);
    EXPECT_EQ(AccessibilityProbe::name(item(QStringLiteral("file-chooser-path"))), QStringLiteral("Folder or file path"));
    key(Qt::Key_Backtab);
    key(Qt::Key_A, Qt::ControlModifier);
    typeText(root.file(QStringLiteral("Letters")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return folderShown() == root.file(QStringLiteral("Letters")); }));
    // Only the kind asked for is offered.
    EXPECT_EQ(rowNames(), QStringList{QStringLiteral("File books.csv")});
    EXPECT_EQ(item(QStringLiteral("file-chooser-filter"))->property("text").toString(), QStringLiteral("Shows: CSV files (*.csv)"));
    shootEveryLook(QStringLiteral("file-chooser-file"));
    key(Qt::Key_Tab);
    ASSERT_TRUE(inList()) << focusName();
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    EXPECT_EQ(run.chosen, root.file(QStringLiteral("Letters/books.csv")));

    // Escape closes it with nothing chosen.
    QCoro::Task<void> again = pickCsvInto(&picker, host, &second);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("file-chooser-list")) != nullptr; }));
    test::settleWindow(window);
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return second.done; }));
    EXPECT_EQ(second.chosen, std::nullopt);
}
