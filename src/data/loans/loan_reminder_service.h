#pragma once

// Plans one device reminder at 09:00 local time on the due day of each open
// loan of the active library, for at most 60 loans, where the user switched
// reminders on for that library on this device. It keeps the platform's
// pending notifications and a receipts record (which reminder key holds
// which notification id at which moment) in step with the loans it is
// handed, and publishes a LoanReminderState for the card.
//
// All work runs as one chain of jobs on the interface thread, one after
// another. Every request raises the generation, so a running pass stops at
// its next check once a newer one is queued; the library generation keeps a
// retry or a preference change from finishing for a library that is no
// longer the active one. The service's tasks never fail: a failure becomes
// the error state. On a backend without scheduled notifications every pass
// only publishes "unsupported" and nothing is read or written.
//
// Made with std::make_shared: queued jobs keep the service alive.

#include "data/feeds/reminder_candidates.h"

#include <QCoroFwd>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class AsyncQueueLock;
class NativeLoanReminderBackend;

struct LoanReminderState {
    std::optional<QString> libraryId;
    bool supported = false;
    bool enabled = false;
    bool permissionGranted = false;
    bool waitingForLoans = false;
    int scheduled = 0;
    int deferred = 0;
    std::optional<QString> error;

    bool operator==(const LoanReminderState &) const = default;
};

class LoanReminderService : public QObject, public std::enable_shared_from_this<LoanReminderService> {
    Q_OBJECT
public:
    static constexpr const char *receiptsKey = "loanReminderReceiptsV1";
    static constexpr const char *preferencePrefix = "loanRemindersV1.";
    static constexpr int maxReminders = ReminderCandidates::limit;
    static constexpr qsizetype maxReceiptsLength = 32768;
    static const QString errorText;

    using Reader = std::function<QCoro::Task<std::optional<QString>>(QString key)>;
    using Writer = std::function<QCoro::Task<void>(QString key, QString value)>;
    // Reads the candidates afresh (the host's loader).
    using Loader = std::function<QCoro::Task<ReminderCandidates>()>;
    using Clock = std::function<QDateTime()>;

    // `now` null: the system clock.
    LoanReminderService(std::shared_ptr<NativeLoanReminderBackend> backend, Reader read, Writer write,
                        Clock now = {});
    ~LoanReminderService() override;

    const LoanReminderState &state() const { return m_state; }

    // The library and its candidates: stores them and queues a pass. The
    // task completes when that pass is over.
    QCoro::Task<void> update(std::optional<QString> libraryId, std::optional<QList<LoanReminderLoan>> loans,
                             std::optional<qint64> eligibleCount, Loader loader);
    // Reloads the candidates and runs a pass; with requestPermission the
    // user is asked first.
    QCoro::Task<void> retry(bool requestPermission = false);
    // Stores the library's preference and runs a retry. Nothing without a
    // library or on an unsupported backend.
    QCoro::Task<void> setEnabled(bool enabled);
    // Every queued or running job stops at its next check; nothing is
    // published any more.
    void dispose();
    // No update, retry or preference change is under way.
    bool idle() const { return m_running == 0; }

    // The preference's setting key for a library.
    static QString preferenceKey(const QString &libraryId);
    // The notification id a reminder key starts from: its first 8 hex
    // digits, 31 bits.
    static int reminderId(const QString &key);

signals:
    void stateChanged();

private:
    struct Planned;

    bool current(quint64 generation) const;
    void publish(LoanReminderState state);
    void publishError();
    QCoro::Task<void> queuePass(quint64 generation);
    QCoro::Task<void> reconcile(quint64 generation);
    QCoro::Task<void> writePreference(QString libraryId, bool enabled, quint64 libraryGeneration, bool *written);
    QDateTime now() const;

    std::shared_ptr<NativeLoanReminderBackend> m_backend;
    Reader m_read;
    Writer m_write;
    Clock m_now;
    std::unique_ptr<AsyncQueueLock> m_chain;
    LoanReminderState m_state;
    std::optional<QString> m_libraryId;
    std::optional<QList<LoanReminderLoan>> m_loans;
    std::optional<qint64> m_eligibleCount;
    Loader m_loader;
    quint64 m_generation = 0;
    quint64 m_libraryGeneration = 0;
    bool m_disposed = false;
    int m_running = 0;
    struct Running;
};

} // namespace veltrane
