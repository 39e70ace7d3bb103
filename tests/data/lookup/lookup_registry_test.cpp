// The lookup through the registry: its entries over the fake, and a
// configuration that arrives while a lookup runs.
#include "data/config/app_config_notifier.h"
#include "data/graph/provider_entries.h"
#include "data/graph/task_entry.h"
#include "data/lookup/book_lookup_service.h"
#include "providers/config_facet.h"
#include "providers/lookup_facet.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::HttpReply;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// Builds a registry whose HTTP client and lookup settings come from the fake server, so the tests
// go through the real providers but get scripted answers.
class LookupRegistryTest : public ::testing::Test {
protected:
    LookupRegistryTest()
    {
        // The hook must be in place before make() runs below, because the registry takes its
        // options when it is built.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return fake.newClient(); };
            options.lookup = fake.settings();
        };
        registry = &fixture.make();
    }

    // Declared first, so destroyed last: the client factory set in the constructor reaches fake
    // through this, and must not outlive it.
    FakeLookupServer fake;
    test::RegistryFixture fixture;
    ProviderRegistry *registry = nullptr;
};

} // namespace

TEST_F(LookupRegistryTest, TheLookupFamilyGivesTheFoundEditionOrNone)
{
    const QString dune = FakeLookupServer::isbn13(1);
    fake.found(dune, QStringLiteral("Dune"));
    auto found = registry->facet<LookupFacet>().bookLookup().get(dune);
    auto missing = registry->facet<LookupFacet>().bookLookup().get(FakeLookupServer::isbn13(2));
    // A miss also ends as a value, one that holds nothing, so an error for the second ISBN would
    // fail this wait.
    ASSERT_TRUE(waitUntil([&] {
        return found->state().state() == AsyncState::value && missing->state().state() == AsyncState::value;
    }));
    ASSERT_TRUE(found->state().value());
    EXPECT_EQ(found->state().value()->title(), QStringLiteral("Dune"));
    EXPECT_FALSE(missing->state().value());
}

TEST_F(LookupRegistryTest, AConfigurationArrivingDuringALookupLetsItFinish)
{
    const QString isbn = FakeLookupServer::isbn13(3);
    fake.foundOnOpenLibrary(isbn, FakeLookupServer::edition(isbn, QStringLiteral("Dune")), false);
    // Held before the lookup starts, otherwise the answer could arrive ahead of the configuration
    // change.
    fake.hold(isbn);
    const std::shared_ptr<BookLookupService> old = registry->facet<LookupFacet>().lookupServiceProvider()->value();
    auto running = old->lookupOutcome(isbn);
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount(isbn) == 1; }));

    // Emitting the signal by hand is enough to make the provider rebuild its service; the settings
    // themselves stay the same.
    emit registry->facet<ConfigFacet>().appConfigProvider()->holder()->valueChanged();
    const std::shared_ptr<BookLookupService> rebuilt = registry->facet<LookupFacet>().lookupServiceProvider()->value();
    ASSERT_NE(rebuilt, old);
    // Disposal does not cut off the running lookup: the old service keeps its settings until the
    // answer is released, and its client is gone once that lookup has ended.
    EXPECT_TRUE(old->isDisposed());
    EXPECT_EQ(old->settings().googleBooksHost, fake.settings().googleBooksHost);

    fake.release(isbn);
    const BookLookupOutcome outcome = runTask(std::move(running));
    EXPECT_EQ(outcome.status(), LookupStatus::found);
    EXPECT_EQ(old->httpClient(), nullptr);
    // The new service starts with an empty cache.
    EXPECT_EQ(runTask(rebuilt->lookupOutcome(isbn)).status(), LookupStatus::found);
    // One request came from the old service and one from the rebuilt one. A shared cache would
    // have left the count at 1.
    EXPECT_EQ(fake.openLibraryRequests(isbn), 2);
}
