// The inbox screen's model on a registry's local library: the page and its
// summary, the texts of a row, read marks and taps with their outcomes, and
// a library switch under a read mark.

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/feeds/notification_service.h"
#include "data/models/book.h"
#include "features/inbox/inbox_screen_model.h"
#include "providers/library_facet.h"
#include "support/model_tester.h"
#include "support/registry_fixture.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/drain.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/async.h"
#include "util/json.h"
#include "util/text.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::runTask;
using test::settleEvents;
using test::waitUntil;

// 2024-06-15T12:00:00Z: the same calendar day in nearly every time zone.
constexpr qint64 kJuneFifteenthNoon = 1718452800000;

// One inbox record as the service stores it, a price_drop unless a test changes its type. A record
// without readAt counts as unread; the revision decides its place in the list.
Json inboxRecord(const std::string &id, qint64 revision, bool read = false)
{
    Json record = {{"id", id}, {"revision", revision}, {"createdAt", kJuneFifteenthNoon}, {"type", "price_drop"}};
    if (read)
        record["readAt"] = kJuneFifteenthNoon + 1000;
    return record;
}

// The model is built with the fixture but gets its context in SetUp(), once a library is open.
// Members are destroyed in reverse order, so the model goes before the context and the registry.
class InboxScreenModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        model.setContext(&context->context);
    }

    // Runs after a failed assertion too. A test that stopped between holdDatabase() and
    // releaseDatabase() would otherwise leave the database's jobs waiting while the fixture is
    // destroyed. It also runs when nothing is held, so releasing twice must do no harm.
    void TearDown() override { releaseDatabase(); }

    // Looked up on each call, so after a library switch it gives the new library's database. A
    // test that still needs the old one keeps its own pointer.
    std::shared_ptr<AppDatabase> db() { return fixture.registry->facet<LibraryFacet>().database(); }
    // The database's jobs wait behind one that ends on releaseDatabase(), so
    // a read mark is seen while it is being saved.
    void holdDatabase() { m_hold.hold(*db()); }
    void releaseDatabase() { m_hold.release(); }
    // Writes the records as one page through the service, in one transaction, so the inbox does
    // not see part of them. The list is taken by value because its records are moved out.
    void store(QList<Json> records)
    {
        Json list = Json::array();
        for (Json &record : records)
            list.push_back(std::move(record));
        runTask(toTask(db()->transaction(
            [page = Json{{"notifications", list}}](Connection &c) { NotificationService::persistPage(c, page); })));
    }
    // Returns the row id, which the book page's path uses; a notification names its copy by uuid,
    // which uuidOf() looks up.
    qint64 addCopy(const QString &title)
    {
        return runTask(toTask(db()->transaction(
            [title](Connection &c) { return BooksTable::insertBook(c, BooksCompanion::insert(title, BookList::library, false, {})); })));
    }
    // The id must exist, as the result is dereferenced unchecked. A row marked deleted is found as
    // well, which ACopyThatIsGoneIsNamedAndNothingOpens needs.
    QString uuidOf(qint64 id)
    {
        return runTask(toTask(db()->run([id](Connection &c) { return BooksTable::getById(c, id)->uuid; })));
    }
    // Both halves are needed: isSaving() is also false before a read mark starts, and an outcome
    // is empty until it ends. A failure settles too, so tests compare the outcome's text
    // afterwards.
    bool settled(const QString &id) { return !model.isSaving(id) && !model.outcome(id).isEmpty(); }
    bool showsItems() { return model.body() == QStringLiteral("items"); }
    // An index past the end gives an empty map, so a comparison fails instead of reading out of
    // range.
    QVariantMap row(int index) { return model.rows().value(index).toMap(); }

    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    InboxScreenModel model;
    test::ModelTester rowsTester{model.rowModel()};
    test::DatabaseHold m_hold;
};

TEST_F(InboxScreenModelTest, FiftyOneWithThreeUnreadFillAPageAndOneMore)
{
    QList<Json> records;
    // n-0 to n-50 get the revisions 100 to 150, and the first three stay unread. Newest first,
    // n-50 leads the first page and n-0 is alone on the second.
    for (int i = 0; i < 51; ++i)
        records << inboxRecord("n-" + std::to_string(i), 100 + i, i >= 3);
    store(records);

    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
    // The summary counts the whole inbox: the first page holds two of the unread updates, n-1 and
    // n-2, and the second page holds n-0.
    EXPECT_EQ(model.summary(), QStringLiteral("3 unread of 51 updates"));
    EXPECT_EQ(model.rows().size(), 50);
    EXPECT_EQ(model.total(), 51);
    // Newest revision first.
    EXPECT_EQ(row(0)["id"], QStringLiteral("n-50"));

    model.setPage(1);
    // The first page also counts as "items", so the wait asks for the single row of the second
    // page as well.
    ASSERT_TRUE(waitUntil([&] { return showsItems() && model.rows().size() == 1; }));
    EXPECT_EQ(model.shownPage(), 1);
    EXPECT_EQ(row(0)["id"], QStringLiteral("n-0"));
    EXPECT_EQ(row(0)["unread"], true);

    // A page past the end shows the last one.
    model.setPage(7);
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
    // Pages count from 0, so with 51 updates the last one is page 1.
    EXPECT_EQ(model.shownPage(), 1);
}

TEST_F(InboxScreenModelTest, AnEmptyInboxOffersToWatchASeries)
{
    ASSERT_TRUE(waitUntil([&] { return model.body() == QStringLiteral("empty"); }));
    // An empty inbox has no summary at all, rather than one that counts zero.
    EXPECT_EQ(model.summary(), QString());
    EXPECT_EQ(model.total(), 0);
    model.watchSeries();
    EXPECT_EQ(context->navigator.visited, QStringList{"/series"});
}

TEST_F(InboxScreenModelTest, AllReadSaysSo)
{
    store({inboxRecord("n-1", 1, true)});
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
    // With nothing unread the summary changes its wording, and a single update is written in the
    // singular.
    EXPECT_EQ(model.summary(), QStringLiteral("All 1 update read."));
}

TEST_F(InboxScreenModelTest, AnUnreadableInboxIsReadAgainOnRetry)
{
    store({inboxRecord("n-1", 1)});
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
    runTask(toTask(db()->transaction([](Connection &c) {
        // '[1]' is valid JSON but an array and not an object, so the record cannot be read as a
        // notification.
        c.execute("UPDATE notification_inbox SET record = '[1]' WHERE id = 'n-1'");
        // Announces a change, which makes the model read its page again and come upon the broken
        // record.
        c.markChanged(QStringLiteral("books"));
    })));
    ASSERT_TRUE(waitUntil([&] { return model.body() == QStringLiteral("failed"); }));

    // Uses run() and no markChanged(), so the repaired record is stored without an announcement.
    runTask(toTask(db()->run([](Connection &c) {
        c.execute("UPDATE notification_inbox SET record = ? WHERE id = 'n-1'", dumpJson(inboxRecord("n-1", 1)));
    })));
    // Nothing announced the repair: only the retry reads the page again.
    settleEvents();
    // Pending events were settled first; otherwise this could pass before an unwanted second read
    // had its chance.
    EXPECT_EQ(model.body(), QStringLiteral("failed"));
    model.reload();
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
}

// One record and the texts its row should show. The expected texts are UTF-8, as the separating
// dot is not ASCII.
struct RowTextCase {
    const char *name;
    Json record;
    const char *title;
    const char *subtitle;
};

class InboxRowTexts : public ::testing::TestWithParam<RowTextCase> {};

TEST_P(InboxRowTexts, ReadFromThePayload)
{
    // titleOf() and subtitleOf() work on the notification alone, so these cases need no database
    // or model.
    const AppNotification notification(GetParam().record);
    EXPECT_EQ(InboxScreenModel::titleOf(notification), QString::fromUtf8(GetParam().title));
    EXPECT_EQ(InboxScreenModel::subtitleOf(notification), QString::fromUtf8(GetParam().subtitle));
}

// Keeps the creation time of inboxRecord(), which is why each expected subtitle ends in "Jun 15,
// 2024".
Json withPayload(const char *type, Json payload)
{
    Json record = inboxRecord("n", 1);
    record["type"] = type;
    record["payload"] = std::move(payload);
    return record;
}

// The message has a line of its own; series, publication date, source and creation date follow on
// the next, joined by dots. A part that is absent or of the wrong JSON type drops out with its
// separator. Without a title the type decides: price_drop reads "Price update" and series_new
// "Series update". A publication date that does not parse is shown as given. The lambda names the
// cases, and GoogleTest wants such names unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, InboxRowTexts,
    ::testing::Values(
        RowTextCase{"PriceUpdateWithoutPayload", inboxRecord("n", 1), "Price update", "Jun 15, 2024"},
        RowTextCase{"OtherTypeWithoutTitle", withPayload("series_new", Json::object()), "Series update",
                    "Jun 15, 2024"},
        RowTextCase{"EverythingGiven",
                    withPayload("series_new", {{"title", "Dune Messiah"},
                                               {"message", "A new volume is out."},
                                               {"series", "Dune"},
                                               {"candidate", {{"publishedDate", "2024-03-05"}}},
                                               {"source", "Open Library"}}),
                    "Dune Messiah",
                    "A new volume is out.\nDune · Published Mar 5, 2024 · via Open Library · Jun 15, 2024"},
        RowTextCase{"DateThatDoesNotParse",
                    withPayload("series_new", {{"candidate", {{"publishedDate", "Spring 2024"}}}}), "Series update",
                    "Published Spring 2024 · Jun 15, 2024"},
        RowTextCase{"NonTextValuesLeftOut",
                    withPayload("price_drop", {{"title", 12}, {"message", nullptr}, {"series", 3},
                                               {"candidate", "2024-03-05"}, {"source", false}}),
                    "Price update", "Jun 15, 2024"}),
    [](const ::testing::TestParamInfo<RowTextCase> &info) { return std::string(info.param.name); });

TEST_F(InboxScreenModelTest, ATapMarksReadAndOpensTheCopy)
{
    const qint64 id = addCopy(QStringLiteral("Dune"));
    Json record = inboxRecord("n-1", 1);
    record["bookUuid"] = toStd(uuidOf(id));
    store({record});
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));

    // Held before the tap, so the read mark cannot finish before the saving state is checked.
    holdDatabase();
    model.open(QStringLiteral("n-1"));
    // A second tap while the first is saved does nothing.
    EXPECT_TRUE(model.isSaving(QStringLiteral("n-1")));
    EXPECT_EQ(row(0)["saving"], true);
    model.open(QStringLiteral("n-1"));
    releaseDatabase();
    ASSERT_TRUE(waitUntil([&] { return settled(QStringLiteral("n-1")); }));

    EXPECT_EQ(model.outcome(QStringLiteral("n-1")), QStringLiteral("Saved"));
    // One path and not two, so the second tap did not open the copy again.
    EXPECT_EQ(context->navigator.visited, QStringList{QStringLiteral("/book/%1").arg(id)});
    // The unread count comes with a new read of the inbox, which can arrive after the outcome, so
    // it has its own wait.
    ASSERT_TRUE(waitUntil([&] { return model.unread() == 0; }));
    EXPECT_EQ(row(0)["unread"], false);
    EXPECT_EQ(row(0)["outcome"], QStringLiteral("Saved"));
    const PendingAcknowledgements pending = runTask(toTask(
        db()->run([](Connection &c) { return NotificationService::pendingAcknowledgements(c); })));
    // The read mark is also stored as an acknowledgement still to be sent, and two taps leave the
    // id there once.
    EXPECT_EQ(pending.readIds, QStringList{"n-1"});
}

TEST_F(InboxScreenModelTest, AReadMarkUpdatesItsRowInPlace)
{
    store({inboxRecord("n-1", 1), inboxRecord("n-2", 2)});
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
    QAbstractItemModel *rows = model.rowModel();
    ASSERT_EQ(rows->rowCount(), 2);
    // The spies start after the first load, whose own changes to the list would otherwise be
    // counted.
    QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
    QSignalSpy changes(rows, &QAbstractItemModel::dataChanged);

    model.markRead(QStringLiteral("n-1"));
    // The outcome and the new unread count arrive separately; waiting for both ensures that the
    // row changes are in the spies.
    ASSERT_TRUE(waitUntil([&] { return settled(QStringLiteral("n-1")) && model.unread() == 1; }));

    // The list keeps its rows (and the view its place); only the second one,
    // n-1, changed.
    EXPECT_EQ(resets.size(), 0);
    ASSERT_GE(changes.size(), 1);
    // n-2 has the higher revision and takes row 0, so n-1 is at row 1. The first argument of
    // dataChanged is the top left index of the change.
    for (const QList<QVariant> &change : changes)
        EXPECT_EQ(change[0].toModelIndex().row(), 1);
    const QModelIndex second = rows->index(1, 0);
    EXPECT_EQ(rows->data(second, InboxRowsModel::IdRole), QStringLiteral("n-1"));
    EXPECT_EQ(rows->data(second, InboxRowsModel::UnreadRole), false);
    EXPECT_EQ(rows->data(second, InboxRowsModel::OutcomeRole), QStringLiteral("Saved"));

    // Another page is another list.
    model.setPage(1);
    // The page change resets the list at once, so no wait is needed here.
    EXPECT_GE(resets.size(), 1);
}

TEST_F(InboxScreenModelTest, ACopyThatIsGoneIsNamedAndNothingOpens)
{
    const qint64 removed = addCopy(QStringLiteral("Removed"));
    // The copy is marked deleted and its row stays, so this case differs from the uuid that no row
    // has.
    runTask(toTask(db()->run([removed](Connection &c) { c.execute("UPDATE books SET deleted = 1 WHERE id = ?", removed); })));
    Json deleted = inboxRecord("n-deleted", 2);
    deleted["bookUuid"] = toStd(uuidOf(removed));
    Json missing = inboxRecord("n-missing", 1);
    missing["bookUuid"] = "no-such-copy";
    store({deleted, missing});
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));

    for (const QString &id : {QStringLiteral("n-deleted"), QStringLiteral("n-missing")}) {
        model.open(id);
        ASSERT_TRUE(waitUntil([&] { return settled(id); })) << id.toStdString();
        // The read mark is saved even though there is nothing to open, so the outcome says both.
        EXPECT_EQ(model.outcome(id), QStringLiteral("Saved. This copy is no longer available in this library."));
        // A retry is offered for a read mark that failed, and this one did not.
        EXPECT_FALSE(model.retryMode(id).has_value());
    }
    EXPECT_TRUE(context->navigator.visited.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return model.unread() == 0; }));
}

TEST_F(InboxScreenModelTest, WithoutACopyATapOnlyMarksRead)
{
    store({inboxRecord("n-1", 1), inboxRecord("n-2", 2)});
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
    // Neither record names a copy, so open() ends as markRead() does. The two start without a wait
    // in between, so the state of one update must not disturb that of the other.
    model.open(QStringLiteral("n-1"));
    model.markRead(QStringLiteral("n-2"));
    ASSERT_TRUE(waitUntil([&] { return settled(QStringLiteral("n-1")) && settled(QStringLiteral("n-2")); }));
    EXPECT_EQ(model.outcome(QStringLiteral("n-1")), QStringLiteral("Saved"));
    EXPECT_EQ(model.outcome(QStringLiteral("n-2")), QStringLiteral("Saved"));
    EXPECT_TRUE(context->navigator.visited.isEmpty());
}

TEST_F(InboxScreenModelTest, AReadMarkOnAVanishedUpdateOffersARetry)
{
    store({inboxRecord("n-1", 1)});
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
    // No stored update has this id, so the read mark fails. The flag passed here is what
    // retryMode() returns, so that a retry can repeat the same action.
    runTask(model._acknowledge(QStringLiteral("gone"), true));
    EXPECT_EQ(model.outcome(QStringLiteral("gone")), QStringLiteral("Could not mark as read. Please retry."));
    EXPECT_EQ(model.retryMode(QStringLiteral("gone")), std::optional<bool>(true));
    EXPECT_FALSE(model.isSaving(QStringLiteral("gone")));

    // The retry starts afresh: the old outcome goes while it runs.
    holdDatabase();
    // With the database held, the retry stays in its saving state long enough to be looked at.
    model.retry(QStringLiteral("gone"));
    EXPECT_TRUE(model.isSaving(QStringLiteral("gone")));
    EXPECT_EQ(model.outcome(QStringLiteral("gone")), QString());
    releaseDatabase();
    ASSERT_TRUE(waitUntil([&] { return settled(QStringLiteral("gone")); }));
    EXPECT_EQ(model.retryMode(QStringLiteral("gone")), std::optional<bool>(true));
}

TEST_F(InboxScreenModelTest, ALibrarySwitchDuringAReadMarkShowsNothingAndReturnsToTheFirstPage)
{
    const qint64 id = addCopy(QStringLiteral("Dune"));
    QList<Json> records;
    // n-0 has the lowest revision of 51, so it is alone on the second page. The model therefore
    // stands on page 1 when the library changes, and the return to page 0 can be seen.
    for (int i = 0; i < 51; ++i)
        records << inboxRecord("n-" + std::to_string(i), 100 + i);
    records[0]["bookUuid"] = toStd(uuidOf(id));
    store(records);
    model.setPage(1);
    ASSERT_TRUE(waitUntil([&] { return showsItems() && model.shownPage() == 1; }));

    holdDatabase();
    // Kept because db() gives the new library's database after the switch, while the held job
    // belongs to this one.
    const std::shared_ptr<AppDatabase> local = db();
    model.open(QStringLiteral("n-0"));
    ASSERT_TRUE(model.isSaving(QStringLiteral("n-0")));
    fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    // The old library's read mark goes on, now that nothing shows it. Its
    // end has come, and what that end would have done on the new library
    // has reached it.
    releaseDatabase();
    // The old database is drained first, because the end of its read mark can still queue work on
    // the new one.
    ASSERT_TRUE(test::drainDatabase(*local));
    ASSERT_TRUE(test::drainDatabase(*db()));

    EXPECT_EQ(model.page(), 0);
    // The new library knows nothing of n-0: its saving state and outcome are gone and its copy is
    // not opened.
    EXPECT_FALSE(model.isSaving(QStringLiteral("n-0")));
    EXPECT_EQ(model.outcome(QStringLiteral("n-0")), QString());
    EXPECT_TRUE(context->navigator.visited.isEmpty());
    // The other library's own inbox.
    ASSERT_TRUE(waitUntil([&] { return model.body() == QStringLiteral("empty"); }));
}

// A notification whose every text holds a mebibyte: its row shows the
// start of the title, the message and each detail.
TEST_F(InboxScreenModelTest, LongNotificationTextsAreShownCut)
{
    const test::LongTextCopy copy = test::sql(*db(), test::writeLongTextCopy);
    ASSERT_TRUE(waitUntil([&] { return showsItems(); }));
    const test::LongestText longest = test::longestShownText(model);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();

    EXPECT_TRUE(test::showsStartOf(row(0)[QStringLiteral("title")].toString(), copy.notificationTitle, kShownLineLength));
    // The message's start, a line break, then the details, each cut.
    const QString subtitle = row(0)[QStringLiteral("subtitle")].toString();
    // The ellipsis ends the cut message, and + 1 keeps it in the first part. If there is none,
    // indexOf() gives -1 and messageEnd is 0, which the next assertion catches.
    const qsizetype messageEnd = subtitle.indexOf(QChar(0x2026)) + 1;
    ASSERT_GT(messageEnd, 0);
    EXPECT_TRUE(test::showsStartOf(subtitle.left(messageEnd), copy.notificationMessage, kShownTextLength));
    ASSERT_EQ(subtitle.mid(messageEnd, 1), QStringLiteral("\n"));
    const QString details = subtitle.mid(messageEnd + 1);
    const QStringList parts = details.split(QStringLiteral(" · "));
    // Series, publication date, source and creation date.
    ASSERT_EQ(parts.size(), 4) << details.left(200).toStdString();
    EXPECT_TRUE(test::showsStartOf(parts[0], *copy.book.series, kShownLineLength));
    EXPECT_TRUE(parts[1].startsWith(QStringLiteral("Published Spring ")));
    // "Published " has 10 characters and the ellipsis is one more, which makes 11. For the source
    // below, "via " and the ellipsis make 5.
    EXPECT_LE(parts[1].size(), kShownLineLength + 11);
    EXPECT_TRUE(parts[2].startsWith(QStringLiteral("via Source ")));
    EXPECT_LE(parts[2].size(), kShownLineLength + 5);
}

} // namespace
} // namespace veltrane
