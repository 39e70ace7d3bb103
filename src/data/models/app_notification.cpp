/*
 * Reads typed fields out of a stored notification's JSON. Nothing is parsed ahead: each getter
 * looks its key up again through the record helpers, so a bad field affects only the getter that
 * reads it.
 */
#include "data/models/app_notification.h"

#include "data/models/record_fields.h"
#include "util/errors.h"
#include "util/json.h"

namespace veltrane {

AppNotification::AppNotification(const Json &record)
    : m_record(std::make_shared<const Json>(record.is_object() ? record : Json::object()))
{
}

QString AppNotification::id() const
{
    return record::requiredText(*m_record, "id");
}

QString AppNotification::type() const
{
    return record::requiredText(*m_record, "type");
}

QDateTime AppNotification::createdAt() const
{
    return record::localDateTime(record::requiredInteger(*m_record, "createdAt"), "createdAt");
}

std::optional<QDateTime> AppNotification::readAt() const
{
    // A missing key and an explicit null both mean unread. Other values go on to requiredInteger,
    // so a wrong type is not mistaken for unread.
    const Json *value = record::find(*m_record, "readAt");
    if (!value || value->is_null())
        return std::nullopt;
    return record::localDateTime(record::requiredInteger(*m_record, "readAt"), "readAt");
}

Json AppNotification::payload() const
{
    // Anything but an object reads as empty, so one odd record never breaks
    // a whole inbox page.
    const Json *value = record::find(*m_record, "payload");
    if (!value || !value->is_object())
        return Json::object();
    return *value;
}

std::optional<QString> AppNotification::bookUuid() const
{
    return record::optionalText(*m_record, "bookUuid");
}

} // namespace veltrane
