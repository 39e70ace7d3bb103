#include "data/books/series_parser.h"

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

struct SeriesCase {
    const char16_t *title;
    const char16_t *series; // nullptr: no name
    double number;          // < 0: no number
};

} // namespace

TEST(ParseSeriesFromTitle, FindsBracketedAndTrailingSeries)
{
    const SeriesCase cases[] = {
        {u"The Hobbit", nullptr, -1},
        {u"Dune (Dune Chronicles, Book 1)", u"Dune Chronicles", 1},
        {u"Leviathan Wakes [The Expanse #1]", u"The Expanse", 1},
        {u"The Way of Kings - The Stormlight Archive, Book 1", u"The Stormlight Archive", 1},
        {u"Title (Series No.3)", u"Series", 3},
        {u"A \u2014 Saga book 10", u"Saga", 10},
        {u"A \u2013 Saga Vol. 4", u"Saga", 4},
        {u"A : Saga volume 4", u"Saga", 4},
        {u"Foo (Series, #2) (Other #5)", u"Series", 2},
        {u"Title: Series Vol. 2.5", nullptr, -1},
        {u"Foo ( , #3)", nullptr, 3},
        // Markers in any ASCII case, fractions, mixed brackets.
        {u"Novella (Saga, BOOK 2.5)", u"Saga", 2.5},
        {u"X (Saga VOLUME 7]", u"Saga", 7},
        {u"X [Saga no 12)", u"Saga", 12},
        {u"X (Saga vol.3)", u"Saga", 3},
        // A bracket without a marker, or without a name, is no series.
        {u"Collected (2nd Edition)", nullptr, -1},
        {u"X (Book 3)", nullptr, -1},
        {u"X (Saga #)", nullptr, -1},
        // The bracketed form wins over a trailing one anywhere in the title.
        {u"X - Other Book 9 (Saga #1)", u"Saga", 1},
        // Trailing form: needs blanks around the dash and the number at the very end.
        {u"X-Saga Book 1", nullptr, -1},
        {u"X - Saga Book 1 extra", nullptr, -1},
        {u"X - Saga Book 1\n", nullptr, -1},
        {u"X - SagaBook 1", nullptr, -1},
        // Other whitespace of the set counts, a non-breaking space included.
        {u"X\u00A0-\u00A0Saga\u3000#2", u"Saga", 2},
        // Full-width digits are no number.
        {u"X (Saga #\uFF12)", nullptr, -1},
        // The Kelvin sign is not a "k".
        {u"X (Saga BOO\u212A 2)", nullptr, -1},
    };
    for (const SeriesCase &c : cases) {
        const QString title = QString::fromUtf16(c.title);
        const SeriesParse parse = parseSeriesFromTitle(title);
        if (c.series) {
            ASSERT_TRUE(parse.series.has_value()) << title.toStdString();
            EXPECT_EQ(*parse.series, QString::fromUtf16(c.series)) << title.toStdString();
        } else {
            EXPECT_FALSE(parse.series.has_value()) << title.toStdString() << " -> " << parse.series->toStdString();
        }
        if (c.number >= 0) {
            ASSERT_TRUE(parse.number.has_value()) << title.toStdString();
            EXPECT_DOUBLE_EQ(*parse.number, c.number) << title.toStdString();
        } else {
            EXPECT_FALSE(parse.number.has_value()) << title.toStdString();
        }
    }
}

TEST(ParseSeriesFromTitle, CleansTheName)
{
    // Trimmed (U+0085 included), one trailing comma removed, trimmed again.
    const struct {
        const char16_t *title;
        const char16_t *series;
    } cases[] = {
        {u"X (\u0085 Saga ,, #2)", u"Saga"},
        {u"X ( Saga , , #2)", u"Saga"},
        {u"X (Saga,,, #2)", u"Saga,"},
        {u"X - Saga , Book 2", u"Saga"},
    };
    for (const auto &c : cases) {
        const SeriesParse parse = parseSeriesFromTitle(QString::fromUtf16(c.title));
        ASSERT_TRUE(parse.series.has_value()) << QString::fromUtf16(c.title).toStdString();
        EXPECT_EQ(*parse.series, QString::fromUtf16(c.series));
        EXPECT_EQ(parse.number, 2.0);
    }
}

TEST(ParseSeriesFromTitle, NoSeriesIsTheSharedEmptyResult)
{
    EXPECT_EQ(&SeriesParse::none(), &SeriesParse::none());
    EXPECT_FALSE(SeriesParse::none().series.has_value());
    EXPECT_FALSE(SeriesParse::none().number.has_value());
    const QString huge = QStringLiteral("X (Saga #") + QString(400, QLatin1Char('9')) + QLatin1Char(')');
    const SeriesParse parse = parseSeriesFromTitle(huge);
    EXPECT_FALSE(parse.series.has_value());
    EXPECT_FALSE(parse.number.has_value());
}
