#pragma once

// The series back-fill: fills empty metadata (above all the series name and
// number) of the open library's copies that have a valid ISBN but no series,
// from the lookup service, one copy at a time.
//
// So that repeated runs do not ask the providers again and again, each ISBN
// asked gets a record in scope_sync_state: key "metadata:<isbn13>:v1", value
// {"status": the lookup status's name, "expiresAt": epoch milliseconds
// before which it is not asked again}. A record that is not an object with
// an integer "expiresAt" counts as expired and is overwritten.
//
// Lookup problems do not fail a run (they become a record with a short
// wait); a database failure ends it and reaches every caller of that run.
// The still-alive check is consulted before each copy and after each
// lookup, so nothing is written for a library that is no longer open.

#include "data/graph/still_alive.h"

#include <QDateTime>
#include <QFuture>

#include <QCoroFwd>

#include <functional>
#include <memory>
#include <optional>

template <typename T>
class QPromise;

namespace veltrane {

class AppDatabase;
class BookLookupService;

// Made by the registry entry enrichmentServiceProvider, which owns it
// through a shared pointer: a run keeps the service alive until it ends.
class EnrichmentService : public std::enable_shared_from_this<EnrichmentService> {
public:
    using Clock = std::function<QDateTime()>;

    // `now` null: the system clock.
    EnrichmentService(std::shared_ptr<AppDatabase> database, std::shared_ptr<BookLookupService> lookup,
                      StillAliveCheck stillAlive, Clock now = {});
    ~EnrichmentService();

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    const std::shared_ptr<BookLookupService> &lookupService() const { return m_lookup; }
    const StillAliveCheck &stillAlive() const { return m_stillAlive; }

    // How many copies were changed. While a run is in progress, that run's
    // result (or failure); otherwise a new run.
    QCoro::Task<int> enrichMissingSeries();

private:
    QCoro::Task<void> runShared(std::shared_ptr<QPromise<int>> promise);
    QCoro::Task<int> _run();
    qint64 nowMs() const;

    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<BookLookupService> m_lookup;
    StillAliveCheck m_stillAlive;
    Clock m_now;
    std::optional<QFuture<int>> m_running;
};

} // namespace veltrane
