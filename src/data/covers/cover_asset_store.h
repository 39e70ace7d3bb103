#pragma once

#include "util/errors.h"

#include <QCoroTask>
#include <QSet>
#include <QString>

#include <coroutine>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace veltrane {

namespace detail {

struct FileLockGate;

// One place in a folder's file-lock queue. Constructing it queues behind the
// folder's last holder; awaiting it waits for that holder; destroying it lets
// the next holder run (always normally: a failure stays with its own caller).
class FileLockTicket {
public:
    explicit FileLockTicket(const QString &folderKey);
    ~FileLockTicket();
    FileLockTicket(const FileLockTicket &) = delete;
    FileLockTicket &operator=(const FileLockTicket &) = delete;

    // Awaited for the ticket's turn (the ticket itself is not copyable,
    // which co_await on an lvalue would need).
    struct Turn {
        FileLockTicket *ticket;
        bool await_ready() const noexcept { return ticket->isMyTurn(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { ticket->waitForTurn(waiter); }
        void await_resume() const noexcept {}
    };
    Turn turn() noexcept { return Turn{this}; }

    bool isMyTurn() const noexcept;
    void waitForTurn(std::coroutine_handle<> waiter) noexcept;

private:
    QString m_key;
    std::shared_ptr<FileLockGate> m_predecessor;
    std::shared_ptr<FileLockGate> m_own;
};

template <typename Task>
struct TaskResult;
template <typename T>
struct TaskResult<QCoro::Task<T>> {
    using type = T;
};

} // namespace detail

// stageFile could not read the picture it was given (missing, unreadable).
// A failure in the library's own folders stays a plain FileSystemError, so a
// caller can tell a bad source from a broken destination.
class CoverSourceError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

// The cover picture files of one library folder (the folder of its
// library.sqlite): drafts/<uuid><ext> for picked pictures, assets/<sha256><ext>
// for committed covers. Cover references are texts relative to the folder
// ("assets/…", "drafts/…"); an absolute path is accepted for display.
//
// Every instance over one folder (however its path is written) shares one
// file-lock queue and one lease set, kept for the whole process.
//
// Lock order: a caller that needs both takes the database transaction first
// and the file lock inside it, never the other way round.
//
// All calls belong on the interface thread.
class CoverAssetStore {
public:
    // Largest picture stageFile accepts (20 MiB).
    static constexpr qint64 maxStagedBytes = 20 * 1024 * 1024;

    explicit CoverAssetStore(const QString &folder);

    // The library folder as an absolute, cleaned path (case kept).
    const QString &folder() const { return m_folder; }

    // Runs action() once every earlier holder of this folder's lock has ended,
    // one at a time in call order, and gives its result or failure. A failure
    // reaches only this caller; the next holder runs as usual.
    // Not re-entrant: an action must not take this folder's lock again (also
    // not through stageFile, commitDraft or discardDraft) or it waits forever.
    // The callable is kept until its task ends, so its captures stay alive;
    // the store object itself may go away while the work is queued.
    template <typename Action>
    auto withFileLock(Action action) const
        -> QCoro::Task<typename detail::TaskResult<std::invoke_result_t<Action &>>::type>
    {
        using Result = typename detail::TaskResult<std::invoke_result_t<Action &>>::type;
        detail::FileLockTicket ticket(scopeKey());
        co_await ticket.turn();
        if constexpr (std::is_void_v<Result>) {
            co_await std::invoke(action);
        } else {
            co_return co_await std::invoke(action);
        }
    }

    // Absolute, cleaned, platform separators, lower case: the key under which
    // files and folders are compared.
    static QString normalizedPath(const QString &path);

    // normalizedPath of the folder; keys the lock queue and the lease set.
    QString scopeKey() const;

    // Keeps the referenced file from the cover clean-up for the rest of the
    // run. Fails like resolvePath; the file need not exist.
    void retainForSession(const QString &reference) const;

    // The normalised paths leased for this folder during this run.
    QSet<QString> leasedPaths() const;

    // The file a reference names. An absolute reference is returned as it
    // stands (for display); a relative one must stay inside assets/ or
    // drafts/, else FormatError "Unsafe cover reference.".
    QString resolvePath(const QString &reference) const;

    // Like resolvePath, but also refuses absolute references. Use it wherever
    // a cover file is read to be copied, archived or sent, so a reference from
    // another library or an archive cannot make us read an arbitrary file.
    QString resolveManagedPath(const QString &reference) const;

    // Whether the reference is exactly kind + "/" + the managed file name of
    // that kind: 64 lower-case hex digits for "assets", a lower-case
    // 8-4-4-4-12 hex UUID otherwise, then one of the six lower-case extensions.
    static bool isManagedReference(const QString &reference, const QString &kind);

    // Copies a picked picture into drafts/ and gives its draft reference.
    // FormatError for a picture too large or of an unsupported type,
    // CoverSourceError when the picture cannot be read, FileSystemError when
    // drafts/ cannot be created or written.
    QCoro::Task<QString> stageFile(const QString &path) const;
    // Stores a draft as its content-named asset and gives the asset
    // reference. The draft stays.
    QCoro::Task<QString> commitDraft(const QString &reference) const;
    // Deletes a draft file and drops its lease.
    QCoro::Task<> discardDraft(const QString &reference) const;

private:
    // The work of the three calls above, run under the lock.
    QString stageNow(const QString &path) const;
    QString commitNow(const QString &reference) const;
    void discardNow(const QString &reference) const;

    QString m_folder;
};

} // namespace veltrane
