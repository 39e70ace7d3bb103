/*
 * Shows the state of the open library's reminder service and passes the switch and the retry
 * button on to it. The card keeps no copy of that state: followService holds the current service
 * and relays its signal, and the getters read through state() each time. The two actions go
 * through runBusy, which sets the shared m_busy flag around the wait, so a second action is
 * dropped until the first ends.
 */
#include "features/tracking/loan_reminder_card_model.h"

#include "data/graph/provider_entries.h"
#include "data/loans/loan_reminder_service.h"
#include "providers/loans_facet.h"
#include "providers/provider_registry.h"
#include "util/text_format.h"

#include <QCoroTask>

namespace veltrane {

const QString LoanReminderCardModel::unsupportedNote = QStringLiteral(
    "Due dates remain visible here. Background loan reminders are available on Android, iPhone, iPad and Mac.");
const QString LoanReminderCardModel::promise = QStringLiteral(
    "A gentle nudge around 9 AM on the due date. Notifications never show book titles or borrower names.");
const QString LoanReminderCardModel::permissionLine = QStringLiteral(
    "Allow notifications in device settings, then retry. Your reminder preference is saved.");
const QString LoanReminderCardModel::waitingLine = QStringLiteral("Waiting for this library’s loan records.");

LoanReminderCardModel::LoanReminderCardModel(QObject *parent) : ScreenModel(parent) {}

LoanReminderCardModel::~LoanReminderCardModel() = default;

void LoanReminderCardModel::onContext(ProviderRegistry *registry)
{
    if (registry)
        follow(registry->facet<LoansFacet>().loanReminderServiceProvider(), [this] { followService(); });
    followService();
}

void LoanReminderCardModel::followService()
{
    // The old service is let go first; a connection left in place would keep signalling this card
    // for a service it no longer shows.
    disconnect(m_serviceConnection);
    m_service.reset();
    if (ProviderRegistry *registry = this->registry()) {
        m_service = registry->facet<LoansFacet>().loanReminderServiceProvider()->value();
        if (m_service)
            m_serviceConnection =
                connect(m_service.get(), &LoanReminderService::stateChanged, this, &LoanReminderCardModel::stateChanged);
    }
    emit stateChanged();
}

const LoanReminderState &LoanReminderCardModel::state() const
{
    // Without a service the getters read this default state, so none of them has to check for
    // null.
    static const LoanReminderState none;
    return m_service ? m_service->state() : none;
}

bool LoanReminderCardModel::supported() const { return state().supported; }

bool LoanReminderCardModel::switchOn() const { return state().enabled; }

bool LoanReminderCardModel::switchEnabled() const { return !m_busy && state().libraryId.has_value(); }

// The first matching case wins: an error shows even with reminders off, and missing permission
// hides the wait for loan records. With 3 scheduled and 2 deferred both sentences appear; with
// none deferred only the first does.
QString LoanReminderCardModel::statusLine() const
{
    const LoanReminderState &s = state();
    if (!s.supported)
        return {};
    if (s.error)
        return *s.error;
    if (!s.enabled)
        return {};
    if (!s.permissionGranted)
        return permissionLine;
    if (s.waitingForLoans)
        return waitingLine;
    QString line = plural(s.scheduled, QStringLiteral("upcoming reminder")) + QStringLiteral(" scheduled.");
    if (s.deferred >= 1)
        line += QLatin1Char(' ') + plural(s.deferred, QStringLiteral("later loan")) +
                QStringLiteral(" will be scheduled next time you open the app.");
    return line;
}

bool LoanReminderCardModel::statusIsError() const { return state().supported && state().error.has_value(); }

bool LoanReminderCardModel::retryShown() const
{
    return state().supported && (state().enabled || state().error.has_value());
}

QString LoanReminderCardModel::retryLabel() const
{
    return m_busy ? QStringLiteral("Updating…") : QStringLiteral("Retry reminders");
}

bool LoanReminderCardModel::retryAsks() const { return state().enabled && !state().permissionGranted; }

// The failure is kept until the busy flag is cleared, then thrown on to the caller. The card may
// be destroyed during the wait, so members are touched afterwards only if self still stands.
QCoro::Task<void> LoanReminderCardModel::runBusy(QCoro::Task<void> action)
{
    QPointer<LoanReminderCardModel> self(this);
    m_busy = true;
    emit stateChanged();
    std::exception_ptr failure;
    try {
        co_await std::move(action);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        m_busy = false;
        emit stateChanged();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> LoanReminderCardModel::_setEnabled(bool enabled)
{
    if (m_busy || !m_service)
        co_return;
    // A local owner keeps the service alive through the wait, even if followService replaces
    // m_service meanwhile.
    const std::shared_ptr<LoanReminderService> service = m_service;
    co_await runBusy(service->setEnabled(enabled));
}

QCoro::Task<void> LoanReminderCardModel::_retry()
{
    if (m_busy || !m_service)
        co_return;
    const std::shared_ptr<LoanReminderService> service = m_service;
    co_await runBusy(service->retry(retryAsks()));
}

void LoanReminderCardModel::setEnabled(bool enabled)
{
    run(_setEnabled(enabled), QStringLiteral("Loan reminders"));
}

void LoanReminderCardModel::retry()
{
    run(_retry(), QStringLiteral("Loan reminders"));
}

} // namespace veltrane
