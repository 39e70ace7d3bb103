#pragma once

#include "data/models/app_notification.h"

#include <QList>

namespace veltrane {

// One page of the library's notification inbox, as the inbox screen shows it.
struct InboxPage {
    static constexpr int pageSize = 50;

    // At most pageSize, highest revision first (equal revisions by id).
    QList<AppNotification> items;
    // Every stored notification.
    qint64 total = 0;
    // Stored notifications without a read time.
    qint64 unread = 0;
    // The page index shown: the requested one limited to 0 ... lastPage.
    int page = 0;

    // The last page index for `total` notifications (0 for an empty inbox).
    static int lastPage(qint64 total);
};

} // namespace veltrane
