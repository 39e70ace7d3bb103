#pragma once

// The standard reply shapes of the servers the tests stand in for, one JSON
// file each under tests/support/replies/ (named after the file, without
// ".json"). A test that needs a variant loads the shape and changes it, so
// what differs from the usual reply is all it writes.

#include "util/json_fwd.h"

#include <QByteArray>

#include <string_view>

namespace veltrane::test {

// The shape, keys in the file's order. A missing or broken file throws.
Json reply(std::string_view name);
// The same as it goes on the wire: compact JSON.
QByteArray replyBody(std::string_view name);

} // namespace veltrane::test
