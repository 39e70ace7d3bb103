/*
 * Reads typed values out of one stored movement record each time a getter is called, without
 * caching them. The plain getters hand the record to the record:: helpers and let their errors
 * pass to the caller. The loan checks test the JSON kinds themselves first, so a misshapen record
 * counts as no open loan or no due day, and overdue() combines those two answers. Copies of a
 * movement share one constant record.
 */
#include "data/models/book_movement.h"

#include "data/models/record_fields.h"
#include "util/errors.h"
#include "util/json.h"

#include <QHash>
#include <QRegularExpression>

#include <cstdint>

namespace veltrane {

// Copies the record, so later changes to the caller's JSON do not show here. An empty object in
// place of any other kind lets the lookups below rely on having an object.
BookMovement::BookMovement(const Json &record)
    : m_record(std::make_shared<const Json>(record.is_object() ? record : Json::object()))
{
}

QString BookMovement::id() const
{
    return record::requiredText(*m_record, "id");
}

QString BookMovement::type() const
{
    return record::requiredText(*m_record, "type");
}

std::optional<QString> BookMovement::destination() const
{
    return record::optionalText(*m_record, "destination");
}

std::optional<QString> BookMovement::notes() const
{
    return record::optionalText(*m_record, "notes");
}

QDateTime BookMovement::eventAt() const
{
    return record::localDateTime(record::requiredInteger(*m_record, "eventAt"), "eventAt");
}

std::optional<QDateTime> BookMovement::optionalTime(const char *key) const
{
    const Json *value = record::find(*m_record, key);
    // Absent and null both mean no time; any other value goes on to requiredInteger, so text
    // raises instead of reading as none.
    if (!value || value->is_null())
        return std::nullopt;
    return record::localDateTime(record::requiredInteger(*m_record, key), key);
}

std::optional<QDateTime> BookMovement::dueAt() const
{
    return optionalTime("dueAt");
}

std::optional<QDateTime> BookMovement::returnedAt() const
{
    return optionalTime("returnedAt");
}

std::optional<Money> BookMovement::amount() const
{
    const Json *value = record::find(*m_record, "amount");
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_object())
        throw TypeError(QStringLiteral("Expected an object for \"amount\"."));
    const QString text = record::requiredText(*value, "amount");
    const std::optional<QString> currency = record::optionalText(*value, "currency");
    // Without a currency, parse's USD default applies; a stated currency other than USD makes
    // parse raise FormatError.
    return currency ? Money::parse(text, *currency) : Money::parse(text);
}

bool BookMovement::isOpenLoan() const
{
    const Json *type = record::find(*m_record, "type");
    // get_ref raises on a value of another kind, so the is_string test has to come before it.
    if (!type || !type->is_string() || type->get_ref<const std::string &>() != "loaned")
        return false;
    const Json *returned = record::find(*m_record, "returnedAt");
    return !returned || returned->is_null();
}

std::optional<QDate> BookMovement::dueDay() const
{
    const Json *dueAt = record::find(*m_record, "dueAt");
    // dueAt gates the whole answer: a record with a dueDate but no integer dueAt has no due day.
    if (!dueAt || !dueAt->is_number_integer())
        return std::nullopt;
    if (const Json *dueDate = record::find(*m_record, "dueDate"); dueDate && dueDate->is_string()) {
        const QString text = toQ(dueDate->get_ref<const std::string &>());
        static const QRegularExpression shape(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
        const QDate day = QDate::fromString(text, Qt::ISODate);
        // The pattern insists on padded ASCII digits, and isValid refuses days such as 2024-02-30.
        // A text dueDate that fails either test ends here; it does not fall back to dueAt.
        if (!shape.match(text).hasMatch() || !day.isValid())
            return std::nullopt;
        return day;
    }
    // A moment beyond what a date can hold has no day.
    const qint64 ms = dueAt->is_number_unsigned() && dueAt->get<std::uint64_t>() > std::uint64_t(INT64_MAX)
        ? INT64_MAX
        : dueAt->get<qint64>();
    // The day depends on the local zone: 23:30 UTC on 1 March is already 2 March at UTC+1.
    const QDate day = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime().date();
    return day.isValid() ? std::optional<QDate>(day) : std::nullopt;
}

bool BookMovement::overdue(const QDateTime &now) const
{
    if (!isOpenLoan())
        return false;
    const std::optional<QDate> due = dueDay();
    // Strictly earlier: a loan due 10 May is not overdue at 23:59 that day, but is at 00:00 on 11
    // May.
    return due && *due < now.toLocalTime().date();
}

QString BookMovement::label(const QString &storedName)
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("loaned"), QStringLiteral("On loan")},
        {QStringLiteral("sold"), QStringLiteral("Sold")},
        {QStringLiteral("gifted"), QStringLiteral("Given away")},
        {QStringLiteral("donated"), QStringLiteral("Donated")},
        {QStringLiteral("lost"), QStringLiteral("Lost")},
        {QStringLiteral("reacquired"), QStringLiteral("Back on your shelf")},
        {QStringLiteral("active"), QStringLiteral("On your shelf")},
    };
    if (const auto it = labels.find(storedName); it != labels.end())
        return *it;
    if (storedName.isEmpty())
        return storedName;
    return storedName.left(1).toUpper() + storedName.mid(1);
}

} // namespace veltrane
