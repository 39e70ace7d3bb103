#pragma once

// Light header for declaring functions that take or return JSON documents.
// Include util/json.h in .cpp files that work with them.
#include <nlohmann/json_fwd.hpp>

namespace veltrane {
// Every stored or wire document keeps its key order: it is part of our formats.
using Json = nlohmann::ordered_json;
} // namespace veltrane
