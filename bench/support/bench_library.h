#pragma once

// Library files for the benchmarks that start the real application: every
// copy on the Library shelf (no wishlist, loaned, departed or removed
// copies), their content otherwise from the realistic generator.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/library_generator.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QString>

#include <memory>

namespace veltrane::bench {

// Creates the library file at `file` with `copies` plain copies.
inline QCoro::Task<void> writePlainLibrary(QString file, int copies)
{
    AppDatabase db(file);
    // The first job creates the schema; the generator fills the migrated file.
    auto fill = db.run(
        [](Connection &c, int n) {
            if (n > 0) {
                test::LibraryProfile profile;
                profile.copies = n;
                profile.wishlistPercent = 0;
                profile.loanedPercent = 0;
                profile.departedPercent = 0;
                profile.removedPercent = 0;
                test::generateLibrary(c, profile);
            }
            return 0;
        },
        copies);
    co_await fill;
    co_await db.close();
}

// The welcome guide would cover the shelf; a used library has seen it.
// Without a keyring the sealed settings keep their key in the key file,
// which the application finds the same way.
inline QCoro::Task<void> markWelcomeSeen(QString documents)
{
    auto store = std::make_shared<SealedFileStore>(documents, nullptr);
    SettingsStore settings(store);
    co_await settings.setSeenWelcome();
}

} // namespace veltrane::bench
