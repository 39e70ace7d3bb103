#pragma once

// Reaching past the repositories into a library database: reading what a
// service wrote, or setting up rows and faults it will meet.
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "support/async.h"
#include "util/async.h"

#include <QCoroFuture>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace veltrane::test {

// Runs fn(Connection&) as one job of `db` and waits for its result; its
// failure arrives here with its own type.
template <typename F>
auto sql(AppDatabase &db, F fn)
{
    return runTask(toTask(db.run(std::move(fn))));
}

// Runs one statement as one job of `db` and waits for it.
inline void execute(AppDatabase &db, std::string statement)
{
    runTask(toTask(db.run([](Connection &c, const std::string &s) { c.execute(s); }, std::move(statement))));
}

// Keeps a database's worker busy: the jobs queued after hold() wait until
// release(), so a test sees a screen while its read or write is pending.
class DatabaseHold {
public:
    DatabaseHold() = default;
    DatabaseHold(const DatabaseHold &) = delete;
    DatabaseHold &operator=(const DatabaseHold &) = delete;
    // A hold left in place would keep the database from closing.
    ~DatabaseHold() { release(); }

    void hold(AppDatabase &db)
    {
        db.run([open = m_open](Connection &) {
            while (!open->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    void release() { m_open->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> m_open = std::make_shared<std::atomic<bool>>(false);
};

} // namespace veltrane::test
