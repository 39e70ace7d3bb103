#pragma once

// The batch scan queue of the open library: rows of scope_sync_state whose
// keys begin with "scan-batch:", one per queued ISBN, so the queue survives
// restarts and stays with the library that was open when the ISBN was
// scanned. The value of a row is a JSON object with the keys "id", "isbn",
// "list", "status", "message" and "bookId", written in this order.
//
// Every operation is one transaction and announces a change of `books`:
// the watch streams are keyed on that table alone, so the queue's own watch
// re-runs with them.

#include "data/db/watch.h"
#include "data/models/book.h"
#include "util/json_fwd.h"

#include <QList>
#include <QString>

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class Connection;

// A read-only view over one item's decoded JSON object. A key of the wrong
// type reads as absent.
class ScanBatchItem {
public:
    // The statuses; open items are pending, looking or error.
    static const QString pending;
    static const QString looking;
    static const QString error;
    static const QString saved;
    static const QString duplicate;
    static const QString cancelled;

    // Null for text that is no JSON object.
    static std::optional<ScanBatchItem> decode(const QString &value);
    // An item of no keys (for containers).
    ScanBatchItem();
    explicit ScanBatchItem(const Json &object);

    QString id() const;
    QString isbn() const;
    // Library unless "list" is 1.
    BookList list() const;
    QString status() const;
    std::optional<QString> message() const;
    std::optional<qint64> bookId() const;
    // Waits, looks up or needs a retry: processing takes it.
    bool isOpen() const;

    const Json &json() const;

private:
    std::shared_ptr<const Json> m_object;
};

class ScanBatchStore {
public:
    explicit ScanBatchStore(std::shared_ptr<AppDatabase> database) : m_database(std::move(database)) {}

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }

    static QString keyOf(const QString &id);

    // Queues the ISBN as a pending item for `list`; the new item's id.
    // Raises FormatError("Invalid ISBN.") for text that is no ISBN.
    QCoro::Task<QString> enqueue(QString isbn, BookList list);
    // Sets the item's status and message (null clears it) and, when given,
    // its book id. Nothing for an unknown id.
    QCoro::Task<void> update(QString id, std::optional<QString> message, QString status,
                             std::optional<qint64> bookId = std::nullopt);
    // The queue in insertion order, again after every change of `books`.
    // A row whose value is no JSON object is left out.
    WatchStream<QList<ScanBatchItem>> watch();
    // Deletes the saved, duplicate and cancelled items.
    QCoro::Task<void> clearCompleted();

    // The same, inside a transaction of the caller.
    static QString enqueue(Connection &c, const QString &isbn, BookList list);
    static void update(Connection &c, const QString &id, const std::optional<QString> &message,
                       const QString &status, std::optional<qint64> bookId);
    static QList<ScanBatchItem> items(Connection &c);
    static void clearCompleted(Connection &c);

private:
    std::shared_ptr<AppDatabase> m_database;
};

} // namespace veltrane
