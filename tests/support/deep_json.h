#pragma once

// JSON texts nested far deeper than any real document, as a hostile server
// or a crafted library file would hold them.

#include <string>

namespace veltrane::test {

enum class Nesting { objects, arrays, mixed };

// A value of `depth` containers, one inside the other, around the number 1:
// {"a":{"a":…1…}} for objects, [[…1…]] for arrays, and objects and arrays
// in turn (an object outermost) for mixed.
inline std::string nestedJson(int depth, Nesting kind)
{
    std::string open, close;
    open.reserve(std::size_t(depth) * 5);
    close.reserve(std::size_t(depth));
    for (int level = 0; level < depth; ++level) {
        const bool object = kind == Nesting::objects || (kind == Nesting::mixed && level % 2 == 0);
        open += object ? "{\"a\":" : "[";
        close += object ? '}' : ']';
    }
    return open + '1' + std::string(close.rbegin(), close.rend());
}

// `object` (the text of a JSON object) with one more member, `key`, whose
// value is the JSON text `value`: a reply otherwise as the client expects it.
inline std::string withMember(std::string object, const char *key, const std::string &value)
{
    const std::size_t end = object.rfind('}');
    const bool empty = object.find_first_not_of(" \t\r\n", object.find('{') + 1) == end;
    object.erase(end);
    return object + (empty ? "" : ",") + '"' + key + "\":" + value + '}';
}

inline const char *nestingName(Nesting kind)
{
    switch (kind) {
    case Nesting::objects:
        return "objects";
    case Nesting::arrays:
        return "arrays";
    case Nesting::mixed:
        return "mixed";
    }
    return "?";
}

} // namespace veltrane::test
