#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/db/db_test_support.h"
#include "data/graph/family.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/errors.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QPointer>
#include <QPromise>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// A state holder the tests drive by hand; its change signal is the object
// name's (tests have no meta-object compiler of their own).
class Counter : public QObject {
public:
    int value() const { return m_value; }
    void set(int value)
    {
        m_value = value;
        setObjectName(QString::number(value) + QLatin1Char('#') + QString::number(++m_sets));
    }
    static constexpr auto changed = &QObject::objectNameChanged;

private:
    int m_value = 0;
    int m_sets = 0;
};

using IntEntry = PlainEntry<int>;

} // namespace

// A diamond: source feeds left and right, both feed bottom.
TEST(ProviderGraph, RecomputesInDependencyOrderOncePerWaveAndNotifiesReadersAfterIt)
{
    ProviderGraph graph;
    QStringList log;
    StateHolderEntry<Counter> source(graph, "source", std::make_unique<Counter>(), Counter::changed);
    IntEntry left(graph, "left", [&](EntryReader &r) {
        log << "left";
        return r.watch(&source)->value() + 1;
    });
    IntEntry right(graph, "right", [&](EntryReader &r) {
        log << "right";
        return r.watch(&source)->value() * 10;
    });
    // Watched in the "wrong" order: the order of creation decides.
    IntEntry bottom(graph, "bottom", [&](EntryReader &r) {
        log << "bottom";
        return r.watch(&right) + r.watch(&left);
    });

    EXPECT_EQ(bottom.value(), 1);
    log.clear();

    // Whatever a reader reads when it hears of a change is already consistent.
    QList<int> seenByReaders;
    QObject::connect(&left, &ProviderNode::changed, [&] { seenByReaders << bottom.value(); });
    source.holder()->set(2);
    EXPECT_EQ(log, QStringList({"left", "right", "bottom"}));
    EXPECT_EQ(bottom.value(), 23);
    EXPECT_EQ(seenByReaders, QList<int>({23}));
    EXPECT_TRUE(graph.unwatchedReads().isEmpty()) << graph.unwatchedReads().join(", ").toStdString();
}

TEST(ProviderGraph, UnreadEntriesComputeOnFirstUseOnly)
{
    ProviderGraph graph;
    int builds = 0;
    StateHolderEntry<Counter> source(graph, "source", std::make_unique<Counter>(), Counter::changed);
    IntEntry lazy(graph, "lazy", [&](EntryReader &r) {
        ++builds;
        return r.watch(&source)->value();
    });

    source.holder()->set(5);
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(lazy.value(), 5);
    EXPECT_EQ(builds, 1);
    source.holder()->set(6);
    EXPECT_EQ(builds, 2);
}

TEST(ProviderGraph, AFilterRebuildsOnlyWhenTheSelectedPartChanged)
{
    ProviderGraph graph;
    int builds = 0;
    StateHolderEntry<Counter> source(graph, "source", std::make_unique<Counter>(), Counter::changed);
    int usedParity = -1;
    IntEntry parity(graph, "parity", [&](EntryReader &r) {
        ++builds;
        usedParity = r.watch(&source, [&] { return source.holder()->value() % 2 != usedParity; })->value() % 2;
        return usedParity;
    });
    parity.ensureBuilt();

    source.holder()->set(2);
    EXPECT_EQ(builds, 1);
    source.holder()->set(3);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(parity.value(), 1);
    // The filter belongs to the computation that set it, once.
    EXPECT_EQ(parity.inputNames(), QStringList({"source"}));
}

// Each computation has the inputs it watched: a branch not taken no longer
// rebuilds the entry, one taken again does.
TEST(ProviderGraph, AnEntryFollowsOnlyTheInputsItsLastComputationWatched)
{
    ProviderGraph graph;
    StateHolderEntry<Counter> mode(graph, "mode", std::make_unique<Counter>(), Counter::changed);
    StateHolderEntry<Counter> a(graph, "a", std::make_unique<Counter>(), Counter::changed);
    StateHolderEntry<Counter> b(graph, "b", std::make_unique<Counter>(), Counter::changed);
    int builds = 0;
    IntEntry chosen(graph, "chosen", [&](EntryReader &r) {
        ++builds;
        return r.watch(&mode)->value() == 0 ? r.watch(&a)->value() : r.watch(&b)->value();
    });
    a.holder()->set(1);
    b.holder()->set(2);
    EXPECT_EQ(chosen.value(), 1);
    EXPECT_EQ(chosen.inputNames(), QStringList({"mode", "a"}));

    b.holder()->set(20);
    EXPECT_EQ(builds, 1);
    mode.holder()->set(1);
    EXPECT_EQ(chosen.value(), 20);
    EXPECT_EQ(chosen.inputNames(), QStringList({"mode", "b"}));
    a.holder()->set(10);
    EXPECT_EQ(builds, 2);
    b.holder()->set(21);
    EXPECT_EQ(chosen.value(), 21);
    EXPECT_EQ(builds, 3);
}

// A value read past the reader goes stale when its input is rebuilt; the
// graph names every such read, and a deliberate read-once is not one.
TEST(ProviderGraph, ReadsPastTheReaderAreNamedAndReadOnceKeepsTheFirstValue)
{
    ProviderGraph graph;
    StateHolderEntry<Counter> source(graph, "source", std::make_unique<Counter>(), Counter::changed);
    IntEntry stale(graph, "stale", [&](EntryReader &) { return source.holder()->value(); });
    IntEntry once(graph, "once", [&](EntryReader &r) { return r.readOnce(&source)->value(); });
    IntEntry watched(graph, "watched", [&](EntryReader &r) { return r.watch(&source)->value(); });
    source.holder()->set(1);
    EXPECT_EQ(stale.value(), 1);
    EXPECT_EQ(once.value(), 1);
    EXPECT_EQ(watched.value(), 1);

    source.holder()->set(2);
    EXPECT_EQ(watched.value(), 2);
    EXPECT_EQ(once.value(), 1);
    EXPECT_EQ(stale.value(), 1); // the fault the list points at
    EXPECT_EQ(graph.unwatchedReads(), QStringList({"stale read source"}));
    // Readers outside any computation read freely.
    EXPECT_EQ(source.holder()->value(), 2);
    EXPECT_EQ(graph.unwatchedReads().size(), 1);
}

TEST(ProviderGraph, WatchingAFailedEntryFailsWithItsErrorAndRecoversWithIt)
{
    ProviderGraph graph;
    StateHolderEntry<Counter> source(graph, "source", std::make_unique<Counter>(), Counter::changed);
    IntEntry checked(graph, "checked", [&](EntryReader &r) {
        const int value = r.watch(&source)->value();
        if (value < 0)
            throw StateError(QStringLiteral("negative"));
        return value;
    });
    IntEntry doubled(graph, "doubled", [&](EntryReader &r) { return 2 * r.watch(&checked); });
    EXPECT_EQ(doubled.value(), 0);

    source.holder()->set(-1);
    ASSERT_TRUE(checked.hasError());
    EXPECT_THROW(checked.value(), StateError);
    ASSERT_TRUE(doubled.hasError());
    EXPECT_EQ(errorText(doubled.error()), QStringLiteral("negative"));
    // Still watching: the next good value reaches both.
    source.holder()->set(4);
    EXPECT_EQ(checked.value(), 4);
    EXPECT_EQ(doubled.value(), 8);
}

// Creation order is the order of recomputation, so an entry may only watch
// entries made before it.
TEST(ProviderGraph, WatchingAnEntryMadeLaterFailsTheBuild)
{
    ProviderGraph graph;
    std::unique_ptr<IntEntry> later;
    IntEntry early(graph, "early", [&](EntryReader &r) { return r.watch(later.get()); });
    later = std::make_unique<IntEntry>(graph, "later", [](EntryReader &) { return 1; });
    ASSERT_TRUE(early.hasError());
    EXPECT_TRUE(early.inputNames().isEmpty());
}

// Invalidating re-reads a value that nothing watched changes: the entry
// recomputes (its old value disposed), its dependents follow, and an entry
// nobody read yet or a disposed one stays as it is.
TEST(ProviderGraph, AnInvalidatedEntryRecomputesAndItsDependentsFollow)
{
    ProviderGraph graph;
    int stored = 1;
    QList<int> disposed;
    IntEntry once(graph, "once", [&](EntryReader &) { return stored; }, [&](int &v) { disposed << v; });
    int bottomBuilds = 0;
    IntEntry bottom(graph, "bottom", [&](EntryReader &r) {
        ++bottomBuilds;
        return r.watch(&once) * 10;
    });

    once.invalidate();
    EXPECT_EQ(bottomBuilds, 0);
    EXPECT_EQ(bottom.value(), 10);
    stored = 2;
    EXPECT_EQ(bottom.value(), 10);

    int heard = 0;
    QObject::connect(&bottom, &ProviderNode::changed, [&] { ++heard; });
    once.invalidate();
    EXPECT_EQ(once.value(), 2);
    EXPECT_EQ(bottom.value(), 20);
    EXPECT_EQ(bottomBuilds, 2);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(disposed, QList<int>({1}));

    once.dispose();
    stored = 3;
    once.invalidate();
    EXPECT_EQ(bottom.value(), 20);
    EXPECT_EQ(bottomBuilds, 2);
}

TEST(ProviderGraph, StillAliveChecksTurnFalseForGoodOnRecomputeAndDisposal)
{
    ProviderGraph graph;
    StateHolderEntry<Counter> source(graph, "source", std::make_unique<Counter>(), Counter::changed);
    std::vector<int> disposed;
    PlainEntry<std::shared_ptr<int>> service(
        graph, "service", [&](EntryReader &r) { return std::make_shared<int>(r.watch(&source)->value()); },
        [&](std::shared_ptr<int> &value) { disposed.push_back(*value); });

    service.ensureBuilt();
    const StillAliveCheck first = service.stillAlive();
    EXPECT_TRUE(first());

    source.holder()->set(1);
    const StillAliveCheck second = service.stillAlive();
    EXPECT_FALSE(first());
    EXPECT_TRUE(second());
    EXPECT_EQ(disposed, std::vector<int>({0}));

    source.holder()->set(2);
    EXPECT_FALSE(first()); // still false: for good
    EXPECT_FALSE(second());

    service.dispose();
    EXPECT_FALSE(service.stillAlive()());
    EXPECT_EQ(disposed, std::vector<int>({0, 1, 2}));
    // A disposed entry no longer recomputes.
    source.holder()->set(3);
    EXPECT_EQ(disposed.size(), 3u);
}

namespace {

// Counts in *ended each computation that got its result. The entry's own
// continuation runs right after it, in the same resumption, so once the count
// moved the entry has taken or dropped that result.
QCoro::Task<int> awaitFuture(QFuture<int> future, std::shared_ptr<int> ended)
{
    const int value = co_await future;
    ++*ended;
    co_return value;
}

} // namespace

TEST(TaskEntry, KeepsThePreviousValueWhileRecomputingAndOnlyTheNewestComputationPublishes)
{
    ProviderGraph graph;
    StateHolderEntry<Counter> source(graph, "source", std::make_unique<Counter>(), Counter::changed);
    std::vector<std::unique_ptr<QPromise<int>>> promises;
    const auto ended = std::make_shared<int>(0);
    TaskEntry<int> entry(graph, "entry", [&](EntryReader &r) {
        r.watch(&source);
        promises.push_back(std::make_unique<QPromise<int>>());
        promises.back()->start();
        return std::optional<QCoro::Task<int>>(awaitFuture(promises.back()->future(), ended));
    });
    auto finish = [](QPromise<int> &promise, int value) {
        promise.addResult(value);
        promise.finish();
    };

    EXPECT_TRUE(entry.state().isLoading());
    finish(*promises[0], 10);
    ASSERT_TRUE(waitUntil([&] { return entry.state().state() == AsyncState::value; }));
    EXPECT_EQ(entry.state().value(), 10);

    // Two recomputations; the older one finishes last and is dropped.
    source.holder()->set(1);
    source.holder()->set(2);
    ASSERT_EQ(promises.size(), 3u);
    EXPECT_TRUE(entry.state().isLoading());
    ASSERT_TRUE(entry.state().hasValue());
    EXPECT_EQ(entry.state().value(), 10);

    finish(*promises[2], 30);
    ASSERT_TRUE(waitUntil([&] { return entry.state().state() == AsyncState::value; }));
    finish(*promises[1], 20);
    ASSERT_TRUE(waitUntil([&] { return *ended == 3; }));
    EXPECT_EQ(entry.state().value(), 30);

    // A failure keeps the previous value beside it.
    source.holder()->set(3);
    promises[3]->setException(std::make_exception_ptr(StateError(QStringLiteral("offline"))));
    promises[3]->finish();
    ASSERT_TRUE(waitUntil([&] { return entry.state().hasError(); }));
    ASSERT_TRUE(entry.state().hasValue());
    EXPECT_EQ(entry.state().value(), 30);
    EXPECT_EQ(errorText(entry.state().error()), QStringLiteral("offline"));
}

namespace {

class FamilyTest : public ::testing::Test {
protected:
    using Watch = StreamEntry<int>;

    void SetUp() override
    {
        db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
        family = std::make_unique<Family<qint64, Watch>>([this](const qint64 &key) {
            ++made;
            auto runs = this->runs;
            return new Watch(graph, QStringLiteral("watch(%1)").arg(key), [this, key, runs](EntryReader &) {
                return std::optional<Watch::Followed>(Watch::Followed{
                    db->watch<int>({QStringLiteral("books")},
                                   [key, runs](Connection &) {
                                       runs->fetch_add(1);
                                       return int(key);
                                   }),
                    db});
            });
        });
    }

    void write()
    {
        runTask(insert(db));
    }
    static QCoro::Task<> insert(std::shared_ptr<AppDatabase> db)
    {
        QFuture<qint64> job = db->insertBook(BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, true));
        co_await job;
    }

    test::TempDir dir;
    ProviderGraph graph;
    std::shared_ptr<AppDatabase> db;
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    int made = 0;
    std::unique_ptr<Family<qint64, Watch>> family;
};

} // namespace

TEST_F(FamilyTest, ReadersOfOneKeyShareOneInstanceAndADroppedInstanceStopsRunning)
{
    auto first = family->get(1);
    auto second = family->get(1);
    auto other = family->get(2);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_EQ(made, 2);
    EXPECT_EQ(family->size(), 2);

    ASSERT_TRUE(waitUntil([&] {
        return first->state().state() == AsyncState::value && other->state().state() == AsyncState::value;
    }));
    EXPECT_EQ(first->state().value(), 1);
    EXPECT_EQ(runs->load(), 2); // one watch per key, not per reader

    // One reader letting go keeps the instance for the other.
    QPointer<Watch> dropped = other.get();
    second.reset();
    other.reset();
    EXPECT_EQ(family->size(), 1);
    ASSERT_TRUE(waitUntil([&] { return dropped.isNull(); }));

    const int before = runs->load();
    write();
    ASSERT_TRUE(waitUntil([&] { return runs->load() > before; }));
    // A dropped watch that still listened would have queued its run on the
    // same notice; a later job finishes after it.
    test::settle(*db);
    EXPECT_EQ(runs->load(), before + 1); // only the held key re-ran

    // Asking again after the drop makes a fresh instance.
    auto again = family->get(2);
    EXPECT_EQ(made, 3);
    ASSERT_TRUE(waitUntil([&] { return again->state().state() == AsyncState::value; }));
}

TEST_F(FamilyTest, HandlesThatOutliveTheFamilyStayHarmless)
{
    auto held = family->get(7);
    ASSERT_TRUE(waitUntil([&] { return held->state().state() == AsyncState::value; }));
    family.reset();
    EXPECT_TRUE(held->isDisposed());
    EXPECT_FALSE(held->stillAlive()());
    write();
    held.reset();
    // The write's notice and any run it started reach the disposed handle.
    test::settle(*db);
}

