/*
 * Turns loosely typed JSON members into Qt values, or into exceptions that carry the key's name.
 * The typed readers look their member up through find and test its kind before converting it, so a
 * wrong kind ends in wrongKind and not in an error of the JSON library. An epoch time takes two
 * calls: requiredInteger yields the number and localDateTime checks its range.
 */
#include "data/models/record_fields.h"

#include "util/errors.h"
#include "util/json.h"

#include <limits>

namespace veltrane::record {

namespace {

constexpr qint64 kMaxEpochMs = 8'640'000'000'000'000;

[[noreturn]] void wrongKind(const char *key, const char *expected)
{
    throw TypeError(QStringLiteral("Expected %1 for \"%2\".")
                        .arg(QLatin1String(expected), QLatin1String(key)));
}

} // namespace

const Json *find(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

QString requiredText(const Json &object, const char *key)
{
    const Json *value = find(object, key);
    if (!value || !value->is_string())
        wrongKind(key, "text");
    return toQ(value->get_ref<const std::string &>());
}

std::optional<QString> optionalText(const Json &object, const char *key)
{
    const Json *value = find(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        wrongKind(key, "text");
    return toQ(value->get_ref<const std::string &>());
}

qint64 requiredInteger(const Json &object, const char *key)
{
    const Json *value = find(object, key);
    if (!value || !value->is_number_integer())
        wrongKind(key, "an integer");
    // Parsed non-negative integers are held as unsigned and also pass the integer test, so
    // 9223372036854775808 gets this far; get<qint64> would turn it into a negative number.
    if (value->is_number_unsigned()
        && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        throw RangeError(QStringLiteral("\"%1\" is out of range.").arg(QLatin1String(key)));
    return value->get<qint64>();
}

QDateTime localDateTime(qint64 epochMs, const char *key)
{
    // Starts invalid, so an epoch beyond the bounds ends in the same RangeError as a failed
    // conversion.
    QDateTime time;
    if (epochMs >= -kMaxEpochMs && epochMs <= kMaxEpochMs)
        time = QDateTime::fromMSecsSinceEpoch(epochMs, Qt::LocalTime);
    if (!time.isValid())
        throw RangeError(
            QStringLiteral("\"%1\" is out of the date-time range.").arg(QLatin1String(key)));
    return time;
}

} // namespace veltrane::record
