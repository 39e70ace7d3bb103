#pragma once

#include "util/text.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltrane {

// One SQL value as SQLite stores it: NULL, a 64-bit integer, a real, text or a
// blob. Booleans are written as the integers 1 and 0.
using SqlValue = std::variant<std::monostate, qint64, double, QString, QByteArray>;

inline bool isSqlNull(const SqlValue &v) { return std::holds_alternative<std::monostate>(v); }

// Conversions used by Statement::bind and the variadic helpers of Connection.
inline SqlValue toSqlValue(const SqlValue &v) { return v; }
inline SqlValue toSqlValue(std::nullptr_t) { return std::monostate{}; }
inline SqlValue toSqlValue(std::nullopt_t) { return std::monostate{}; }
inline SqlValue toSqlValue(std::monostate) { return std::monostate{}; }
inline SqlValue toSqlValue(bool v) { return qint64(v ? 1 : 0); }
inline SqlValue toSqlValue(int v) { return qint64(v); }
inline SqlValue toSqlValue(unsigned v) { return qint64(v); }
inline SqlValue toSqlValue(long v) { return qint64(v); }
inline SqlValue toSqlValue(long long v) { return qint64(v); }
inline SqlValue toSqlValue(double v) { return v; }
inline SqlValue toSqlValue(const QString &v) { return v; }
inline SqlValue toSqlValue(const char *v) { return QString::fromUtf8(v); }
inline SqlValue toSqlValue(std::string_view v)
{
    return utf8Text(v);
}
inline SqlValue toSqlValue(const std::string &v) { return toSqlValue(std::string_view(v)); }
inline SqlValue toSqlValue(const QByteArray &v) { return v; }
template <typename T>
SqlValue toSqlValue(const std::optional<T> &v)
{
    return v ? toSqlValue(*v) : SqlValue(std::monostate{});
}

// Text form for messages and debugging: NULL, numbers, quoted text, x'..' blobs.
QString sqlValueText(const SqlValue &v);

// Column name to value, in column order: what an insert or a replace writes.
using ColumnValues = std::vector<std::pair<QString, SqlValue>>;

} // namespace veltrane
