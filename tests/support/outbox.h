#pragma once

// The sync outbox rows of one copy as stored, for the store tests.
#include "util/json.h"

#include <QString>

#include <vector>

namespace veltrane {
class Connection;
}

namespace veltrane::test {

struct OutboxRow {
    qint64 sequence = 0;
    QString mutationId;
    qint64 baseRevision = 0;
    Json patch;
    Json baseRecord;
    bool frozen = false;
    bool blocked = false;
    QString kind;
    Json command; // null for book rows
};

// The copy's rows in the order they are sent (run it inside a database job).
std::vector<OutboxRow> readOutbox(Connection &c, const QString &uuid);

} // namespace veltrane::test
