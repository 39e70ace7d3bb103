#pragma once

// What every backup routine reports while it runs, and the one token that
// stops all steps of one user action or weekly run.

#include "util/cancel_flag.h"
#include "util/errors.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane {

struct BackupProgress {
    QString phase;
    std::int64_t entriesDone = 0;
    std::int64_t entriesTotal = 0;
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;

    // "phase · 3/10 entries · 5/9 bytes", each count part only when its total
    // is above 0.
    QString label() const;
};

using BackupProgressCallback = std::function<void(const BackupProgress &)>;

// The failure of a cancelled operation; one text for every cancel.
class BackupCancelled : public VeltraneError {
public:
    BackupCancelled();
    static const QString &text();
    // The one shared instance every cancel throws.
    [[noreturn]] static void raise();
};

// Shared by every step of one action. The stop request itself is a
// CancelFlag (util/worker_runner.h), the one cancel type of worker work:
// database jobs and workers read it while the interface thread sets it, and
// a worker run is handed flag(). The token adds the stop callbacks, which
// run on the thread that cancels.
class BackupCancellation {
public:
    BackupCancellation() = default;
    BackupCancellation(const BackupCancellation &) = delete;
    BackupCancellation &operator=(const BackupCancellation &) = delete;

    // Sets the flag and calls the stop callbacks (over a copy, in insertion
    // order) the first time; later calls do nothing.
    void cancel();
    bool isCancelled() const noexcept { return m_flag.isCancelled(); }
    // Throws BackupCancelled when the flag is set.
    void check() const;
    // The flag underneath, for work that reads it on a worker; setting it
    // directly would skip the stop callbacks, so cancel through the token.
    const CancelFlag &flag() const noexcept { return m_flag; }

    // For the worker runner only: returns an id for removeStopCallback.
    std::uint64_t addStopCallback(std::function<void()> callback);
    void removeStopCallback(std::uint64_t id);

private:
    CancelFlag m_flag;
    mutable std::mutex m_mutex;
    std::uint64_t m_nextId = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> m_callbacks;
};

// A token or none, as the routines take it.
using BackupToken = std::shared_ptr<BackupCancellation>;

inline void checkCancelled(const BackupToken &token)
{
    if (token)
        token->check();
}

} // namespace veltrane
