#pragma once

// The SQL that gives each live copy one value in US cents: its manual value,
// or else a current automatic valuation of the same edition.

#include <string>

namespace veltrane {

class InventoryValueSql {
public:
    // A WITH clause defining source, canonical, values_raw and valued, ending
    // with a line break. The caller appends its own SELECT (it may join
    // valued on valued.id = books.id) and binds the current time in epoch
    // milliseconds as the first parameter; the clause has no other.
    //
    // valued carries per live copy: id, list, status, ownership_state,
    // rating, series, page_count, estimated_value, valuation,
    // current_format, shadow_uuid, shadow_format, current_isbn, shadow_isbn,
    // canonical_current, canonical_shadow, same_edition, amount, currency,
    // value_status, expires and minor (the value in cents, or NULL). An
    // extension or server record that is no valid JSON counts as absent
    // instead of failing the statement.
    static const std::string &cte();

    // The clause's first three tables (source, canonical, values_raw), with
    // `sourceFilter` (over books b) choosing the copies instead of
    // "b.deleted=0", and without the trailing line break. With
    // applicationIsbn the canonical ISBNs come from the connection's
    // veltrane_isbn13() (current_isbn and shadow_isbn are then the raw
    // texts). No parameters.
    static std::string pipeline(const std::string &sourceFilter, bool applicationIsbn);
    // Over values_raw, the parts of valued.minor that do not depend on the
    // time: the manual value in cents, the automatic one (ignoring its
    // expiry) and that expiry (an integer, or NULL for none). A copy's minor
    // is the manual value, else the automatic one unless its expiry is at or
    // before now.
    static std::string manualMinor();
    static std::string automaticMinor();
    static std::string automaticExpiry();

    // The SQL expressions, exposed for tests that check them against the
    // application's own ISBN code. normalizedIsbn strips the blanks and
    // hyphens that canonicalIsbn13 strips and upper-cases the rest;
    // canonicalIsbn expects an already normalised expression (best a plain
    // column: it is repeated many times).
    static std::string normalizedIsbn(const std::string &expression);
    static std::string canonicalIsbn(const std::string &normalized);
};

} // namespace veltrane
