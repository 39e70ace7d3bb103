/*
 * Runs decodeCsv over a table of small texts, each paired with the rows it must give, then checks
 * encodeCsv by writing a few awkward cells and decoding the result. The table fixes how the
 * delimiter is chosen, how quotes open and close, which breaks end a row and which rows are
 * dropped. Two very large texts at the end check that reading finishes on input made of nothing
 * but quotes or delimiters.
 */
#include "data/imports/csv_codec.h"

#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace veltrane {
namespace {

using Rows = std::vector<QStringList>;

struct DecodeCase {
    const char *name;
    QString text;
    Rows rows;
};

// GoogleTest finds this by argument-dependent lookup, so a failure prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class CsvDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CsvDecodeTest, ReadsRows)
{
    const DecodeCase &c = GetParam();
    EXPECT_EQ(decodeCsv(c.text), c.rows) << c.name;
}

const QString kTab = QStringLiteral("\t");

// A valid "sep=" line names the delimiter outright and gives no row; otherwise the delimiter is
// worked out from the text. In "steady semicolons win" the counts per line are 1, 1, 0 for the
// semicolon and 0, 0, 1 for the comma, so the semicolon is taken and "e,f" stays one cell. In "sep
// two characters is a row" the line is data, and its own two semicolons split it into three cells.
INSTANTIATE_TEST_SUITE_P(
    Table, CsvDecodeTest,
    ::testing::Values(
        DecodeCase{"bom skipped", QStringLiteral("\uFEFFa,b\r\n1,2"), {{"a", "b"}, {"1", "2"}}},
        DecodeCase{"bom before sep", QStringLiteral("\uFEFFsep=;\na;b,c"), {{"a", "b,c"}}},
        DecodeCase{"sep semicolon", QStringLiteral("sep=;\r\na;b,c\r\n"), {{"a", "b,c"}}},
        DecodeCase{"sep tab keeps its tab", QStringLiteral("sep=\t\na\tb,c"), {{"a", "b,c"}}},
        DecodeCase{"sep bar", QStringLiteral("sep=|\ra|b;c"), {{"a", "b;c"}}},
        DecodeCase{"sep comma beats a semicolon majority", QStringLiteral("sep=,\na;b;c,d"), {{"a;b;c", "d"}}},
        DecodeCase{"sep empty is a row", QStringLiteral("sep=\na,b"), {{"sep="}, {"a", "b"}}},
        DecodeCase{"sep quote is a row", QStringLiteral("sep=\"\na,b"), {{"sep=\"", }, {"a", "b"}}},
        DecodeCase{"sep two characters is a row", QStringLiteral("sep=;;\na;b"), {{"sep=", "", ""}, {"a", "b"}}},
        DecodeCase{"sep with trailing blanks", QStringLiteral("sep=; \t\u00A0\r\na;b,c"), {{"a", "b,c"}}},
        DecodeCase{"sep tab with a trailing blank", QStringLiteral("sep=\t \na\tb,c"), {{"a", "b,c"}}},
        DecodeCase{"sep with a blank before it is a row", QStringLiteral("sep= ;\na,b"), {{"sep= ;"}, {"a", "b"}}},
        DecodeCase{"tie goes to comma", QStringLiteral("a;b,c"), {{"a;b", "c"}}},
        DecodeCase{"steady semicolons win", QStringLiteral("a;b\nc;d\ne,f"), {{"a", "b"}, {"c", "d"}, {"e,f"}}},
        DecodeCase{"tab beats bar on a tie after comma and semicolon are absent", QStringLiteral("a\tb|c"),
                   {{"a", "b|c"}}},
        DecodeCase{"only candidate past line ten",
                   QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\na;b"),
                   {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}, {"7"}, {"8"}, {"9"}, {"10"}, {"a", "b"}}},
        DecodeCase{"quote mid-cell stays", QStringLiteral("a\"b,c"), {{"a\"b", "c"}}},
        DecodeCase{"doubled quote", QStringLiteral("\"a\"\"b\",c"), {{"a\"b", "c"}}},
        DecodeCase{"stray quote inside quotes", QStringLiteral("\"a\"b\",c"), {{"a\"b", "c"}}},
        DecodeCase{"unterminated runs to the end", QStringLiteral("\"abc\ndef,g"), {{"abc\ndef,g"}}},
        DecodeCase{"quote closes at the end", QStringLiteral("a,\"b\""), {{"a", "b"}}},
        DecodeCase{"line ends", QStringLiteral("a\rb\nc\r\nd\n\re"), {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
        DecodeCase{"breaks and delimiters inside quotes", QStringLiteral("\"a,b\r\nc\",d\r\n\"x\ry\""),
                   {{"a,b\r\nc", "d"}, {"x\ry"}}},
        DecodeCase{"empty rows dropped", QStringLiteral("a\n\n,,\n\"\",\"\"\n \nb"), {{"a"}, {" "}, {"b"}}},
        DecodeCase{"trailing delimiter gives an empty cell", QStringLiteral("a,\n"), {{"a", ""}}},
        DecodeCase{"empty text", QString(), {}},
        DecodeCase{"nul is no text", QStringLiteral("a%1b,c%1").arg(QChar(0)), {{"ab", "c"}}},
        DecodeCase{"nul inside quotes", QStringLiteral("\"%1a%1\"\"b\",c").arg(QChar(0)), {{"a\"b", "c"}}},
        DecodeCase{"a row of nuls is empty", QStringLiteral("x\n%1,%1%1\n\"%1\"\ny").arg(QChar(0)), {{"x"}, {"y"}}}),
    [](const auto &info) { return test::caseName(info.param.name); });

TEST(CsvWriter, QuotesOnlyWhatNeedsIt)
{
    const Rows rows{{"plain", "a,b", "say \"hi\"", "line\nbreak", "cr\r", " blank "}, {""}};
    const QString text = encodeCsv(rows);
    // Delimiter, quote, LF and CR each force quotes; outer blanks do not. A row ends in CRLF, so
    // the row with one empty cell comes out as a bare line break, which the reader drops.
    EXPECT_EQ(text, QStringLiteral("plain,\"a,b\",\"say \"\"hi\"\"\",\"line\nbreak\",\"cr\r\", blank \r\n\r\n"));
    // The empty row drops on the way back; everything else survives.
    EXPECT_EQ(decodeCsv(text), Rows({rows[0]}));
}

TEST(CsvReaderTest, HostileShapesEndWithoutHanging)
{
    // 20 MiB of quotes: one quoted cell of quotes.
    const QString quotes(20 * 1024 * 1024, u'"');
    const Rows q = decodeCsv(quotes);
    // The count is even: the first quote opens the cell, the last closes it, and the 20,971,518
    // between them pair up as doubled quotes.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].size(), 1);

    // A million delimiters in a row of their own: all empty, dropped.
    const QString commas = QStringLiteral("title\n") + QString(1000000, u',') + QStringLiteral("\nDune");
    EXPECT_EQ(decodeCsv(commas), Rows({{"title"}, {"Dune"}}));
}

} // namespace
} // namespace veltrane
