// A server that answers the sync pass with a document nested 100,000 deep,
// as a faulty or hostile server at the address the settings name could: the
// whole application takes it as a malformed reply, at the pass it asks for
// and at the pass that follows every start, and goes on.
#include "e2e/device_fixture.h"
#include "support/async.h"
#include "support/fake_product_server.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::DeviceFixture;
using test::DeviceProcess;
using test::ScriptStep;

QByteArray nestedChanges(int depth)
{
    QByteArray body = "{\"changes\":";
    for (int i = 0; i < depth; ++i)
        body += "{\"a\":";
    body += '1';
    body += QByteArray(depth, '}');
    body += ",\"cursor\":\"c\"}";
    return body;
}

class HostileReply : public ::testing::Test, protected DeviceFixture {};

TEST_F(HostileReply, ASyncReplyNestedTooDeepIsRefusedAtEveryPassAndTheAppGoesOn)
{
    DeviceProcess *device = addDevice(QStringLiteral("device"));
    ASSERT_NE(device, nullptr);
    const QString uuid = device->call(QStringLiteral("addCopy"), {{"title", "Kept"}})["uuid"].toString();
    ASSERT_FALSE(uuid.isEmpty());

    test::HttpReply nested;
    nested.body = nestedChanges(100'000);
    server.script("/api/sync.php", ScriptStep::answer(nested), 4);

    const QJsonObject pass = device->tryCall(QStringLiteral("sync"));
    EXPECT_FALSE(pass["ok"].toBool());
    EXPECT_EQ(pass["error"].toString(), QStringLiteral("Unexpected server response (200)."));
    const QJsonObject state = device->call(QStringLiteral("state"));
    EXPECT_EQ(state["sync"].toString(), QStringLiteral("failed"));
    EXPECT_TRUE(device->call(QStringLiteral("ping"))["ok"].toBool()) << "the application is still there";

    // The pass after a start meets the same reply.
    const int asked = server.count("/api/sync.php");
    ASSERT_EQ(device->quit(), 0);
    ASSERT_TRUE(device->start());
    ASSERT_TRUE(test::waitUntil([&] { return server.count("/api/sync.php") > asked; }, std::chrono::seconds(60)));
    ASSERT_TRUE(test::waitUntil([&] {
        return device->call(QStringLiteral("state"))["sync"].toString() == QStringLiteral("failed");
    }, std::chrono::seconds(60)));
    EXPECT_TRUE(device->call(QStringLiteral("ping"))["ok"].toBool());
    EXPECT_EQ(DeviceFixture::copy(*device, uuid)["title"].toString(), QStringLiteral("Kept"));
    EXPECT_EQ(device->quit(), 0);
}

} // namespace
} // namespace veltrane
