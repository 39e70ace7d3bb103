#pragma once

// A thin RAII layer over one sqlite3 connection: prepared statements with
// bound values, typed column reads, nested transactions and change marks.
//
// A Connection belongs to one thread at a time. AppDatabase keeps one on its
// worker; code that must run SQLite directly (a one-time migration before any
// library opens) may make its own.
//
// Every value that comes from outside is bound to a "?" parameter; SQL text is
// always our own constant text.

#include "data/models/sql_value.h"

#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace veltrane {

class Connection;

// `name` as an SQL identifier: in double quotes, a quote inside doubled.
std::string quotedName(std::string_view name);

// A failure reported by SQLite, with its result codes. Constraint violations
// (a repeated uuid, a boolean outside 0 and 1) arrive as this type unchanged.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, int extendedCode, const QString &message);
    int code() const noexcept { return m_code; }
    int extendedCode() const noexcept { return m_extendedCode; }
    const QString &message() const noexcept { return m_message; }
    // SQLITE_CONSTRAINT (unique index, CHECK, NOT NULL).
    bool isConstraint() const noexcept { return m_code == 19; }

private:
    int m_code;
    int m_extendedCode;
    QString m_message;
};

// The storage class of a column value in the current row.
enum class SqlType { null, integer, real, text, blob };

// One prepared statement. Made by Connection::prepare/query; it must not
// outlive its connection. Parameters are numbered from 1, columns from 0.
// On destruction the statement goes back to the connection's cache.
class Statement {
public:
    struct CacheSlot {
        sqlite3_stmt *stmt = nullptr;
        bool inUse = false;
    };

    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement();

    Statement &bind(int index, const SqlValue &value);
    // Binds the values to the parameters first, first + 1, ...
    Statement &bindValues(const std::vector<SqlValue> &values, int first = 1);
    template <typename... Args>
    Statement &bindAll(const Args &...args)
    {
        int i = 0;
        (bind(++i, toSqlValue(args)), ...);
        return *this;
    }

    // Advances to the next row: true when one is ready, false at the end.
    // Throws SqliteError on failure.
    bool step();
    // Runs the statement to its end and returns the number of rows changed.
    int run();
    // Rewinds so the statement can run again; bindings stay.
    void reset();

    int columnCount() const;
    QString columnName(int column) const;
    // Index of the result column with this name (as written in the SELECT,
    // e.g. "b.id" for a column aliased so), or -1.
    int columnIndex(std::string_view name) const;
    // As columnIndex, but a missing column is an error.
    int requireColumn(std::string_view name) const;

    SqlType type(int column) const;
    bool isNull(int column) const { return type(column) == SqlType::null; }
    qint64 int64(int column) const;
    double real(int column) const;
    QString text(int column) const;
    std::string utf8(int column) const;
    // The same bytes without a copy, for reads over many rows; valid until
    // the next step or reset, or a read of that column as another type.
    std::string_view utf8View(int column) const;
    QByteArray blob(int column) const;
    SqlValue value(int column) const;
    std::optional<qint64> optionalInt64(int column) const;
    std::optional<double> optionalReal(int column) const;
    std::optional<QString> optionalText(int column) const;

    // The statement's SQL text.
    std::string_view sql() const;

private:
    friend class Connection;
    Statement(Connection *connection, sqlite3_stmt *stmt, CacheSlot *slot);
    void release() noexcept;
    void buildNames() const;

    Connection *m_connection = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
    CacheSlot *m_slot = nullptr; // null for a statement outside the cache
    mutable std::vector<std::string> m_names; // built on the first lookup by name
    mutable bool m_namesBuilt = false;
    std::vector<QByteArray> m_texts; // bound text, kept until the statement is given back
};

class Connection {
public:
    enum class OpenMode { readWriteCreate, readOnly };

    // Opens (and with readWriteCreate creates) the file. Sets a busy timeout
    // so that a second connection on the file waits instead of failing at once,
    // and SQLite's defensive mode on every connection, read-only ones included.
    explicit Connection(const QString &path, OpenMode mode = OpenMode::readWriteCreate);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const QString &path() const { return m_path; }
    sqlite3 *handle() const { return m_db; }

    // A prepared statement for this SQL, reused from the cache when possible.
    Statement prepare(std::string_view sql);
    // Prepared with the arguments bound to ?1, ?2, ...; step it for rows.
    template <typename... Args>
    Statement query(std::string_view sql, const Args &...args)
    {
        Statement s = prepare(sql);
        s.bindAll(args...);
        return s;
    }
    Statement queryValues(std::string_view sql, const std::vector<SqlValue> &values);

    // Runs one statement to its end; returns the number of rows it changed.
    template <typename... Args>
    int execute(std::string_view sql, const Args &...args)
    {
        return query(sql, args...).run();
    }
    int executeValues(std::string_view sql, const std::vector<SqlValue> &values);

    // Runs a script of several statements without parameters (our own
    // constant DDL only).
    void exec(std::string_view script);

    // First column of the first row; nullopt without a row or for NULL.
    template <typename... Args>
    std::optional<qint64> queryInt64(std::string_view sql, const Args &...args)
    {
        Statement s = query(sql, args...);
        return s.step() ? s.optionalInt64(0) : std::nullopt;
    }
    template <typename... Args>
    std::optional<QString> queryText(std::string_view sql, const Args &...args)
    {
        Statement s = query(sql, args...);
        return s.step() ? s.optionalText(0) : std::nullopt;
    }
    // Every row mapped by rowFn(Statement&).
    template <typename Fn, typename... Args>
    auto queryList(std::string_view sql, Fn &&rowFn, const Args &...args)
    {
        using R = std::decay_t<std::invoke_result_t<Fn &, Statement &>>;
        std::vector<R> out;
        Statement s = query(sql, args...);
        while (s.step())
            out.push_back(rowFn(s));
        return out;
    }

    qint64 lastInsertRowId() const;
    int changes() const;

    int userVersion();
    void setUserVersion(int version);

    // --- Transactions -----------------------------------------------------
    // transaction(fn) runs fn (taking Connection& or nothing) atomically and
    // returns its result. Outside a transaction it is BEGIN IMMEDIATE ...
    // COMMIT. Inside one it joins it through a SAVEPOINT: the caller's
    // transaction stays the one unit that commits, while a failure of fn
    // rolls back fn's own part before the exception leaves; so a caller that
    // catches it goes on with the state it had before the call. Any exception
    // rolls back and is rethrown unchanged.
    template <typename F>
    decltype(auto) transaction(F &&fn)
    {
        Scope scope(*this);
        if constexpr (std::is_void_v<decltype(invoke(fn))>) {
            invoke(fn);
            scope.commit();
        } else {
            auto result = invoke(fn);
            scope.commit();
            return result;
        }
    }
    // The same, named for its use in loops that must survive one item's
    // failure: c.savepoint([&]{ ... }) inside a try block.
    template <typename F>
    decltype(auto) savepoint(F &&fn)
    {
        return transaction(std::forward<F>(fn));
    }
    bool inTransaction() const { return !m_frames.empty(); }
    // True when a statement of the open transaction has changed a row of
    // any table, temporary ones included (BEGIN IMMEDIATE takes the write
    // lock before any write, so the lock alone does not tell).
    bool changedRowsInTransaction() const;

    // --- Change marks -----------------------------------------------------
    // Announces that this unit of work wrote to the table. Marks made inside
    // a transaction count once it commits and vanish if it (or the savepoint
    // that made them) rolls back; marks outside a transaction count at once.
    // Typed writes to books mark it themselves; plain-SQL writers call this.
    void markChanged(const QString &table);
    // Takes the marks of everything committed so far.
    QSet<QString> takeCommittedChanges();

private:
    friend class Statement;

    class Scope {
    public:
        explicit Scope(Connection &c) : m_c(c) { m_c.begin(); }
        ~Scope()
        {
            if (!m_done)
                m_c.rollback();
        }
        void commit()
        {
            m_done = true; // a failing commit rolls back inside commitTop
            m_c.commitTop();
        }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        Connection &m_c;
        bool m_done = false;
    };

    template <typename F>
    decltype(auto) invoke(F &fn)
    {
        if constexpr (std::is_invocable_v<F &, Connection &>)
            return fn(*this);
        else
            return fn();
    }

    void begin();
    void commitTop();
    void rollback() noexcept;
    struct SqlHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    [[noreturn]] void fail(int rc, const char *what = nullptr) const;
    void checkTransactionAlive() const;

    QString m_path;
    sqlite3 *m_db = nullptr;
    std::vector<QSet<QString>> m_frames; // one set of marks per open level
    qint64 m_changesAtBegin = 0;         // sqlite3_total_changes64 when the outermost level began
    QSet<QString> m_committed;
    // One prepared statement per SQL text; a text in use twice at once (a
    // nested query) gets a second statement outside the cache.
    std::unordered_map<std::string, Statement::CacheSlot, SqlHash, std::equal_to<>> m_cache;
};

// The connection's page cache at `kib` KiB while this lives, then the size it
// had. Pages beyond the restored size are freed as the transaction commits
// (dirty ones stay until then). A failing restore is swallowed: a cache size
// is no reason to fail the work or hide its error.
class ScopedCacheSize {
public:
    ScopedCacheSize(Connection &c, int kib);
    ~ScopedCacheSize();
    ScopedCacheSize(const ScopedCacheSize &) = delete;
    ScopedCacheSize &operator=(const ScopedCacheSize &) = delete;

private:
    Connection &m_c;
    std::string m_restore;
};

} // namespace veltrane
