/*
 * Keeps one list of secrets for the whole process and blots them out of messages. Both functions
 * take the same mutex, as Qt messages can come from any thread.
 */
#include "support/secrets_guard.h"

#include <QStringList>

#include <mutex>

namespace veltrane::test {

namespace {

struct Secrets {
    std::mutex mutex;
    QStringList list;
};

// Never destroyed: messages can come while static objects are torn down.
Secrets &secrets()
{
    static auto *s = new Secrets;
    return *s;
}

} // namespace

void addTestSecret(const QString &secret)
{
    if (secret.size() < 4)
        return;
    Secrets &s = secrets();
    // The mutex is not recursive: code under it must not log a message that leads back here.
    std::lock_guard lock(s.mutex);
    if (!s.list.contains(secret))
        s.list.append(secret);
}

bool redactTestSecrets(QString &message)
{
    Secrets &s = secrets();
    std::lock_guard lock(s.mutex);
    bool found = false;
    for (const QString &secret : std::as_const(s.list)) {
        if (message.contains(secret, Qt::CaseInsensitive)) {
            message.replace(secret, QStringLiteral("<secret>"), Qt::CaseInsensitive);
            found = true;
        }
    }
    return found;
}

} // namespace veltrane::test
