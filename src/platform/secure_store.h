#pragma once

#include "util/errors.h"

#include <QCoroFwd>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <coroutine>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace veltrane {

class Keyring;

// A failure of the platform's secure key-value store: the sealed file could
// not be read or written, or its key is out of reach right now.
class SecureStoreError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old or the new file: a temporary file beside it (mode 0600) is written,
// flushed and synced, then renamed over the target, and the folder is synced.
// Throws SecureStoreError; the target is untouched on failure.
void writeFileAtomically(const QString &path, const QByteArray &bytes);

// A first-in, first-out lock for asynchronous work on the interface thread.
// A turn is held by the Guard that acquire() yields; destroying the guard (also
// by an exception unwinding the holder's frame) passes the turn on.
class AsyncQueueLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncQueueLock *lock) : m_lock(lock) {}
        Guard(Guard &&other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
        Guard &operator=(Guard &&other) noexcept;
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }
        void release();

    private:
        AsyncQueueLock *m_lock = nullptr;
    };

    class Awaiter {
    public:
        Awaiter(AsyncQueueLock *lock, bool deferred) : m_lock(lock), m_deferred(deferred) {}
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        Guard await_resume() noexcept { return Guard(m_lock); }

    private:
        AsyncQueueLock *m_lock;
        bool m_deferred;
    };

    // The turn comes after every earlier caller's. With deferred (the
    // default) the holder always resumes from the event loop, never inside
    // the call that queued it; otherwise a free lock is taken at once.
    Awaiter acquire(bool deferred = true) { return Awaiter(this, deferred); }

    bool busy() const { return m_busy || !m_waiting.empty(); }

private:
    void unlock();
    void pump();

    bool m_busy = false;
    bool m_scheduled = false;
    std::deque<std::coroutine_handle<>> m_waiting;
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

    QCoro::Task<void> write(QString key, QString value);
    QCoro::Task<void> remove(QString key);
};

// Test double: values in memory. Each operation first yields to the event
// loop, like the real store, so interleavings show; failures can be armed.
class InMemorySecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> apply(QList<Change> changes) override;

    // The next `count` reads (or batches of changes) fail with a SecureStoreError.
    void failReads(int count) { m_failReads = count; }
    void failWrites(int count) { m_failWrites = count; }

    // Direct access for test set-up and checks; bypasses failures and counts.
    QHash<QString, QString> &values() { return m_values; }
    int writeCount() const { return m_writes; }
    int readCount() const { return m_reads; }

private:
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
class SealedFileStore : public SecureStore {
public:
    static constexpr const char *kDefaultFileName = "secure-settings.sealed";

    // Without a keyring (nullptr) new files keep their key in the key file.
    SealedFileStore(QString directory, std::shared_ptr<Keyring> keyring,
                    QString fileName = QString::fromLatin1(kDefaultFileName));
    ~SealedFileStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> apply(QList<Change> changes) override;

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
