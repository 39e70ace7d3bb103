/*
 * Checks a read-only view over a stored JSON notification, where each getter interprets its own
 * key when it is called. Construction accepts whatever it is given, so a bad value surfaces at the
 * getter that reads it and leaves the others usable. Optional keys read as none and an unusable
 * payload as an empty object, while a required key of the wrong kind throws TypeError. Times are
 * epoch milliseconds with a fixed range, and leaving it throws RangeError.
 */
#include "data/models/app_notification.h"

#include "util/errors.h"
#include "util/json.h"

#include <gtest/gtest.h>

using namespace veltrane;

TEST(AppNotification, ReadsAStoredRecord)
{
    const Json record = {{"id", "n1"},        {"type", "price_drop"}, {"createdAt", 1'700'000'000'000},
                         {"readAt", 1'700'000'100'000}, {"payload", {{"title", "Dune"}}},
                         {"bookUuid", "b-1"},  {"revision", 3}};
    const AppNotification n(record);
    EXPECT_EQ(n.id(), QStringLiteral("n1"));
    EXPECT_EQ(n.type(), QStringLiteral("price_drop"));
    // Comparing epoch milliseconds keeps the check independent of the machine's time zone, even
    // though the getter returns local time.
    EXPECT_EQ(n.createdAt().toMSecsSinceEpoch(), 1'700'000'000'000);
    EXPECT_EQ(n.createdAt().timeSpec(), Qt::LocalTime);
    ASSERT_TRUE(n.readAt().has_value());
    EXPECT_EQ(n.readAt()->toMSecsSinceEpoch(), 1'700'000'100'000);
    EXPECT_EQ(n.payload(), (Json{{"title", "Dune"}}));
    EXPECT_EQ(n.bookUuid(), QStringLiteral("b-1"));
    // The record comes back whole, including revision, which has no getter checked here.
    EXPECT_EQ(n.record(), record);
}

TEST(AppNotification, MissingOptionalKeys)
{
    const AppNotification n(Json{{"id", "n1"}, {"type", "t"}, {"createdAt", 0}, {"readAt", nullptr}});
    EXPECT_FALSE(n.readAt().has_value()); // unread
    EXPECT_EQ(n.payload(), Json::object());
    EXPECT_FALSE(n.bookUuid().has_value());
    // Null, text and a number all fall back to an empty object, so a caller can look up payload
    // keys without checking the kind first.
    EXPECT_EQ(AppNotification(Json{{"payload", nullptr}}).payload(), Json::object());
    EXPECT_EQ(AppNotification(Json{{"payload", "Dune"}}).payload(), Json::object());
    EXPECT_EQ(AppNotification(Json{{"payload", 3}}).payload(), Json::object());
    EXPECT_FALSE(AppNotification(Json{{"id", "x"}}).readAt().has_value());
}

TEST(AppNotification, WrongKindsFailOnlyTheirGetter)
{
    const AppNotification n(Json{{"id", 7}, {"type", nullptr}, {"createdAt", "yesterday"},
                                 {"readAt", 1.5}, {"payload", Json::array()}, {"bookUuid", 4}});
    EXPECT_THROW(n.id(), TypeError);
    EXPECT_THROW(n.type(), TypeError);
    EXPECT_THROW(n.createdAt(), TypeError);
    // 1.5 is a number but not an integer. It is refused, not rounded, and not taken for unread
    // either.
    EXPECT_THROW(n.readAt(), TypeError);
    EXPECT_EQ(n.payload(), Json::object()); // an odd payload reads as empty
    EXPECT_THROW(n.bookUuid(), TypeError);

    // Absent required keys are no text or integer either.
    const AppNotification empty(Json::object());
    EXPECT_THROW(empty.id(), TypeError);
    EXPECT_THROW(empty.createdAt(), TypeError);
    // A record that is no object constructs and reads as empty.
    EXPECT_THROW(AppNotification(Json("x")).id(), TypeError);
    EXPECT_EQ(AppNotification(Json("x")).payload(), Json::object());
}

TEST(AppNotification, TimesOutsideTheDateRangeFail)
{
    // The limit is 100,000,000 days of 86,400,000 ms, which makes 8,640,000,000,000,000 ms on
    // either side of the epoch. The first two cases lie one millisecond past it; the third does
    // not fit a signed 64-bit integer and must not wrap round to -1.
    const struct {
        const char *name;
        Json createdAt;
    } cases[] = {
        {"beyond 100,000,000 days", std::int64_t(8'640'000'000'000'001)},
        {"before -100,000,000 days", std::int64_t(-8'640'000'000'000'001)},
        {"beyond 64 bits", std::uint64_t(18446744073709551615ULL)},
    };
    for (const auto &c : cases)
        EXPECT_THROW(AppNotification(Json{{"createdAt", c.createdAt}}).createdAt(), RangeError) << c.name;
    // The limit itself is still valid.
    EXPECT_EQ(AppNotification(Json{{"createdAt", std::int64_t(8'640'000'000'000'000)}})
                  .createdAt()
                  .toMSecsSinceEpoch(),
              8'640'000'000'000'000);
    // The optional time obeys the same range: out of range is an error, not unread.
    EXPECT_THROW(AppNotification(Json{{"readAt", std::int64_t(-9'000'000'000'000'000)}}).readAt(), RangeError);
}
