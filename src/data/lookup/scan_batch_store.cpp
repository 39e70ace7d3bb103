/*
 * Stores the batch scan queue as JSON rows and reads them back as items. The static functions
 * taking a Connection do the SQL, and the coroutines of the same names run them as database jobs
 * through AppDatabase::run. Rows come back through ScanBatchItem::decode, whose getters check
 * types on each call, so a row with odd fields still yields an item. Writers and watch() meet only
 * in the table name they mark and observe.
 */
#include "data/lookup/scan_batch_store.h"

#include "data/db/app_database.h"
#include "data/models/isbn.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>

namespace veltrane {

// These texts are stored in the rows, so changing one leaves items already queued with a status
// the code no longer recognizes.
const QString ScanBatchItem::pending = QStringLiteral("pending");
const QString ScanBatchItem::looking = QStringLiteral("looking");
const QString ScanBatchItem::error = QStringLiteral("error");
const QString ScanBatchItem::saved = QStringLiteral("saved");
const QString ScanBatchItem::duplicate = QStringLiteral("duplicate");
const QString ScanBatchItem::cancelled = QStringLiteral("cancelled");

namespace {

// Writers mark this name and watch() observes it; if the two differed, the watch would miss queue
// changes.
const QString kShelfBooks = QStringLiteral("books");

QString batchTextAt(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? toQ(it->get<std::string>()) : QString();
}

} // namespace

std::optional<ScanBatchItem> ScanBatchItem::decode(const QString &value)
{
    std::optional<Json> object = tryParseJson(value);
    // Valid JSON of another kind, such as an array or a number, is refused too, so the getters can
    // look up keys in an object.
    if (!object || !object->is_object())
        return std::nullopt;
    return ScanBatchItem(*object);
}

ScanBatchItem::ScanBatchItem() : ScanBatchItem(Json::object()) {}

// Copies of an item share this one const object, so copying an item does not copy its JSON.
ScanBatchItem::ScanBatchItem(const Json &object) : m_object(std::make_shared<const Json>(object)) {}

QString ScanBatchItem::id() const
{
    return batchTextAt(*m_object, "id");
}

QString ScanBatchItem::isbn() const
{
    return batchTextAt(*m_object, "isbn");
}

BookList ScanBatchItem::list() const
{
    const auto it = m_object->find("list");
    // Only the integer 1 reads as the wishlist: 0, 7, 1.0, "1" and a missing key all give the
    // library.
    return it != m_object->end() && it->is_number_integer() && it->get<qint64>() == 1 ? BookList::wishlist
                                                                                       : BookList::library;
}

QString ScanBatchItem::status() const
{
    return batchTextAt(*m_object, "status");
}

std::optional<QString> ScanBatchItem::message() const
{
    const auto it = m_object->find("message");
    if (it == m_object->end() || !it->is_string())
        return std::nullopt;
    return toQ(it->get<std::string>());
}

std::optional<qint64> ScanBatchItem::bookId() const
{
    const auto it = m_object->find("bookId");
    if (it == m_object->end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

bool ScanBatchItem::isOpen() const
{
    const QString s = status();
    // An item whose status is missing or unknown is not open, and clearCompleted() does not delete
    // it either.
    return s == pending || s == looking || s == error;
}

const Json &ScanBatchItem::json() const
{
    return *m_object;
}

QString ScanBatchStore::keyOf(const QString &id)
{
    return QStringLiteral("scan-batch:") + id;
}

QString ScanBatchStore::enqueue(Connection &c, const QString &isbn, BookList list)
{
    return c.transaction([&] {
        // The row holds the canonical ISBN-13, not the text as scanned. The check comes before the
        // insert, so a refused ISBN queues nothing.
        const std::optional<QString> canonical = canonicalIsbn13(isbn);
        if (!canonical)
            throw FormatError(QStringLiteral("Invalid ISBN."));
        // The id is new on each call, so queuing one ISBN twice makes two separate items.
        const QString id = uuidV4();
        Json value = Json::object();
        value["id"] = toStd(id);
        value["isbn"] = toStd(*canonical);
        // The enum's number becomes part of the stored format: list() compares it with 1.
        value["list"] = int(list);
        value["status"] = toStd(ScanBatchItem::pending);
        value["message"] = nullptr;
        value["bookId"] = nullptr;
        c.execute("INSERT INTO scope_sync_state(key,value) VALUES(?,?)", keyOf(id), dumpJsonQ(value));
        c.markChanged(kShelfBooks);
        return id;
    });
}

void ScanBatchStore::update(Connection &c, const QString &id, const std::optional<QString> &message,
                            const QString &status, std::optional<qint64> bookId)
{
    c.transaction([&] {
        const QString key = keyOf(id);
        const std::optional<QString> stored = c.queryText("SELECT value FROM scope_sync_state WHERE key=?", key);
        // Returning here also skips markChanged, so an unknown id announces nothing.
        if (!stored)
            return;
        std::optional<Json> value = tryParseJson(*stored);
        // A damaged row is written anew from what the item is known by.
        if (!value || !value->is_object())
            value = Json::object();
        (*value)["status"] = toStd(status);
        if (message)
            (*value)["message"] = toStd(*message);
        else
            (*value)["message"] = nullptr;
        // Unlike the message, an absent book id leaves the stored one alone: after an update with
        // 7, one without an id still leaves 7.
        if (bookId)
            (*value)["bookId"] = *bookId;
        // UPDATE keeps the row's rowid, and with it the item's place in items(); INSERT OR REPLACE
        // would move it to the end.
        c.execute("UPDATE scope_sync_state SET value=? WHERE key=?", dumpJsonQ(*value), key);
        c.markChanged(kShelfBooks);
    });
}

QList<ScanBatchItem> ScanBatchStore::items(Connection &c)
{
    QList<ScanBatchItem> out;
    Statement s = c.query("SELECT value FROM scope_sync_state WHERE key LIKE 'scan-batch:%' ORDER BY rowid");
    while (s.step()) {
        if (std::optional<ScanBatchItem> item = ScanBatchItem::decode(s.text(0)))
            out.append(std::move(*item));
    }
    return out;
}

void ScanBatchStore::clearCompleted(Connection &c)
{
    c.transaction([&] {
        // The literals repeat ScanBatchItem::saved, duplicate and cancelled and must change
        // together with them.
        c.execute("DELETE FROM scope_sync_state WHERE key LIKE 'scan-batch:%' AND "
                  "json_extract(value,'$.status') IN ('saved','duplicate','cancelled')");
        c.markChanged(kShelfBooks);
    });
}

QCoro::Task<QString> ScanBatchStore::enqueue(QString isbn, BookList list)
{
    // The local pointer keeps the database alive while the coroutine is suspended, even if the
    // store is destroyed meanwhile.
    std::shared_ptr<AppDatabase> db = m_database;
    co_return co_await db->run([](Connection &c, const QString &text, BookList shelf) { return enqueue(c, text, shelf); },
                               isbn, list);
}

QCoro::Task<void> ScanBatchStore::update(QString id, std::optional<QString> message, QString status,
                                         std::optional<qint64> bookId)
{
    std::shared_ptr<AppDatabase> db = m_database;
    co_await db->run(
        [](Connection &c, const QString &item, const std::optional<QString> &text, const QString &next,
           std::optional<qint64> book) { update(c, item, text, next, book); },
        id, message, status, bookId);
}

WatchStream<QList<ScanBatchItem>> ScanBatchStore::watch()
{
    return m_database->watch<QList<ScanBatchItem>>({kShelfBooks}, [](Connection &c) { return items(c); });
}

QCoro::Task<void> ScanBatchStore::clearCompleted()
{
    std::shared_ptr<AppDatabase> db = m_database;
    co_await db->run([](Connection &c) { clearCompleted(c); });
}

} // namespace veltrane
