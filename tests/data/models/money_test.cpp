#include "data/models/money.h"

#include "util/errors.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

using namespace veltrane;

namespace {

const QString kNotAnAmount = QStringLiteral("Enter a USD amount with two decimal places.");
const QString kTooLarge = QStringLiteral("Amount exceeds 1,000,000 USD.");
const QString kInvalidSaved = QStringLiteral("Invalid saved amount.");

// The message of the FormatError that `action` raises, or "" when it raises none.
template <class F>
QString formatErrorOf(F &&action)
{
    try {
        action();
    } catch (const FormatError &e) {
        return e.message();
    }
    return QString();
}

// Independent reference for fromLegacy: the exact decimal expansion of the
// double (to_chars with enough digits is exact), rounded half up at cents.
qint64 referenceCents(double value)
{
    char buffer[1200];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::fixed, 1100);
    EXPECT_EQ(result.ec, std::errc());
    const std::string text(buffer, result.ptr);
    const size_t point = text.find('.');
    const qint64 units = std::stoll(text.substr(0, point));
    const qint64 hundredths = (text[point + 1] - '0') * 10 + (text[point + 2] - '0');
    return units * 100 + hundredths + (text[point + 3] >= '5' ? 1 : 0);
}

} // namespace

TEST(Money, ParseAcceptsExactTwoDecimalAmountsWithinTheLimit)
{
    const struct {
        const char *text;
        qint64 cents;
    } cases[] = {
        {"0.00", 0}, {"0.05", 5}, {"12.34", 1234}, {"1.00", 100},
        {"999999.99", 99999999}, {"1000000.00", 100000000},
    };
    for (const auto &c : cases) {
        const Money m = Money::parse(QString::fromLatin1(c.text));
        EXPECT_EQ(m.cents(), c.cents) << c.text;
        EXPECT_EQ(m.currency(), QStringLiteral("USD"));
        EXPECT_EQ(m.amount(), QString::fromLatin1(c.text)) << "round trip of " << c.text;
    }
}

TEST(Money, ParseRefusesEverythingElseWithItsMessage)
{
    const struct {
        const char16_t *text;
        const QString *message;
    } cases[] = {
        {u"1000000.01", &kTooLarge},
        {u"9999999.99", &kTooLarge},
        {u"12.3", &kNotAnAmount},
        {u"012.34", &kNotAnAmount},
        {u"00.00", &kNotAnAmount},
        {u"-1.00", &kNotAnAmount},
        {u"+1.00", &kNotAnAmount},
        {u" 1.00", &kNotAnAmount},
        {u"1.00 ", &kNotAnAmount},
        {u"1.00\n", &kNotAnAmount},
        {u"1,000.00", &kNotAnAmount},
        {u"12,34", &kNotAnAmount},
        {u"12.345", &kNotAnAmount},
        {u"12", &kNotAnAmount},
        {u".50", &kNotAnAmount},
        {u"12.", &kNotAnAmount},
        {u"", &kNotAnAmount},
        {u"10000000.00", &kNotAnAmount}, // eight unit digits
        {u"1e2.00", &kNotAnAmount},
        {u"\uFF11.00", &kNotAnAmount}, // full-width digit
        {u"1.0\u0661", &kNotAnAmount}, // Arabic-Indic digit
    };
    for (const auto &c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(formatErrorOf([&] { Money::parse(text); }), *c.message) << text.toStdString();
    }
}

TEST(Money, ParseRefusesAnyCurrencyButUsd)
{
    for (const char *currency : {"EUR", "usd", "USD ", "", "US"})
        EXPECT_EQ(formatErrorOf([&] { Money::parse(QStringLiteral("12.34"), QString::fromLatin1(currency)); }),
                  kNotAnAmount)
            << currency;
    // The currency is checked first, even when the amount is also too large.
    EXPECT_EQ(formatErrorOf([] { Money::parse(QStringLiteral("2000000.00"), QStringLiteral("EUR")); }),
              kNotAnAmount);
    EXPECT_EQ(Money::parse(QStringLiteral("12.34"), QStringLiteral("USD")).cents(), 1234);
}

namespace {

// What parseTyped makes of a typed text: "none", the cents, or the message.
QString typedOutcome(const char *typed, Money::LeadingZero leadingZero)
{
    try {
        const std::optional<Money> money = Money::parseTyped(QString::fromUtf8(typed), "shape", leadingZero);
        return money ? QString::number(money->cents()) : QStringLiteral("none");
    } catch (const FormatError &e) {
        return e.message();
    }
}

} // namespace

// The two fields that read typed amounts agree on what they accept and differ
// only where a leading zero is refused (the movement editor leaves it to
// parse, the money editor calls it the wrong shape).
TEST(Money, ParseTypedTrimsPadsAndKeepsTheCallersMessages)
{
    const struct {
        const char *typed;
        QString byParse;
        QString asShape;
    } cases[] = {
        {"12", "1200", "1200"},
        {"12.5", "1250", "1250"},
        {"12.05", "1205", "1205"},
        {"0", "0", "0"},
        {"0.5", "50", "50"},
        {"  42.10 \t", "4210", "4210"},
        {"\u00a012\u3000", "1200", "1200"},
        {"1000000", "100000000", "100000000"},
        {"1000000.00", "100000000", "100000000"},
        {"", "none", "none"},
        {" \t ", "none", "none"},
        {"05", kNotAnAmount, "shape"},
        {"007", kNotAnAmount, "shape"},
        {"00.5", kNotAnAmount, "shape"},
        {"1000000.01", kTooLarge, kTooLarge},
        {"9999999", kTooLarge, kTooLarge},
        {"12345678", "shape", "shape"},
        {"12.345", "shape", "shape"},
        {"12.", "shape", "shape"},
        {".5", "shape", "shape"},
        {"-1", "shape", "shape"},
        {"+1", "shape", "shape"},
        {"1,000", "shape", "shape"},
        {"1 000", "shape", "shape"},
        {"1e3", "shape", "shape"},
        {"\u0661\u0662", "shape", "shape"}, // Arabic-Indic digits
        {"\uff11\uff12", "shape", "shape"}, // full-width digits
    };
    for (const auto &c : cases) {
        EXPECT_EQ(typedOutcome(c.typed, Money::LeadingZero::parseMessage), c.byParse) << c.typed;
        EXPECT_EQ(typedOutcome(c.typed, Money::LeadingZero::shapeMessage), c.asShape) << c.typed;
    }
}

TEST(Money, AmountWritesUnitsPointAndTwoDigits)
{
    const struct {
        const char *text;
        const char *amount;
    } cases[] = {{"0.07", "0.07"}, {"1200.00", "1200.00"}, {"0.50", "0.50"}, {"1000000.00", "1000000.00"}};
    for (const auto &c : cases)
        EXPECT_EQ(Money::parse(QString::fromLatin1(c.text)).amount(), QString::fromLatin1(c.amount));
    EXPECT_EQ(Money::parse(QStringLiteral("0.07")).cents(), 7);
    EXPECT_EQ(Money::parse(QStringLiteral("1200.00")).cents(), 120000);
}

TEST(Money, ToJsonHasAmountThenCurrency)
{
    const Json json = Money::parse(QStringLiteral("12.34")).toJson();
    EXPECT_EQ(dumpJson(json), R"({"amount":"12.34","currency":"USD"})");
    // Readers turn it back through parse.
    const Money back = Money::parse(toQ(json["amount"].get<std::string>()),
                                    toQ(json["currency"].get<std::string>()));
    EXPECT_EQ(back.cents(), 1234);
}

TEST(Money, FromLegacyRoundsTheExactBinaryValueHalfUp)
{
    const struct {
        double value;
        qint64 cents;
    } cases[] = {
        {19.999, 2000},
        {0.125, 13},    // exact tie: up (printf's ties-to-even would give 12)
        {0.375, 38},    // exact tie
        {2.675, 267},   // really 2.67499999999999982236431605997495353221893310546875
        {1.005, 100},   // really 1.00499999999999989341858963598497211933135986328125
        {0.135, 14},    // really 0.13500000000000000888178419700125232338905334472656
        {0.0, 0},
        {-0.0, 0},
        {0.004999, 0},
        {0.005, 1},     // really 0.005000000000000000104083408558608425664715468883514404296875
        {5e-324, 0},    // smallest subnormal
        {12.34, 1234},
        {999999.995, 99999999},  // really 999999.99499999999534...
        {999999.996, 100000000}, // rounds up to exactly the limit
        {1000000.0, 100000000},
    };
    for (const auto &c : cases) {
        const Money m = Money::fromLegacy(c.value);
        EXPECT_EQ(m.cents(), c.cents) << c.value;
        EXPECT_EQ(m.currency(), QStringLiteral("USD"));
    }
}

TEST(Money, FromLegacyRefusesValuesThatCannotBeAnAmount)
{
    const double cases[] = {
        1000000.5,
        std::nextafter(1e6, 2e6),
        -0.01,
        -5e-324,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::max(),
    };
    for (double value : cases)
        EXPECT_EQ(formatErrorOf([&] { Money::fromLegacy(value); }), kInvalidSaved) << value;
}

TEST(Money, FromLegacyAgreesWithTheExactDecimalExpansion)
{
    std::mt19937_64 random(20240501);
    std::uniform_real_distribution<double> anywhere(0.0, 1e6);
    std::uniform_int_distribution<int> centsDist(0, 99'999'999);
    for (int i = 0; i < 20000; ++i) {
        // Uniform doubles, and values near a half cent, where rounding mistakes show.
        const double value = i % 2 ? anywhere(random) : (centsDist(random) + 0.5) / 100.0;
        ASSERT_EQ(Money::fromLegacy(value).cents(), referenceCents(value)) << std::hexfloat << value;
    }
}
