/*
 * Builds SQLite text that works out a value in hundredths for each selected row of books. The
 * pipeline joins a book with its extension and shadow records, reduces both ISBNs to ISBN-13, then
 * decides whether they still describe the same edition and unpacks the stored valuation. The
 * manual and automatic expressions read columns of its last step, values_raw, so they need a query
 * placed on top of it. Nothing here runs a statement.
 */
#include "data/books/inventory_value_sql.h"

namespace veltrane {

namespace {

// The characters canonicalIsbn13 strips, in the order they are removed:
// hyphen-minus, then the blanks (133 is not among them).
constexpr int kIsbnStripped[] = {45,   9,    10,   11,   12,   13,   32,   160,  5760,
                                 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200,
                                 8201, 8202, 8232, 8233, 8239, 8287, 12288, 65279};

// Positions count from 1, as in substr. The cast turns a non-digit into 0 instead of failing, so
// canonicalIsbn has to test the characters with GLOB as well.
std::string digit(const std::string &x, int position)
{
    return "CAST(substr(" + x + "," + std::to_string(position) + ",1) AS INTEGER)";
}

// weight*digit terms joined with "+", positions 1..count.
std::string weightedSum(const std::string &x, int count, int (*weight)(int position))
{
    std::string out;
    for (int i = 1; i <= count; ++i) {
        if (i > 1)
            out += "+";
        out += std::to_string(weight(i)) + "*" + digit(x, i);
    }
    return out;
}

int ean13Weight(int position) { return position % 2 == 1 ? 1 : 3; }
// Runs from 10 down to 2 over the first nine positions; the check character, which may be X, is
// added separately with weight 1.
int isbn10Weight(int position) { return 11 - position; }

// Demands one dot, two decimals and no leading zeros: "12.50" passes, "012.50" fails because 012
// comes back from INTEGER as 12. Only this form lets kAutomaticMinor simply drop the dot, giving
// 1250. The cap is 1000000.00, the same limit as for manual values.
const char *const kAmountForm =
    "typeof(amount)='text' AND length(amount) BETWEEN 4 AND 10 AND amount NOT GLOB '*[^0-9.]*' "
    "AND instr(amount,'.')=length(amount)-2 AND length(amount)-length(replace(amount,'.',''))=1 "
    "AND substr(amount,1,instr(amount,'.')-1)=CAST(CAST(substr(amount,1,instr(amount,'.')-1) AS INTEGER) AS TEXT) "
    "AND CAST(replace(amount,'.','') AS INTEGER)<=100000000";

const char *const kManualCondition = "estimated_value IS NOT NULL AND estimated_value BETWEEN 0 AND 1000000";
// Rounds before the cast, which truncates: 19.99*100 falls just below 1999 in floating point and
// would become 1998.
const char *const kManualMinor = "CAST(round(estimated_value*100) AS INTEGER)";
const char *const kAutomaticMinor = "CAST(replace(amount,'.','') AS INTEGER)";

// A manual value in range wins, even 0; one outside it falls through to the automatic amount. The
// single ? is the moment an integer expiry must lie after, in the unit of expiresAt; a missing or
// non-integer expiry does not lapse.
std::string buildCte()
{
    std::string sql = InventoryValueSql::pipeline("b.deleted=0", false);
    sql += ",\nvalued AS (SELECT values_raw.*,CASE WHEN ";
    sql += kManualCondition;
    sql += " THEN ";
    sql += kManualMinor;
    sql += " WHEN same_edition AND value_status='available' AND (typeof(expires)<>'integer' OR expires>?) "
           "AND currency='USD' AND ";
    sql += kAmountForm;
    sql += " THEN ";
    sql += kAutomaticMinor;
    sql += " ELSE NULL END AS minor FROM values_raw)\n";
    return sql;
}

} // namespace

// NULL becomes an empty string, which canonicalIsbn maps back to NULL.
std::string InventoryValueSql::normalizedIsbn(const std::string &expression)
{
    std::string x = "COALESCE(" + expression + ",'')";
    for (int c : kIsbnStripped)
        x = "replace(" + x + ",char(" + std::to_string(c) + "),'')";
    return "upper(" + x + ")";
}

// Repeats x many times, so pass a short, already normalized expression. For 0306406152 the
// weighted sum is 130+2=132, divisible by 11; 978030640615 then sums to 93, so the new check digit
// is (10-3)%10=7. The outer %10 turns 10 into 0.
std::string InventoryValueSql::canonicalIsbn(const std::string &x)
{
    const std::string prefixed = "('978'||substr(" + x + ",1,9))";
    std::string sql = "CASE WHEN length(" + x + ")=13 AND substr(" + x + ",1,3) IN ('978','979') AND " + x +
                      " NOT GLOB '*[^0-9]*' AND (10-((" + weightedSum(x, 12, ean13Weight) + ")%10))%10=" +
                      digit(x, 13) + " THEN " + x;
    sql += " WHEN length(" + x + ")=10 AND substr(" + x + ",1,9) NOT GLOB '*[^0-9]*' AND substr(" + x +
           ",10,1) GLOB '[0-9X]' AND (" + weightedSum(x, 9, isbn10Weight) + "+(CASE WHEN substr(" + x +
           ",10,1)='X' THEN 10 ELSE " + digit(x, 10) + " END))%11=0 THEN " + prefixed + "||CAST((10-((" +
           weightedSum(prefixed, 12, ean13Weight) + ")%10))%10 AS TEXT)";
    sql += " ELSE NULL END";
    return sql;
}

// With applicationIsbn the connection must provide veltrane_isbn13. The text ends without a comma,
// so a further step or a SELECT can follow.
std::string InventoryValueSql::pipeline(const std::string &sourceFilter, bool applicationIsbn)
{
    // The facts take the application's canonical ISBN (the same result,
    // about a hundred times faster than the expressions).
    const std::string currentIsbn = applicationIsbn ? std::string("b.isbn") : normalizedIsbn("b.isbn");
    const std::string shadowIsbn = applicationIsbn ? std::string("json_extract(s.record,'$.isbn')")
                                                   : normalizedIsbn("json_extract(s.record,'$.isbn')");

    std::string sql;
    // json_type yields the text 'null' for a stored JSON null and SQL NULL for an absent key, so
    // an extension that clears a field still overrides the shadow.
    sql += "WITH source AS MATERIALIZED (SELECT b.id AS id,b.list AS list,b.status AS status,"
           "b.ownership_state AS ownership_state,b.rating AS rating,b.series AS series,"
           "b.page_count AS page_count,b.estimated_value AS estimated_value,"
           "CASE WHEN json_type(e.record,'$.valuation') IS NOT NULL THEN json_extract(e.record,'$.valuation') "
           "ELSE json_extract(s.record,'$.valuation') END AS valuation,"
           "CASE WHEN json_type(e.record,'$.format') IS NOT NULL THEN json_extract(e.record,'$.format') "
           "ELSE json_extract(s.record,'$.format') END AS current_format,"
           "s.uuid AS shadow_uuid,json_extract(s.record,'$.format') AS shadow_format,";
    sql += currentIsbn + " AS current_isbn,";
    sql += shadowIsbn + " AS shadow_isbn ";
    // A record that is no valid JSON counts as absent: one damaged copy must
    // not fail the value of all the others.
    sql += "FROM books b LEFT JOIN (SELECT uuid,CASE WHEN json_valid(record) THEN record END AS record "
           "FROM book_extensions) e ON e.uuid=b.uuid LEFT JOIN (SELECT uuid,CASE WHEN json_valid(record) "
           "THEN record END AS record FROM server_book_shadows) s ON s.uuid=b.uuid WHERE " +
           sourceFilter + "),\n";
    // The later same_edition test compares with IS, so two missing ISBNs or formats count as
    // equal; = would give NULL.
    sql += "canonical AS MATERIALIZED (SELECT source.*,";
    if (applicationIsbn) {
        sql += "veltrane_isbn13(current_isbn) AS canonical_current,";
        sql += "veltrane_isbn13(shadow_isbn) AS canonical_shadow FROM source),\n";
    } else {
        sql += canonicalIsbn("current_isbn") + " AS canonical_current,";
        sql += canonicalIsbn("shadow_isbn") + " AS canonical_shadow FROM source),\n";
    }
    // A valuation that is a bare JSON string comes out of json_extract as
    // plain text, which is no JSON document: reading fields from it would fail
    // the whole statement, so such a copy simply has no automatic value.
    sql += "values_raw AS (SELECT canonical.*,"
           "CASE WHEN shadow_uuid IS NULL THEN 1 "
           "ELSE (canonical_current IS canonical_shadow AND current_format IS shadow_format) END AS same_edition,"
           "CASE WHEN json_valid(valuation) THEN json_extract(valuation,'$.automatic.amount') END AS amount,"
           "CASE WHEN json_valid(valuation) THEN json_extract(valuation,'$.automatic.currency') END AS currency,"
           "CASE WHEN json_valid(valuation) THEN json_extract(valuation,'$.status') END AS value_status,"
           "CASE WHEN json_valid(valuation) THEN json_extract(valuation,'$.expiresAt') END AS expires "
           "FROM canonical)";
    return sql;
}

std::string InventoryValueSql::manualMinor()
{
    return std::string("CASE WHEN ") + kManualCondition + " THEN " + kManualMinor + " END";
}

// Does not look at expiry, unlike the valued step; automaticExpiry gives that separately.
std::string InventoryValueSql::automaticMinor()
{
    return std::string("CASE WHEN same_edition AND value_status='available' AND currency='USD' AND ") +
           kAmountForm + " THEN " + kAutomaticMinor + " END";
}

std::string InventoryValueSql::automaticExpiry()
{
    return "CASE WHEN typeof(expires)='integer' THEN expires END";
}

// Built on the first call; the reference stays valid afterwards.
const std::string &InventoryValueSql::cte()
{
    static const std::string sql = buildCte();
    return sql;
}

} // namespace veltrane
