/*
 * Gives a test its own SQLite library in a temporary directory, with an AppDatabase on it and a
 * BookSyncStore on that. Tests put rows in place with the setup helpers, drive the store through
 * blocking wrappers over its asynchronous calls, and then read the queue, shadows and extensions
 * back with direct SQL, so the store's writes are checked apart from its own readers. Table-change
 * notices collect in one list while this goes on. A test that judges them must settle the database
 * first, then clear the list before the step it wants to watch.
 */
#pragma once

// A library database with a BookSyncStore over it, and readers of the side
// tables the store writes.

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/db_test_support.h"
#include "data/outbox/book_sync_store.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/outbox.h"
#include "support/temp_dir.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroFuture>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace veltrane::test {

// One row of book_local_state, as localState() reads it. Both ISBN columns may be NULL, hence the
// optionals.
struct LocalState {
    qint64 revision = 0;
    std::optional<QString> canonicalIsbn;
    std::optional<QString> originalIsbn;
    QString protectedFields;
};

inline Json j(const char *text) { return Json::parse(text); }

class SyncStoreFixture : public ::testing::Test {
protected:
    SyncStoreFixture()
    {
        // With noticeContext as the receiver, Qt delivers the signal on the thread that built the
        // fixture, so the notices list needs no lock. The connection also ends when that object is
        // destroyed.
        QObject::connect(&db, &AppDatabase::tablesChanged, &noticeContext,
                         [this](const QSet<QString> &tables) { notices.push_back(tables); });
    }

    template <typename F>
    auto sql(F fn)
    {
        // An exception thrown by fn reaches the caller, which the transaction tests rely on.
        return test::sql(db, std::move(fn));
    }

    // After this every notice of earlier jobs has arrived.
    void settleNotices()
    {
        settle(db);
    }
    bool noticedBooks() const
    {
        // Looks at everything gathered since the last clear, so call settleNotices() first or a
        // late notice is missed.
        for (const auto &tables : notices)
            if (tables.contains(QStringLiteral("books")))
                return true;
        return false;
    }

    QString addBook(const QString &title, BooksCompanion extra = {}, bool dirty = true)
    {
        // Inserts through BooksTable and not through the store. The insert yields only the row id,
        // so the uuid is read back for the caller.
        return sql([=](Connection &c) {
            const qint64 id = BooksTable::insertBook(c, BooksCompanion::insert(title, BookList::library, dirty, extra));
            return BooksTable::getById(c, id)->uuid;
        });
    }
    Book book(const QString &uuid)
    {
        auto row = sql([=](Connection &c) { return BooksTable::getByUuid(c, uuid); });
        // Throwing gives a clear failure where dereferencing an empty optional would be undefined.
        if (!row)
            throw std::runtime_error("no such book");
        return *row;
    }
    void saveBook(const Book &b)
    {
        // Bypasses the store, to bring a row into a state without queueing a change for it.
        sql([=](Connection &c) { BooksTable::updateBook(c, b); });
    }
    std::vector<OutboxRow> outbox(const QString &uuid)
    {
        return sql([=](Connection &c) { return readOutbox(c, uuid); });
    }
    std::optional<LocalState> localState(const QString &uuid)
    {
        return sql([=](Connection &c) -> std::optional<LocalState> {
            Statement s = c.query("SELECT local_revision, canonical_isbn, original_isbn, protected_fields "
                                  "FROM book_local_state WHERE uuid = ?",
                                  uuid);
            if (!s.step())
                return std::nullopt;
            return LocalState{s.int64(0), s.optionalText(1), s.optionalText(2), s.text(3)};
        });
    }
    // {revision, record} of the copy's server copy, or null.
    Json shadow(const QString &uuid)
    {
        return sql([=](Connection &c) {
            Statement s = c.query("SELECT revision, record FROM server_book_shadows WHERE uuid = ?", uuid);
            // JSON null marks a missing shadow and stays distinct from a shadow whose record is
            // empty.
            if (!s.step())
                return Json(nullptr);
            return Json{{"revision", s.int64(0)}, {"record", Json::parse(s.utf8(1))}};
        });
    }
    // The stored extension record, or null.
    Json extensions(const QString &uuid)
    {
        return sql([=](Connection &c) {
            auto text = c.queryText("SELECT record FROM book_extensions WHERE uuid = ?", uuid);
            return text ? Json::parse(text->toStdString()) : Json(nullptr);
        });
    }
    qint64 count(const char *table)
    {
        // SQL cannot bind a table name as a parameter, so it is joined into the text.
        const std::string query = std::string("SELECT COUNT(*) FROM ") + table; // our own table names
        return sql([=](Connection &c) { return *c.queryInt64(query); });
    }
    // Every row of every table, for before-and-after comparisons.
    QString snapshot()
    {
        return sql([](Connection &c) {
            QString out;
            // Sorting tables by name and rows by rowid makes equal contents give equal text. The
            // rowid order needs ordinary tables: one declared WITHOUT ROWID would make the query
            // fail.
            const auto tables = c.queryList(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                [](Statement &s) { return s.utf8(0); });
            for (const std::string &table : tables) {
                out += QString::fromStdString(table) + QLatin1Char('\n');
                Statement s = c.prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
                while (s.step()) {
                    for (int i = 0; i < s.columnCount(); ++i)
                        out += sqlValueText(s.value(i)) + QLatin1Char('|');
                    out += QLatin1Char('\n');
                }
            }
            // The AUTOINCREMENT counters are skipped by the table filter above. Adding them
            // exposes a row that was inserted and deleted again, which leaves the tables equal but
            // the counter higher.
            const auto seq = c.queryList("SELECT name, seq FROM sqlite_sequence ORDER BY name", [](Statement &s) {
                return s.text(0) + QLatin1Char('=') + QString::number(s.int64(1));
            });
            for (const QString &line : seq)
                out += line + QLatin1Char('\n');
            return out;
        });
    }

    // Store calls, through the asynchronous forms.
    void enqueue(const QString &uuid, const Json &patch, bool protect = true)
    {
        // runTask waits for the store and passes its exception on, so these wrappers can be used
        // inside expectFailure.
        runTask(store.enqueue(uuid, patch, protect));
    }
    QList<Json> freeze() { return runTask(store.freezeNext()); }
    void apply(const Json &reply) { runTask(store.applyResponse(reply)); }
    void resolve(const QString &mutationId, qint64 revision, bool keepLocal)
    {
        runTask(store.resolveConflict(mutationId, revision, keepLocal));
    }
    Json details(const QString &uuid) { return runTask(store.details(uuid)); }

    // A server change of one copy at a revision.
    static Json change(const QString &uuid, qint64 revision, Json fields)
    {
        Json entry = {{"uuid", uuid.toStdString()}, {"revision", revision}};
        // The fields are laid flat beside uuid and revision, as
        // {"uuid":u,"revision":7,"title":"Seven"}. They are copied last, so a field with one of
        // those two names would replace the argument.
        for (auto it = fields.begin(); it != fields.end(); ++it)
            entry[it.key()] = it.value();
        return entry;
    }
    // Sends the copy's head row and has the server refuse it with its record.
    QString refuse(const QString &uuid, qint64 revision, Json record,
                   Json fields = Json::array({"title"}))
    {
        // Freezes whatever the store is ready to send, so rows of other copies in the same batch
        // are in flight afterwards too.
        const QList<Json> sent = freeze();
        for (const Json &m : sent) {
            if (m["uuid"] == uuid.toStdString()) {
                const std::string id = m["mutationId"];
                record["uuid"] = uuid.toStdString();
                // The extra brace level makes conflicts a list holding one object. Without it the
                // pairs would form the object directly.
                apply({{"conflicts",
                        {{{"uuid", uuid.toStdString()},
                          {"mutationId", id},
                          {"revision", revision},
                          {"record", record},
                          {"conflictingFields", fields}}}}});
                // The id is what resolve() needs to name this conflict.
                return QString::fromStdString(id);
            }
        }
        throw std::runtime_error("the copy had nothing to send");
    }

    // Order matters: members are destroyed in reverse, so the store goes before its database, and
    // the database before the directory that holds its file.
    TempDir dir;
    AppDatabase db{dir.file(QStringLiteral("library.sqlite"))};
    BookSyncStore store{db};
    QObject noticeContext;
    std::vector<QSet<QString>> notices;
};

// Expects the call to fail with exactly this kind and text.
template <typename E, typename F>
void expectFailure(F &&fn, const QString &message)
{
    try {
        fn();
        // ADD_FAILURE does not stop the test, so later expectations still run.
        ADD_FAILURE() << "expected a failure: " << message.toStdString();
    } catch (const E &e) {
        EXPECT_EQ(e.message(), message);
    } catch (const std::exception &e) {
        // Reports another exception type here instead of letting it end the test.
        ADD_FAILURE() << "wrong kind of failure: " << e.what();
    }
}

} // namespace veltrane::test
