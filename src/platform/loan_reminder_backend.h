#pragma once

// Scheduled local notifications for loan due dates, as the reminder service
// uses them. Only platforms that keep a notification for a later moment can
// serve; this desktop's notification service shows a notice at once and
// keeps none, so its backend reports itself unsupported and the service
// never calls the other operations.

#include <QCoroFwd>
#include <QDateTime>
#include <QList>

#include <memory>

namespace veltrane {

class NativeLoanReminderBackend {
public:
    // The payload every loan reminder carries; pendingIds lists only these.
    static constexpr const char *payloadTag = "veltrane.loan-due.v1";

    virtual ~NativeLoanReminderBackend();

    virtual bool supported() const = 0;
    // Sets up the platform's notification service once; a failure lets the
    // next call try again.
    virtual QCoro::Task<void> initialize() = 0;
    virtual QCoro::Task<bool> permissionGranted() = 0;
    // Asks the user to allow notifications; the answer is read afterwards
    // through permissionGranted.
    virtual QCoro::Task<void> requestPermission() = 0;
    virtual QCoro::Task<QList<int>> pendingIds() = 0;
    virtual QCoro::Task<void> cancel(int id) = 0;
    // Schedules notification `id` at `at` (UTC), carrying payloadTag. The
    // text never names a book or a borrower.
    virtual QCoro::Task<void> schedule(int id, QDateTime at) = 0;
};

// The backend of the platform the application runs on.
std::shared_ptr<NativeLoanReminderBackend> platformLoanReminderBackend();

} // namespace veltrane
