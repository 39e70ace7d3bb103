// The desktop file picker's dialog model: the type filters it asks for and
// what counts as a choice.
#include "platform/file_picker.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace veltrane;

// Both calls to choose() ask the dialog to close, but a choice is recorded only for the local
// file. The https URL leaves chosen() without a value and accounts for the first closeRequested;
// the file URL yields a plain path and accounts for the second. A caller must therefore look at
// chosen() after closing instead of taking the close as success.
TEST(FilePicker, NamesItsTypesAndTakesOnlyLocalChoices)
{
    EXPECT_EQ(FilePicker::nameFilter(PickedFileType::csv), QStringLiteral("CSV (*.csv)"));
    EXPECT_EQ(FilePicker::nameFilter(PickedFileType::backup), QStringLiteral("Veltrane backup (*.vlt-backup)"));

    FilePickerChoice file(false, {FilePicker::nameFilter(PickedFileType::csv)}, QStringLiteral("Choose"), QString());
    QSignalSpy closing(&file, &HostedDialog::closeRequested);
    file.choose(QUrl(QStringLiteral("https://example.com/export.csv")));
    EXPECT_FALSE(file.chosen()) << "a remote address is no file";
    file.choose(QUrl::fromLocalFile(QStringLiteral("/home/reader/export.csv")));
    EXPECT_EQ(file.chosen(), QStringLiteral("/home/reader/export.csv"));
    EXPECT_EQ(closing.count(), 2);

    FilePickerChoice folder(true, {}, QStringLiteral("Choose a folder"), QStringLiteral("Use this folder"));
    EXPECT_TRUE(folder.folder());
    EXPECT_EQ(folder.acceptLabel(), QStringLiteral("Use this folder"));
}
