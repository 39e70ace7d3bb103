/*
 * Runs QtKeychain jobs as awaitable calls with a deadline, and reads and writes the one-line key
 * file. Each keyring operation builds a job and hands it to runJob, which starts it, suspends and
 * turns the outcome into a KeyringReply. The finished handler and the deadline timer share one
 * JobWait, which lives until the last of them has let go, so a late job can still report after the
 * coroutine has gone on.
 */
#include "platform/keyring.h"

#include "platform/atomic_file.h"
#include "platform/logging.h"

#include <QCoroTask>
#include <QDebug>
#include <QFile>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <coroutine>
#include <memory>
#include <utility>

namespace veltrane {

namespace {

// Shared between the job's finished handler, the deadline timer and the
// waiting coroutine; whichever of the first two comes first resumes it.
struct JobWait {
    bool finished = false;
    bool timedOut = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
    std::coroutine_handle<> waiter;
};

// Taking the handle out of the shared state means that a second call finds none: a coroutine
// resumed twice would be undefined behaviour.
void resumeLater(const std::shared_ptr<JobWait> &wait)
{
    // Resume from the event loop, not from inside QtKeychain's signal.
    if (auto handle = std::exchange(wait->waiter, {}))
        QTimer::singleShot(0, [handle] { handle.resume(); });
}

// Holds a plain pointer: g++ 12 may destroy a co_await operand's temporary
// twice, which a shared_ptr member does not survive.
struct JobAwaiter {
    JobWait *wait;
    bool await_ready() const noexcept { return wait->finished || wait->timedOut; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { wait->waiter = handle; }
    void await_resume() const noexcept {}
};

QCoro::Task<KeyringReply> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    // This local lives in the coroutine frame across the suspension, which keeps the awaiter's
    // plain pointer valid.
    auto wait = std::make_shared<JobWait>();
    // The finished handler deletes the job itself, after it has copied the results out.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [wait](QKeychain::Job *finished) {
        wait->finished = true;
        wait->error = finished->error();
        wait->errorString = finished->errorString();
        if (auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            wait->text = reader->textData();
        // Also a job that missed its deadline cleans up once it ends.
        finished->deleteLater();
        resumeLater(wait);
    });
    QTimer::singleShot(timeout, [wait] {
        if (wait->finished)
            return;
        wait->timedOut = true;
        resumeLater(wait);
    });
    job->start();
    co_await JobAwaiter{wait.get()};

    KeyringReply reply;
    // A job may end after the deadline fired but before the queued resume runs. Both flags are
    // then set, and the job's real answer is used.
    if (wait->timedOut && !wait->finished) {
        reply.status = KeyringStatus::unavailable;
        reply.detail = QStringLiteral("The keyring did not answer within %1 ms.").arg(timeout.count());
    } else if (wait->error == QKeychain::NoError) {
        reply.status = KeyringStatus::ok;
        // Only a read job fills the text, so a write or delete answers ok with an empty secret.
        reply.secret = std::exchange(wait->text, QString());
    } else if (wait->error == QKeychain::EntryNotFound) {
        reply.status = KeyringStatus::notFound;
        reply.detail = wait->errorString;
    } else {
        reply.status = KeyringStatus::unavailable;
        reply.detail = wait->errorString;
    }
    co_return reply;
}

constexpr const char *kKeyFileTag = "veltrane-settings-key";

} // namespace

SystemKeyring::SystemKeyring(QString service, std::chrono::milliseconds timeout)
    : m_service(std::move(service)), m_timeout(timeout)
{
}

QCoro::Task<KeyringReply> SystemKeyring::readSecret(QString name)
{
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(name);
    co_return co_await runJob(job, m_timeout);
}

QCoro::Task<KeyringReply> SystemKeyring::writeSecret(QString name, QString secret)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(name);
    job->setTextData(secret);
    co_return co_await runJob(job, m_timeout);
}

QCoro::Task<KeyringReply> SystemKeyring::deleteSecret(QString name)
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(name);
    co_return co_await runJob(job, m_timeout);
}

namespace KeyFile {

std::optional<Contents> read(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPlatform) << "settings key file" << path << "cannot be opened:" << file.errorString();
        throw SecureStoreError(QStringLiteral("The settings key file could not be read."));
    }
    // A 16-byte id and a 32-byte key make 21 + 3 + 32 + 1 + 64 + 1 = 122 bytes, well within the
    // limit.
    const QByteArray line = file.read(1024).trimmed();
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() == 4 && parts[0] == kKeyFileTag && parts[1] == "1") {
        Contents contents{QByteArray::fromHex(parts[2]), QByteArray::fromHex(parts[3])};
        // fromHex skips characters that are not hex digits, so the lengths are compared: 64
        // characters with two bad ones give 31 bytes, and 62 is not 64.
        if (contents.storeId.size() * 2 == parts[2].size() && contents.key.size() * 2 == parts[3].size()
            && !contents.storeId.isEmpty() && !contents.key.isEmpty())
            return contents;
    }
    throw SecureStoreError(QStringLiteral("The settings key file is damaged."));
}

void write(const QString &path, const Contents &contents)
{
    QByteArray line = QByteArray(kKeyFileTag) + " 1 " + contents.storeId.toHex() + ' '
                      + contents.key.toHex() + '\n';
    writeFileAtomically(path, line);
    line.fill('\0');
}

} // namespace KeyFile

} // namespace veltrane
