#pragma once

#include "util/json_fwd.h"

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>

namespace veltrane {

// A read-only view over one stored server notification record (the JSON in
// notification_inbox.record). Never fails on construction; a getter raises
// TypeError when its key holds the wrong kind of value and RangeError for a
// time no date-time can hold.
class AppNotification {
public:
    // A record that is not a JSON object reads as an empty one.
    explicit AppNotification(const Json &record);

    QString id() const;
    QString type() const;
    QDateTime createdAt() const;
    // Set locally once the user has read it; nullopt while unread.
    std::optional<QDateTime> readAt() const;
    // A copy of the payload object; an empty object when it is absent or
    // anything but an object.
    Json payload() const;
    // The copy the notification is about, if any.
    std::optional<QString> bookUuid() const;

    // The stored record as it stands.
    const Json &record() const { return *m_record; }

private:
    std::shared_ptr<const Json> m_record;
};

} // namespace veltrane
