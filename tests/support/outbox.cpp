/*
 * Reads a copy's queued sync rows straight from the sync_outbox table, so a store test can check
 * what was written. Patch, base record and command become parsed JSON, with SQL NULL given as JSON
 * null.
 */
#include "support/outbox.h"

#include "data/db/connection.h"

namespace veltrane::test {

namespace {
Json jsonColumn(Statement &s, int column)
{
    return s.isNull(column) ? Json(nullptr) : Json::parse(s.utf8(column));
}
} // namespace

std::vector<OutboxRow> readOutbox(Connection &c, const QString &uuid)
{
    return c.queryList("SELECT sequence, mutation_id, base_revision, patch, base_record, frozen, blocked, "
                       "kind, command FROM sync_outbox WHERE uuid = ? ORDER BY sequence",
                       [](Statement &s) {
                           // Column numbers follow the SELECT list and the braces follow
                           // OutboxRow's field order, so all three change together.
                           return OutboxRow{s.int64(0),
                                            s.text(1),
                                            s.int64(2),
                                            jsonColumn(s, 3),
                                            jsonColumn(s, 4),
                                            s.int64(5) == 1,
                                            s.int64(6) == 1,
                                            s.text(7),
                                            jsonColumn(s, 8)};
                       },
                       uuid);
}

} // namespace veltrane::test
