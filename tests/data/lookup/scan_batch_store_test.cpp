// The batch queue's rows in scope_sync_state: what each operation writes and
// that every one of them re-runs the watch streams keyed on books.
#include "data/db/app_database.h"
#include "data/lookup/scan_batch_store.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// Gives each test a fresh database file with a store over it. The helpers read rows straight
// through the database, so a check does not depend on the store's own watch.
class ScanBatchStoreTest : public ::testing::Test {
protected:
    // Reads the raw JSON text of one queue row. A missing row comes back as an empty string rather
    // than an error.
    QString storedValue(const QString &id)
    {
        return runTask(toTaskOf(db->run([](Connection &c, const QString &key) {
            return c.queryText("SELECT value FROM scope_sync_state WHERE key=?", key).value_or(QString());
        }, ScanBatchStore::keyOf(id))));
    }
    // Turns a database future into the task that runTask takes. The future is passed by value so
    // that the coroutine frame holds its own copy while it is suspended.
    static QCoro::Task<QString> toTaskOf(QFuture<QString> future) { co_return co_await future; }
    // Lists the statuses in the order in which items() returns the queue, which lets a test check
    // order and content together.
    QStringList statuses()
    {
        QStringList out;
        for (const ScanBatchItem &item : runTask(toItems(db->run([](Connection &c) { return ScanBatchStore::items(c); }))))
            out.append(item.status());
        return out;
    }
    static QCoro::Task<QList<ScanBatchItem>> toItems(QFuture<QList<ScanBatchItem>> future) { co_return co_await future; }

    // The members build on each other in this order: the directory holds the database file, and
    // the store shares the database. Destruction runs backwards, so the directory goes last.
    test::TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    ScanBatchStore store{db};
};

} // namespace

TEST_F(ScanBatchStoreTest, EnqueueWritesTheCanonicalIsbnInTheKeyOrder)
{
    // A hyphenated ISBN-10 is queued as its ISBN-13.
    const QString id = runTask(store.enqueue(QStringLiteral("0-441-17271-7"), BookList::wishlist));
    // 36 characters is the length of a UUID with hyphens and without braces.
    EXPECT_TRUE(id.size() == 36);
    // The comparison is on text, so key order and explicit nulls count as well. The ISBN drops its
    // old check digit 7, gains the prefix 978 and gets a new check digit: the weighted sum of
    // 978044117271 is 81, which needs 9 to reach 90.
    EXPECT_EQ(storedValue(id), QStringLiteral(R"({"id":"%1","isbn":"9780441172719","list":1,"status":"pending",)"
                                              R"("message":null,"bookId":null})")
                                   .arg(id));

    runTask(store.update(id, QStringLiteral("Saved to wishlist"), ScanBatchItem::saved, 42));
    EXPECT_EQ(storedValue(id), QStringLiteral(R"({"id":"%1","isbn":"9780441172719","list":1,"status":"saved",)"
                                              R"("message":"Saved to wishlist","bookId":42})")
                                   .arg(id));
    // Without a book id the stored one stays; a null message clears the text.
    runTask(store.update(id, std::nullopt, ScanBatchItem::error));
    // Decoding the stored text shows that the last update left bookId 42 and the list alone while
    // it changed the status and cleared the message.
    const auto item = ScanBatchItem::decode(storedValue(id));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->bookId(), 42);
    EXPECT_EQ(item->message(), std::nullopt);
    EXPECT_EQ(item->list(), BookList::wishlist);
    EXPECT_TRUE(item->isOpen());
}

// An item is open while work on it may still be needed, which includes a failed one. A status
// outside the known set counts as closed.
TEST(ScanBatchItemStatus, OnlyPendingLookingAndErrorAreOpen)
{
    const struct {
        QString status;
        bool open;
    } cases[] = {
        {ScanBatchItem::pending, true},    {ScanBatchItem::looking, true},    {ScanBatchItem::error, true},
        {ScanBatchItem::saved, false},     {ScanBatchItem::duplicate, false}, {ScanBatchItem::cancelled, false},
        {QStringLiteral("unknown"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        // The item is built from a record with a status and nothing else, so isOpen() has to
        // manage without the other keys.
        EXPECT_EQ(ScanBatchItem(Json{{"status", toStd(c.status)}}).isOpen(), c.open);
    }
}

TEST_F(ScanBatchStoreTest, AnInvalidIsbnIsRefusedAndAnUnknownIdChangesNothing)
{
    // The third text has the right length but a wrong check digit, 8 where 9 is needed. The last
    // has twelve digits, which fits neither ISBN length.
    for (const char *text : {"", "12345", "9780441172718", "036000291452"}) {
        try {
            runTask(store.enqueue(QString::fromLatin1(text), BookList::library));
            // Reached when enqueue returns without throwing; the failure is recorded and the loop
            // goes on to the next text.
            ADD_FAILURE() << text;
        } catch (const FormatError &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Invalid ISBN.")) << text;
        }
    }
    // An update must not create a row for an id it can't find. The empty list below also proves
    // that the refused ISBNs left nothing behind.
    runTask(store.update(QStringLiteral("no-such-item"), QStringLiteral("x"), ScanBatchItem::saved));
    EXPECT_TRUE(statuses().isEmpty());
}

TEST_F(ScanBatchStoreTest, ClearCompletedKeepsTheOpenItemsInOrder)
{
    const QStringList all = {ScanBatchItem::pending, ScanBatchItem::saved,  ScanBatchItem::looking,
                             ScanBatchItem::duplicate, ScanBatchItem::error, ScanBatchItem::cancelled};
    // The same ISBN is queued six times and gives six separate items, so the store itself does not
    // merge repeats. Each one then moves to its status through update.
    for (const QString &status : all) {
        const QString id = runTask(store.enqueue(QStringLiteral("9780441172719"), BookList::library));
        runTask(store.update(id, std::nullopt, status));
    }
    // Another key of the table is not the queue's.
    runTask(toTaskOf(db->run([](Connection &c) {
        c.execute("INSERT INTO scope_sync_state(key,value) VALUES('bookCursor','7')");
        return QString();
    })));
    runTask(store.clearCompleted());
    // The first, third and fifth items remain, in the order they were queued, although every row
    // was rewritten by an update in between.
    EXPECT_EQ(statuses(), (QStringList{ScanBatchItem::pending, ScanBatchItem::looking, ScanBatchItem::error}));
    EXPECT_EQ(runTask(toTaskOf(db->run([](Connection &c) {
                  return c.queryText("SELECT value FROM scope_sync_state WHERE key='bookCursor'").value_or(QString());
              }))),
              QStringLiteral("7"));
}

TEST_F(ScanBatchStoreTest, EveryOperationReRunsTheWatchAndStreamsOnBooks)
{
    // Both results are declared before owner, so they are still alive when owner, to which the
    // listeners are tied, is destroyed.
    QList<QList<ScanBatchItem>> seen;
    int bookRuns = 0;
    QObject owner;
    store.watch().listen(&owner, [&](const QList<ScanBatchItem> &items) { seen.append(items); });
    db->watchBooks(BookList::library).listen(&owner, [&](const QList<Book> &) { ++bookRuns; });
    // The first run of both streams has to be over before anything is written. Otherwise it could
    // fall together with the run caused by enqueue and the later counts would be off by one.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 1 && bookRuns == 1; }));

    const QString id = runTask(store.enqueue(QStringLiteral("9780441172719"), BookList::library));
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2 && bookRuns == 2; }));
    runTask(store.update(id, QStringLiteral("Looking up edition"), ScanBatchItem::looking));
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3 && bookRuns == 3; }));
    EXPECT_EQ(seen.last().value(0).message(), QStringLiteral("Looking up edition"));
    // The one item is still looking, so there is nothing to clear. The streams run a fourth time
    // all the same, and the item stays in the list.
    runTask(store.clearCompleted());
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 4 && bookRuns == 4; }));
    EXPECT_EQ(seen.last().size(), 1);
}
