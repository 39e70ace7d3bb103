// The movement editor's recovery draft against a crash: the whole
// application in a child process, input typed into the editor, the process
// SIGKILLed once the draft is in the sealed settings file, and the next
// start offering "Restore draft" with that input.
#include "data/movements/movement_draft.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/device_keyring.h"
#include "support/device_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::DeviceOptions;
using test::DeviceProcess;

// The notes of the drafts in the folder's sealed settings, read from a copy
// while the device runs: opening the store in place would clear the
// device's unfinished temporary file.
QStringList storedDraftNotes(const QString &documents, const QString &scratch)
{
    QDir().mkpath(scratch);
    for (const char *name : {SealedFileStore::kDefaultFileName, test::FileKeyring::kDefaultFileName}) {
        const QString target = QDir(scratch).filePath(QString::fromLatin1(name));
        QFile::remove(target);
        if (!QFile::copy(QDir(documents).filePath(QString::fromLatin1(name)), target))
            return {};
    }
    std::shared_ptr<SecureStore> store = test::deviceSecureStore(scratch);
    const std::optional<QString> text = test::runTask(store->read(QStringLiteral("movementDraftsV1")));
    QStringList notes;
    const std::optional<Json> list = text ? tryParseJson(*text) : std::nullopt;
    if (!list || !list->is_array())
        return notes;
    for (const Json &entry : *list)
        notes.append(toQ(entry["draft"]["notes"].get<std::string>()));
    return notes;
}

TEST(MovementDraftCrash, TypedInputIsOfferedAgainAfterTheApplicationWasKilled)
{
    test::TempDir root;
    DeviceOptions options;
    options.documents = root.file(QStringLiteral("device"));
    options.origin = options.serverBase = QStringLiteral("https://127.0.0.1:1");
    options.display = qEnvironmentVariable("VELTRANE_E2E_DISPLAY");
    DeviceProcess::seedWelcomeSeen(options.documents);
    DeviceProcess device(options, QStringLiteral("crash"));
    ASSERT_TRUE(device.start());

    const QString uuid = device.call(QStringLiteral("addCopy"), {{"title", "Dune"}})["uuid"].toString();
    const QString notes = QStringLiteral("Lent to Sam at the station");
    device.call(QStringLiteral("trackCopy"), {{"uuid", uuid}});
    device.call(QStringLiteral("wait"), {{"objectName", "movement-notes"}});
    device.call(QStringLiteral("type"), {{"objectName", "movement-person"}, {"text", "Sam"}});
    device.call(QStringLiteral("type"), {{"objectName", "movement-notes"}, {"text", notes}});
    EXPECT_EQ(device.call(QStringLiteral("text"), {{"objectName", "movement-notes"}})["text"].toString(), notes);
    // Killed only once the last keystroke's draft is on disk.
    ASSERT_TRUE(test::waitUntil([&] { return storedDraftNotes(options.documents, root.file(QStringLiteral("copy"))).contains(notes); }));

    device.kill();
    ASSERT_TRUE(device.start());
    device.call(QStringLiteral("trackCopy"), {{"uuid", uuid}});
    device.call(QStringLiteral("wait"), {{"objectName", "movement-restore-draft"}});
    EXPECT_EQ(device.call(QStringLiteral("text"), {{"objectName", "movement-notes"}})["text"].toString(), QString());
    device.call(QStringLiteral("click"), {{"objectName", "movement-restore-draft"}});
    device.call(QStringLiteral("wait"), {{"objectName", "movement-restore-draft"}, {"gone", true}});
    EXPECT_EQ(device.call(QStringLiteral("text"), {{"objectName", "movement-notes"}})["text"].toString(), notes);
    EXPECT_EQ(device.call(QStringLiteral("text"), {{"objectName", "movement-person"}})["text"].toString(),
              QStringLiteral("Sam"));
    // Restoring records nothing.
    for (const QJsonValue &row : device.call(QStringLiteral("copies"))["copies"].toArray()) {
        if (row[QLatin1String("uuid")].toString() == uuid) {
            EXPECT_EQ(row[QLatin1String("ownership")].toString(), QStringLiteral("active"));
        }
    }
    EXPECT_EQ(device.quit(), 0);
}

} // namespace
} // namespace veltrane
