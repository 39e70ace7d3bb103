/*
 * Checks small helpers for text, identifiers, hashes and JSON at the edges where they could go
 * wrong unnoticed: neighbours of trimmed characters, byte order marks, cuts inside a character, a
 * trailing line feed and numbers of different kinds. Most tests run a table of inputs with their
 * expected results and name the failing row.
 */
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

#include <gtest/gtest.h>

using namespace veltrane;

TEST(TrimText, RemovesExactlyTheListedCodePointsAtBothEnds)
{
    const char16_t removed[] = {9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8202,
                                8232, 8233, 8239, 8287, 12288, 65279};
    for (char16_t c : removed) {
        // The space between the letters must survive, as only the ends are trimmed.
        const QString s = QString(QChar(c)) + QStringLiteral("a b") + QChar(c);
        EXPECT_EQ(trimText(s), QStringLiteral("a b")) << int(c);
    }
    // Near neighbours of the list stay.
    const char16_t kept[] = {8, 14, 31, 134, 8203, 8288, 65278};
    for (char16_t c : kept) {
        const QString s = QString(QChar(c)) + QStringLiteral("x");
        EXPECT_EQ(trimText(s), s) << int(c);
    }
    EXPECT_EQ(trimText(QStringLiteral(" \t ")), QString());
    // The 17 code points tried above leave nine of the 26 untried, as many as lie between 8192 and
    // 8202.
    EXPECT_EQ(trimCharacters().size(), 26);
}

// Stored text comes back whole: a leading U+FEFF is a character, not a mark
// to drop (QString::fromUtf8 drops one).
TEST(Utf8Text, KeepsALeadingByteOrderMark)
{
    // A cut-off mark is not dropped: its two bytes become two replacement characters. A bad byte
    // after a whole mark becomes one, and the mark stays.
    const struct {
        const char *name;
        QByteArray bytes;
        QString text;
    } cases[] = {
        {"plain", "=lead", QStringLiteral("=lead")},
        {"empty", "", QString()},
        {"one mark", "\xEF\xBB\xBF=lead", QStringLiteral("\uFEFF=lead")},
        {"the mark alone", "\xEF\xBB\xBF", QStringLiteral("\uFEFF")},
        {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBFx", QStringLiteral("\uFEFF\uFEFFx")},
        {"a mark inside", "a\xEF\xBB\xBF", QStringLiteral("a\uFEFF")},
        {"the mark's first two bytes", "\xEF\xBB", QStringLiteral("\uFFFD\uFFFD")},
        {"a damaged byte after the mark", "\xEF\xBB\xBF\xFFx", QStringLiteral("\uFEFF\uFFFDx")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(utf8Text(c.bytes.constData(), c.bytes.size()), c.text) << c.name;
        // The std::string way in must decode the same bytes to the same text.
        EXPECT_EQ(toQ(c.bytes.toStdString()), c.text) << c.name;
    }
}

// What a screen shows of a stored text: never more than the limit and one
// ellipsis, never half a character.
TEST(DisplayText, CutsLongTextsAtACharacterBoundary)
{
    const QString ellipsis(QChar(0x2026));
    const QString pair = QStringLiteral("\U0001F4DA"); // two UTF-16 units
    const QString accented = QStringLiteral("e\u0301");  // a letter and its combining mark
    // The limit counts UTF-16 units and leaves out the ellipsis. With "abcd" and a pair, a cut at
    // 5 would split the pair, so it moves back to 4; with "abc" and a pair the five units fit
    // whole. Four pairs with a limit of 3 leave one pair.
    const struct {
        const char *name;
        QString text;
        qsizetype limit;
        QString shown;
    } cases[] = {
        {"shorter", QStringLiteral("abc"), 5, QStringLiteral("abc")},
        {"exactly the limit", QStringLiteral("abcde"), 5, QStringLiteral("abcde")},
        {"one over", QStringLiteral("abcdef"), 5, QStringLiteral("abcde") + ellipsis},
        {"empty", QString(), 5, QString()},
        {"a zero limit", QStringLiteral("ab"), 0, ellipsis},
        {"a surrogate pair across the cut", QStringLiteral("abcd") + pair + QStringLiteral("x"), 5,
         QStringLiteral("abcd") + ellipsis},
        {"a surrogate pair before the cut", QStringLiteral("abc") + pair + QStringLiteral("xy"), 5,
         QStringLiteral("abc") + pair + ellipsis},
        {"a combining mark right after the cut", QStringLiteral("abcd") + accented + QStringLiteral("x"), 5,
         QStringLiteral("abcd") + ellipsis},
        {"a text of pairs only", pair.repeated(4), 3, pair + ellipsis},
    };
    for (const auto &c : cases)
        EXPECT_EQ(displayText(c.text, c.limit), c.shown) << c.name;

    // A character longer than the searched window is cut between its code
    // points, never inside a pair.
    const QString marks = QStringLiteral("a") + QString(QChar(0x0301)).repeated(100);
    // The letter and its 100 marks form one character, so no boundary lies near the cut. The text
    // is then cut at the full 60 units instead of shrinking to nothing.
    EXPECT_EQ(displayText(marks, 60), marks.first(60) + ellipsis);
    // After the one-unit "x" each pair starts at an odd index, so a cut at 80 would end on the
    // first half of the pair at 79 and 80.
    const QString flags = QStringLiteral("x") + QStringLiteral("\U000E0067").repeated(60);
    const QString cut = displayText(flags, 80);
    // The last unit is the ellipsis, so the one before it is the end of the kept text.
    EXPECT_FALSE(cut.at(cut.size() - 2).isHighSurrogate()) << "the pair before the ellipsis was split";
    EXPECT_LE(cut.size(), 81);

    // The default is a line's limit; a mebibyte comes back as a line.
    const QString huge(1 << 20, QLatin1Char('w'));
    // The extra unit is the ellipsis.
    EXPECT_EQ(displayText(huge).size(), kShownLineLength + 1);
    EXPECT_EQ(displayText(huge, kShownTextLength).size(), kShownTextLength + 1);
}

TEST(Crypto, UuidV4HasVersionAndVariant)
{
    // The ids are random, so one good id would prove little; fifty are checked for form and lower
    // case.
    for (int i = 0; i < 50; ++i) {
        const QString id = uuidV4();
        EXPECT_TRUE(isUuidV4(id)) << id.toStdString();
        EXPECT_EQ(id, id.toLower());
    }
    EXPECT_NE(uuidV4(), uuidV4());
    // Well formed except for its version digit, which is 1 where a version 4 id has 4.
    EXPECT_FALSE(isUuidV4(QStringLiteral("00000000-0000-1000-8000-000000000000")));
    // A pattern ending in "$" would let this through, since "$" also matches before a final line
    // feed.
    EXPECT_FALSE(isUuidV4(uuidV4() + QLatin1Char('\n'))) << "a trailing line feed is not part of an id";
}

TEST(Crypto, Sha256IsLowerHex)
{
    EXPECT_EQ(sha256Hex("abc"),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(JsonSame, IgnoresKeyOrderAndNumberRepresentation)
{
    struct Case { const char *a; const char *b; bool same; };
    // A null member differs from a missing one, and a string from the number it spells. The pair
    // of -1 and the largest unsigned 64-bit number share the same bits, so comparing them after a
    // plain cast would wrongly call them equal.
    const Case cases[] = {
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
        {"3", "3.0", true},
        {"3", "3.5", false},
        {"[1,2]", "[2,1]", false},
        {R"({"a":null})", "{}", false},
        {R"("3")", "3", false},
        {"-1", "18446744073709551615", false},
        {"true", "1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jsonSame(Json::parse(c.a), Json::parse(c.b)), c.same) << c.a << " vs " << c.b;
}
