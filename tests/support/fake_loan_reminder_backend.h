/*
 * Keeps the scheduled ids in a plain set and finishes each coroutine without awaiting anything, so
 * a test can preset `permission` and `pending`, run the code under test, then read the set and the
 * log.
 */
#pragma once

#include "platform/loan_reminder_backend.h"

#include <QCoroTask>
#include <QSet>
#include <QStringList>

namespace veltrane::test {

// A platform that keeps scheduled notifications, in memory, with every call
// logged ("pending", "request", "cancel <id>", "schedule <id>").
class FakeLoanReminderBackend final : public NativeLoanReminderBackend {
public:
    bool permission = true;
    QSet<int> pending;
    QStringList log;

    bool supported() const override { return true; }
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<bool> permissionGranted() override { co_return permission; }
    // Changes nothing but the log: `permission` stays as the test set it, so a test that wants the
    // request granted sets it itself.
    QCoro::Task<void> requestPermission() override
    {
        log << QStringLiteral("request");
        co_return;
    }
    QCoro::Task<QList<int>> pendingIds() override
    {
        log << QStringLiteral("pending");
        // The set has no defined order, so the ids may come back in a different order from the one
        // they were scheduled in.
        co_return QList<int>(pending.begin(), pending.end());
    }
    QCoro::Task<void> cancel(int id) override
    {
        log << QStringLiteral("cancel %1").arg(id);
        // Cancelling an id that is not pending leaves the set alone but is still logged.
        pending.remove(id);
        co_return;
    }
    // The time is dropped. Scheduling the same id twice logs two lines and leaves one pending id.
    QCoro::Task<void> schedule(int id, QDateTime) override
    {
        log << QStringLiteral("schedule %1").arg(id);
        pending.insert(id);
        co_return;
    }
};

} // namespace veltrane::test
