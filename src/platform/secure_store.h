#pragma once

#include "platform/atomic_file.h"

#include <QCoroFwd>
#include <QHash>
#include <QList>
#include <QString>

#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace veltrane {

class Keyring;

// The sealed file's key is kept in the system keyring, which did not hand it
// out (missing, locked or no keyring running): nothing can be read or saved
// until it does. The file is left as it is.
class KeyringKeyUnavailableError : public SecureStoreError {
public:
    using SecureStoreError::SecureStoreError;
};

// The platform's secure key-value store: text keys mapped to text values.
// Every operation completes when the store has finished; a failure is a
// SecureStoreError, and a failed change leaves every value as it was.
class SecureStore {
public:
    // One change of a batch: a value to store, or nullopt to delete the key.
    using Change = std::pair<QString, std::optional<QString>>;

    virtual ~SecureStore() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Applies all changes as one: either every one of them lands or none.
    virtual QCoro::Task<void> apply(QList<Change> changes) = 0;

    // The stored values of `keys` (nullopt for a missing one), given to
    // `plan`, which returns the changes to make of them; the read, the plan
    // and the changes are one step, with no other write in between (for the
    // sealed file, none of another process either). The plan runs once, on
    // the calling thread; when it throws, nothing is written.
    using Values = QHash<QString, std::optional<QString>>;
    using Plan = std::function<QList<Change>(const Values &)>;
    virtual QCoro::Task<void> update(QStringList keys, Plan plan);

    QCoro::Task<void> write(QString key, QString value);
    QCoro::Task<void> remove(QString key);
};

// Test double: values in memory. Each operation first yields to the event
// loop, like the real store, so interleavings show; failures can be armed.
class InMemorySecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> apply(QList<Change> changes) override;
    QCoro::Task<void> update(QStringList keys, Plan plan) override;

    // The next `count` reads (or batches of changes) fail with a SecureStoreError.
    void failReads(int count) { m_failReads = count; }
    void failWrites(int count) { m_failWrites = count; }

    // Direct access for test set-up and checks; bypasses failures and counts.
    QHash<QString, QString> &values() { return m_values; }
    int writeCount() const { return m_writes; }
    int readCount() const { return m_reads; }

private:
    // A failure set up by the test, else the changes, counted as one write.
    void applyNow(const QList<Change> &changes);
    QHash<QString, QString> m_values;
    int m_failReads = 0;
    int m_failWrites = 0;
    int m_writes = 0;
    int m_reads = 0;
};

// The real store: one file sealed with XChaCha20-Poly1305 (a fresh random
// nonce for every write) and replaced atomically (temporary file, fsync,
// rename). The file's header records where its key lives: in the OS keyring,
// or, where no keyring answered when the file was first made, in a user-only
// key file beside it. A keyring-held key that cannot be fetched now makes
// every operation fail; the file is then never rewritten under a new key.
//
// Other processes may use the same file. A read takes the file afresh when
// it changed since it was last read; every change re-reads it under a lock
// file beside it (`<file>.lock`), applies itself to what it found and writes
// it before the lock is let go, so no write puts back a value that another
// process changed.
class SealedFileStore : public SecureStore {
public:
    static constexpr const char *kDefaultFileName = "secure-settings.sealed";

    // Without a keyring (nullptr) new files keep their key in the key file.
    SealedFileStore(QString directory, std::shared_ptr<Keyring> keyring,
                    QString fileName = QString::fromLatin1(kDefaultFileName));
    ~SealedFileStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> apply(QList<Change> changes) override;
    QCoro::Task<void> update(QStringList keys, Plan plan) override;

    QString filePath() const;
    QString keyFilePath() const;

    // After the keyring failed to hand out the key, operations fail at once
    // with the same error for this long before the keyring is asked again,
    // so a keyring that hangs costs one time-out, not one per setting read.
    static constexpr std::chrono::milliseconds kDefaultKeyringRetry{10000};
    void setKeyringRetryInterval(std::chrono::milliseconds interval);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace veltrane
