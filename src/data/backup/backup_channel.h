#pragma once

// Progress from a database job, delivered on the interface thread as queued
// calls on `receiver` (an object of the awaiting frame, which outlives the
// job). A callback that fails stops the job at its next check. Internal to
// backup/.

#include "data/backup/backup_progress.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <exception>
#include <memory>

namespace veltrane::detail {

struct InterfaceProgress {
    QObject *receiver = nullptr;
    BackupProgressCallback progress;
    std::atomic<bool> failed{false};
    std::exception_ptr failure;

    static void post(const std::shared_ptr<InterfaceProgress> &self, BackupProgress p)
    {
        if (!self->progress)
            return;
        QMetaObject::invokeMethod(self->receiver, [self, p] {
            if (self->failed.load())
                return;
            try {
                self->progress(p);
            } catch (...) {
                self->failure = std::current_exception();
                self->failed.store(true);
            }
        }, Qt::QueuedConnection);
    }
    // The token's check and the callback's failure, between a job's steps.
    void check(const BackupToken &token) const
    {
        checkCancelled(token);
        rethrowFailure();
    }
    // Delivers what the job posted and the interface thread has not run yet:
    // a job that ended before its await was reached resumes the frame at once,
    // and `receiver` going with the frame would drop those calls. Then the
    // callback's failure, as rethrowFailure.
    void finish() const
    {
        QCoreApplication::sendPostedEvents(receiver, QEvent::MetaCall);
        rethrowFailure();
    }
    void rethrowFailure() const
    {
        if (failed.load())
            std::rethrow_exception(failure);
    }
};

} // namespace veltrane::detail
