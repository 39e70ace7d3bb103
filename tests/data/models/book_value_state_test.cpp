#include "data/models/book_value_state.h"

#include "util/errors.h"
#include "util/json.h"

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

constexpr qint64 kNow = 1'700'000'000'000;
constexpr qint64 kHour = 3'600'000;

Json usd(const char *amount) { return Json{{"amount", amount}, {"currency", "USD"}}; }

Json availableValuation(Json expiresAt, Json automatic)
{
    return Json{{"status", "available"}, {"expiresAt", std::move(expiresAt)},
                {"reason", "market"}, {"automatic", std::move(automatic)}};
}

std::optional<qint64> centsOf(const std::optional<Money> &money)
{
    return money ? std::optional<qint64>(money->cents()) : std::nullopt;
}

} // namespace

TEST(BookValueState, NothingKnown)
{
    const BookValueState state(Json::object());
    EXPECT_EQ(state.status(kNow), QStringLiteral("unavailable"));
    EXPECT_EQ(state.reason(), QStringLiteral("not_checked"));
    EXPECT_FALSE(state.effective(kNow).has_value());
    EXPECT_FALSE(state.isManual());
    EXPECT_FALSE(state.valuation().has_value());
    EXPECT_FALSE(state.observedAt().has_value());
    EXPECT_FALSE(state.source().has_value());
    EXPECT_FALSE(state.targetCurrency().has_value());
    // Details that are not an object read as empty ones.
    EXPECT_EQ(BookValueState(Json::array()).status(kNow), QStringLiteral("unavailable"));
}

TEST(BookValueState, StatusAndEffectiveValue)
{
    const struct {
        const char *name;
        Json details;
        const char *status;
        std::optional<qint64> effectiveCents;
        bool isManual;
    } cases[] = {
        {"expired a millisecond ago",
         {{"valuation", availableValuation(kNow - 1, usd("25.00"))}}, "stale", std::nullopt, false},
        {"expires exactly now", {{"valuation", availableValuation(kNow, usd("25.00"))}}, "stale",
         std::nullopt, false},
        {"expires in an hour", {{"valuation", availableValuation(kNow + kHour, usd("25.00"))}},
         "available", 2500, false},
        {"no expiry never goes stale", {{"valuation", availableValuation(nullptr, usd("25.00"))}},
         "available", 2500, false},
        {"a fractional expiry is no integer",
         {{"valuation", availableValuation(double(kNow - kHour), usd("25.00"))}}, "available", 2500,
         false},
        {"expiry beyond 64-bit signed range",
         {{"valuation", availableValuation(Json(std::uint64_t(18446744073709551615ULL)), usd("25.00"))}},
         "available", 2500, false},
        {"manual beats automatic",
         {{"manualValue", usd("10.00")}, {"valuation", availableValuation(kNow + kHour, usd("25.00"))}},
         "available", 1000, true},
        {"manual beats a stale value",
         {{"manualValue", usd("10.00")}, {"valuation", availableValuation(kNow - 1, usd("25.00"))}},
         "stale", 1000, true},
        {"automatic in euros never counts",
         {{"valuation", availableValuation(kNow + kHour, Json{{"amount", "25.00"}, {"currency", "EUR"}})}},
         "available", std::nullopt, false},
        {"automatic over the limit",
         {{"valuation", availableValuation(kNow + kHour, usd("1000000.01"))}}, "available",
         std::nullopt, false},
        {"automatic amount as a number is no Money",
         {{"valuation", availableValuation(kNow + kHour, Json{{"amount", 25}, {"currency", "USD"}})}},
         "available", std::nullopt, false},
        {"automatic of the wrong kind",
         {{"valuation", availableValuation(kNow + kHour, "25.00")}}, "available", std::nullopt, false},
        {"unavailable valuation",
         {{"valuation", {{"status", "unavailable"}, {"reason", "edition_changed"}, {"automatic", usd("25.00")}}}},
         "unavailable", std::nullopt, false},
        {"status null", {{"valuation", {{"status", nullptr}, {"automatic", usd("25.00")}}}}, "unavailable",
         std::nullopt, false},
        {"other status passes through", {{"valuation", {{"status", "pending"}}}}, "pending",
         std::nullopt, false},
        {"valuation that is no object", {{"valuation", "available"}}, "unavailable", std::nullopt, false},
        {"manual refused by parse", {{"manualValue", usd("10.0")}}, "unavailable", std::nullopt, false},
        {"manual in another currency", {{"manualValue", Json{{"amount", "10.00"}, {"currency", "EUR"}}}},
         "unavailable", std::nullopt, false},
        {"manual null", {{"manualValue", nullptr}}, "unavailable", std::nullopt, false},
    };
    for (const auto &c : cases) {
        const BookValueState state(c.details);
        EXPECT_EQ(state.status(kNow), QString::fromLatin1(c.status)) << c.name;
        EXPECT_EQ(centsOf(state.effective(kNow)), c.effectiveCents) << c.name;
        EXPECT_EQ(state.isManual(), c.isManual) << c.name;
    }
}

TEST(BookValueState, UsesTheCurrentTimeByDefault)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(BookValueState(Json{{"valuation", availableValuation(now - 1, usd("25.00"))}}).status(),
              QStringLiteral("stale"));
    const BookValueState fresh(Json{{"valuation", availableValuation(now + kHour, usd("25.00"))}});
    EXPECT_EQ(fresh.status(), QStringLiteral("available"));
    EXPECT_EQ(centsOf(fresh.effective()), 2500);
}

TEST(BookValueState, Reason)
{
    EXPECT_EQ(BookValueState(Json{{"valuation", {{"status", "available"}}}}).reason(), QString());
    EXPECT_EQ(BookValueState(Json{{"valuation", {{"reason", nullptr}}}}).reason(), QString());
    EXPECT_EQ(BookValueState(Json{{"valuation", {{"reason", "edition_changed"}}}}).reason(),
              QStringLiteral("edition_changed"));
    EXPECT_EQ(BookValueState(Json{{"valuation", 5}}).reason(), QStringLiteral("not_checked"));
}

TEST(BookValueState, AutomaticDetails)
{
    const Json automatic = {{"amount", "25.00"}, {"currency", "USD"}, {"observedAt", kNow},
                            {"source", "Shop"}, {"sourceUrl", "https://example.com/x"}};
    const BookValueState state(Json{{"valuation", availableValuation(kNow + kHour, automatic)},
                                    {"targetCurrency", "USD"}, {"format", "print"}});
    ASSERT_TRUE(state.observedAt().has_value());
    EXPECT_EQ(state.observedAt()->toMSecsSinceEpoch(), kNow);
    EXPECT_EQ(state.observedAt()->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(state.source(), QStringLiteral("Shop"));
    EXPECT_EQ(state.sourceUrl(), QStringLiteral("https://example.com/x"));
    EXPECT_EQ(state.targetCurrency(), QStringLiteral("USD"));
    EXPECT_EQ(state.format(), QStringLiteral("print"));
    ASSERT_TRUE(state.valuation().has_value());
    EXPECT_EQ((*state.valuation())["automatic"], automatic);

    // observedAt that is no integer is simply absent.
    const BookValueState fractional(
        Json{{"valuation", {{"automatic", {{"observedAt", 1.5}}}}}});
    EXPECT_FALSE(fractional.observedAt().has_value());
}

TEST(BookValueState, WrongKindsFailTheirGetters)
{
    const BookValueState badStatus(Json{{"valuation", {{"status", 3}, {"automatic", usd("25.00")}}}});
    EXPECT_THROW(badStatus.status(kNow), TypeError);
    EXPECT_THROW(badStatus.effective(kNow), TypeError);
    // With a manual value the status is never consulted.
    EXPECT_EQ(centsOf(BookValueState(Json{{"manualValue", usd("1.00")}, {"valuation", {{"status", 3}}}})
                          .effective(kNow)),
              100);

    EXPECT_THROW(BookValueState(Json{{"valuation", {{"reason", true}}}}).reason(), TypeError);

    const BookValueState badAutomatic(Json{{"valuation", availableValuation(kNow + kHour, Json::array())}});
    EXPECT_THROW(badAutomatic.observedAt(), TypeError);
    EXPECT_THROW(badAutomatic.source(), TypeError);
    EXPECT_THROW(badAutomatic.sourceUrl(), TypeError);
    EXPECT_FALSE(badAutomatic.effective(kNow).has_value());

    const BookValueState badTexts(Json{{"valuation", {{"automatic", {{"source", 1}}}}}, {"format", 2},
                                       {"targetCurrency", Json::array()}});
    EXPECT_THROW(badTexts.source(), TypeError);
    EXPECT_THROW(badTexts.format(), TypeError);
    EXPECT_THROW(badTexts.targetCurrency(), TypeError);

    const BookValueState farFuture(
        Json{{"valuation", {{"automatic", {{"observedAt", std::int64_t(9'000'000'000'000'000)}}}}}});
    EXPECT_THROW(farFuture.observedAt(), RangeError);
}
