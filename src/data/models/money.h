#pragma once

#include "util/json_fwd.h"

#include <QString>

#include <optional>

namespace veltrane {

// An exact, non-negative amount of US dollars in integer cents, at most
// 1,000,000.00. Every instance comes from parse (directly or through
// fromLegacy), so both invariants always hold. There is deliberately no
// operator==: compare cents() and currency() where needed.
class Money {
public:
    static constexpr qint64 kMaxCents = 100'000'000;

    // Reads an exact two-decimal amount ("12.34"); raises FormatError
    // otherwise, or when the amount exceeds the limit.
    static Money parse(const QString &text, const QString &currency = QStringLiteral("USD"));

    // Where a typed "05" is refused: by parse(), with its own message, or as
    // text of the wrong shape, with the caller's message.
    enum class LeadingZero { parseMessage, shapeMessage };

    // Reads an amount as a person types it into a field: trimmed; blank gives
    // nullopt. Otherwise one to seven ASCII digits, optionally a point and one
    // or two more, padded to two decimals and read by parse(), so an amount
    // above the limit gets parse()'s message. Text of any other shape raises
    // FormatError(shapeMessage). Each field keeps its own wording, so the
    // message, and where a leading zero is refused, are the caller's.
    static std::optional<Money> parseTyped(const QString &typed, const QString &shapeMessage,
                                           LeadingZero leadingZero = LeadingZero::parseMessage);

    // Converts a dollar amount stored as a real number, rounding the exact
    // binary value to the nearest cent (an exact half rounds up). Raises
    // FormatError "Invalid saved amount." for NaN, infinities, negative
    // values and values above one million.
    static Money fromLegacy(double value);

    qint64 cents() const { return m_cents; }
    const QString &currency() const { return m_currency; }

    // Units, a point and two digits: 5 cents is "0.05".
    QString amount() const;

    // {"amount": amount(), "currency": currency()} in that key order.
    Json toJson() const;

private:
    explicit Money(qint64 cents) : m_cents(cents) {}

    qint64 m_cents;
    QString m_currency = QStringLiteral("USD");
};

} // namespace veltrane
