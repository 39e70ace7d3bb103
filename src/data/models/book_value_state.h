#pragma once

#include "data/models/money.h"
#include "util/json_fwd.h"

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>

namespace veltrane {

// The value situation of one copy, read from its merged details (server copy,
// extension record and row): the manual value the user set, the automatic
// valuation the server supplied, and which of them counts. Never fails on
// construction; a getter raises TypeError only when a key it needs holds the
// wrong kind of value.
class BookValueState {
public:
    // A details map that is not a JSON object reads as an empty one.
    explicit BookValueState(const Json &details);
    // Takes the map over without copying it.
    explicit BookValueState(Json &&details);

    // manualValue as Money; nullopt when absent, malformed or refused by Money::parse.
    std::optional<Money> manual() const;
    bool isManual() const { return manual().has_value(); }

    // A copy of the valuation object, nullopt when absent or not an object.
    std::optional<Json> valuation() const;

    // The valuation's status, "unavailable" without one; an "available"
    // valuation whose integer expiresAt is not later than now reads "stale".
    QString status() const;
    QString status(qint64 nowMs) const;

    // The valuation's reason; "not_checked" without a valuation, else "".
    QString reason() const;

    // The manual value, else the automatic value while the status is
    // "available", else nullopt.
    std::optional<Money> effective() const;
    std::optional<Money> effective(qint64 nowMs) const;

    // From the automatic valuation: observedAt as a local date-time, source
    // and sourceUrl. TypeError when automatic is neither an object nor null.
    std::optional<QDateTime> observedAt() const;
    std::optional<QString> source() const;
    std::optional<QString> sourceUrl() const;

    std::optional<QString> targetCurrency() const;
    std::optional<QString> format() const;

    // The details map as read (an empty object for a map that was not one).
    const Json &record() const { return details(); }

private:
    const Json &details() const { return *m_details; }
    // The valuation's automatic object or nullptr; TypeError when it is
    // present with another kind than object or null.
    const Json *automatic() const;
    static std::optional<Money> money(const Json *value);

    std::shared_ptr<const Json> m_details;
};

} // namespace veltrane
