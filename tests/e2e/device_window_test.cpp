// The device program's window commands on the real application: a route
// opened, a field typed into and read back, a button clicked, an item
// waited for, a picture taken; then a restart on the same folder. Its
// device ends with the leak check on.
#include "e2e/device_fixture.h"

#include <QImage>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::DeviceFixture;
using test::DeviceProcess;

class DeviceWindow : public ::testing::Test, protected DeviceFixture {};

TEST_F(DeviceWindow, TheCommandsDriveTheRealWindowAndTheFolderOutlivesARestart)
{
    DeviceProcess *device = addDevice(QStringLiteral("local"), false, true);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ready()[QLatin1String("library")].toString(), QStringLiteral("local-v1"));
    EXPECT_FALSE(device->call(QStringLiteral("state"))["signedIn"].toBool());

    device->call(QStringLiteral("navigate"), {{"route", "/search?list=wishlist"}});
    device->call(QStringLiteral("wait"), {{"objectName", "search-field"}});
    device->call(QStringLiteral("type"), {{"objectName", "search-field"}, {"text", "Dune Messiah"}});
    EXPECT_EQ(device->call(QStringLiteral("text"), {{"objectName", "search-field"}})["text"].toString(),
              QStringLiteral("Dune Messiah"));
    // Nothing answers the lookup: the screen says so.
    device->call(QStringLiteral("click"), {{"objectName", "search-go"}});
    const QJsonObject error = device->call(QStringLiteral("wait"), {{"objectName", "search-error"}, {"timeoutMs", 20000}});
    EXPECT_GT(error["width"].toDouble(), 0);
    const QJsonObject missing = device->tryCall(QStringLiteral("click"), {{"objectName", "no-such-item"}});
    EXPECT_FALSE(missing["ok"].toBool());
    EXPECT_TRUE(missing["error"].toString().contains(QStringLiteral("no visible item")));

    const QString picture = root.file(QStringLiteral("search.png"));
    const QJsonObject shot = device->call(QStringLiteral("screenshot"), {{"path", picture}});
    EXPECT_EQ(QImage(picture).size(), QSize(shot["width"].toInt(), shot["height"].toInt()));
    EXPECT_GE(shot["width"].toInt(), 1280);
    EXPECT_TRUE(device->call(QStringLiteral("warnings"))["warnings"].toArray().isEmpty());

    const QString uuid = device->call(QStringLiteral("addCopy"), {{"title", "Kept"}})["uuid"].toString();
    const QString deviceId = device->call(QStringLiteral("deviceId"))["deviceId"].toString();
    ASSERT_TRUE(device->restart(true)); // SIGKILL, then a new start
    EXPECT_EQ(copy(*device, uuid)["title"].toString(), QStringLiteral("Kept"));
    EXPECT_EQ(device->call(QStringLiteral("deviceId"))["deviceId"].toString(), deviceId);
    ASSERT_TRUE(device->restart()); // in order
    EXPECT_EQ(copy(*device, uuid)["title"].toString(), QStringLiteral("Kept"));
    EXPECT_EQ(device->quit(), 0);
}

} // namespace
} // namespace veltrane
