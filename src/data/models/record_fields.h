#pragma once

// Typed reads of keys of stored JSON records, for the read-only record views.
// A key holding the wrong kind of value raises TypeError; an epoch time that
// no date-time can hold raises RangeError.

#include "util/json_fwd.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace veltrane::record {

// The value under key, or nullptr when `object` is no object or lacks the key.
const Json *find(const Json &object, const char *key);

// Text under key; TypeError unless it is text.
QString requiredText(const Json &object, const char *key);

// Text under key, nullopt when absent or null; TypeError for other kinds.
std::optional<QString> optionalText(const Json &object, const char *key);

// Integer under key; TypeError unless it is an integer, RangeError beyond 64 bits.
qint64 requiredInteger(const Json &object, const char *key);

// Epoch milliseconds as a local date-time; RangeError outside +-8.64e15 ms
// (100,000,000 days either side of 1970), the range date-times are kept in.
QDateTime localDateTime(qint64 epochMs, const char *key);

} // namespace veltrane::record
