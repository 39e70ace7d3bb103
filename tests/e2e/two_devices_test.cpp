// Two installations on one account, each a whole application in its own
// process with its own documents folder, through the account fake.
#include "e2e/device_fixture.h"

#include <QImage>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::DeviceFixture;
using test::DeviceProcess;

class TwoDeviceProcesses : public ::testing::Test, protected DeviceFixture {
protected:
    // A fatal assertion in here keeps gtest from running the test body, so the tests use both
    // pointers without checking them again.
    void SetUp() override
    {
        first = addDevice(QStringLiteral("first"));
        ASSERT_NE(first, nullptr);
        second = addDevice(QStringLiteral("second"));
        ASSERT_NE(second, nullptr);
        // Both opened the account's library, not the local one.
        ASSERT_EQ(first->ready()[QLatin1String("library")], second->ready()[QLatin1String("library")]);
        // Equal ids alone would also pass if both had fallen back to the local library, so the
        // shared id is compared with the local one too.
        ASSERT_NE(first->ready()[QLatin1String("library")].toString(), QStringLiteral("local-v1"));
    }

    DeviceProcess *first = nullptr;
    DeviceProcess *second = nullptr;
};

// An edit travels in two steps, a pass on the device that made it and then a pass on the device
// that is to show it. The new copy goes that way first, then a change to the same copy.
TEST_F(TwoDeviceProcesses, AnEditOnOneShowsOnTheOtherAfterAPass)
{
    const QString uuid = first->call(QStringLiteral("addCopy"), {{"title", "The Dispossessed"}})["uuid"].toString();
    // The application runs passes of its own too (after its first frame),
    // so the counts of one pass are not told here; what arrived is.
    sync(*first);
    EXPECT_EQ(server.book(uuid)["title"], "The Dispossessed");
    sync(*second);
    EXPECT_EQ(copy(*second, uuid)["title"].toString(), QStringLiteral("The Dispossessed"));

    first->call(QStringLiteral("edit"), {{"uuid", uuid}, {"patch", QJsonObject{{"notes", "first edition"}}}});
    sync(*first);
    // The note has reached the server but not the second device, whose row stays without it until
    // a pass of its own.
    EXPECT_EQ(copy(*second, uuid)["notes"].toString(), QString());
    sync(*second);

    const QJsonObject shown = copy(*second, uuid);
    EXPECT_EQ(shown["notes"].toString(), QStringLiteral("first edition"));
    // The change came from the server, so it must not mark the row as a local edit still waiting
    // to be sent.
    EXPECT_FALSE(shown["dirty"].toBool());
    // One account and one library, yet each installation keeps a device id of its own.
    EXPECT_NE(first->call(QStringLiteral("deviceId"))["deviceId"], second->call(QStringLiteral("deviceId"))["deviceId"]);
    EXPECT_EQ(first->quit(), 0);
    EXPECT_EQ(second->quit(), 0);
}

TEST_F(TwoDeviceProcesses, DisjointEditsOfOneCopyMerge)
{
    const QString uuid = first->call(QStringLiteral("addCopy"), {{"title", "The Left Hand"}})["uuid"].toString();
    sync(*first);
    sync(*second);

    // Both edit before either syncs again, different fields.
    first->call(QStringLiteral("edit"), {{"uuid", uuid}, {"patch", QJsonObject{{"title", "The Left Hand of Darkness"}}}});
    second->call(QStringLiteral("edit"),
                 {{"uuid", uuid}, {"patch", QJsonObject{{"notes", "signed copy"}, {"rating", 5.0}}}});
    // Three passes are needed. The first sends the title; the second sends the notes and the
    // rating and takes in the title; the third brings the notes and the rating back to the first
    // device, which would otherwise still lack them.
    sync(*first);
    sync(*second);
    sync(*first);

    for (DeviceProcess *device : {first, second}) {
        SCOPED_TRACE(device->documents().toStdString());
        const QJsonObject shown = copy(*device, uuid);
        EXPECT_EQ(shown["title"].toString(), QStringLiteral("The Left Hand of Darkness"));
        EXPECT_EQ(shown["notes"].toString(), QStringLiteral("signed copy"));
        EXPECT_EQ(shown["rating"].toDouble(), 5.0);
        EXPECT_FALSE(shown["dirty"].toBool());
        // Equal values are not enough for a merge: neither device may have recorded a conflict or
        // still hold a row to send.
        EXPECT_TRUE(device->call(QStringLiteral("conflicts"))["conflicts"].toArray().isEmpty());
        EXPECT_TRUE(device->call(QStringLiteral("outbox"))["rows"].toArray().isEmpty());
    }
}

TEST_F(TwoDeviceProcesses, ALoanRecordedOnOneShowsTheCopyLoanedOnTheOther)
{
    const QString uuid = first->call(QStringLiteral("addCopy"), {{"title", "Earthsea"}})["uuid"].toString();
    sync(*first);
    sync(*second);
    // Both devices already hold the copy here, so the loan has to change an existing row on the
    // second as well as add an event to it.
    first->call(QStringLiteral("loan"), {{"uuid", uuid}, {"destination", "Sam"}});
    sync(*first);
    // One event at the server: the loan was neither lost nor recorded twice.
    EXPECT_EQ(server.movements(uuid).size(), 1);

    sync(*second);

    EXPECT_EQ(copy(*second, uuid)["ownership"].toString(), QStringLiteral("loaned"));
    const QJsonArray events = second->call(QStringLiteral("movements"), {{"uuid", uuid}})["movements"].toArray();
    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0]["openLoan"].toBool());
    EXPECT_EQ(events[0]["destination"].toString(), QStringLiteral("Sam"));
}

TEST_F(TwoDeviceProcesses, ACoverSetOnOneIsDownloadedOnTheOther)
{
    const QString uuid = first->call(QStringLiteral("addCopy"), {{"title", "Tehanu"}})["uuid"].toString();
    sync(*first);
    sync(*second);
    // A photo larger than an upload may be, so the device prepares its own JPEG.
    QImage photo(2000, 1400, QImage::Format_RGB32);
    photo.fill(QColor(120, 60, 30));
    const QString file = root.file(QStringLiteral("photo.png"));
    ASSERT_TRUE(photo.save(file, "PNG"));
    first->call(QStringLiteral("setCover"), {{"uuid", uuid}, {"file", file}});

    const QJsonObject pass = sync(*first);
    // A cover problem is reported in the pass's result under a key of its own, so the key's
    // absence is checked and its text printed if it is there.
    EXPECT_FALSE(pass.contains(QLatin1String("coverWarning"))) << pass["coverWarning"].toString().toStdString();
    ASSERT_EQ(covers.size(), 1);
    EXPECT_EQ(covers.puts(), 1);
    // This hash is the thread through the rest of the test: it names the upload in the cover
    // store, the file the second device refers to and the content of that file.
    const QString sha = QString::fromStdString(server.book(uuid)["remoteCover"]["sha256"].get<std::string>());
    ASSERT_TRUE(covers.contains(sha));

    const QJsonObject downloaded = sync(*second);
    EXPECT_FALSE(downloaded.contains(QLatin1String("coverWarning")));
    const QJsonObject cover = second->call(QStringLiteral("cover"), {{"uuid", uuid}});
    EXPECT_EQ(cover["reference"].toString(), QStringLiteral("assets/%1.jpg").arg(sha));
    EXPECT_TRUE(cover["exists"].toBool());
    EXPECT_EQ(cover["sha256"].toString(), sha);
    // The first keeps its own original.
    const QJsonObject original = first->call(QStringLiteral("cover"), {{"uuid", uuid}});
    EXPECT_TRUE(original["exists"].toBool());
    // The upload was a JPEG made from the photo, so its hash cannot be that of the PNG picked on
    // the first device.
    EXPECT_NE(original["sha256"].toString(), sha);
    // The one download is the second device's; the first did not fetch back the cover it had sent.
    EXPECT_EQ(covers.gets(), 1);
}

} // namespace
} // namespace veltrane
