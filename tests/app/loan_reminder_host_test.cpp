// The loan reminder host on a registry's local library: what it hands the
// service while the library loads and once it is open, one hand-over per
// new candidate result, and a retry on each return to the foreground.

#include "data/graph/stream_entry.h"
#include "data/loans/loan_reminder_service.h"
#include "data/movements/movement_service.h"
#include "platform/app_lifecycle.h"
#include "app/loan_reminder_host.h"
#include "providers/loans_facet.h"
#include "support/async.h"
#include "support/fake_loan_reminder_backend.h"
#include "support/registry_fixture.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::runTask;
using test::settleEvents;
using test::waitUntil;

class LoanReminderHostTest : public ::testing::Test {
protected:
    void make(bool supported)
    {
        if (supported) {
            fixture.configure = [backend = backend](ProviderRegistry::Options &options) {
                options.replaceFacet<LoansFacet>(
                    [backend](ProviderRegistry &registry) { return std::make_unique<LoansFacet>(registry, backend); });
            };
        }
        fixture.make();
        host = std::make_unique<LoanReminderHost>(fixture.registry.get(), &lifecycle);
    }
    std::shared_ptr<LoanReminderService> service()
    {
        return fixture.registry->facet<LoansFacet>().loanReminderServiceProvider()->value();
    }
    int passes() const { return int(backend->log.count(QStringLiteral("pending"))); }
    // A pass still under way when the test ends would wait for ever on a
    // loop that no longer runs, keeping the service and its store alive.
    void TearDown() override
    {
        if (!host)
            return;
        if (const auto running = service()) {
            EXPECT_TRUE(waitUntil([&] { return running->idle(); }));
        }
    }

    test::RegistryFixture fixture;
    std::shared_ptr<test::FakeLoanReminderBackend> backend = std::make_shared<test::FakeLoanReminderBackend>();
    AppLifecycle lifecycle;
    std::unique_ptr<LoanReminderHost> host;
};

TEST_F(LoanReminderHostTest, NamesNoLibraryUntilItIsOpen)
{
    make(false);
    EXPECT_FALSE(host->libraryId()) << "the scope is still loading";
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    ASSERT_TRUE(waitUntil([&] { return service()->state().libraryId == QStringLiteral("local-v1"); }));
    EXPECT_FALSE(service()->state().supported);
}

TEST_F(LoanReminderHostTest, EveryNewCandidateResultIsHandedOverOnce)
{
    make(true);
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    // The service names the library before the first candidate result
    // arrives; count from that result on.
    const auto candidates = fixture.registry->facet<LoansFacet>().reminderCandidates().get(QStringLiteral("local-v1"));
    ASSERT_TRUE(waitUntil([&] { return candidates->state().state() == AsyncState::value; }));
    settleEvents(100);
    const int before = host->handOvers();
    // A write of books that leaves the candidates as they were still gives
    // the watch a new result.
    fixture.addBook(QStringLiteral("Unrelated"), BookList::wishlist);
    ASSERT_TRUE(waitUntil([&] { return host->handOvers() > before; })) << host->handOvers() << " " << before;
    settleEvents(100);
    EXPECT_EQ(host->handOvers(), before + 1);
}

TEST_F(LoanReminderHostTest, RetriesOnEveryReturnToTheForeground)
{
    make(true);
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    // Counted from the first candidate result's pass on, as above.
    const auto candidates = fixture.registry->facet<LoansFacet>().reminderCandidates().get(QStringLiteral("local-v1"));
    ASSERT_TRUE(waitUntil([&] { return candidates->state().state() == AsyncState::value; }));
    settleEvents(100);
    const int before = passes();
    emit lifecycle.changed(false);
    emit lifecycle.changed(true);
    ASSERT_TRUE(waitUntil([&] { return passes() == before + 1; }));
    emit lifecycle.changed(true);
    ASSERT_TRUE(waitUntil([&] { return passes() == before + 2; }));
}

} // namespace
} // namespace veltrane
