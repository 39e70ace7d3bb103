#pragma once

// Waits for the event an absence check guards against instead of for a
// fixed time: a check that nothing happened means something only once what
// would have made it happen is over, however slow the machine.
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "support/async.h"

#include <QCoreApplication>
#include <QFutureWatcher>

#include <chrono>

namespace veltrane::test {

// Waits until every job queued on `db` before the call has run and what those
// jobs sent back to this thread (their results, their change notices) has
// been delivered: a marker job queued last ends last, and the worker posts a
// job's notices before its end. A closed database is drained once its worker
// has finished the jobs queued before the close.
inline bool drainDatabase(AppDatabase &db, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const QFuture<void> marker = db.isClosed() ? db.close() : db.run([](Connection &) {});
    QFutureWatcher<void> watcher;
    bool delivered = false;
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, [&] { delivered = true; });
    watcher.setFuture(marker);
    if (!waitUntil([&] { return delivered; }, timeout))
        return false;
    // What those deliveries set off at once (zero-time timers among it) runs
    // too, so a job it queues comes before the next marker.
    QCoreApplication::processEvents();
    return true;
}

} // namespace veltrane::test
