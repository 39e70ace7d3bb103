/*
 * Wraps one SQLite connection and its prepared statements, and reports failures as SqliteError.
 * prepare() lends out compiled statements from a cache keyed by SQL text, and a Statement hands
 * its own back, or finalizes it, when it is destroyed; it must not outlive its Connection.
 * Transactions nest: the outermost level is BEGIN IMMEDIATE and inner ones are savepoints, with
 * one set of changed-table marks per level in m_frames. Marks move outward as levels commit and
 * reach m_committed with the outermost COMMIT. The connection is opened without SQLite's own
 * mutex, so only one thread may use it at a time.
 */
#include "data/db/connection.h"

#include "data/logging.h"
#include "data/models/isbn.h"
#include "util/text.h"

#include <QDebug>
#include <sqlite3.h>

#include <cstring>

namespace veltrane {

// Quotes inside the name are doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string quotedName(std::string_view name)
{
    std::string out = "\"";
    for (char ch : name) {
        out += ch;
        if (ch == '"')
            out += '"';
    }
    return out + '"';
}

namespace {

// Cached statements stay until the connection closes. Once 128 texts are held, a new text is
// compiled again for each use.
constexpr std::size_t kCacheLimit = 128;

// With a handle this is the message of the connection's latest failure, so it must be fetched
// before another SQLite call replaces it. Without one only the general text for rc is available.
QString sqliteMessage(sqlite3 *db, int rc)
{
    if (db)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(rc));
}

} // namespace

SqliteError::SqliteError(int code, int extendedCode, const QString &message)
    : std::runtime_error(message.toStdString()), m_code(code), m_extendedCode(extendedCode),
      m_message(message)
{
}

// --- Statement ---------------------------------------------------------------

Statement::Statement(Connection *connection, sqlite3_stmt *stmt, CacheSlot *slot)
    : m_connection(connection), m_stmt(stmt), m_slot(slot)
{
}

// The source is left without a statement, so its destructor releases nothing. The bound text bytes
// keep their addresses when m_texts is moved, which matters because SQLite holds pointers to them.
Statement::Statement(Statement &&other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)),
      m_stmt(std::exchange(other.m_stmt, nullptr)), m_slot(std::exchange(other.m_slot, nullptr)),
      m_names(std::move(other.m_names)), m_namesBuilt(std::exchange(other.m_namesBuilt, false)),
      m_texts(std::move(other.m_texts))
{
}

Statement &Statement::operator=(Statement &&other) noexcept
{
    if (this != &other) {
        // The statement held so far goes back to its cache slot, or is finalized, before its
        // pointers are overwritten.
        release();
        m_connection = std::exchange(other.m_connection, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_slot = std::exchange(other.m_slot, nullptr);
        m_names = std::move(other.m_names);
        m_namesBuilt = std::exchange(other.m_namesBuilt, false);
        m_texts = std::move(other.m_texts);
    }
    return *this;
}

Statement::~Statement() { release(); }

// A cached statement is reset, emptied and marked free for the next prepare(); one without a slot
// is owned here and finalized. The result of the reset is ignored because step() has already
// reported any failure.
void Statement::release() noexcept
{
    if (m_stmt && m_slot) {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        m_slot->inUse = false;
    } else if (m_stmt) {
        sqlite3_finalize(m_stmt);
    }
    // Only now may the text bytes go: until the bindings were cleared or the statement finalized,
    // SQLite could still point at them.
    m_texts.clear();
    m_stmt = nullptr;
    m_slot = nullptr;
    m_connection = nullptr;
}

std::string_view Statement::sql() const
{
    const char *text = m_stmt ? sqlite3_sql(m_stmt) : nullptr;
    return text ? std::string_view(text) : std::string_view();
}

// Parameters count from 1. The cases follow the order of the alternatives in SqlValue: null,
// integer, real, text, blob. Reordering that variant means changing this switch.
Statement &Statement::bind(int index, const SqlValue &value)
{
    int rc = SQLITE_OK;
    switch (value.index()) {
    case 0:
        rc = sqlite3_bind_null(m_stmt, index);
        break;
    case 1:
        rc = sqlite3_bind_int64(m_stmt, index, std::get<qint64>(value));
        break;
    case 2:
        rc = sqlite3_bind_double(m_stmt, index, std::get<double>(value));
        break;
    case 3: {
        // The UTF-8 bytes stay with this statement until it is reset for
        // reuse, so SQLite need not copy them.
        QByteArray utf8 = std::get<QString>(value).toUtf8();
        const char *data = utf8.constData();
        const auto size = sqlite3_uint64(utf8.size());
        // An index below 1 has no place in m_texts. The bytes are then only local, so SQLite is
        // told to copy them, and the bind itself fails with a range error.
        if (index >= 1) {
            // Growing the vector moves the QByteArray objects but not their bytes, so pointers
            // bound for earlier parameters stay valid.
            if (m_texts.size() < std::size_t(index))
                m_texts.resize(std::size_t(index));
            m_texts[std::size_t(index - 1)] = std::move(utf8);
            data = m_texts[std::size_t(index - 1)].constData();
        }
        rc = sqlite3_bind_text64(m_stmt, index, data, size, index >= 1 ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    case 4: {
        const QByteArray &b = std::get<QByteArray>(value);
        // Blobs are copied by SQLite, so the caller's value may go away right after the call.
        rc = sqlite3_bind_blob64(m_stmt, index, b.constData(), sqlite3_uint64(b.size()),
                                 SQLITE_TRANSIENT);
        break;
    }
    }
    if (rc != SQLITE_OK)
        m_connection->fail(rc, "bind");
    return *this;
}

// first is the number of the first parameter: with first = 3, two values go to parameters 3 and 4.
Statement &Statement::bindValues(const std::vector<SqlValue> &values, int first)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        bind(first + int(i), values[i]);
    return *this;
}

bool Statement::step()
{
    // Checked before each step, so a loop over rows stops with an error once SQLite has ended the
    // transaction underneath it.
    m_connection->checkTransactionAlive();
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Keep the statement reusable and report the real error code.
    sqlite3_reset(m_stmt);
    m_connection->fail(rc);
}

// Result rows are thrown away. The count is that of the connection's latest INSERT, UPDATE or
// DELETE, so after a statement such as BEGIN or SELECT it still describes an earlier one.
int Statement::run()
{
    while (step()) {
    }
    return m_connection->changes();
}

// The bound values stay, so the statement can run again with the same values or with just some of
// them rebound.
void Statement::reset()
{
    sqlite3_reset(m_stmt);
}

int Statement::columnCount() const { return sqlite3_column_count(m_stmt); }

QString Statement::columnName(int column) const
{
    return QString::fromUtf8(sqlite3_column_name(m_stmt, column));
}

// The names are copied because SQLite's pointers become invalid when the statement is recompiled.
void Statement::buildNames() const
{
    const int n = sqlite3_column_count(m_stmt);
    m_names.clear();
    m_names.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        const char *name = sqlite3_column_name(m_stmt, i);
        m_names.emplace_back(name ? name : "");
    }
    m_namesBuilt = true;
}

// The match is exact, including case, and the first one wins: in a join with two columns named id
// the left one is found, so such columns need aliases. The names are rebuilt when the column count
// has changed since they were read.
int Statement::columnIndex(std::string_view name) const
{
    if (!m_namesBuilt || int(m_names.size()) != sqlite3_column_count(m_stmt))
        buildNames();
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        if (m_names[i] == name)
            return int(i);
    }
    return -1;
}

int Statement::requireColumn(std::string_view name) const
{
    const int i = columnIndex(name);
    if (i < 0)
        throw SqliteError(SQLITE_ERROR, SQLITE_ERROR,
                          QStringLiteral("The query has no column named %1.")
                              .arg(QString::fromUtf8(name.data(), qsizetype(name.size()))));
    return i;
}

// Ask for the type before reading the value: once SQLite has converted a value, for example an
// integer read as text, the reported type is undefined.
SqlType Statement::type(int column) const
{
    switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_INTEGER:
        return SqlType::integer;
    case SQLITE_FLOAT:
        return SqlType::real;
    case SQLITE_TEXT:
        return SqlType::text;
    case SQLITE_BLOB:
        return SqlType::blob;
    default:
        return SqlType::null;
    }
}

// Converts instead of failing: NULL reads as 0. Callers that must tell the two apart check
// isNull() or type() first.
qint64 Statement::int64(int column) const { return sqlite3_column_int64(m_stmt, column); }

double Statement::real(int column) const { return sqlite3_column_double(m_stmt, column); }

QString Statement::text(int column) const
{
    // The text is fetched before its length, because fetching may convert the value to UTF-8 and
    // the length must be that of the converted bytes.
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    const int n = sqlite3_column_bytes(m_stmt, column);
    return p ? utf8Text(p, n) : QString();
}

std::string Statement::utf8(int column) const
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    const int n = sqlite3_column_bytes(m_stmt, column);
    return p ? std::string(p, std::size_t(n)) : std::string();
}

// Nothing is copied: the view ends with the next step or reset, with the statement's release, or
// when the same column is read in another form.
std::string_view Statement::utf8View(int column) const
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    const int n = sqlite3_column_bytes(m_stmt, column);
    return p ? std::string_view(p, std::size_t(n)) : std::string_view();
}

// SQLite returns a null pointer for a blob of zero length too, so an empty blob and NULL both give
// a null QByteArray; type() tells them apart.
QByteArray Statement::blob(int column) const
{
    const auto *p = static_cast<const char *>(sqlite3_column_blob(m_stmt, column));
    const int n = sqlite3_column_bytes(m_stmt, column);
    return p ? QByteArray(p, n) : QByteArray();
}

SqlValue Statement::value(int column) const
{
    // The storage class is chosen first, so each value is read in its own form and nothing is
    // converted.
    switch (type(column)) {
    case SqlType::integer:
        return int64(column);
    case SqlType::real:
        return real(column);
    case SqlType::text:
        return text(column);
    case SqlType::blob:
        return blob(column);
    case SqlType::null:
        break;
    }
    return std::monostate{};
}

std::optional<qint64> Statement::optionalInt64(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return int64(column);
}

std::optional<double> Statement::optionalReal(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return real(column);
}

std::optional<QString> Statement::optionalText(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

// --- Connection --------------------------------------------------------------

namespace {

// Registered with exactly one argument, so args[0] exists. It is declared deterministic, so SQLite
// may reuse a result or keep it in an index; the outcome must depend on the text alone.
void canonicalIsbnFunction(sqlite3_context *context, int, sqlite3_value **args)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(args[0]));
    if (!text) {
        sqlite3_result_null(context);
        return;
    }
    const auto isbn = canonicalIsbn13(QString::fromUtf8(text, sqlite3_value_bytes(args[0])));
    if (!isbn) {
        sqlite3_result_null(context);
        return;
    }
    const QByteArray utf8 = isbn->toUtf8();
    // SQLite copies the bytes here, since utf8 is gone when the function returns.
    sqlite3_result_text(context, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

} // namespace

// The destructor does not run when a constructor throws, so each failure path closes the handle
// itself. In readOnly mode the file must already exist; otherwise SQLite creates it.
Connection::Connection(const QString &path, OpenMode mode) : m_path(path)
{
    const int flags = (mode == OpenMode::readOnly ? SQLITE_OPEN_READONLY
                                                  : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX;
    const QByteArray file = path.toUtf8();
    const int rc = sqlite3_open_v2(file.constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually provides a handle even when opening failed. The message and code are read
        // from it before the close frees it.
        const QString message = sqliteMessage(m_db, rc);
        const int extended = m_db ? sqlite3_extended_errcode(m_db) : rc;
        sqlite3_close(m_db);
        m_db = nullptr;
        throw SqliteError(rc & 0xff, extended, message);
    }
    // From here on result codes carry the detailed reason, such as 2067 for a broken unique
    // constraint instead of the plain 19.
    sqlite3_extended_result_codes(m_db, 1);
    // A library file may come from anywhere (a folder copied in, a restored
    // archive): its schema must not be able to corrupt the file through this
    // connection (defensive mode: no writable schema, no journal off, no
    // writes to a virtual table's own tables). The schema stays trusted:
    // our own indexes call the JSON functions, which this SQLite does not
    // mark harmless, and with trusted_schema off it refuses the schema as
    // malformed on every connection. What a file's schema could call is
    // harmless either way (the functions that reach outside the database
    // refuse any use from a schema), and every trigger and view not ours is
    // removed before the file is worked on (Schema::open).
    if (sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) {
        const QString message = sqliteMessage(m_db, SQLITE_ERROR);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw SqliteError(SQLITE_ERROR, SQLITE_ERROR, message);
    }
    // A lock held by another connection is waited for, up to five seconds, before SQLite reports
    // busy.
    sqlite3_busy_timeout(m_db, 5000);
    // veltrane_isbn13(text): the application's canonical ISBN-13, or NULL.
    // Deriving it in SQL takes dozens of nested string functions per value.
    sqlite3_create_function_v2(m_db, "veltrane_isbn13", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                               nullptr, &canonicalIsbnFunction, nullptr, nullptr, nullptr);
}

Connection::~Connection()
{
    // sqlite3_close refuses while statements remain, so the cached ones are finalized first.
    // Statements still in a caller's hands are not covered by this and must be destroyed earlier.
    for (auto &entry : m_cache)
        sqlite3_finalize(entry.second.stmt);
    m_cache.clear();
    if (m_db) {
        // Autocommit is off while a transaction is open; whatever was left uncommitted is undone.
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (sqlite3_close(m_db) != SQLITE_OK)
            qCWarning(lcData, "Connection: a statement outlived its connection to %s", qPrintable(m_path));
    }
}

// Always throws. It must directly follow the failing call, because the extended code and the
// message are read from the connection's latest error. what is used only when SQLite offers no
// text.
void Connection::fail(int rc, const char *what) const
{
    const int extended = m_db ? sqlite3_extended_errcode(m_db) : rc;
    QString message = sqliteMessage(m_db, rc);
    if (what && message.isEmpty())
        message = QString::fromUtf8(what);
    // The low byte is the primary code: 2067 & 0xff = 19, the general constraint error. The full
    // number is kept as the extended code.
    throw SqliteError(rc & 0xff, extended, message);
}

// Yields the free cached statement for this text if there is one, otherwise compiles it. The
// returned Statement points at its cache entry to mark it free later, so the map must keep entries
// in place as it grows.
Statement Connection::prepare(std::string_view sql)
{
    const auto it = m_cache.find(sql);
    if (it != m_cache.end() && !it->second.inUse) {
        it->second.inUse = true;
        return Statement(this, it->second.stmt, &it->second);
    }
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    // The length is passed because a string_view need not end in a zero byte. The persistent flag
    // tells SQLite that the statement will be kept for long.
    const int rc = sqlite3_prepare_v3(m_db, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK)
        fail(rc);
    // Compiling succeeds without a statement when the text is empty or holds only a comment.
    if (!stmt)
        throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, QStringLiteral("The SQL text holds no statement."));
    // Only whitespace or a semicolon may follow the one statement.
    for (const char *p = tail; p && p < sql.data() + sql.size(); ++p) {
        // "SELECT 1; " passes, while "SELECT 1; SELECT 2" is refused. A trailing comment is
        // refused too, as its hyphen is not among these characters.
        if (!std::strchr(" \t\r\n;", *p)) {
            sqlite3_finalize(stmt);
            throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE,
                              QStringLiteral("The SQL text holds more than one statement."));
        }
    }
    // If the text is cached but in use, as when a loop runs a query that its own body needs again,
    // the second copy stays out of the cache and is finalized after use.
    if (it == m_cache.end() && m_cache.size() < kCacheLimit) {
        auto [slot, inserted] = m_cache.emplace(std::string(sql), Statement::CacheSlot{stmt, true});
        Q_UNUSED(inserted);
        return Statement(this, stmt, &slot->second);
    }
    return Statement(this, stmt, nullptr);
}

// The statement comes back bound but not yet run; errors from running it appear at the first
// step().
Statement Connection::queryValues(std::string_view sql, const std::vector<SqlValue> &values)
{
    Statement s = prepare(sql);
    s.bindValues(values);
    return s;
}

int Connection::executeValues(std::string_view sql, const std::vector<SqlValue> &values)
{
    return queryValues(sql, values).run();
}

// Runs several statements in turn and drops any rows. It stops at the first failure, and outside a
// transaction the statements before it stay in effect.
void Connection::exec(std::string_view script)
{
    checkTransactionAlive();
    const std::string text(script);
    char *error = nullptr;
    const int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // The message is copied before sqlite3_free releases SQLite's buffer.
        const QString message = error ? QString::fromUtf8(error) : sqliteMessage(m_db, rc);
        sqlite3_free(error);
        throw SqliteError(rc & 0xff, sqlite3_extended_errcode(m_db), message);
    }
}

qint64 Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }

int Connection::changes() const { return sqlite3_changes(m_db); }

int Connection::userVersion()
{
    return int(queryInt64("PRAGMA user_version").value_or(0));
}

// The number is stored in the file and belongs to an open transaction, so a rollback brings the
// old one back.
void Connection::setUserVersion(int version)
{
    // PRAGMA takes no parameters; the number is formatted from an int.
    exec("PRAGMA user_version = " + std::to_string(version));
}

void Connection::checkTransactionAlive() const
{
    // SQLite ends a transaction by itself on some failures (disk full, I/O).
    // Statements must not then run in autocommit mode as if they were still
    // part of the caller's unit of work.
    if (!m_frames.empty() && sqlite3_get_autocommit(m_db))
        throw SqliteError(SQLITE_ABORT, SQLITE_ABORT,
                          QStringLiteral("The transaction was rolled back by the database."));
}

namespace {

// The statements that open and close transaction levels, one text per level,
// kept prepared in the connection's cache: a batch of inserts opens and
// releases a savepoint per row, which need not be compiled every time.
std::string levelSql(const char *verb, std::size_t level)
{
    // For example, SAVEPOINT at level 1 gives SAVEPOINT veltrane_1, and the later RELEASE names
    // the same level.
    return std::string(verb) + " veltrane_" + std::to_string(level);
}

} // namespace

// The number of open levels picks the statement: with none it is BEGIN IMMEDIATE, with one it is
// SAVEPOINT veltrane_1. IMMEDIATE takes the write lock at the start, so a transaction that reads
// first cannot fail later when it turns to writing.
void Connection::begin()
{
    if (m_frames.empty()) {
        prepare("BEGIN IMMEDIATE").run();
        m_changesAtBegin = sqlite3_total_changes64(m_db);
    }
    else
        prepare(levelSql("SAVEPOINT", m_frames.size())).run();
    // Added only after the statement succeeded, so a failed begin leaves the levels as they were.
    // It also has to come after BEGIN, whose own step would otherwise see a level without a
    // transaction and throw.
    m_frames.emplace_back();
}

// Compares the connection's running total of changed rows with the total noted at BEGIN. An update
// that writes equal values counts as a change as well.
bool Connection::changedRowsInTransaction() const
{
    return inTransaction() && sqlite3_total_changes64(m_db) != m_changesAtBegin;
}

// The level's frame stays in place while COMMIT or RELEASE runs, so a transaction that SQLite has
// already ended is noticed there and not taken for a success.
void Connection::commitTop()
{
    const std::size_t level = m_frames.size() - 1;
    try {
        if (level == 0)
            prepare("COMMIT").run();
        else
            prepare(levelSql("RELEASE", level)).run();
    } catch (...) {
        // A failed COMMIT, for example on a busy file, can leave the transaction open. This ends
        // it and removes the frame, so the caller must not roll the same level back again.
        rollback();
        throw;
    }
    // Marks made in savepoint 1 join those of level 0 when it is released, and reach m_committed
    // only when level 0 commits. If level 0 rolls back, they vanish with it.
    QSet<QString> marks = std::move(m_frames.back());
    m_frames.pop_back();
    if (m_frames.empty())
        m_committed.unite(marks);
    else
        m_frames.back().unite(marks);
}

void Connection::rollback() noexcept
{
    if (m_frames.empty())
        return;
    const std::size_t level = m_frames.size() - 1;
    // Dropping the frame drops its marks, so undone writes are not announced. This happens even if
    // the database has already ended the transaction.
    m_frames.pop_back();
    if (sqlite3_get_autocommit(m_db)) {
        // The database already ended the whole transaction. Outer levels find
        // out through checkTransactionAlive and their own failing commit.
        return;
    }
    if (level == 0) {
        // Uses sqlite3_exec directly because prepare() and step() can throw, which a noexcept
        // function must not let out.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
        const std::string name = "veltrane_" + std::to_string(level);
        // ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes it, so
        // the next begin at this level starts afresh.
        const std::string sql = "ROLLBACK TO " + name + "; RELEASE " + name;
        sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    }
}

// Outside a transaction the write has already been committed by itself, so its mark goes straight
// to m_committed.
void Connection::markChanged(const QString &table)
{
    if (m_frames.empty())
        m_committed.insert(table);
    else
        m_frames.back().insert(table);
}

// Empties the set while returning it, so each mark is handed out once.
QSet<QString> Connection::takeCommittedChanges()
{
    return std::exchange(m_committed, {});
}

ScopedCacheSize::ScopedCacheSize(Connection &c, int kib)
    : m_c(c), m_restore("PRAGMA cache_size=" + std::to_string(c.queryInt64("PRAGMA cache_size").value_or(-2000)))
{
    m_c.exec("PRAGMA cache_size=-" + std::to_string(kib));
}

// May run while another exception is on its way, for instance after SQLite ended the transaction,
// when exec throws as well; an exception leaving here would end the program.
ScopedCacheSize::~ScopedCacheSize()
{
    try {
        m_c.exec(m_restore);
    } catch (...) {
    }
}

} // namespace veltrane
