#include "data/backup/backup_worker.h"

#include "data/db/connection.h"
#include "platform/backup_fs.h"
#include "util/async.h"
#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QPromise>

#include <fcntl.h>
#include <thread>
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

QString text(const Json &params, const char *key)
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
    r.path = text(params, "path");
    r.recordsPath = text(params, "recordsPath");
    if (const Json *counts = jsonMember(params, "counts"); counts && counts->is_object())
        for (const auto &[table, n] : counts->items())
            r.counts.emplace_back(QString::fromStdString(table), n.get<std::int64_t>());
    if (const Json *covers = jsonMember(params, "covers"); covers && covers->is_object())
        for (const auto &[reference, file] : covers->items())
            r.covers.emplace_back(QString::fromStdString(reference), QString::fromStdString(file.get<std::string>()));
    const Json *scope = jsonMember(params, "scope");
    if (!scope || !scope->is_object())
        throw ArgumentError(QStringLiteral("Missing backup parameter scope"));
    r.scope.id = text(*scope, "id");
    r.scope.kind = text(*scope, "kind");
    if (const Json *api = jsonMember(*scope, "apiBase"); api && api->is_string())
        r.scope.apiBase = QString::fromStdString(api->get<std::string>());
    if (const Json *user = jsonMember(*scope, "userId"); user && user->is_number_integer())
        r.scope.userId = user->get<qint64>();
    r.schema = int(integer(params, "schema"));
    return r;
}

// The thread's side: everything it tells the interface thread goes through
// `post`, in order; the last message is the exit notice.
struct WorkerMessages {
    std::function<void(BackupProgress)> progress;
    std::function<void(BackupWorkerResult)> result;
    std::function<void(std::exception_ptr)> error;
    std::function<void(QString)> died;
    std::function<void()> exited;
};

void workerMain(const QString &operation, const Json &params, const WorkerMessages &send)
{
    try {
        try {
            const QString cancelPath = text(params, "cancelPath");
            const QByteArray cancelNative = QFile::encodeName(cancelPath);
            const BackupCheck check = [cancelNative] {
                if (::access(cancelNative.constData(), F_OK) == 0)
                    BackupCancelled::raise();
            };
            check();
            const BackupProgressCallback progress = [&send](const BackupProgress &p) { send.progress(p); };
            if (operation == QLatin1String("export")) {
                writeBackupArchive(exportRequest(params), progress, check);
                send.result(std::monostate{});
            } else if (operation == QLatin1String("inspect")) {
                const Json *keep = jsonMember(params, "keepBytes");
                send.result(inspectBackupArchive(text(params, "path"), int(integer(params, "schema")),
                                                 integer(params, "budget"), progress, check,
                                                 keep && keep->is_boolean() && keep->get<bool>()));
            } else if (operation == QLatin1String("hash")) {
                send.result(hashBackupFile(text(params, "path"), progress, check));
            } else {
                throw ArgumentError(QStringLiteral("Unknown backup operation"));
            }
        } catch (const VeltraneError &) {
            send.error(std::current_exception());
        } catch (const SqliteError &) {
            send.error(std::current_exception());
        }
    } catch (const std::exception &e) {
        send.died(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        send.died(QStringLiteral("unknown failure"));
    }
    send.exited();
}

// The interface thread's side of one run.
struct RunState {
    std::optional<BackupWorkerResult> result;
    std::exception_ptr failure;
    bool ended = false;
    QPromise<void> endedPromise;
};

} // namespace

BackupWorker::BackupWorker(QString temporaryBase) : m_temporaryBase(std::move(temporaryBase)) {}

QCoro::Task<BackupWorkerResult> BackupWorker::run(QString operation, Json parameters, BackupToken token,
                                                  BackupProgressCallback progress) const
{
    // 1.
    checkCancelled(token);
    // 2.
    const QString control = makeUniqueDirectory(privateTempDirectory(m_temporaryBase), controlPrefix());
    const QString cancelPath = control + QStringLiteral("/cancel");
    // Marks the folder as a live run's for the start-up sweep.
    std::optional<TemporaryLock> controlLock;
    try {
        controlLock.emplace(control);
    } catch (...) {
        QDir(control).removeRecursively();
        throw;
    }
    std::uint64_t stopId = 0;
    std::thread thread;
    QObject receiver;
    auto state = std::make_shared<RunState>();
    state->endedPromise.start();

    // Runs on every way out, also when the awaiting frame is destroyed
    // while it waits: a worker still running is stopped and joined.
    struct OnExit {
        std::function<void()> run;
        ~OnExit() { run(); }
    };
    const auto cleanUp = [&] {
        if (token && stopId)
            token->removeStopCallback(stopId);
        if (thread.joinable()) {
            // A worker still running stops at its next check.
            writeCancelFile(cancelPath);
            thread.join();
        }
        if (!state->ended) {
            state->ended = true;
            state->endedPromise.finish();
        }
        controlLock.reset();
        QDir(control).removeRecursively();
    };

    const OnExit onExit{cleanUp};
    {
        // 3.
        if (token)
            stopId = token->addStopCallback([cancelPath] { writeCancelFile(cancelPath); });

        // 4. Messages arrive on the interface thread through `receiver`, in
        // the order the worker sent them.
        QObject *r = &receiver;
        WorkerMessages send;
        send.progress = [r, state, token, progress, cancelPath](BackupProgress p) {
            QMetaObject::invokeMethod(r, [state, token, progress, cancelPath, p] {
                if ((token && token->isCancelled()) || state->failure || !progress)
                    return;
                try {
                    progress(p);
                } catch (...) {
                    state->failure = std::current_exception();
                    writeCancelFile(cancelPath);
                }
            }, Qt::QueuedConnection);
        };
        send.result = [r, state](BackupWorkerResult value) {
            QMetaObject::invokeMethod(r, [state, value = std::move(value)]() mutable {
                state->result = std::move(value);
            }, Qt::QueuedConnection);
        };
        send.error = [r, state](std::exception_ptr error) {
            QMetaObject::invokeMethod(r, [state, error] {
                if (!state->failure)
                    state->failure = error;
            }, Qt::QueuedConnection);
        };
        send.died = [r, state](QString what) {
            QMetaObject::invokeMethod(r, [state, what] {
                state->failure = std::make_exception_ptr(
                    StateError(QStringLiteral("Backup worker terminated unexpectedly: ") + what));
            }, Qt::QueuedConnection);
        };
        send.exited = [r, state] {
            QMetaObject::invokeMethod(r, [state] {
                if (!state->ended) {
                    state->ended = true;
                    state->endedPromise.finish();
                }
            }, Qt::QueuedConnection);
        };

        // 5.
        Json params = std::move(parameters);
        params["cancelPath"] = cancelPath.toStdString();
        thread = std::thread([operation, params = std::move(params), send = std::move(send)] {
            workerMain(operation, params, send);
        });
        // 6.
        if (token && token->isCancelled())
            writeCancelFile(cancelPath);
        // 7.
        co_await toTask(state->endedPromise.future());
        // 8.
        checkCancelled(token);
        if (state->failure)
            std::rethrow_exception(state->failure);
        if (!state->result)
            throw StateError(QStringLiteral("Backup worker exited without a result."));
    }
    co_return std::move(*state->result);
}

} // namespace veltrane
