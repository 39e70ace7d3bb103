#pragma once

// A library database with a repository over it, and readers of the side
// tables, for the repository and shelf query tests.

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/books/book_repository.h"
#include "data/outbox/book_sync_store.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <QCoroFuture>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace veltrane::test {

struct OutboxEntry {
    QString uuid;
    Json patch;
    QString kind;
};

class RepositoryFixture : public ::testing::Test {
protected:
    // Runs fn(Connection&) as one job and waits for its result.
    template <typename F>
    auto sql(F fn)
    {
        return test::sql(*db, std::move(fn));
    }

    template <typename T>
    static T wait(QFuture<T> future)
    {
        if constexpr (std::is_void_v<T>)
            runTask(voidTask(std::move(future)));
        else
            return runTask(valueTask<T>(std::move(future)));
    }

    // A clean, synced-looking copy (dirty false, no outbox row), written
    // directly by the table code; `extra` takes the optional insert fields.
    Book addClean(const QString &title, BookList list = BookList::library, BooksCompanion extra = {})
    {
        return sql([title, list, extra](Connection &c) {
            const qint64 id = BooksTable::insertBook(c, BooksCompanion::insert(title, list, false, extra));
            return *BooksTable::getById(c, id);
        });
    }
    // A live copy added as a user would, so it has its local state.
    Book add(const QString &title, ManualBookEntry entry = {})
    {
        entry.title = title;
        const qint64 id = runTask(repo.addManual(entry));
        return *runTask(repo.getById(id));
    }
    // Sets columns as other writers (sync, movements) would.
    Book setColumns(const Book &book, const std::string &assignments)
    {
        const std::string text = "UPDATE books SET " + assignments + " WHERE id = ?";
        const qint64 id = book.id;
        return sql([text, id](Connection &c) {
            c.execute(text, id);
            c.markChanged(QStringLiteral("books"));
            return *BooksTable::getById(c, id);
        });
    }
    Book reload(const Book &book)
    {
        const qint64 id = book.id;
        return sql([id](Connection &c) { return *BooksTable::getById(c, id); });
    }
    void setExtensions(const QString &uuid, Json values)
    {
        sql([uuid, values](Connection &c) { BookSyncStore::updateExtensions(c, uuid, values); });
    }
    void setShadow(const QString &uuid, qint64 revision, Json record)
    {
        sql([uuid, revision, record](Connection &c) {
            c.execute("INSERT OR REPLACE INTO server_book_shadows(uuid,revision,record) VALUES(?,?,?)", uuid,
                      revision, dumpJson(record));
        });
    }
    std::optional<Json> extensions(const QString &uuid)
    {
        const auto text = sql([uuid](Connection &c) {
            return c.queryText("SELECT record FROM book_extensions WHERE uuid = ?", uuid);
        });
        if (!text)
            return std::nullopt;
        return tryParseJson(*text);
    }
    std::vector<OutboxEntry> outbox()
    {
        return sql([](Connection &c) {
            return c.queryList("SELECT uuid, patch, kind FROM sync_outbox ORDER BY sequence", [](Statement &s) {
                return OutboxEntry{s.text(0), *tryParseJson(s.utf8(1)), s.text(2)};
            });
        });
    }
    QStringList protectedFields(const QString &uuid)
    {
        return sql([uuid](Connection &c) { return BookSyncStore::protectedFields(c, uuid); });
    }
    qint64 count(const std::string &query)
    {
        return sql([query](Connection &c) { return c.queryInt64(query).value_or(0); });
    }

    TempDir dir;
    std::unique_ptr<AppDatabase> db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    BookRepository repo{*db};

private:
    template <typename T>
    static QCoro::Task<T> valueTask(QFuture<T> future)
    {
        co_return co_await future;
    }
    static QCoro::Task<> voidTask(QFuture<void> future) { co_await future; }
};

// The message of the exception `fn` throws as E; fails the test otherwise.
template <typename E, typename F>
QString messageOf(F &&fn)
{
    try {
        fn();
    } catch (const E &e) {
        return e.message();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

} // namespace veltrane::test
