#pragma once

#include "util/json_fwd.h"
#include "util/text.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>
#include <optional>

namespace veltrane {

inline std::string toStd(const QString &s) { return s.toStdString(); }
inline QString toQ(const std::string &s) { return utf8Text(s); }

// The "same" equality of JSON values: object key order is ignored and numbers
// compare by value (3 equals 3.0); everything else compares exactly.
bool jsonSame(const Json &a, const Json &b);

// Containers (objects and arrays together) nested deeper than this make a
// text "not JSON": no document of ours comes near it, and the values built
// from a text are copied, compared and written out by recursion.
inline constexpr int kJsonNestingLimit = 64;

// Parses text as JSON; nullopt when it is not valid JSON, nesting beyond
// kJsonNestingLimit included. Every JSON text from outside the process, or
// read back from a file, comes in through here. The parse itself never
// recurses.
std::optional<Json> tryParseJson(const std::string &text);
std::optional<Json> tryParseJson(const QByteArray &utf8);
std::optional<Json> tryParseJson(const QString &text);

// The member `key` of an object, or null when `object` is no object or has
// no such member. A JSON null member is returned as it is;
// jsonNonNullMember counts it as absent.
const Json *jsonMember(const Json &object, const char *key);
const Json *jsonNonNullMember(const Json &object, const char *key);

// The value as a 64-bit integer when it is a JSON integer that fits; a real
// number (5.0) or any other kind of value gives none.
std::optional<qint64> jsonInteger(const Json &value);

// Compact text form of a document, as stored in the side tables.
std::string dumpJson(const Json &value);
QString dumpJsonQ(const Json &value);

} // namespace veltrane
