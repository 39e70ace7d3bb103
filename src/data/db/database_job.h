#pragma once

// One unit of work for a database worker. Internal to the db layer.

#include <exception>

namespace veltrane {

class Connection;

namespace detail {

class DatabaseJob {
public:
    virtual ~DatabaseJob() = default;
    // Runs on the worker with the open connection; never throws.
    virtual void run(Connection &connection) noexcept = 0;
    // The job cannot run (the database is closed, or it failed to open).
    virtual void fail(std::exception_ptr error) noexcept = 0;
    // Called after run or fail, once the job's change notices are posted.
    virtual void complete() noexcept = 0;
};

} // namespace detail
} // namespace veltrane
