/*
 * Pins down which texts tryParseJson accepts: nesting up to 64 levels, counted by depth at a given
 * point and not by the number of brackets or containers. Generated texts go through the parser
 * from its std::string, QByteArray and QString forms, and accepted ones are dumped again for
 * comparison. Malformed texts and the handling of keys and numbers are checked as well.
 */
#include "support/deep_json.h"
#include "util/json.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::Nesting;
using test::nestedJson;

TEST(JsonNesting, SixtyFourLevelsParseAndAnyDeeperIsNoJson)
{
    // Each kind of nesting is tried on both sides of the limit, at 64 and 65. The rows of 100000
    // levels must come back as a plain refusal too, not exhaust the stack.
    const struct {
        int depth;
        Nesting kind;
        bool parses;
    } cases[] = {
        {1, Nesting::objects, true},      {64, Nesting::objects, true},  {65, Nesting::objects, false},
        {64, Nesting::arrays, true},      {65, Nesting::arrays, false},  {64, Nesting::mixed, true},
        {65, Nesting::mixed, false},      {100000, Nesting::objects, false},
        {100000, Nesting::arrays, false}, {100000, Nesting::mixed, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " " + test::nestingName(c.kind));
        const std::string text = nestedJson(c.depth, c.kind);
        // Every way in gives the same answer.
        const std::optional<Json> fromStd = tryParseJson(text);
        const std::optional<Json> fromBytes = tryParseJson(QByteArray::fromStdString(text));
        const std::optional<Json> fromText = tryParseJson(QString::fromStdString(text));
        EXPECT_EQ(fromStd.has_value(), c.parses);
        EXPECT_EQ(fromBytes.has_value(), c.parses);
        EXPECT_EQ(fromText.has_value(), c.parses);
        if (c.parses) {
            // Parsing loses nothing: the dump is compared with the generated text character for
            // character.
            EXPECT_EQ(dumpJson(*fromStd), text);
        }
    }
}

TEST(JsonNesting, OnlyNestingCountsNotContainersOrBrackets)
{
    // Brackets inside a text are characters.
    const std::string brackets = "[\"" + std::string(100000, '[') + std::string(100000, '{') + "\"]";
    ASSERT_TRUE(tryParseJson(brackets));
    // 100000 square and 100000 curly brackets make one string of 200000 characters at nesting
    // depth 1.
    EXPECT_EQ(tryParseJson(brackets)->at(0).get<std::string>().size(), 200000u);

    // Many containers side by side, each shallow.
    std::string siblings = "[";
    for (int i = 0; i < 10000; ++i)
        siblings += i ? ",{\"a\":[1]}" : "{\"a\":[1]}";
    siblings += "]";
    ASSERT_TRUE(tryParseJson(siblings));
    EXPECT_EQ(tryParseJson(siblings)->size(), 10000u);

    // Deep, then back up and a second deep branch: each within the limit.
    const std::string twoBranches = "[" + nestedJson(63, Nesting::arrays) + "," + nestedJson(63, Nesting::objects) + "]";
    // The outer array is one level, so each branch reaches 1 + 63 = 64. A counter that did not go
    // down on closing would refuse the second branch.
    EXPECT_TRUE(tryParseJson(twoBranches));
    // Here only the second branch is too deep, at 1 + 64 = 65, so the check must still work after
    // a branch has closed.
    const std::string tooDeepSecond = "[" + nestedJson(63, Nesting::arrays) + "," + nestedJson(64, Nesting::objects) + "]";
    EXPECT_FALSE(tryParseJson(tooDeepSecond));
}

TEST(JsonNesting, WhatWasNoJsonStaysNoJson)
{
    // Among these are a byte that is not valid UTF-8 and a comment before an otherwise valid
    // object; both are refused.
    for (const char *text : {"", "{", "[1,]", "{\"a\":1}x", "{\"a\" 1}", "nul", "[\"\xff\"]", "// c\n{}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(tryParseJson(std::string(text)));
        EXPECT_FALSE(tryParseJson(QByteArray(text)));
    }
    // Key order, repeated keys (the last wins) and number kinds as before.
    const std::optional<Json> value = tryParseJson(std::string(R"({"b":1,"a":2.0,"b":3,"c":18446744073709551615})"));
    ASSERT_TRUE(value);
    // The repeated "b" keeps its first position but takes the last value, 3, and 2.0 does not
    // shrink to 2. The value of "c" is the largest unsigned 64-bit number, which a signed type
    // could not hold.
    EXPECT_EQ(dumpJson(*value), R"({"b":3,"a":2.0,"c":18446744073709551615})");
    EXPECT_TRUE(value->at("c").is_number_unsigned());
}

} // namespace
} // namespace veltrane
