/*
 * Checks how sync payloads are packed into batches by cost and count, and how a batch refused as
 * too large is halved and sent again. Payloads are padded to an exact cost, so the limits can be
 * met or passed by a single byte. For the halving, a recording coroutine takes the place of the
 * server and notes the size of each batch it is handed, which makes the order of the attempts
 * visible. Nothing here needs a server or a database.
 */
#include "data/sync/sync_service.h"

#include "data/api/api_exception.h"
#include "support/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroTask>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::runTask;

// A payload whose cost (compact JSON bytes plus 1) is exactly `cost`.
Json payloadOfCost(qint64 cost, const std::string &id = "m")
{
    Json payload = {{"uuid", "u"}, {"mutationId", id}, {"baseRevision", 0}, {"patch", {{"notes", ""}}}};
    // The cost is measured with empty notes, and each added 'x' is one more byte of JSON. `cost`
    // must not be below this bare cost: the difference would turn negative and wrap to a huge size
    // in the cast.
    const qint64 bare = SyncService::payloadCost(payload);
    payload["patch"]["notes"] = std::string(size_t(cost - bare), 'x');
    return payload;
}

QList<qsizetype> batchSizes(const QList<QList<Json>> &batches)
{
    QList<qsizetype> sizes;
    for (const auto &b : batches)
        sizes.append(b.size());
    return sizes;
}

TEST(SyncServiceBatches, CostsAndCountsCloseBatchesInOrder)
{
    // Each fits alone, but 200,000 + 150,000 = 350,000 is over the limit of 300,000, so the second
    // opens a new batch.
    const QList<Json> two = {payloadOfCost(200000, "a"), payloadOfCost(150000, "b")};
    EXPECT_EQ(batchSizes(SyncService::batchPayloads(two)), (QList<qsizetype>{1, 1}));

    QList<Json> many;
    // 101 payloads of cost 100 come to 10,100, far below the byte limit, so here it is the count
    // of 100 that closes the batch.
    for (int i = 0; i < 101; ++i)
        many.append(payloadOfCost(100, std::to_string(i)));
    const auto batches = SyncService::batchPayloads(many);
    ASSERT_EQ(batchSizes(batches), (QList<qsizetype>{100, 1}));
    // Ids run from "0" to "100", so the last one standing alone in the second batch shows that the
    // order was kept.
    EXPECT_EQ(batches[1][0]["mutationId"], "100");

    // A sum of exactly the limit still fits one batch.
    const QList<Json> exact = {payloadOfCost(150000, "a"), payloadOfCost(150000, "b"), payloadOfCost(100, "c")};
    EXPECT_EQ(batchSizes(SyncService::batchPayloads(exact)), (QList<qsizetype>{2, 1}));
    // No payloads give no batch at all, not one empty batch.
    EXPECT_TRUE(SyncService::batchPayloads({}).isEmpty());
}

TEST(SyncServiceBatches, ASingleRecordAboveTheByteLimitIsRefused)
{
    // 299,999 bytes of JSON text cost 300,000: alone in its batch.
    const Json fits = payloadOfCost(300000);
    EXPECT_EQ(fits.dump().size(), 299999u);
    EXPECT_EQ(batchSizes(SyncService::batchPayloads({payloadOfCost(100), fits})), (QList<qsizetype>{1, 1}));

    // Multi-byte text counts in UTF-8 bytes, not characters.
    Json wide = payloadOfCost(300000);
    std::string notes = wide["patch"]["notes"];
    notes.replace(0, 2, "\xc3\xa9"); // one two-byte character for two bytes: same cost
    wide["patch"]["notes"] = notes;
    EXPECT_EQ(SyncService::payloadCost(wide), 300000);

    try {
        // The first payload would fit, yet the call throws as a whole and returns no batches.
        SyncService::batchPayloads({payloadOfCost(100), payloadOfCost(300001)});
        ADD_FAILURE() << "a 300,000-byte record was batched";
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("One sync record exceeds the request byte limit."));
    }
}

// An exchange that refuses batches above `limit` payloads as too large, or
// fails otherwise for a batch holding "boom".
struct SplitRecorder {
    // A limit of 0 refuses even a single payload.
    qsizetype limit = 0;
    QList<qsizetype> sizes;
    int singles = 0;
};

// The batch is taken by value, so the coroutine owns it for as long as it runs; the recorder is
// only pointed to and must outlive it.
QCoro::Task<QSet<QString>> recordedExchange(SplitRecorder *recorder, QList<Json> batch)
{
    // Noted before anything can throw, so refused attempts are listed as well.
    recorder->sizes.append(batch.size());
    for (const Json &p : batch) {
        if (p["mutationId"] == "boom")
            throw ApiException(QStringLiteral("Request failed (500)."), 500);
    }
    if (batch.size() > recorder->limit)
        throw ApiException(QStringLiteral("Too large."), 413, QStringLiteral("sync_batch_too_large"));
    QSet<QString> ids;
    for (const Json &p : batch)
        ids.insert(toQ(p["mutationId"].get<std::string>()));
    co_return ids;
}

// The ids differ, because the acknowledged ones are gathered in a set and duplicates would lower
// its size.
QList<Json> splitPayloads(int n)
{
    QList<Json> out;
    for (int i = 0; i < n; ++i)
        out.append(payloadOfCost(100, "id" + std::to_string(i)));
    return out;
}

// The sizes trace a depth-first walk: the first half is finished before the second is tried. With
// 8 payloads and a limit of 2, 8 and 4 are refused, 2 and 2 are taken, then the other 4 is refused
// and split likewise. With 5, the halves are 2 and 3, and the 3 becomes 1 and 2.
TEST(SyncServiceBatches, ATooLargeBatchIsHalvedDownToSinglePayloads)
{
    struct Case {
        const char *name;
        int payloads;
        qsizetype limit;
        QList<qsizetype> sizes;
        int acknowledged;
        bool endsPass;
    };
    const std::vector<Case> cases = {
        {"taken whole", 8, 100, {8}, 8, false},
        {"halves of halves", 8, 2, {8, 4, 2, 2, 4, 2, 2}, 8, false},
        {"odd: the smaller half first", 5, 2, {5, 2, 3, 1, 2}, 5, false},
        {"down to one, which ends the pass", 8, 0, {8, 4, 2, 1}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SplitRecorder recorder;
        recorder.limit = c.limit;
        bool ended = false;
        QSet<QString> ids;
        try {
            // The last argument is called when a single payload is still too large. Throwing from
            // it ends the whole exchange: after 8, 4, 2, 1 the other payloads are not tried and
            // `ids` stays empty.
            ids = runTask(SyncService::exchangeWithAdaptiveSplit(
                splitPayloads(c.payloads), [&recorder](QList<Json> b) { return recordedExchange(&recorder, std::move(b)); },
                [&recorder](const ApiException &failure) {
                    ++recorder.singles;
                    throw failure;
                }));
        } catch (const ApiException &e) {
            ended = true;
            EXPECT_EQ(e.error(), QStringLiteral("sync_batch_too_large"));
        }
        EXPECT_EQ(recorder.sizes, c.sizes);
        EXPECT_EQ(ended, c.endsPass);
        EXPECT_EQ(recorder.singles, c.endsPass ? 1 : 0);
        EXPECT_EQ(ids.size(), c.acknowledged);
    }
}

TEST(SyncServiceBatches, OtherFailuresAreNotSplit)
{
    SplitRecorder recorder;
    // Well above the four payloads, so size cannot be the reason for the failure.
    recorder.limit = 100;
    QList<Json> batch = splitPayloads(4);
    batch[2]["mutationId"] = "boom";
    try {
        runTask(SyncService::exchangeWithAdaptiveSplit(
            batch, [&recorder](QList<Json> b) { return recordedExchange(&recorder, std::move(b)); },
            [](const ApiException &failure) { throw failure; }));
        ADD_FAILURE() << "the failure was swallowed";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.statusCode(), 500);
    }
    // One attempt with all four: the 500 came through without any halving.
    EXPECT_EQ(recorder.sizes, (QList<qsizetype>{4}));
}

} // namespace
} // namespace veltrane
