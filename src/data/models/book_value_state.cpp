/*
 * Works out which value counts for one copy of a book from its details map. A manual value wins;
 * otherwise the automatic one inside the valuation object counts while status() still reads
 * "available" at the given time. The status is derived anew on each call, so the same object can
 * turn "stale" as time passes. The value path treats malformed money as absent, while the getters
 * that describe the automatic valuation raise on a wrong kind.
 */
#include "data/models/book_value_state.h"

#include "data/models/record_fields.h"
#include "util/errors.h"
#include "util/json.h"

namespace veltrane {

namespace {

// Points into the details map without copying, so the result must not outlive that map. A
// valuation of any other kind counts as missing rather than raising.
const Json *valuationObject(const Json &details)
{
    const Json *value = record::find(details, "valuation");
    return value && value->is_object() ? value : nullptr;
}

} // namespace

BookValueState::BookValueState(const Json &details)
    : m_details(std::make_shared<const Json>(details.is_object() ? details : Json::object()))
{
}

// The kind is tested before the move, so a map that is not an object is left untouched and an
// empty object is stored.
BookValueState::BookValueState(Json &&details)
    : m_details(std::make_shared<const Json>(details.is_object() ? std::move(details) : Json::object()))
{
}

// Serves both the manual and the automatic value. Amount and currency must both be text; no
// default currency is filled in here. Only parse's FormatError is caught, since the kind checks
// above it already rule out get_ref raising.
std::optional<Money> BookValueState::money(const Json *value)
{
    if (!value || !value->is_object())
        return std::nullopt;
    const Json *amount = record::find(*value, "amount");
    const Json *currency = record::find(*value, "currency");
    if (!amount || !amount->is_string() || !currency || !currency->is_string())
        return std::nullopt;
    try {
        return Money::parse(toQ(amount->get_ref<const std::string &>()),
                            toQ(currency->get_ref<const std::string &>()));
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

std::optional<Money> BookValueState::manual() const
{
    return money(record::find(details(), "manualValue"));
}

std::optional<Json> BookValueState::valuation() const
{
    if (const Json *value = valuationObject(details()))
        return *value;
    return std::nullopt;
}

QString BookValueState::status() const
{
    return status(QDateTime::currentMSecsSinceEpoch());
}

QString BookValueState::status(qint64 nowMs) const
{
    const Json *valuation = valuationObject(details());
    if (!valuation)
        return QStringLiteral("unavailable");
    const std::optional<QString> stated = record::optionalText(*valuation, "status");
    if (!stated)
        return QStringLiteral("unavailable");
    // Only "available" can age; any other stated status is passed through as it stands. Without an
    // integer expiresAt the valuation does not expire.
    if (*stated == QLatin1String("available")) {
        const Json *expires = record::find(*valuation, "expiresAt");
        // The expiry moment itself counts as expired: expiresAt 1000 with nowMs 1000 gives
        // "stale". In the unsigned comparison a negative nowMs is raised to 0 first, as converting
        // it directly would give a huge number and expire everything.
        if (expires && expires->is_number_integer()) {
            // An unsigned value beyond qint64 lies far in the future.
            const bool expired = expires->is_number_unsigned()
                ? expires->get<std::uint64_t>() <= std::uint64_t(std::max<qint64>(nowMs, 0))
                : expires->get<qint64>() <= nowMs;
            if (expired)
                return QStringLiteral("stale");
        }
    }
    return *stated;
}

QString BookValueState::reason() const
{
    const Json *valuation = valuationObject(details());
    if (!valuation)
        return QStringLiteral("not_checked");
    // An empty text tells a valuation that gives no reason apart from "not_checked", which means
    // there is no valuation.
    return record::optionalText(*valuation, "reason").value_or(QString());
}

std::optional<Money> BookValueState::effective() const
{
    return effective(QDateTime::currentMSecsSinceEpoch());
}

std::optional<Money> BookValueState::effective(qint64 nowMs) const
{
    // Wins whatever the valuation's status. A malformed manual value comes back as nullopt and so
    // falls through to the automatic one.
    if (std::optional<Money> value = manual())
        return value;
    // This test also guards the dereference below: status() can only answer "available" when the
    // valuation object exists.
    if (status(nowMs) != QLatin1String("available"))
        return std::nullopt;
    // A malformed automatic value simply does not count here.
    const Json *valuation = valuationObject(details());
    return money(record::find(*valuation, "automatic"));
}

// Stricter than effective(), which reads the same key through money() and ignores a wrong kind.
const Json *BookValueState::automatic() const
{
    const Json *valuation = valuationObject(details());
    if (!valuation)
        return nullptr;
    const Json *value = record::find(*valuation, "automatic");
    if (!value || value->is_null())
        return nullptr;
    if (!value->is_object())
        throw TypeError(QStringLiteral("Expected an object for \"automatic\"."));
    return value;
}

std::optional<QDateTime> BookValueState::observedAt() const
{
    const Json *automaticValue = automatic();
    if (!automaticValue)
        return std::nullopt;
    const Json *observed = record::find(*automaticValue, "observedAt");
    // Checked beforehand so that a missing or non-integer observedAt gives none, where
    // requiredInteger would raise.
    if (!observed || !observed->is_number_integer())
        return std::nullopt;
    return record::localDateTime(record::requiredInteger(*automaticValue, "observedAt"),
                                 "observedAt");
}

std::optional<QString> BookValueState::source() const
{
    const Json *automaticValue = automatic();
    return automaticValue ? record::optionalText(*automaticValue, "source") : std::nullopt;
}

std::optional<QString> BookValueState::sourceUrl() const
{
    const Json *automaticValue = automatic();
    return automaticValue ? record::optionalText(*automaticValue, "sourceUrl") : std::nullopt;
}

std::optional<QString> BookValueState::targetCurrency() const
{
    // Read from the top level of the details, not from the valuation, so it is there without one.
    return record::optionalText(details(), "targetCurrency");
}

std::optional<QString> BookValueState::format() const
{
    return record::optionalText(details(), "format");
}

} // namespace veltrane
