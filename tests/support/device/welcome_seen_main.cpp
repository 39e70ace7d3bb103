// veltrane_welcome_seen DOCUMENTS: marks the welcome guide seen in the
// settings of the documents folder, as the application keeps them without a
// keyring (the key in the key file beside them), so that the real binary
// started over it opens on the shelf rather than under the guide.
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DOCUMENTS\n", argv[0]);
        return 2;
    }
    const QString documents = QString::fromLocal8Bit(argv[1]);
    try {
        QDir().mkpath(documents);
        auto store = std::make_shared<veltrane::SealedFileStore>(documents, nullptr);
        veltrane::test::runTask(veltrane::SettingsStore(store).setSeenWelcome());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "the settings could not be written: %s\n", e.what());
        return 1;
    }
    return 0;
}
