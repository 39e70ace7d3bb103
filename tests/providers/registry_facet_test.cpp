// How the registry makes, orders and disposes its facets, with small areas of
// the test's own (each one a facet the registry has never heard of).

#include "data/graph/provider_entries.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/config_facet.h"
#include "providers/guide_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "providers/sync_facet.h"
#include "providers/theme_facet.h"
#include "support/registry_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace veltrane {
namespace {

using test::RegistryFixture;

// What the test areas did, in order.
QStringList &facetLog()
{
    // A function-local static lives for the whole run, so lines from one test stay until the next
    // SetUp clears them.
    static QStringList log;
    return log;
}

// An area with no inputs: one number, counted up by its users.
class CounterFacet : public RegistryFacet {
public:
    explicit CounterFacet(ProviderRegistry &registry) : RegistryFacet(registry)
    {
        facetLog() << QStringLiteral("make counter");
        // The compute lambda reads m_next through this, so the entry must not compute once the
        // facet is gone. The second lambda logs when a computed value is thrown away, which
        // happens on a recomputation as well as at teardown.
        m_base = add(new PlainEntry<int>(
            graph(), QStringLiteral("base"), [this](EntryReader &) { return m_next; },
            [](int &) { facetLog() << QStringLiteral("dispose base"); }));
        // Watching m_base ties this entry to it: invalidating base also discards twice. Base 1
        // gives 2, base 2 gives 4.
        m_twice = add(new PlainEntry<int>(
            graph(), QStringLiteral("twice"), [this](EntryReader &r) { return 2 * r.watch(m_base); },
            [](int &) { facetLog() << QStringLiteral("dispose twice"); }));
    }
    ~CounterFacet() override { facetLog() << QStringLiteral("delete counter"); }

    PlainEntry<int> *base() const { return m_base; }
    PlainEntry<int> *twice() const { return m_twice; }
    void bump()
    {
        // The number goes up before the invalidation, because a watcher may recompute inside that
        // call and has to find the new value.
        ++m_next;
        m_base->invalidate();
    }

private:
    int m_next = 1;
    PlainEntry<int> *m_base = nullptr;
    PlainEntry<int> *m_twice = nullptr;
};

// An area that reads the counter's entries and records when it recomputes.
class ReportFacet : public RegistryFacet {
public:
    explicit ReportFacet(ProviderRegistry &registry) : RegistryFacet(registry)
    {
        // Asking for the counter before logging puts "make counter" ahead of "make report". The
        // entry below keeps this reference, so the counter has to outlive the report.
        CounterFacet &counter = registry.facet<CounterFacet>();
        facetLog() << QStringLiteral("make report");
        m_sum = add(new PlainEntry<int>(
            graph(), QStringLiteral("sum"),
            [&counter](EntryReader &r) {
                // In one wave the inputs are already new: never base 2 with twice 2.
                const int sum = r.watch(counter.base()) + r.watch(counter.twice());
                // The logged sum shows which inputs were seen: 1 + 2 = 3 at first and 2 + 4 = 6
                // after one bump. A half-updated wave would log 4.
                facetLog() << QStringLiteral("sum %1").arg(sum);
                return sum;
            },
            [](int &) { facetLog() << QStringLiteral("dispose sum"); }));
    }
    ~ReportFacet() override { facetLog() << QStringLiteral("delete report"); }

    PlainEntry<int> *sum() const { return m_sum; }

private:
    PlainEntry<int> *m_sum = nullptr;
};

// Two areas that read each other.
class LoopBFacet;
class LoopAFacet : public RegistryFacet {
public:
    explicit LoopAFacet(ProviderRegistry &registry);
};
class LoopBFacet : public RegistryFacet {
public:
    // Asks for LoopAFacet while that one's constructor is still running, which closes the loop.
    explicit LoopBFacet(ProviderRegistry &registry) : RegistryFacet(registry) { registry.facet<LoopAFacet>(); }
};
// Defined below LoopBFacet so that the class is complete where facet<LoopBFacet>() is used.
LoopAFacet::LoopAFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    registry.facet<LoopBFacet>();
}

class RegistryFacetTest : public ::testing::Test {
protected:
    // Clearing at the start, not at the end, also drops the delete lines that the previous test's
    // fixture logs when it is destroyed after the test body.
    void SetUp() override { facetLog().clear(); }

    RegistryFixture fixture;
};

TEST_F(RegistryFacetTest, AFacetIsMadeOnceOnFirstUseAfterTheFacetsItReads)
{
    // Has to be set before make(), which builds the registry; otherwise the whole run's holders
    // would be started too.
    fixture.wholeRun = false;
    ProviderRegistry &registry = fixture.make();
    // madeFacet only looks: it gives null for a facet not made yet, and the log stays empty.
    EXPECT_EQ(registry.madeFacet<CounterFacet>(), nullptr);
    EXPECT_TRUE(facetLog().isEmpty());

    ReportFacet &report = registry.facet<ReportFacet>();
    EXPECT_EQ(facetLog(), (QStringList{"make counter", "make report"}));
    EXPECT_EQ(&registry.facet<ReportFacet>(), &report);
    EXPECT_EQ(registry.madeFacet<ReportFacet>(), &report);
    EXPECT_NE(registry.madeFacet<CounterFacet>(), nullptr);
    EXPECT_EQ(facetLog().size(), 2) << "made once";

    // Made first, recomputed first: the report sees both inputs new.
    EXPECT_EQ(report.sum()->value(), 3);
    facetLog().clear();
    // Only the wave is left in the log now: the three old values go first, then a single "sum 6"
    // line. A second sum line would mean that the report recomputed once per input.
    registry.facet<CounterFacet>().bump();
    EXPECT_EQ(facetLog(), (QStringList{"dispose base", "dispose twice", "dispose sum", "sum 6"}));
    EXPECT_EQ(report.sum()->value(), 6);
}

TEST_F(RegistryFacetTest, ATestRegistryMakesOnlyTheFacetsItIsAskedFor)
{
    fixture.wholeRun = false;
    ProviderRegistry &bare = fixture.make();
    // Using the guide pulls in the settings facet as well, but none of the other areas checked
    // below.
    bare.facet<GuideFacet>().returningGuideProvider();
    EXPECT_NE(bare.madeFacet<GuideFacet>(), nullptr);
    EXPECT_NE(bare.madeFacet<SettingsFacet>(), nullptr);
    EXPECT_EQ(bare.madeFacet<ThemeFacet>(), nullptr);
    EXPECT_EQ(bare.madeFacet<AccountFacet>(), nullptr);
    EXPECT_EQ(bare.madeFacet<ConfigFacet>(), nullptr);
    EXPECT_EQ(bare.madeFacet<LibraryFacet>(), nullptr);

    // The application's registry starts the whole run's holders, and only
    // the areas they stand in.
    RegistryFixture app;
    ProviderRegistry &started = app.make();
    EXPECT_NE(started.madeFacet<ThemeFacet>(), nullptr);
    EXPECT_NE(started.madeFacet<AccountFacet>(), nullptr);
    EXPECT_NE(started.madeFacet<ConfigFacet>(), nullptr);
    EXPECT_EQ(started.madeFacet<LibraryFacet>(), nullptr);
    EXPECT_EQ(started.madeFacet<BooksFacet>(), nullptr);
    EXPECT_EQ(started.madeFacet<SyncFacet>(), nullptr);
    // The theme and server address reads it started finish before it goes.
    settleEvents();
}

TEST_F(RegistryFacetTest, DisposalRunsNewestFacetFirstAndDeletesNothingBeforeItEnds)
{
    fixture.wholeRun = false;
    ProviderRegistry &registry = fixture.make();
    // Reading the sum computes base and twice on the way, so all three entries hold a value to
    // dispose at teardown.
    EXPECT_EQ(registry.facet<ReportFacet>().sum()->value(), 3);
    facetLog().clear();

    fixture.registry.reset();
    // The order is the reverse of making, between facets and also inside the counter, where twice
    // goes before base. Both deletes come after the last dispose, so a dispose callback can still
    // reach its facet.
    EXPECT_EQ(facetLog(), (QStringList{"dispose sum", "dispose twice", "dispose base", "delete report",
                                       "delete counter"}));
}

TEST_F(RegistryFacetTest, AHarnessMakesAFacetItsOwnWay)
{
    fixture.wholeRun = false;
    int made = 0;
    fixture.configure = [&made](ProviderRegistry::Options &options) {
        // The factory must be in the options before the registry is built. It counts its calls in
        // made, which outlives the registry's use of it here.
        options.replaceFacet<CounterFacet>([&made](ProviderRegistry &registry) {
            ++made;
            auto counter = std::make_unique<CounterFacet>(registry);
            // Bumped before an entry is read, so base starts at 2 and the sum is 2 + 4 = 6. The
            // usual way of making it would give 3, which is how the test tells them apart.
            counter->bump();
            return counter;
        });
    };
    ProviderRegistry &registry = fixture.make();
    // Also when another facet asks for it.
    EXPECT_EQ(registry.facet<ReportFacet>().sum()->value(), 6);
    EXPECT_EQ(made, 1);
}

TEST_F(RegistryFacetTest, FacetsThatReadEachOtherAreRefusedAndTheRegistryGoesOn)
{
    fixture.wholeRun = false;
    ProviderRegistry &registry = fixture.make();
    // The exception leaves through both constructors, so neither facet may be recorded as made.
    EXPECT_THROW(registry.facet<LoopAFacet>(), std::logic_error);
    EXPECT_EQ(registry.madeFacet<LoopAFacet>(), nullptr);
    EXPECT_EQ(registry.madeFacet<LoopBFacet>(), nullptr);
    // An unrelated pair of facets still works, so the failed attempt left no half-made state in
    // the way.
    EXPECT_EQ(registry.facet<ReportFacet>().sum()->value(), 3);
}

} // namespace
} // namespace veltrane
