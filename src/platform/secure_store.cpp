/*
 * Stores text settings asynchronously, either in memory or sealed together in one encrypted file.
 * For the file, a change goes through update, which queues on the in-process lock, takes the lock
 * file, refreshes the cached values, runs the plan, seals the result and writes it on a worker. A
 * read uses the cache while the file's stamp is unchanged and otherwise reloads it under the
 * in-process lock. The header says whether the key is in the keyring or the key file. Coroutines
 * hold the shared State themselves, so it outlives the store object while they run.
 */
#include "platform/secure_store.h"

#include "platform/atomic_file.h"
#include "platform/keyring.h"
#include "platform/logging.h"
#include "util/async_queue_lock.h"
#include "util/json.h"
#include "util/worker_runner.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTimer>

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace veltrane {

// ---------------------------------------------------------------------------
// SecureStore

QCoro::Task<> SecureStore::write(QString key, QString value)
{
    QList<Change> changes;
    changes.append(Change{std::move(key), std::move(value)});
    co_await apply(std::move(changes));
}

// Reads the keys one after another, then applies the plan's changes as a separate step. A store
// that needs both to be one step has its own update, as the two below do.
QCoro::Task<> SecureStore::update(QStringList keys, Plan plan)
{
    Values values;
    for (const QString &key : keys) {
        std::optional<QString> value = co_await read(key);
        values.insert(key, std::move(value));
    }
    QList<Change> changes = plan(values);
    co_await apply(std::move(changes));
}

QCoro::Task<> SecureStore::remove(QString key)
{
    QList<Change> changes;
    changes.append(Change{std::move(key), std::nullopt});
    co_await apply(std::move(changes));
}

// ---------------------------------------------------------------------------
// InMemorySecureStore

namespace {
// Suspends even though the result is at hand, so the caller's event loop turns once before the
// operation goes on.
struct YieldToEventLoop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QTimer::singleShot(0, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};
} // namespace

QCoro::Task<std::optional<QString>> InMemorySecureStore::read(QString key)
{
    ++m_reads;
    co_await YieldToEventLoop{};
    // A count of 2 makes the next two reads or updates throw and lets the third through. Failed
    // attempts are counted in m_reads too.
    if (m_failReads > 0) {
        --m_failReads;
        throw SecureStoreError(QStringLiteral("The secure settings could not be read."));
    }
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> InMemorySecureStore::apply(QList<Change> changes)
{
    co_await YieldToEventLoop{};
    applyNow(changes);
}

QCoro::Task<> InMemorySecureStore::update(QStringList keys, Plan plan)
{
    ++m_reads;
    co_await YieldToEventLoop{};
    if (m_failReads > 0) {
        --m_failReads;
        throw SecureStoreError(QStringLiteral("The secure settings could not be read."));
    }
    // Nothing suspends from here to the end, so no other coroutine on this thread can change the
    // values between the plan and its changes.
    Values values;
    for (const QString &key : keys) {
        const auto it = m_values.constFind(key);
        values.insert(key, it == m_values.constEnd() ? std::nullopt : std::optional<QString>(*it));
    }
    QList<Change> changes = plan(values);
    // An empty plan neither counts as a write nor uses up a planned write failure.
    if (!changes.isEmpty())
        applyNow(changes);
}

void InMemorySecureStore::applyNow(const QList<Change> &changes)
{
    // The failure comes before the first change, so the changes are made all together or not at
    // all.
    if (m_failWrites > 0) {
        --m_failWrites;
        throw SecureStoreError(QStringLiteral("The secure settings could not be saved."));
    }
    for (const auto &[key, value] : changes) {
        if (value)
            m_values.insert(key, *value);
        else
            m_values.remove(key);
    }
    ++m_writes;
}

// ---------------------------------------------------------------------------
// SealedFileStore
//
// File layout: header (magic, format version, key source, store id), then a
// 24-byte nonce, then the XChaCha20-Poly1305 ciphertext of a JSON object of
// text values. The header is the additional data of the seal, so the recorded
// key source cannot be altered without the file failing to open.

namespace {
constexpr char kMagic[8] = {'V', 'L', 'T', 'S', 'E', 'A', 'L', '\n'};
constexpr char kFormatVersion = 1;
constexpr char kSourceKeyring = 'K';
constexpr char kSourceKeyFile = 'F';
constexpr int kStoreIdBytes = 16;
// 8 + 2 + 16 = 26 bytes: the version is at index 8, the key source at 9 and the store id from 10.
// The nonce follows at 26 and the ciphertext at 50.
constexpr int kHeaderBytes = int(sizeof kMagic) + 2 + kStoreIdBytes;
constexpr int kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr int kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr int kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// These lengths are part of the file format, so a library with others must not build.
static_assert(kKeyBytes == 32 && kNonceBytes == 24);

void ensureSodium()
{
    // Runs once per process, and its result is kept: after a failure each later call throws as
    // well. sodium_init gives 1 when the library was already started, which also counts as
    // success.
    static const bool ok = sodium_init() >= 0;
    if (!ok)
        throw SecureStoreError(QStringLiteral("The cryptographic library could not start."));
}

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(count));
    return bytes;
}

// data() detaches a shared buffer first, so only this array's own bytes are cleared. That is why
// state->key keeps its bytes when a local key assigned to it is wiped afterwards.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

// The store id gives 32 hex digits, so each store has an entry of its own and a new store does not
// overwrite the key of an earlier one.
QString keyringEntryName(const QByteArray &storeId)
{
    return QStringLiteral("settings-key-") + QString::fromLatin1(storeId.toHex());
}

QByteArray header(char source, const QByteArray &storeId)
{
    QByteArray h(kMagic, sizeof kMagic);
    h.append(kFormatVersion);
    h.append(source);
    h.append(storeId);
    return h;
}
} // namespace

namespace {

// What tells one version of the file from the next: every write puts a new
// file in place (a new inode), so a change shows even within one tick of the
// clock.
struct FileStamp {
    bool exists = false;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    bool operator==(const FileStamp &) const = default;
};

// A missing file gives the default stamp, and two of those are equal. A store loaded without a
// file therefore stays current until one appears.
FileStamp stampOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return FileStamp{true, qint64(info.st_size),
                     qint64(info.st_mtim.tv_sec) * 1000000000 + qint64(info.st_mtim.tv_nsec), quint64(info.st_ino)};
}

} // namespace

// While the store is current, values mirror the file. The key, store id and source belong together
// and are forgotten together; an empty key tells update to make a new one.
struct SealedFileStore::State {
    QString directory;
    QString fileName;
    std::shared_ptr<Keyring> keyring;
    AsyncQueueLock lock;

    // Turned off while a reload is under way. A reload that throws leaves it off, so the next call
    // tries again.
    bool loaded = false;
    QHash<QString, QString> values;
    // The last failure to get the key from the keyring, and when it happened.
    QString keyringFailure;
    QDeadlineTimer retryKeyringAfter;
    std::chrono::milliseconds keyringRetry = SealedFileStore::kDefaultKeyringRetry;
    // The file as it was when the values were read or written.
    FileStamp stamp;
    // Empty until a file was opened or the first write made a key.
    QByteArray key;
    QByteArray storeId;
    char source = 0;

    ~State() { wipe(key); }

    QString path() const { return QDir(directory).filePath(fileName); }
    QString lockPath() const { return path() + QStringLiteral(".lock"); }
    bool current() const { return loaded && stamp == stampOf(path()); }
    // Only the last extension is replaced: "a.b.dat" gives "a.b.key".
    QString keyPath() const { return QDir(directory).filePath(QFileInfo(fileName).completeBaseName() + QStringLiteral(".key")); }

    void forgetKey()
    {
        wipe(key);
        storeId.clear();
        source = 0;
    }
};

namespace {

using State = SealedFileStore::State;

// The path and the detail go to the log only; the exception carries the general message.
[[noreturn]] void failRead(const QString &path, const QString &detail, const QString &message)
{
    qCWarning(lcPlatform) << "secure settings:" << path << detail;
    throw SecureStoreError(message);
}

// A file that can never be opened again (damaged, or its key is gone for
// good) is moved aside rather than deleted, and the store starts afresh, so
// that one bad file cannot keep the user from saving anything ever again.
void setAside(State &state, const QString &why)
{
    const QString suffix = QStringLiteral(".unreadable-%1").arg(QDateTime::currentMSecsSinceEpoch());
    qCWarning(lcPlatform) << "secure settings:" << state.path() << why << "- moved aside to" << state.path() + suffix;
    if (!QFile::rename(state.path(), state.path() + suffix))
        failRead(state.path(), QStringLiteral("cannot be moved aside"),
                 QStringLiteral("The secure settings could not be read."));
    // The key file follows only when the sealed file used it, under the same suffix so that the
    // two can be matched. Callers that could read the header must set source from it first.
    if (QFile::exists(state.keyPath()) && state.source == kSourceKeyFile)
        QFile::rename(state.keyPath(), state.keyPath() + suffix);
    state.values.clear();
    state.forgetKey();
}

// One value that is not text refuses the whole object, and the caller then sets the file aside. An
// empty object is valid and gives no settings.
std::optional<QHash<QString, QString>> decodeValues(const QByteArray &plain)
{
    const auto json = tryParseJson(plain.toStdString());
    if (!json || !json->is_object())
        return std::nullopt;
    QHash<QString, QString> values;
    values.reserve(int(json->size()));
    for (auto it = json->begin(); it != json->end(); ++it) {
        if (!it.value().is_string())
            return std::nullopt;
        values.insert(toQ(it.key()), toQ(it.value().get_ref<const std::string &>()));
    }
    return values;
}

QByteArray seal(const State &state, const QHash<QString, QString> &values)
{
    // Sorting makes the order of insertion independent of the hash, whose own order is not fixed.
    QStringList keys = values.keys();
    std::sort(keys.begin(), keys.end());
    Json object = Json::object();
    for (const QString &k : keys)
        object[k.toStdString()] = values.value(k).toStdString();
    std::string text = dumpJson(object);

    const QByteArray head = header(state.source, state.storeId);
    // The key stays the same from write to write, so every seal needs a new nonce; one used twice
    // would break the encryption. 24 bytes are long enough to draw at random.
    const QByteArray nonce = randomBytes(kNonceBytes);
    QByteArray out = head + nonce;
    const qsizetype start = out.size();
    // The tag is appended to the ciphertext: 9 bytes of text make a file of 26 + 24 + 9 + 16 = 75
    // bytes.
    out.resize(start + qsizetype(text.size()) + kTagBytes);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char *>(out.data() + start), &written,
        reinterpret_cast<const unsigned char *>(text.data()), text.size(),
        reinterpret_cast<const unsigned char *>(head.constData()), size_t(head.size()), nullptr,
        reinterpret_cast<const unsigned char *>(nonce.constData()),
        reinterpret_cast<const unsigned char *>(state.key.constData()));
    sodium_memzero(text.data(), text.size());
    return out;
}

// Reads the file when it was not read yet or changed since (another process
// wrote it).
QCoro::Task<> ensureLoaded(std::shared_ptr<State> state)
{
    // Checked again under the lock, because the coroutine that held it before may already have
    // loaded the file.
    if (state->current())
        co_return;
    ensureSodium();
    const QString path = state->path();
    // Taken before the read: a write after it shows at the next check.
    const FileStamp stamp = stampOf(path);
    state->stamp = stamp;
    state->loaded = false;

    QFile file(path);
    // Without a file the store is empty. The old key is dropped too, so the next write starts with
    // a new key and store id.
    if (!stamp.exists) {
        state->values.clear();
        state->forgetKey();
        state->loaded = true;
        co_return;
    }
    if (!file.open(QIODevice::ReadOnly))
        failRead(path, file.errorString(), QStringLiteral("The secure settings could not be read."));
    QByteArray bytes = file.readAll();
    file.close();

    // The size test must come first: with at least 26 + 24 + 16 = 66 bytes, indexes 8 and 9 exist
    // and the plaintext length below cannot be negative.
    if (bytes.size() < kHeaderBytes + kNonceBytes + kTagBytes
        || !bytes.startsWith(QByteArray(kMagic, sizeof kMagic)) || bytes[8] != kFormatVersion
        || (bytes[9] != kSourceKeyring && bytes[9] != kSourceKeyFile)) {
        setAside(*state, QStringLiteral("is not a sealed settings file"));
        // The stamp still describes the file just moved away, so the next call looks again and
        // finds none.
        state->loaded = true;
        co_return;
    }
    const char source = bytes[9];
    const QByteArray storeId = bytes.mid(10, kStoreIdBytes);
    QByteArray key;

    if (source == state->source && storeId == state->storeId && !state->key.isEmpty()) {
        // Rewritten under the key it had: no need to ask for it again.
        key = state->key;
    } else if (source == kSourceKeyring) {
        // Until the retry time the last failure is repeated without asking, so that a silent
        // keyring does not make each read wait for its deadline.
        if (!state->keyringFailure.isEmpty() && !state->retryKeyringAfter.hasExpired())
            throw KeyringKeyUnavailableError(state->keyringFailure);
        auto keyring = state->keyring;
        KeyringReply reply;
        // Without a keyring the reply keeps its default status, unavailable, and takes the failure
        // branch below.
        if (keyring)
            reply = co_await keyring->readSecret(keyringEntryName(storeId));
        if (reply.status != KeyringStatus::ok) {
            // A locked Secret Service collection answers "not found" just as
            // a missing entry does, so neither is a reason to start over.
            state->keyringFailure = reply.status == KeyringStatus::notFound
                ? QStringLiteral("The key of the secure settings is missing from the system keyring.")
                : QStringLiteral("The secure settings are locked: the system keyring did not answer.");
            state->retryKeyringAfter.setRemainingTime(state->keyringRetry);
            qCWarning(lcPlatform) << "secure settings:" << path << "key not handed out by the keyring:" << reply.detail;
            throw KeyringKeyUnavailableError(state->keyringFailure);
        }
        state->keyringFailure.clear();
        // The entry must hold 64 hex digits for 32 bytes. Any other length throws and leaves the
        // sealed file in place, so a repaired entry can still open it.
        key = QByteArray::fromHex(reply.secret.toLatin1());
        if (key.size() != kKeyBytes)
            failRead(path, QStringLiteral("keyring entry is not a key"),
                     QStringLiteral("The key of the secure settings is damaged."));
    } else {
        // A damaged key file throws here and both files stay where they are. Only a missing key
        // file, or one with another id or key length, sets the store aside.
        const auto contents = KeyFile::read(state->keyPath());
        if (!contents || contents->storeId != storeId || contents->key.size() != kKeyBytes) {
            state->source = source;
            setAside(*state, contents ? QStringLiteral("key file belongs to another store")
                                      : QStringLiteral("key file is missing"));
            state->loaded = true;
            co_return;
        }
        key = contents->key;
    }

    const QByteArray head = bytes.left(kHeaderBytes);
    const auto *nonce = reinterpret_cast<const unsigned char *>(bytes.constData() + kHeaderBytes);
    const auto *cipher = reinterpret_cast<const unsigned char *>(bytes.constData() + kHeaderBytes + kNonceBytes);
    const auto cipherLen = size_t(bytes.size() - kHeaderBytes - kNonceBytes);
    // For a file of 75 bytes the ciphertext has 75 - 26 - 24 = 25 bytes and the plaintext 25 - 16
    // = 9.
    QByteArray plain(qsizetype(cipherLen - kTagBytes), Qt::Uninitialized);
    unsigned long long plainLen = 0;
    const bool opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
                            reinterpret_cast<unsigned char *>(plain.data()), &plainLen, nullptr, cipher,
                            cipherLen, reinterpret_cast<const unsigned char *>(head.constData()),
                            size_t(head.size()), nonce, reinterpret_cast<const unsigned char *>(key.constData()))
                        == 0;
    std::optional<QHash<QString, QString>> values;
    if (opened)
        values = decodeValues(plain);
    wipe(plain);
    // Empty both when the tag does not match and when the text is not an object of strings; opened
    // tells the log which it was.
    if (!values) {
        wipe(key);
        state->source = source;
        setAside(*state, opened ? QStringLiteral("holds no settings") : QStringLiteral("does not open with its key"));
        state->loaded = true;
        co_return;
    }
    // The state takes the new values and key only now, after the file has opened and decoded.
    state->values = std::move(*values);
    state->key = key;
    wipe(key);
    state->storeId = storeId;
    state->source = source;
    state->loaded = true;
}

// Makes the key of a new file: into the keyring when one answers, else into
// the key file. Until a write succeeded nothing refers to it.
QCoro::Task<> createKey(std::shared_ptr<State> state)
{
    QByteArray storeId = randomBytes(kStoreIdBytes);
    QByteArray key = randomBytes(kKeyBytes);
    auto keyring = state->keyring;
    KeyringReply reply;
    if (keyring)
        reply = co_await keyring->writeSecret(keyringEntryName(storeId), QString::fromLatin1(key.toHex()));
    if (reply.status == KeyringStatus::ok) {
        state->source = kSourceKeyring;
    } else {
        if (keyring)
            qCInfo(lcPlatform) << "secure settings: no keyring answered (" << reply.detail << "); keeping the key in"
                    << state->keyPath();
        KeyFile::write(state->keyPath(), KeyFile::Contents{storeId, key});
        state->source = kSourceKeyFile;
    }
    // Reached only once the key is stored. If writing the key file throws, the state still has no
    // key and the next write makes another.
    state->storeId = storeId;
    state->key = key;
    wipe(key);
}

// The lock file that keeps two processes from changing the file at once. A
// lock left by a process that died is taken over (QLockFile checks its
// holder); a live holder is waited for, for a while.
QCoro::Task<std::unique_ptr<QLockFile>> lockFile(std::shared_ptr<State> state)
{
    auto lock = std::make_unique<QLockFile>(state->lockPath());
    // The lock file lies in this directory, which may not exist before the first write.
    QDir().mkpath(state->directory);
    QDeadlineTimer deadline(std::chrono::seconds(10));
    while (!lock->tryLock(0)) {
        // LockFailedError means that another holder has the lock, which is worth waiting for.
        // Other errors, such as missing permission, end the wait at once. Between tries the
        // coroutine sleeps 10 ms without blocking the thread.
        if (lock->error() != QLockFile::LockFailedError || deadline.hasExpired())
            throw SecureStoreError(QStringLiteral("The secure settings could not be saved: another "
                                                  "process keeps them locked."));
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(10);
        co_await qCoro(timer).waitForTimeout();
    }
    co_return lock;
}

// Carries a failure back from the worker as text. An empty string means success, and update throws
// SecureStoreError for any other.
QString writeOnWorker(QString path, QByteArray bytes)
{
    try {
        writeFileAtomically(path, bytes);
        return {};
    } catch (const SecureStoreError &error) {
        return error.message();
    }
}

} // namespace

SealedFileStore::SealedFileStore(QString directory, std::shared_ptr<Keyring> keyring, QString fileName)
    : m_state(std::make_shared<State>())
{
    m_state->directory = std::move(directory);
    m_state->fileName = std::move(fileName);
    m_state->keyring = std::move(keyring);
}

SealedFileStore::~SealedFileStore() = default;

void SealedFileStore::setKeyringRetryInterval(std::chrono::milliseconds interval)
{
    m_state->keyringRetry = interval;
}

QString SealedFileStore::filePath() const
{
    return m_state->path();
}

QString SealedFileStore::keyFilePath() const
{
    return m_state->keyPath();
}

QCoro::Task<std::optional<QString>> SealedFileStore::read(QString key)
{
    auto state = m_state;
    // A current cache is served without waiting for the lock. After a reload the lock is released
    // at the end of this block, but nothing suspends before the lookup, so the values are those
    // just loaded.
    if (!state->current()) {
        auto turn = co_await state->lock.acquire(false);
        co_await ensureLoaded(state);
    }
    const auto it = state->values.constFind(key);
    if (it == state->values.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> SealedFileStore::apply(QList<Change> changes)
{
    // Named first: g++ 12 destroys a lambda made inside co_await twice.
    Plan plan = [changes = std::move(changes)](const Values &) { return changes; };
    // The plan ignores the current values, so no keys are asked for.
    QStringList none;
    co_await update(std::move(none), std::move(plan));
}

QCoro::Task<> SealedFileStore::update(QStringList keys, Plan plan)
{
    auto state = m_state;
    // Coroutines of this process queue here first, so only one at a time tries for the lock file.
    // Both locks are held until the end, also when something throws.
    auto turn = co_await state->lock.acquire(false);
    const std::unique_ptr<QLockFile> fileLock = co_await lockFile(state);
    // A temporary file is only ever a write that did not finish.
    QFile::remove(state->path() + QStringLiteral(".tmp"));
    // Must come after the lock file is taken: the plan then sees what another process wrote last,
    // and its changes do not undo that write.
    co_await ensureLoaded(state);

    Values current;
    for (const QString &key : keys) {
        const auto it = state->values.constFind(key);
        current.insert(key, it == state->values.constEnd() ? std::nullopt : std::optional<QString>(*it));
    }
    const QList<Change> changes = plan(current);
    // Changes are made on a copy, so a failed write leaves the cached values as they were.
    QHash<QString, QString> next = state->values;
    for (const auto &[key, value] : changes) {
        if (value)
            next.insert(key, *value);
        else
            next.remove(key);
    }
    // Changes without effect write nothing. Removing a key from a new, empty store creates neither
    // a key nor a file.
    if (next == state->values)
        co_return;
    if (state->key.isEmpty())
        co_await createKey(state);

    const QByteArray sealed = seal(*state, next);
    // The worker gets only the path and the sealed bytes, so it never touches the shared state.
    const auto write = [path = state->path(), sealed] { return writeOnWorker(path, sealed); };
    const QString error = co_await runOnWorker(write);
    if (!error.isEmpty())
        throw SecureStoreError(error);
    // Done only after the write succeeded and while both locks are held. The new stamp keeps the
    // next read from taking our own write for a foreign change.
    state->values = std::move(next);
    state->stamp = stampOf(state->path());
}

} // namespace veltrane
