#include "data/feeds/native_feed_service.h"

#include "util/errors.h"

namespace veltrane {

NativeFeedService::NativeFeedService(std::shared_ptr<AppDatabase> database)
    : m_database(std::move(database))
{
}

WatchStream<int> NativeFeedService::changes() const
{
    return m_database->watch<int>({QString::fromLatin1(BooksTable::tableName)}, [](Connection &c) {
        c.queryInt64("SELECT 1 AS tick");
        return 1;
    });
}

QFuture<qint64> NativeFeedService::count(std::string sql, std::vector<SqlValue> values) const
{
    return m_database->run([sql = std::move(sql), values = std::move(values)](Connection &c) {
        return count(c, sql, values);
    });
}

qint64 NativeFeedService::count(Connection &c, std::string_view sql, const std::vector<SqlValue> &values)
{
    Statement s = c.queryValues(sql, values);
    if (!s.step())
        throw StateError(QStringLiteral("The count query returned no row."));
    const int n = s.requireColumn("n");
    if (s.type(n) != SqlType::integer)
        throw TypeError(QStringLiteral("The count query's n is no integer."));
    const qint64 result = s.int64(n);
    if (s.step())
        throw StateError(QStringLiteral("The count query returned more than one row."));
    return result;
}

std::shared_ptr<NativeFeedService> NativeFeedServiceProvider::read(const std::shared_ptr<AppDatabase> &database)
{
    if (!m_service || m_database.lock() != database) {
        m_database = database;
        m_service = database ? std::make_shared<NativeFeedService>(database) : nullptr;
    }
    return m_service;
}

} // namespace veltrane
