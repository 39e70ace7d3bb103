// The loan reminder card over the service's published states: the note
// where reminders are unsupported, and the switch, status line and retry
// button of each state.

#include "data/loans/loan_reminder_service.h"
#include "data/settings/settings_store.h"
#include "features/tracking/loan_reminder_card_model.h"
#include "providers/loans_facet.h"
#include "providers/settings_facet.h"
#include "support/async.h"
#include "support/fake_loan_reminder_backend.h"
#include "support/fake_screen_context.h"
#include "support/registry_fixture.h"
#include "util/crypto.h"

#include <QCoroTask>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::runTask;
using test::waitUntil;

const QString kCardLibrary = QStringLiteral("local-v1");

// Makes n loans due on successive days: n = 2 gives loan-0 in 10 days and loan-1 in 11, and n = 0
// gives an empty list. Counting from today keeps the due dates ahead whenever the test runs.
QList<LoanReminderLoan> cardDueLoans(int n)
{
    QList<LoanReminderLoan> out;
    for (int i = 0; i < n; ++i) {
        const QString id = QStringLiteral("loan-%1").arg(i);
        out.append({id, QDate::currentDate().addDays(10 + i), loanReminderKey(kCardLibrary, id)});
    }
    return out;
}

// Drives the reminder service through a registry and reads the outcome from a card bound to it.
// Each test calls make() first, since service() and the card's context depend on it. The card is
// declared last, so it is destroyed before the context and the fixture.
class LoanReminderCardTest : public ::testing::Test {
protected:
    void make(bool supported)
    {
        if (supported) {
            // The copied shared_ptr lets the facet and the test hold the same fake, so a
            // permission changed later in a test reaches the service. It is set before
            // fixture.make(), which builds the registry.
            fixture.configure = [backend = backend](ProviderRegistry::Options &options) {
                options.replaceFacet<LoansFacet>(
                    [backend](ProviderRegistry &registry) { return std::make_unique<LoansFacet>(registry, backend); });
            };
        }
        fixture.wholeRun = false;
        fixture.make();
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        card.setContext(&context->context);
    }
    std::shared_ptr<LoanReminderService> service()
    {
        return fixture.registry->facet<LoansFacet>().loanReminderServiceProvider()->value();
    }
    void switchOn()
    {
        runTask(fixture.registry->facet<SettingsFacet>().settingsStore()->writeLocalReminderSetting(LoanReminderService::preferenceKey(kCardLibrary),
                                                                             QStringLiteral("1")));
    }
    // The list length and the eligible total are separate, so a test can report more loans than it
    // hands over. runTask finishes the update before returning, so the card can be read straight
    // away.
    void hand(int loans, qint64 eligible) { runTask(service()->update(kCardLibrary, cardDueLoans(loans), eligible, {})); }

    test::RegistryFixture fixture;
    std::shared_ptr<test::FakeLoanReminderBackend> backend = std::make_shared<test::FakeLoanReminderBackend>();
    std::unique_ptr<test::FakeScreenContext> context;
    LoanReminderCardModel card;
};

TEST_F(LoanReminderCardTest, OnThisDesktopOnlyTheNoteShows)
{
    make(false);
    runTask(service()->update(kCardLibrary, cardDueLoans(2), 2, {}));
    EXPECT_FALSE(card.supported());
    EXPECT_TRUE(card.statusLine().isEmpty());
    EXPECT_FALSE(card.retryShown());
}

TEST_F(LoanReminderCardTest, TheStatusLineFollowsTheState)
{
    make(true);
    struct Case {
        const char *what;
        bool on;
        bool permission;
        int loans;
        qint64 eligible;
        QString line;
        bool retry;
    };
    // In "one and two later", 1 loan is handed over out of 3 eligible, so the line counts 3 - 1 =
    // 2 later loans. With 0 loans the line and the retry button still show; switching off hides
    // both.
    const QList<Case> cases = {
        {"off", false, true, 2, 2, QString(), false},
        {"one and two later", true, true, 1, 3,
         QStringLiteral("1 upcoming reminder scheduled. 2 later loans will be scheduled next time you open the app."),
         true},
        {"none", true, true, 0, 0, QStringLiteral("0 upcoming reminders scheduled."), true},
        {"no permission", true, false, 2, 2, LoanReminderCardModel::permissionLine, true},
    };
    // The cases share one card, so each writes its own switch setting, "0" included, and its
    // permission before hand() publishes the state to check.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        runTask(fixture.registry->facet<SettingsFacet>().settingsStore()->writeLocalReminderSetting(
            LoanReminderService::preferenceKey(kCardLibrary), c.on ? QStringLiteral("1") : QStringLiteral("0")));
        backend->permission = c.permission;
        hand(c.loans, c.eligible);
        EXPECT_TRUE(card.supported());
        EXPECT_EQ(card.switchOn(), c.on);
        EXPECT_TRUE(card.switchEnabled());
        EXPECT_EQ(card.statusLine(), c.line);
        EXPECT_FALSE(card.statusIsError());
        EXPECT_EQ(card.retryShown(), c.retry);
        EXPECT_EQ(card.retryLabel(), QStringLiteral("Retry reminders"));
    }
}

TEST_F(LoanReminderCardTest, WithoutALibraryTheSwitchIsDisabled)
{
    make(true);
    runTask(service()->update(std::nullopt, std::nullopt, std::nullopt, {}));
    EXPECT_FALSE(card.switchEnabled());
}

TEST_F(LoanReminderCardTest, RetryAsksForPermissionWhenItIsMissing)
{
    make(true);
    switchOn();
    backend->permission = false;
    hand(1, 1);
    ASSERT_EQ(card.statusLine(), LoanReminderCardModel::permissionLine);
    // Clearing the log makes entry 0 the first backend call of the retry itself, not one left from
    // hand().
    backend->log.clear();
    backend->permission = true;
    runTask(card._retry());
    EXPECT_EQ(backend->log.value(0), QStringLiteral("request"));
    EXPECT_EQ(card.statusLine(), QStringLiteral("1 upcoming reminder scheduled."));
    EXPECT_FALSE(card.busy());
}

TEST_F(LoanReminderCardTest, BusyWhileAnActionRuns)
{
    make(true);
    hand(1, 1);
    QList<bool> seen;
    // Busy is already false again once runTask returns, so it has to be sampled from the signal.
    // The check afterwards asks that true was seen at least once, not how many signals came.
    QObject::connect(&card, &LoanReminderCardModel::stateChanged, [&] {
        seen << card.busy();
        if (card.busy()) {
            EXPECT_FALSE(card.switchEnabled());
            EXPECT_EQ(card.retryLabel(), QStringLiteral("Updating…"));
        }
    });
    runTask(card._setEnabled(true));
    EXPECT_TRUE(seen.contains(true));
    EXPECT_FALSE(card.busy());
    EXPECT_TRUE(card.switchOn());
    EXPECT_EQ(card.statusLine(), QStringLiteral("1 upcoming reminder scheduled."));
}

} // namespace
} // namespace veltrane
