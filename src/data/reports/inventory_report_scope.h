#pragma once

#include <QString>
#include <array>

namespace veltrane {

struct Book;

// Which copies an inventory report covers. An enumeration with behaviour:
// InventoryReportScope::owned converts implicitly, and scopes compare with ==.
class InventoryReportScope {
public:
    enum Value { all, owned, wishlist, history, currentLoans };

    constexpr InventoryReportScope(Value value) : m_value(value) {}
    constexpr Value value() const { return m_value; }
    constexpr operator Value() const { return m_value; }

    // Every scope in declaration order.
    static constexpr std::array<Value, 5> values() { return {all, owned, wishlist, history, currentLoans}; }

    // The value's name ("currentLoans").
    QString name() const;
    // "InventoryReportScope." followed by the name.
    QString toString() const;

    // Whether a books row belongs to this scope, by its list and ownership
    // state. A removed copy belongs to no scope.
    bool includes(const Book &book) const;

private:
    Value m_value;
};

} // namespace veltrane
