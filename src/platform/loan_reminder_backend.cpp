/*
 * Supplies a reminder backend for a platform that cannot schedule notifications. Setting up,
 * asking permission and scheduling fail with a StateError, while the queries and cancel answer as
 * if nothing were allowed or pending.
 */
#include "platform/loan_reminder_backend.h"

#include "util/errors.h"

#include <QCoroTask>

namespace veltrane {

NativeLoanReminderBackend::~NativeLoanReminderBackend() = default;

namespace {

class UnsupportedLoanReminderBackend final : public NativeLoanReminderBackend {
public:
    bool supported() const override { return false; }
    // The co_return is never reached but makes this a coroutine, so the error arrives when the
    // task is awaited, not at the call.
    QCoro::Task<void> initialize() override { throw unavailable(); co_return; }
    QCoro::Task<bool> permissionGranted() override { co_return false; }
    QCoro::Task<void> requestPermission() override { throw unavailable(); co_return; }
    QCoro::Task<QList<int>> pendingIds() override { co_return QList<int>{}; }
    QCoro::Task<void> cancel(int) override { co_return; }
    QCoro::Task<void> schedule(int, QDateTime) override { throw unavailable(); co_return; }

private:
    static StateError unavailable() { return StateError(QStringLiteral("Notification initialization unavailable.")); }
};

} // namespace

std::shared_ptr<NativeLoanReminderBackend> platformLoanReminderBackend()
{
    // The desktop notification service keeps no notice for later, so
    // reminders are not offered here.
    return std::make_shared<UnsupportedLoanReminderBackend>();
}

} // namespace veltrane
