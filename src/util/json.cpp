/*
 * Turns JSON text into values and back, and looks up, converts and compares them. The tryParseJson
 * overloads all end in parseBounded, which runs the library's event parser into
 * BoundedTreeBuilder; that class counts the open containers and hands accepted events on to the
 * library's builder. A refused container and a syntax error both come out as nullopt.
 */
#include "util/json.h"

#include <limits>

namespace veltrane {

const Json *jsonMember(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    // Points into `object` itself: ordered_json keeps its members in a vector, so adding or
    // erasing one can leave this pointer dangling.
    return it == object.end() ? nullptr : &*it;
}

const Json *jsonNonNullMember(const Json &object, const char *key)
{
    const Json *value = jsonMember(object, key);
    return value && !value->is_null() ? value : nullptr;
}

std::optional<qint64> jsonInteger(const Json &value)
{
    // Tested first because is_number_integer() is true for unsigned values too; unchecked,
    // 9223372036854775808 would come out negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    return std::nullopt;
}

bool jsonSame(const Json &a, const Json &b)
{
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float())
            return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned())
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        // Parsed text stores 5 as unsigned, while a value built from an int is signed. The sign is
        // checked before the cast, since -1 would turn into 18446744073709551615.
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json &u = a.is_number_unsigned() ? a : b;
            const Json &s = a.is_number_unsigned() ? b : a;
            const auto sv = s.get<std::int64_t>();
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // Looked up by key because ordered_json's own == depends on member order. With equal sizes
        // and unique keys, one direction is enough.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !jsonSame(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!jsonSame(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

namespace {

// The library's own tree builder, refusing a container past the limit: the
// parse stops there, so no deeper value is ever built.
class BoundedTreeBuilder {
public:
    using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

    // `false` makes the builder report errors by its return value instead of throwing. It writes
    // into `root`, which must outlive it.
    explicit BoundedTreeBuilder(Json &root) : m_builder(root, false) {}

    bool null() { return m_builder.null(); }
    bool boolean(bool value) { return m_builder.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_builder.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_builder.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string &text)
    {
        return m_builder.number_float(value, text);
    }
    bool string(std::string &value) { return m_builder.string(value); }
    bool binary(Json::binary_t &value) { return m_builder.binary(value); }
    bool key(std::string &value) { return m_builder.key(value); }
    bool start_object(std::size_t elements) { return enter() && m_builder.start_object(elements); }
    bool end_object()
    {
        // Undoes the count of enter(), so siblings don't add up: [[],[]] reaches depth 2, not 3.
        --m_depth;
        return m_builder.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && m_builder.start_array(elements); }
    bool end_array()
    {
        --m_depth;
        return m_builder.end_array();
    }
    bool parse_error(std::size_t position, const std::string &token, const nlohmann::detail::exception &error)
    {
        return m_builder.parse_error(position, token, error);
    }

private:
    // The 64th open container passes and the 65th gives false, which skips the forwarding call and
    // ends the parse.
    bool enter() { return ++m_depth <= kJsonNestingLimit; }

    Builder m_builder;
    int m_depth = 0;
};

template <typename Input>
std::optional<Json> parseBounded(Input first, Input last)
{
    Json value;
    BoundedTreeBuilder builder(value);
    // `true` demands that the text ends after one value, so "1 2" fails; the last `false` makes
    // comments errors.
    if (!Json::sax_parse(first, last, &builder, Json::input_format_t::json, true, false))
        return std::nullopt;
    // Moved: a copy would walk the whole tree once more.
    return std::optional<Json>(std::move(value));
}

} // namespace

std::optional<Json> tryParseJson(const std::string &text)
{
    return parseBounded(text.data(), text.data() + text.size());
}

std::optional<Json> tryParseJson(const QByteArray &utf8)
{
    return parseBounded(utf8.constData(), utf8.constData() + utf8.size());
}

std::optional<Json> tryParseJson(const QString &text)
{
    return tryParseJson(text.toUtf8());
}

std::string dumpJson(const Json &value)
{
    // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString dumpJsonQ(const Json &value)
{
    return QString::fromStdString(dumpJson(value));
}

} // namespace veltrane
