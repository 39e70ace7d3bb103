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
    EXPECT_EQ(trimCharacters().size(), 26);
}

// Stored text comes back whole: a leading U+FEFF is a character, not a mark
// to drop (QString::fromUtf8 drops one).
TEST(Utf8Text, KeepsALeadingByteOrderMark)
{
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
        EXPECT_EQ(toQ(c.bytes.toStdString()), c.text) << c.name;
    }
}

TEST(Crypto, UuidV4HasVersionAndVariant)
{
    for (int i = 0; i < 50; ++i) {
        const QString id = uuidV4();
        EXPECT_TRUE(isUuidV4(id)) << id.toStdString();
        EXPECT_EQ(id, id.toLower());
    }
    EXPECT_NE(uuidV4(), uuidV4());
    EXPECT_FALSE(isUuidV4(QStringLiteral("00000000-0000-1000-8000-000000000000")));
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
