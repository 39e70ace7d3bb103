#pragma once

#include <QByteArray>
#include <QCoroFwd>
#include <QString>

#include <chrono>
#include <optional>

namespace veltrane {

// Where a secret was looked for and what came back.
enum class KeyringStatus {
    ok,          // found (read) or stored (write)
    notFound,    // the keyring answered and holds no such entry
    unavailable, // no keyring answered in time, or it refused
};

struct KeyringReply {
    KeyringStatus status = KeyringStatus::unavailable;
    QString secret; // only with ok, for a read
    QString detail; // the platform's own words on a failure, for logs
};

// Small secrets (our settings key) in the operating system's keyring.
class Keyring {
public:
    virtual ~Keyring() = default;
    virtual QCoro::Task<KeyringReply> readSecret(QString name) = 0;
    virtual QCoro::Task<KeyringReply> writeSecret(QString name, QString secret) = 0;
};

// The OS keyring through QtKeychain: Secret Service on Linux, Credential
// Manager on Windows. QtKeychain has no time-out and a locked keyring with a
// display can wait for a prompt for ever, so every job gets our own deadline;
// a job that misses it reads as unavailable and is left to finish (and delete
// itself) in the background. The insecure plaintext fallback stays off.
class SystemKeyring : public Keyring {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{3000};

    explicit SystemKeyring(QString service = QStringLiteral("Veltrane"),
                           std::chrono::milliseconds timeout = kDefaultTimeout);

    QCoro::Task<KeyringReply> readSecret(QString name) override;
    QCoro::Task<KeyringReply> writeSecret(QString name, QString secret) override;

    // Removes an entry; for tests that clean up after a real keyring.
    QCoro::Task<KeyringReply> deleteSecret(QString name);

private:
    QString m_service;
    std::chrono::milliseconds m_timeout;
};

// The fallback where no keyring answers: a key file readable by the user
// alone (0600), written atomically. Its one line names the store it belongs
// to and holds the key as hex.
namespace KeyFile {
struct Contents {
    QByteArray storeId; // raw bytes
    QByteArray key;     // raw bytes
};
// nullopt when the file does not exist; throws SecureStoreError when it
// exists but cannot be read or is not a key file.
std::optional<Contents> read(const QString &path);
// Replaces the file atomically with mode 0600; throws SecureStoreError.
void write(const QString &path, const Contents &contents);
} // namespace KeyFile

} // namespace veltrane
