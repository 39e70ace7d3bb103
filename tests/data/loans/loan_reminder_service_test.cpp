/*
 * Checks how a loan reminder service turns a list of loans into native notifications, with the
 * platform and the settings store replaced by in-memory recorders. The fixture gives the service
 * callbacks for reading, writing and the clock, so a test sets up `settings`, `backend` or `now`
 * and then runs an update pass to its end. The outcome is read back from the backend's pending ids
 * and call log, from the stored receipts and from the service's state. Two tests overlap jobs on
 * purpose, one through the schedule hook and one through the write gate.
 */
#include "data/loans/loan_reminder_service.h"

#include "platform/loan_reminder_backend.h"
#include "support/async.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

const QString kReminderLibrary = QStringLiteral("local-v1");

// Notifications as a platform would keep them, with every call logged.
class RecordingBackend final : public NativeLoanReminderBackend {
public:
    bool isSupported = true;
    bool permission = true;
    QSet<int> pending;
    // Filled by schedule() alone, so an id that a test puts straight into `pending` has no moment
    // here.
    std::map<int, qint64> moments;
    QStringList log;
    // Runs inside schedule(), which lets a test start a second pass while the first is still under
    // way.
    std::function<void(int)> afterSchedule;

    bool supported() const override { return isSupported; }
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<bool> permissionGranted() override { co_return permission; }
    QCoro::Task<void> requestPermission() override
    {
        log << QStringLiteral("request");
        co_return;
    }
    // The ids come out of a hash set, so their order is arbitrary and no test may depend on it.
    QCoro::Task<QList<int>> pendingIds() override { co_return QList<int>(pending.begin(), pending.end()); }
    // An id that isn't pending is logged all the same, so the log shows what the service asked
    // for, not what changed.
    QCoro::Task<void> cancel(int id) override
    {
        log << QStringLiteral("cancel %1").arg(id);
        pending.remove(id);
        moments.erase(id);
        co_return;
    }
    QCoro::Task<void> schedule(int id, QDateTime at) override
    {
        log << QStringLiteral("schedule %1").arg(id);
        pending.insert(id);
        moments[id] = at.toMSecsSinceEpoch();
        // Called after the id is recorded, so the hook sees the reminder as already pending.
        if (afterSchedule)
            afterSchedule(id);
        co_return;
    }
};

struct RecordingSettings {
    QHash<QString, QString> values;
    QStringList reads;
    QStringList writes;
    // Keys whose read throws, to make a pass fail partway.
    QSet<QString> failingReads;
    // Set: every write waits until the future finishes.
    std::optional<QFuture<void>> writeGate;
};

// The key is taken by value because a coroutine can outlive the caller's argument; the settings
// are a bare pointer and must outlive the task. A missing key yields nullopt, which keeps it apart
// from a stored empty string.
QCoro::Task<std::optional<QString>> recordRead(RecordingSettings *settings, QString key)
{
    // Logged before the throw below, so a failed read counts as a read too.
    settings->reads << key;
    if (settings->failingReads.contains(key))
        throw StateError(QStringLiteral("locked"));
    co_return settings->values.contains(key) ? std::optional<QString>(settings->values.value(key)) : std::nullopt;
}

QCoro::Task<void> recordWrite(RecordingSettings *settings, QString key, QString value)
{
    // Nothing is logged or stored until the gate opens, so a held write is invisible to the test.
    // Once the future has finished, later writes pass straight through.
    if (settings->writeGate)
        co_await *settings->writeGate;
    settings->writes << key;
    settings->values.insert(key, value);
    co_return;
}

// Built from local wall-clock time, so the expected hours hold in whatever time zone the tests
// run.
QDateTime reminderLocalAt(QDate day, int hour) { return QDateTime(day, QTime(hour, 0), Qt::LocalTime); }

qint64 reminderNineOn(QDate day) { return reminderLocalAt(day, 9).toMSecsSinceEpoch(); }

class LoanReminderServiceTest : public ::testing::Test {
protected:
    const QDate today{2030, 1, 10};
    // Ten o'clock is already past the nine o'clock reminder time, so tests that want a loan
    // planned use tomorrow or later, or move this clock. The service reads it through a callback,
    // so a change takes effect on the next pass.
    QDateTime now = reminderLocalAt(today, 10);
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    RecordingSettings settings;
    // Has to stay below `backend`, which it is built from: members are initialised in the order of
    // declaration.
    std::shared_ptr<LoanReminderService> service = make(backend);

    // The callbacks capture the fixture, so a service made here must not be used after the fixture
    // is gone. The backend is a parameter so that a test can swap in the real platform one.
    std::shared_ptr<LoanReminderService> make(std::shared_ptr<NativeLoanReminderBackend> with)
    {
        return std::make_shared<LoanReminderService>(
            std::move(with), [this](QString key) { return recordRead(&settings, std::move(key)); },
            [this](QString key, QString value) { return recordWrite(&settings, std::move(key), std::move(value)); },
            [this] { return now; });
    }
    // Goes around recordWrite(), so `settings.writes` still lists nothing but the service's own
    // writes.
    void switchOn() { settings.values.insert(LoanReminderService::preferenceKey(kReminderLibrary), QStringLiteral("1")); }

    // Loan i is due i days after the first, so the last one is the latest due. Ids depend on the
    // index alone: two lists with different dates share the keys of their common indexes.
    static QList<LoanReminderLoan> loans(int n, QDate firstDue)
    {
        QList<LoanReminderLoan> out;
        for (int i = 0; i < n; ++i) {
            const QString id = QStringLiteral("loan-%1").arg(i);
            out.append({id, firstDue.addDays(i), loanReminderKey(kReminderLibrary, id)});
        }
        return out;
    }
    // Runs one whole pass. `eligible` may exceed the number of loans handed over, as when 61 are
    // handed out of 75; by default the two are equal.
    void hand(const QList<LoanReminderLoan> &handed, std::optional<qint64> eligible = std::nullopt)
    {
        runTask(service->update(kReminderLibrary, handed, eligible.value_or(handed.size()), {}));
    }
    Json receipts() const
    {
        return Json::parse(settings.values.value(QString::fromLatin1(LoanReminderService::receiptsKey)).toStdString());
    }
    // Stores receipts as a pass would have written them for these loans.
    void plannedBefore(const QList<LoanReminderLoan> &planned)
    {
        // Starts as an object so that an empty list is stored as {} and not as null.
        Json entries = Json::object();
        for (const LoanReminderLoan &loan : planned) {
            const int id = LoanReminderService::reminderId(loan.key);
            entries[loan.key.toStdString()] = {{"id", id}, {"at", reminderNineOn(loan.dueDay)}};
            // Added without schedule(), so the call log stays empty and a later entry in it comes
            // from the pass under test.
            backend->pending.insert(id);
        }
        // The scope is the hash of the library name, which ties the entries to one library.
        const Json record = {{"scope", sha256Hex(kReminderLibrary.toUtf8()).toStdString()}, {"entries", entries}};
        settings.values.insert(QString::fromLatin1(LoanReminderService::receiptsKey), dumpJsonQ(record));
    }
};

TEST_F(LoanReminderServiceTest, TheIdOfAKeyIsItsFirstThirtyOneBits)
{
    const QString key = loanReminderKey(kReminderLibrary, QStringLiteral("e1"));
    EXPECT_EQ(LoanReminderService::reminderId(key), 144'009'086);
    // The key has the full 64 hex digits, eight of them f. Even with all leading bits set the id
    // stays a positive 32-bit int.
    EXPECT_EQ(LoanReminderService::reminderId(QStringLiteral("ffffffff") + QString(56, QLatin1Char('0'))), 0x7fffffff);
}

TEST_F(LoanReminderServiceTest, PlansAtMostSixtyAndDefersTheRest)
{
    switchOn();
    // Of 75 eligible loans 61 are handed over and 60 planned, so 75 - 60 = 15 are deferred, not
    // just the one left from the list.
    hand(loans(61, today.addDays(1)), 75);
    const LoanReminderState &state = service->state();
    EXPECT_TRUE(state.supported && state.enabled && state.permissionGranted);
    EXPECT_FALSE(state.waitingForLoans);
    EXPECT_EQ(state.scheduled, 60);
    EXPECT_EQ(state.deferred, 15);
    EXPECT_EQ(backend->pending.size(), 60);
    EXPECT_EQ(receipts()["entries"].size(), 60u);
    EXPECT_FALSE(receipts()["entries"].contains(loans(61, today.addDays(1)).last().key.toStdString()))
        << "the latest due loan waits";
    // Compares the local time of day instead of a fixed distance in milliseconds, because the 60
    // days may span a clock change.
    for (const auto &[id, at] : backend->moments)
        EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(at).toLocalTime().time(), QTime(9, 0));
}

TEST_F(LoanReminderServiceTest, ADueTodayLoanIsPlannedOnlyBeforeNine)
{
    switchOn();
    const QList<LoanReminderLoan> dueToday = loans(1, today);
    now = reminderLocalAt(today, 8);
    hand(dueToday);
    EXPECT_EQ(service->state().scheduled, 1);
    // Exactly nine is already too late. The reminder planned by the pass at eight must also leave
    // the backend, not just drop out of the count.
    now = reminderLocalAt(today, 9);
    hand(dueToday);
    EXPECT_EQ(service->state().scheduled, 0);
    EXPECT_TRUE(backend->pending.isEmpty());
}

TEST_F(LoanReminderServiceTest, AMovedDueDayKeepsItsId)
{
    switchOn();
    QList<LoanReminderLoan> handed = loans(1, today.addDays(3));
    hand(handed);
    const int id = LoanReminderService::reminderId(handed[0].key);
    ASSERT_EQ(backend->pending, QSet<int>{id});
    backend->log.clear();
    handed[0].dueDay = today.addDays(5);
    hand(handed);
    // The order matters: both calls use the same id, so a cancel after the schedule would remove
    // the new reminder.
    EXPECT_EQ(backend->log, (QStringList{QStringLiteral("cancel %1").arg(id), QStringLiteral("schedule %1").arg(id)}));
    EXPECT_EQ(backend->moments[id], reminderNineOn(today.addDays(5)));
    backend->log.clear();
    // The third pass gets the same list as the second, so the receipts already match the plan.
    hand(handed);
    EXPECT_TRUE(backend->log.isEmpty()) << "an unchanged plan touches nothing";
}

TEST_F(LoanReminderServiceTest, ATakenIdMakesANewReminderTakeTheNextOne)
{
    switchOn();
    const QList<LoanReminderLoan> handed = loans(2, today.addDays(1));
    // The earlier loan already holds the id the later one's key starts at.
    const int wanted = LoanReminderService::reminderId(handed[1].key);
    // These receipts are written by hand because plannedBefore() would give the loan the id of its
    // own key, and no clash would arise.
    Json entries = {{handed[0].key.toStdString(), {{"id", wanted}, {"at", reminderNineOn(handed[0].dueDay)}}}};
    settings.values.insert(QString::fromLatin1(LoanReminderService::receiptsKey),
                           dumpJsonQ({{"scope", sha256Hex(kReminderLibrary.toUtf8()).toStdString()}, {"entries", entries}}));
    backend->pending.insert(wanted);
    hand(handed);
    const Json written = receipts()["entries"];
    // The planned loan keeps its id although its key starts elsewhere; the newcomer moves up by
    // one. Receipts are thus what links a key to its id, which can't always be worked out from the
    // key.
    EXPECT_EQ(written[handed[0].key.toStdString()]["id"], wanted);
    EXPECT_EQ(written[handed[1].key.toStdString()]["id"], wanted + 1);
}

TEST_F(LoanReminderServiceTest, SwitchedOffCancelsEveryReminder)
{
    // No preference is stored here, and that counts as switched off.
    const QList<LoanReminderLoan> handed = loans(3, today.addDays(1));
    plannedBefore(handed);
    backend->pending.insert(77); // one the receipts lost track of
    hand(handed);
    EXPECT_TRUE(backend->pending.isEmpty());
    // The receipts are rewritten with no entries, so they agree with the emptied backend.
    EXPECT_EQ(receipts()["entries"], Json::object());
    const LoanReminderState &state = service->state();
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(state.scheduled, 0);
    EXPECT_EQ(state.deferred, 0);
}

TEST_F(LoanReminderServiceTest, WithoutPermissionNothingIsScheduled)
{
    switchOn();
    backend->permission = false;
    hand(loans(5, today.addDays(1)));
    EXPECT_TRUE(backend->pending.isEmpty());
    // The preference and the permission are reported separately. The five loans aren't counted as
    // deferred either, since that number is for loans beyond the limit.
    EXPECT_TRUE(service->state().enabled);
    EXPECT_FALSE(service->state().permissionGranted);
    EXPECT_EQ(service->state().scheduled, 0);
    EXPECT_EQ(service->state().deferred, 0);
}

TEST_F(LoanReminderServiceTest, UnreadableReceiptsPlanEverythingAgain)
{
    // The id matches the one loans() gives its first loan, and `at` below matches its due day, so
    // the valid case describes exactly the plan the pass will make.
    const QString key = loanReminderKey(kReminderLibrary, QStringLiteral("loan-0"));
    const std::string k = key.toStdString();
    const std::string scope = sha256Hex(kReminderLibrary.toUtf8()).toStdString();
    const int id = LoanReminderService::reminderId(key);
    const qint64 at = reminderNineOn(today.addDays(1));
    struct Case {
        const char *what;
        std::string text;
        bool readable;
    };
    // Each bad case breaks one rule. An id written as a real number is refused even when its value
    // is right, and so is an upper-case key. The moment is one past 8,640,000,000,000,000 ms,
    // which is 100,000,000 days. The padding of 32,800 characters alone exceeds the 32,768 limit,
    // though the entries beside it are valid.
    const std::vector<Case> cases = {
        {"valid", dumpJson({{"scope", scope}, {"entries", {{k, {{"id", id}, {"at", at}}}}}}), true},
        {"no JSON", "{\"scope\":", false},
        {"an array", "[]", false},
        {"a real id", dumpJson({{"scope", scope}, {"entries", {{k, {{"id", double(id)}, {"at", at}}}}}}), false},
        {"id zero", dumpJson({{"scope", scope}, {"entries", {{k, {{"id", 0}, {"at", at}}}}}}), false},
        {"upper-case key", dumpJson({{"scope", scope}, {"entries", {{key.toUpper().toStdString(), {{"id", id}, {"at", at}}}}}}), false},
        {"entries without scope", dumpJson({{"scope", nullptr}, {"entries", {{k, {{"id", id}, {"at", at}}}}}}), false},
        {"short scope", dumpJson({{"scope", "abc"}, {"entries", Json::object()}}), false},
        {"moment out of range", dumpJson({{"scope", scope}, {"entries", {{k, {{"id", id}, {"at", 8'640'000'000'000'001}}}}}}), false},
        {"over 32,768 characters", dumpJson({{"scope", scope}, {"entries", {{k, {{"id", id}, {"at", at}}}}}, {"pad", std::string(32'800, 'x')}}), false},
    };
    switchOn();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        settings.values.insert(QString::fromLatin1(LoanReminderService::receiptsKey), QString::fromStdString(c.text));
        // Reset for each case, so the reminder is pending whatever the previous case left behind.
        backend->pending = {id};
        backend->log.clear();
        hand(loans(1, today.addDays(1)));
        // Readable receipts account for the pending id, so nothing is called. Otherwise the id
        // belongs to no known loan: it is cancelled first, then scheduled anew under the same
        // number.
        if (c.readable)
            EXPECT_TRUE(backend->log.isEmpty());
        else
            EXPECT_EQ(backend->log,
                      (QStringList{QStringLiteral("cancel %1").arg(id), QStringLiteral("schedule %1").arg(id)}));
        EXPECT_EQ(backend->pending, QSet<int>{id});
    }
}

TEST_F(LoanReminderServiceTest, WaitsForLoansWithoutTouchingThePlannedOnes)
{
    switchOn();
    plannedBefore(loans(2, today.addDays(1)));
    // No list at all means the loans aren't known yet, unlike an empty list, which says there are
    // none. The two planned reminders must survive this and still be counted.
    runTask(service->update(kReminderLibrary, std::nullopt, std::nullopt, {}));
    EXPECT_TRUE(service->state().waitingForLoans);
    EXPECT_EQ(service->state().scheduled, 2);
    EXPECT_TRUE(backend->log.isEmpty());
}

TEST_F(LoanReminderServiceTest, ASupersededPassWritesNoReceipts)
{
    switchOn();
    const QList<LoanReminderLoan> first = loans(3, today.addDays(1));
    // Its one loan shares key and id with the first loan of `first`; the due day is what differs.
    const QList<LoanReminderLoan> second = loans(1, today.addDays(20));
    std::optional<QCoro::Task<void>> newer;
    backend->afterSchedule = [&](int) {
        // The hook fires again on later schedules, so the check keeps it to one newer pass.
        if (!newer)
            newer.emplace(service->update(kReminderLibrary, second, 1, {}));
    };
    runTask(service->update(kReminderLibrary, first, 3, {}));
    // Proves that the hook ran before the optional is dereferenced.
    ASSERT_TRUE(newer);
    runTask(std::move(*newer));
    // Two passes ran but one write is logged, and the single entry shows that it came from the
    // newer pass. Reminders the first pass had already scheduled must be gone as well.
    EXPECT_EQ(settings.writes, QStringList{QString::fromLatin1(LoanReminderService::receiptsKey)});
    EXPECT_EQ(receipts()["entries"].size(), 1u);
    EXPECT_EQ(backend->pending, QSet<int>{LoanReminderService::reminderId(second[0].key)});
    EXPECT_EQ(service->state().scheduled, 1);
}

TEST_F(LoanReminderServiceTest, AFailedPassCancelsAndTheNextOneRuns)
{
    switchOn();
    plannedBefore(loans(2, today.addDays(1)));
    // Just the receipts fail to load; the preference can still be read.
    settings.failingReads.insert(QString::fromLatin1(LoanReminderService::receiptsKey));
    hand(loans(2, today.addDays(1)));
    EXPECT_EQ(service->state().error, LoanReminderService::errorText);
    EXPECT_TRUE(service->state().enabled) << "the error keeps what was known of this library";
    EXPECT_TRUE(backend->pending.isEmpty()) << "nothing stays that is not accounted for";

    settings.failingReads.clear();
    hand(loans(2, today.addDays(1)));
    EXPECT_FALSE(service->state().error);
    EXPECT_EQ(service->state().scheduled, 2);
}

TEST_F(LoanReminderServiceTest, SettingEnabledStoresThePreferenceAndAsksOnRetry)
{
    // setEnabled() takes no library, so an update has to come first to name one and supply the
    // loans. The count of 1 further down comes from that list, with no second update.
    hand(loans(1, today.addDays(1)));
    EXPECT_FALSE(service->state().enabled);
    runTask(service->setEnabled(true));
    EXPECT_EQ(settings.values.value(LoanReminderService::preferenceKey(kReminderLibrary)), QStringLiteral("1"));
    // The request is made even though this backend already reports the permission as granted.
    EXPECT_TRUE(backend->log.contains(QStringLiteral("request")));
    EXPECT_TRUE(service->state().enabled);
    EXPECT_EQ(service->state().scheduled, 1);

    runTask(service->setEnabled(false));
    // Switching off stores "0" instead of removing the key.
    EXPECT_EQ(settings.values.value(LoanReminderService::preferenceKey(kReminderLibrary)), QStringLiteral("0"));
    EXPECT_TRUE(backend->pending.isEmpty());
}

// A preference queued behind another job is stored for the library it was
// asked for, though another library is open by the time it runs.
TEST_F(LoanReminderServiceTest, AQueuedPreferenceKeepsTheLibraryItWasAskedFor)
{
    const QString other = QStringLiteral("account-v1");
    hand(loans(1, today.addDays(1)));
    QPromise<void> gate;
    settings.writeGate = gate.future();
    // Held at the gate inside its write, so the two calls after it pile up while it waits.
    QCoro::Task<void> first = service->setEnabled(true);
    QCoro::Task<void> second = service->setEnabled(false);
    QCoro::Task<void> moved = service->update(other, QList<LoanReminderLoan>{}, 0, {});
    gate.start();
    gate.finish();
    // All three tasks are run to their end before the checks. The final "0" shows that the second
    // request was stored after the "1" of the first.
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(moved));
    EXPECT_EQ(settings.values.value(LoanReminderService::preferenceKey(kReminderLibrary)), QStringLiteral("0"));
    EXPECT_FALSE(settings.values.contains(LoanReminderService::preferenceKey(other)))
        << "nothing was asked for the library opened meanwhile";
}

TEST_F(LoanReminderServiceTest, ADisposedServicePublishesNothing)
{
    switchOn();
    int published = 0;
    QObject::connect(service.get(), &LoanReminderService::stateChanged, [&] { ++published; });
    service->dispose();
    // The update still has to finish after dispose(), or runTask() would not return; it just
    // leaves no trace.
    hand(loans(1, today.addDays(1)));
    EXPECT_EQ(published, 0);
    EXPECT_TRUE(backend->pending.isEmpty());
}

TEST_F(LoanReminderServiceTest, OnThisDesktopNothingIsReadWrittenOrScheduled)
{
    // Replaces the recording backend with the platform's own, so the checks rest on the state and
    // the settings logs.
    service = make(platformLoanReminderBackend());
    switchOn();
    settings.reads.clear();
    hand(loans(3, today.addDays(1)));
    runTask(service->setEnabled(true));
    runTask(service->retry(true));
    const LoanReminderState &state = service->state();
    EXPECT_EQ(state.libraryId, kReminderLibrary);
    EXPECT_FALSE(state.supported);
    // Stays false although the stored preference is "1", because without support the preference is
    // never read. The library id is still reported.
    EXPECT_FALSE(state.enabled);
    EXPECT_FALSE(state.error);
    EXPECT_TRUE(settings.reads.isEmpty());
    EXPECT_TRUE(settings.writes.isEmpty());
}

} // namespace
