// A sync pass whose process is killed (SIGKILL) at each of its requests in
// turn, once with the request still unanswered by the server and once after
// the server applied it: started again on the same folder, the next pass
// sends the same mutation ids, the server applies each once, no local edit
// is lost and the library is left as whole replies made it.
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/db/db_test_support.h"
#include "e2e/device_fixture.h"
#include "support/async.h"
#include "support/fake_product_server.h"
#include "util/json.h"

#include <QJsonArray>
#include <QSet>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::DeviceFixture;
using test::DeviceProcess;
using test::FakeProductServer;
using test::ScriptStep;

struct KillPoint {
    const char *path;
    int occurrence;   // 0-based among the pass's requests of that path
    bool applied;     // the server ran the request before the process died
};

std::string nameOf(const KillPoint &point)
{
    return std::string(point.path) + " #" + std::to_string(point.occurrence) +
           (point.applied ? " (applied)" : " (not applied)");
}

// Mutation ids of every logged request from `from` on, in order.
QStringList idsSent(const FakeProductServer &server, qsizetype from)
{
    QStringList out;
    const QList<test::HttpRequest> requests = server.requests();
    for (qsizetype i = from; i < requests.size(); ++i) {
        const Json body = FakeProductServer::bodyOf(requests[i]);
        if (requests[i].path == "/api/book-state.php")
            out.append(toQ(body["mutationId"].get<std::string>()));
        else if (requests[i].path == "/api/sync.php")
            for (const Json &change : body["changes"])
                out.append(toQ(change["mutationId"].get<std::string>()));
    }
    return out;
}

// The mutation ids in a library file's outbox, read in this process.
QStringList queuedIds(const QString &file)
{
    AppDatabase db(file);
    QStringList out;
    const auto rows = test::await(db.run([](Connection &c) {
        return c.queryList("SELECT mutation_id FROM sync_outbox ORDER BY sequence",
                           [](Statement &s) { return s.text(0); });
    }));
    for (const QString &id : rows)
        out.append(id);
    test::await(db.close());
    return out;
}

class SyncPassKilled : public ::testing::TestWithParam<KillPoint>, protected DeviceFixture {};

TEST_P(SyncPassKilled, TheNextPassAfterARestartResendsTheSameIdsAndLosesNothing)
{
    const KillPoint point = GetParam();
    DeviceProcess *device = addDevice(QStringLiteral("device"));
    ASSERT_NE(device, nullptr);
    const auto call = [device](const char *command, QJsonObject args = {}) {
        return device->call(QString::fromLatin1(command), std::move(args));
    };
    const QString lent = call("addCopy", {{"title", "Lent"}})["uuid"].toString();
    ASSERT_TRUE(call("sync")["ok"].toBool());
    const QString a = call("addCopy", {{"title", "A"}})["uuid"].toString();
    const QString b = call("addCopy", {{"title", "B"}})["uuid"].toString();
    call("edit", {{"uuid", a}, {"patch", QJsonObject{{"notes", "before the pass"}}}});
    call("loan", {{"uuid", lent}, {"destination", "Sam"}});
    server.addNotification({{"id", "n-1"}, {"type", "price_drop"}, {"createdAt", 1}});
    QStringList ids;
    for (const QJsonValue &row : call("outbox")["rows"].toArray())
        ids.append(row["mutationId"].toString());
    ASSERT_GE(ids.size(), 3); // the loan, the two adds (and the edit of A, unless it joined A's add)

    // The request meets a reply that never comes: after the route ran, or
    // without it running at all.
    QList<ScriptStep> steps;
    for (int i = 0; i < point.occurrence; ++i)
        steps.append(ScriptStep::late(0));
    steps.append(point.applied ? ScriptStep::hang() : ScriptStep::json(Json::object()).after(24 * 3600 * 1000));
    server.script(point.path, steps);
    const int reached = server.count(point.path) + point.occurrence + 1;
    device->send(QStringLiteral("sync"));
    ASSERT_TRUE(test::waitUntil([&] { return server.count(point.path) >= reached; }, std::chrono::seconds(60)))
        << "the pass never reached " << point.path;
    device->kill();
    ASSERT_EQ(server.scriptedLeft(point.path), 0);

    // Read while the device is down: nothing of the killed request's reply
    // arrived, so what was not acknowledged is still queued, under the same
    // ids, each copy's rows whole.
    const QStringList queued = queuedIds(device->ready()[QLatin1String("database")].toString());
    // Killed while the outbox was being pushed, rows remain.
    if (QByteArray(point.path) == "/api/book-state.php" || (QByteArray(point.path) == "/api/sync.php" && point.occurrence == 0)) {
        EXPECT_FALSE(queued.isEmpty());
    }
    for (const QString &id : queued)
        EXPECT_TRUE(ids.contains(id)) << "a new id after the kill: " << id.toStdString();
    // The application's own pass after the start counts as the next pass.
    const qsizetype logged = server.requests().size();
    ASSERT_TRUE(device->start());
    // An edit between the passes, of a copy whose row may have been in flight.
    call("edit", {{"uuid", a}, {"patch", QJsonObject{{"rating", 4.0}}}});

    const QJsonObject pass = call("sync");
    ASSERT_TRUE(pass["ok"].toBool()) << pass["error"].toString().toStdString();

    for (const QString &id : ids)
        EXPECT_EQ(server.applications(id), 1) << id.toStdString();
    // Every row still queued after the restart went again unchanged.
    const QStringList resent = idsSent(server, logged);
    for (const QString &id : queued)
        EXPECT_TRUE(resent.contains(id)) << id.toStdString();
    EXPECT_EQ(server.book(a)["notes"], "before the pass");
    EXPECT_EQ(server.book(a)["rating"], 4.0);
    EXPECT_EQ(server.book(b)["title"], "B");
    EXPECT_EQ(server.book(lent)["ownershipState"], "loaned");
    EXPECT_EQ(server.movements(lent).size(), 1);

    EXPECT_TRUE(call("outbox")["rows"].toArray().isEmpty());
    EXPECT_TRUE(call("conflicts")["conflicts"].toArray().isEmpty());
    const QJsonObject shownA = DeviceFixture::copy(*device, a);
    EXPECT_EQ(shownA["notes"].toString(), QStringLiteral("before the pass"));
    EXPECT_EQ(shownA["rating"].toDouble(), 4.0);
    EXPECT_FALSE(shownA["dirty"].toBool());
    EXPECT_EQ(DeviceFixture::copy(*device, lent)["ownership"].toString(), QStringLiteral("loaned"));
    const QJsonArray events = call("movements", {{"uuid", lent}})["movements"].toArray();
    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0]["openLoan"].toBool());
    const QString deviceId = call("deviceId")["deviceId"].toString();
    EXPECT_TRUE(server.storedNotifications(deviceId).contains(QStringLiteral("n-1")));
    EXPECT_EQ(device->quit(), 0);
}

// Each in its own suite, so ctest runs the two at once.
const KillPoint kNotApplied[] = {
    {"/api/book-state.php", 0, false},    {"/api/sync.php", 0, false},
    {"/api/sync.php", 1, false},          {"/api/movements.php", 0, false},
    {"/api/notifications.php", 0, false}, {"/api/notifications-ack.php", 0, false},
};
const KillPoint kApplied[] = {
    {"/api/book-state.php", 0, true},    {"/api/sync.php", 0, true},
    {"/api/sync.php", 1, true},          {"/api/movements.php", 0, true},
    {"/api/notifications.php", 0, true}, {"/api/notifications-ack.php", 0, true},
};

std::string caseName(const ::testing::TestParamInfo<KillPoint> &info)
{
    std::string name;
    for (const char c : nameOf(info.param))
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(BeforeTheServerApplied, SyncPassKilled, ::testing::ValuesIn(kNotApplied), caseName);
INSTANTIATE_TEST_SUITE_P(AfterTheServerApplied, SyncPassKilled, ::testing::ValuesIn(kApplied), caseName);

} // namespace
} // namespace veltrane
