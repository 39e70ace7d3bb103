#include "data/models/book_movement.h"

#include "data/models/record_fields.h"
#include "util/errors.h"
#include "util/json.h"

#include <QHash>

namespace veltrane {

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
    return currency ? Money::parse(text, *currency) : Money::parse(text);
}

bool BookMovement::isOpenLoan() const
{
    const Json *type = record::find(*m_record, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string &>() != "loaned")
        return false;
    const Json *returned = record::find(*m_record, "returnedAt");
    return !returned || returned->is_null();
}

bool BookMovement::overdue() const
{
    if (!isOpenLoan())
        return false;
    const std::optional<QDateTime> due = dueAt();
    return due && due->toMSecsSinceEpoch() < QDateTime::currentMSecsSinceEpoch();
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
