// Coalesced watch streams: a burst of commits costs a few runs, the first
// notice after a quiet time runs at once, and the last notice is never lost.
#include "db_test_support.h"

#include "support/temp_dir.h"

#include <QElapsedTimer>

#include <algorithm>

#include <gtest/gtest.h>

using namespace veltrane;
using namespace veltrane::test;
using namespace std::chrono_literals;

namespace {

class CoalescedWatchTest : public ::testing::Test {
protected:
    // The number of books, coalesced by `interval`.
    WatchStream<qint64> bookCount(std::chrono::milliseconds interval)
    {
        return m_db->watch<qint64>({QStringLiteral("books")},
                                   [](Connection &c) { return *c.queryInt64("SELECT COUNT(*) FROM books"); })
            .coalesced(interval);
    }
    void addBook(int i)
    {
        await(m_db->insertBook(BooksCompanion::insert(QStringLiteral("Book %1").arg(i), BookList::library, true)));
    }
    WatchSubscription *listen(const WatchStream<qint64> &stream)
    {
        return stream.listen(
            &m_context, [this](const qint64 &count) { m_counts.push_back(count); }, {}, [this] { ++m_done; });
    }
    bool countReaches(qint64 count, std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil([&] { return !m_counts.empty() && m_counts.back() == count; }, timeout);
    }

    TempDir m_dir;
    std::unique_ptr<AppDatabase> m_db = std::make_unique<AppDatabase>(m_dir.file(QStringLiteral("library.sqlite")));
    QObject m_context;
    std::vector<qint64> m_counts;
    int m_done = 0;
};

} // namespace

TEST_F(CoalescedWatchTest, ABurstOfCommitsGivesAFewRunsAndEndsOnTheLastState)
{
    const auto interval = 200ms;
    listen(bookCount(interval));
    ASSERT_TRUE(countReaches(0));

    // One commit after another, each notice delivered before the next
    // write, as a bulk run makes them.
    constexpr int kWrites = 40;
    QElapsedTimer burst;
    burst.start();
    for (int i = 1; i <= kWrites; ++i) {
        addBook(i);
        settle(*m_db);
    }
    const qint64 burstMs = burst.elapsed();
    ASSERT_TRUE(countReaches(kWrites));
    settleEvents(int(interval.count()) * 2);

    // Runs are at least the interval apart, plus the one after the last
    // notice: however slow the machine, far fewer than one per commit.
    const size_t runs = m_counts.size() - 1;
    EXPECT_LE(runs, size_t(burstMs / interval.count() + 2)) << "burst of " << burstMs << " ms";
    EXPECT_EQ(m_counts.back(), kWrites);
    EXPECT_TRUE(std::is_sorted(m_counts.begin(), m_counts.end()));
}

TEST_F(CoalescedWatchTest, AnEditAfterAQuietTimeRunsAtOnceAndOneRightAfterItWaits)
{
    const auto interval = 300ms;
    listen(bookCount(interval));
    ASSERT_TRUE(countReaches(0));
    settleEvents(int(interval.count()) + 100);

    // Quiet for longer than the interval: the notice runs the query at once,
    // with no timer in between.
    addBook(1);
    settle(*m_db);
    ASSERT_EQ(m_counts, (std::vector<qint64>{0, 1}));

    // Right after that delivery the next notice waits for the interval, and
    // then is not lost.
    QElapsedTimer sinceDelivery;
    sinceDelivery.start();
    addBook(2);
    settle(*m_db);
    if (sinceDelivery.elapsed() < interval.count() / 2) {
        EXPECT_EQ(m_counts.size(), 2u);
    }
    ASSERT_TRUE(countReaches(2));
    EXPECT_EQ(m_counts, (std::vector<qint64>{0, 1, 2}));
}

TEST_F(CoalescedWatchTest, AWaitingSubscriptionEndsQuietlyWhenCancelledOrClosed)
{
    const struct {
        const char *name;
        bool close;
    } cases[] = {{"cancelled", false}, {"database closed", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_counts.clear();
        m_done = 0;
        WatchSubscription *subscription = listen(bookCount(400ms));
        ASSERT_TRUE(waitUntil([&] { return !m_counts.empty(); }));
        const size_t before = m_counts.size();
        // Within the interval after the first delivery: the run waits.
        addBook(100);
        if (c.close)
            await(m_db->close());
        else
            subscription->cancel();
        settleEvents(700);
        EXPECT_EQ(m_counts.size(), before);
        EXPECT_EQ(m_done, c.close ? 1 : 0);
    }
}
