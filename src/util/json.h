#pragma once

#include "util/json_fwd.h"

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace veltrane {

inline std::string toStd(const QString &s) { return s.toStdString(); }
inline QString toQ(const std::string &s) { return QString::fromStdString(s); }

// The "same" equality of JSON values: object key order is ignored and numbers
// compare by value (3 equals 3.0); everything else compares exactly.
bool jsonSame(const Json &a, const Json &b);

// Parses text as JSON; nullopt when it is not valid JSON.
std::optional<Json> tryParseJson(const std::string &text);
std::optional<Json> tryParseJson(const QString &text);

// Compact text form of a document, as stored in the side tables.
std::string dumpJson(const Json &value);
QString dumpJsonQ(const Json &value);

} // namespace veltrane
