#pragma once

// A keyring kept in one user-only file, for device processes under test: the
// real keyring needs a session bus that test machines do not have, and a
// device must find its settings key again after a restart (or a SIGKILL) of
// its process. It holds the sealed settings file's key only, never a value
// of the settings.
#include "platform/keyring.h"

#include <QString>

#include <memory>

namespace veltrane {
class SecureStore;
}

namespace veltrane::test {

class FileKeyring : public Keyring {
public:
    static constexpr const char *kDefaultFileName = "test-keyring.json";

    explicit FileKeyring(QString path);

    QCoro::Task<KeyringReply> readSecret(QString name) override;
    QCoro::Task<KeyringReply> writeSecret(QString name, QString secret) override;

    const QString &path() const { return m_path; }

private:
    QString m_path;
};

// The documents folder's sealed settings file with its key in that
// folder's FileKeyring: the store a device process uses, and the one a
// test seeds before the process starts.
std::shared_ptr<SecureStore> deviceSecureStore(const QString &documents);

} // namespace veltrane::test
