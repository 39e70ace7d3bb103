#pragma once

// A test account signed in as a finished sign-in leaves it in the settings
// store: what the services read their account and token from.
#include "data/api/auth_session.h"
#include "data/settings/settings_store.h"
#include "support/async.h"

#include <QString>

namespace veltrane::test {

// Saves the session of account `userId` on `apiBase` and returns it as the
// store reads it back (its generation included).
inline AuthSession signIn(const SettingsStore &store, const QString &apiBase, qint64 userId = 7,
                          const QString &token = QStringLiteral("tok"),
                          const QString &email = QStringLiteral("a@example.org"))
{
    runTask(store.saveSession(apiBase, email, token, userId));
    return *runTask(store.session());
}

} // namespace veltrane::test
