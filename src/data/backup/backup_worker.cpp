#include "data/backup/backup_worker.h"

#include "data/db/connection.h"
#include "platform/backup_fs.h"
#include "util/async.h"
#include "util/json.h"
#include "util/worker_runner.h"

#include <QDir>
#include <QFile>
#include <QPromise>

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace veltrane {

namespace {

QString controlPrefix() { return QStringLiteral("vlt-worker-control-"); }

void writeCancelFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        const ssize_t ignored = ::write(fd, "cancel", 6);
        (void)ignored;
        ::close(fd);
    }
}

QString paramText(const Json &params, const char *key)
{
    const Json *v = jsonMember(params, key);
    if (!v || !v->is_string())
        throw ArgumentError(QStringLiteral("Missing backup parameter ") + QString::fromUtf8(key));
    return QString::fromStdString(v->get<std::string>());
}

std::int64_t integer(const Json &params, const char *key)
{
    const Json *v = jsonMember(params, key);
    if (!v || !v->is_number_integer())
        throw ArgumentError(QStringLiteral("Missing backup parameter ") + QString::fromUtf8(key));
    return v->get<std::int64_t>();
}

BackupExportRequest exportRequest(const Json &params)
{
    BackupExportRequest r;
    r.path = paramText(params, "path");
    r.recordsPath = paramText(params, "recordsPath");
    if (const Json *counts = jsonMember(params, "counts"); counts && counts->is_object())
        for (const auto &[table, n] : counts->items())
            r.counts.emplace_back(QString::fromStdString(table), n.get<std::int64_t>());
    if (const Json *covers = jsonMember(params, "covers"); covers && covers->is_object())
        for (const auto &[reference, file] : covers->items())
            r.covers.emplace_back(QString::fromStdString(reference), QString::fromStdString(file.get<std::string>()));
    const Json *scope = jsonMember(params, "scope");
    if (!scope || !scope->is_object())
        throw ArgumentError(QStringLiteral("Missing backup parameter scope"));
    r.scope.id = paramText(*scope, "id");
    r.scope.kind = paramText(*scope, "kind");
    if (const Json *api = jsonMember(*scope, "apiBase"); api && api->is_string())
        r.scope.apiBase = QString::fromStdString(api->get<std::string>());
    if (const Json *user = jsonMember(*scope, "userId"); user && user->is_number_integer())
        r.scope.userId = user->get<qint64>();
    r.schema = int(integer(params, "schema"));
    return r;
}

// What ended the worker without being raised on purpose. It replaces any
// failure recorded before, and reaches the caller as a StateError.
class WorkerDied : public StateError {
public:
    using StateError::StateError;
};

// The worker's side. Only what an operation raises on purpose leaves it as
// itself.
BackupWorkerResult workerMain(BackupOperation operation, const Json &params, const CancelFlag &stop,
                              const BackupProgressCallback &progress)
{
    try {
        // The flag and the file are set together; the flag alone still stops
        // a worker whose control folder is already gone.
        const QByteArray cancelNative = QFile::encodeName(paramText(params, "cancelPath"));
        const BackupCheck check = [stop, cancelNative] {
            if (stop.isCancelled() || ::access(cancelNative.constData(), F_OK) == 0)
                BackupCancelled::raise();
        };
        check();
        switch (operation) {
        case BackupOperation::exportArchive:
            writeBackupArchive(exportRequest(params), progress, check);
            return std::monostate{};
        case BackupOperation::inspect: {
            const Json *keep = jsonMember(params, "keepBytes");
            return inspectBackupArchive(paramText(params, "path"), int(integer(params, "schema")), integer(params, "budget"),
                                        progress, check, keep && keep->is_boolean() && keep->get<bool>());
        }
        case BackupOperation::hash:
            return hashBackupFile(paramText(params, "path"), progress, check);
        }
        throw ArgumentError(QStringLiteral("Unknown backup operation"));
    } catch (const VeltraneError &) {
        throw;
    } catch (const SqliteError &) {
        throw;
    } catch (const std::exception &e) {
        throw WorkerDied(QStringLiteral("Backup worker terminated unexpectedly: ") + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        throw WorkerDied(QStringLiteral("Backup worker terminated unexpectedly: unknown failure"));
    }
}

// The interface thread's end of the worker's messages. The worker posts to
// the run's receiver while the channel is open; the run closes it on its way
// out, before the receiver goes, so a worker still running after an
// abandoned run posts to nobody.
class ReplyChannel {
public:
    explicit ReplyChannel(QObject *receiver) : m_receiver(receiver) {}

    template <typename Message>
    void post(Message message)
    {
        std::lock_guard lock(m_mutex);
        if (m_receiver)
            QMetaObject::invokeMethod(m_receiver, std::move(message), Qt::QueuedConnection);
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_receiver = nullptr;
    }

private:
    std::mutex m_mutex;
    QObject *m_receiver;
};

// One run's stop request: the flag the worker reads and its cancel file,
// set by one call.
struct WorkerStop {
    CancelFlag flag;
    QString cancelPath;

    void request() const
    {
        flag.cancel();
        writeCancelFile(cancelPath);
    }
};

// The interface thread's side of one run.
struct RunState {
    // A progress callback's failure; it stopped the worker.
    std::exception_ptr callbackFailure;
    bool ended = false;
    QPromise<void> endedPromise;

    // The exit notice: the last message, so every progress message was
    // handled once it arrives.
    void end()
    {
        if (!ended) {
            ended = true;
            endedPromise.finish();
        }
    }
};

} // namespace

BackupWorker::BackupWorker(QString temporaryBase) : m_temporaryBase(std::move(temporaryBase)) {}

QCoro::Task<BackupWorkerResult> BackupWorker::run(BackupOperation operation, Json parameters, BackupToken token,
                                                  BackupProgressCallback progress) const
{
    // 1.
    checkCancelled(token);
    // 2.
    const QString control = makeUniqueDirectory(privateTempDirectory(m_temporaryBase), controlPrefix());
    // Marks the folder as a live run's for the start-up sweep.
    std::optional<TemporaryLock> controlLock;
    try {
        controlLock.emplace(control);
    } catch (...) {
        QDir(control).removeRecursively();
        throw;
    }
    const WorkerStop stop{CancelFlag(), control + QStringLiteral("/cancel")};
    std::uint64_t stopId = 0;
    bool started = false;
    QObject receiver;
    const auto channel = std::make_shared<ReplyChannel>(&receiver);
    const auto state = std::make_shared<RunState>();
    state->endedPromise.start();

    // Runs on every way out, also when the awaiting frame is destroyed
    // while it waits: a worker still running is asked to stop, and posts to
    // nobody from then on.
    struct OnExit {
        std::function<void()> run;
        ~OnExit() { run(); }
    };
    const auto cleanUp = [&] {
        if (token && stopId)
            token->removeStopCallback(stopId);
        if (started && !state->ended)
            stop.request();
        channel->close();
        state->end();
        controlLock.reset();
        QDir(control).removeRecursively();
    };

    const OnExit onExit{cleanUp};
    std::optional<BackupWorkerResult> result;
    std::exception_ptr workerFailure;
    {
        // 3.
        if (token)
            stopId = token->addStopCallback([stop] { stop.request(); });

        // 4. Messages arrive on the interface thread through `receiver`, in
        // the order the worker sent them.
        const BackupProgressCallback send = [channel, state, token, progress, stop](const BackupProgress &p) {
            channel->post([state, token, progress, stop, p] {
                if ((token && token->isCancelled()) || state->callbackFailure || !progress)
                    return;
                try {
                    progress(p);
                } catch (...) {
                    state->callbackFailure = std::current_exception();
                    stop.request();
                }
            });
        };

        // 5.
        Json params = std::move(parameters);
        params["cancelPath"] = stop.cancelPath.toStdString();
        const auto work = [operation, params = std::move(params), send, channel, state](const CancelFlag &flag) {
            struct ExitNotice {
                const std::shared_ptr<ReplyChannel> &channel;
                const std::shared_ptr<RunState> &state;
                ~ExitNotice()
                {
                    channel->post([state = state] { state->end(); });
                }
            } const exitNotice{channel, state};
            return workerMain(operation, params, flag, send);
        };
        QCoro::Task<BackupWorkerResult> running = runOnWorker(work, stop.flag);
        started = true;
        // 6.
        if (token && token->isCancelled())
            stop.request();
        // 7. The result or failure, then the exit notice behind the last
        // progress message.
        try {
            result = co_await std::move(running);
        } catch (...) {
            workerFailure = std::current_exception();
        }
        co_await toTask(state->endedPromise.future());
    }
    // 8. A dying worker's failure replaces a callback's, which was recorded
    // before the worker's own answer to it.
    checkCancelled(token);
    if (workerFailure) {
        try {
            std::rethrow_exception(workerFailure);
        } catch (const WorkerDied &died) {
            throw StateError(died.message());
        } catch (...) {
        }
    }
    if (state->callbackFailure)
        std::rethrow_exception(state->callbackFailure);
    if (workerFailure)
        std::rethrow_exception(workerFailure);
    if (!result)
        throw StateError(QStringLiteral("Backup worker exited without a result."));
    co_return std::move(*result);
}

} // namespace veltrane
