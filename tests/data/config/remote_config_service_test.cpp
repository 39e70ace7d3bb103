/*
 * Follows the remote configuration from a fake HTTP server to the values the application sees. The
 * first test drives the service alone through a table of replies and separates those that give a
 * configuration from those that give none. The other two build a whole registry and count requests
 * at the server: one fetch, sent to the built-in origin, and held back until the window is shown
 * or a time limit runs out. Counting matters as much as the values, because a repeated or
 * misdirected request would otherwise go unnoticed.
 */
#include "data/config/app_config_notifier.h"
#include "data/config/remote_config_service.h"
#include "providers/config_facet.h"
#include "support/registry_fixture.h"
#include "support/fake_product_server.h"
#include "support/deep_json.h"
#include "util/json.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::FakeProductServer;
using test::HttpReply;
using test::runTask;

// One reply and what must come of it. A pair of empty strings is not the same as no pair: the
// first means a document was read and had no values, the second that nothing usable arrived.
struct ConfigCase {
    const char *name;
    HttpReply reply;
    // The configuration read (key, amazonTag), or none: the defaults stay.
    std::optional<std::pair<QString, QString>> expected;
};

// The key itself is well formed, so a refusal can come only from the 100000 levels nested under
// the other member.
QByteArray nestedConfig(test::Nesting kind)
{
    return QByteArray::fromStdString(
        test::withMember(R"({"googleBooksApiKey": "key-1"})", "experiments", test::nestedJson(100000, kind)));
}

TEST(RemoteConfigServiceFetch, OnlyA200WithAWellTypedObjectGivesAConfiguration)
{
    const std::vector<ConfigCase> cases = {
        {"full", HttpReply::json(R"({"googleBooksApiKey": "key-1", "amazonTag": "tag-20"})"),
         std::pair{QStringLiteral("key-1"), QStringLiteral("tag-20")}},
        {"empty-key", HttpReply::json(R"({"googleBooksApiKey": "", "amazonTag": null})"),
         std::pair{QString(), QString()}},
        {"absent-key", HttpReply::json(R"({"librofmPartner": "lf"})"), std::pair{QString(), QString()}},
        {"number-tag", HttpReply::json(R"({"googleBooksApiKey": "key-1", "amazonTag": 5})"), std::nullopt},
        {"list-key", HttpReply::json(R"({"googleBooksApiKey": ["key-1"]})"), std::nullopt},
        {"not-an-object", HttpReply::json(R"(["key-1"])"), std::nullopt},
        {"html", HttpReply::text("<html></html>"), std::nullopt},
        {"204", HttpReply{204, {}, "application/json", {}}, std::nullopt},
        {"304", HttpReply{304, {}, "application/json", {}}, std::nullopt},
        {"500", HttpReply::json(R"({"googleBooksApiKey": "key-1"})", 500), std::nullopt},
        {"hang", HttpReply::json(R"({"googleBooksApiKey": "key-1"})").after(8000), std::nullopt},
        // Nested past what any document of ours holds, in a key nobody reads.
        {"nested-objects", HttpReply::json(nestedConfig(test::Nesting::objects)), std::nullopt},
        {"nested-arrays", HttpReply::json(nestedConfig(test::Nesting::arrays)), std::nullopt},
    };
    FakeProductServer server;
    // The limit of 1500 ms lies well below the 8000 ms delay of the "hang" reply, so that case
    // ends by giving up and not by a late answer.
    const RemoteConfigService service(server.newClient(), server.origin(), std::chrono::milliseconds(1500));
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The route is replaced on each turn while server and service stay the same, so a failed
        // fetch must not spoil the next one.
        server.route("/config.json", c.reply);
        const std::optional<AppConfig> config = runTask(service.fetchConfig());
        // Asserted, not expected: the lines below read c.expected whenever a configuration came,
        // which needs both sides to agree.
        ASSERT_EQ(config.has_value(), c.expected.has_value());
        if (config) {
            EXPECT_EQ(config->googleBooksApiKey(), c.expected->first);
            EXPECT_EQ(config->affiliate().amazonTag(), c.expected->second);
        }
    }
    // Each a plain GET of the document, nothing added.
    for (const test::HttpRequest &request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/config.json");
        EXPECT_TRUE(request.query.isEmpty());
    }
    // The 13 cases must leave 13 requests, so a failed reply, even the 500 or the timeout, is not
    // tried again.
    EXPECT_EQ(server.count("/config.json"), int(cases.size()));
}

TEST(RemoteConfigServiceFetch, TheRegistryFetchesOnceFromTheBuiltInOriginNotTheServerBase)
{
    // Two servers, so that a request built on the wrong base shows up as a count on the other one.
    // They are declared before the fixture and so outlive the registry that uses them.
    FakeProductServer origin;
    FakeProductServer api;
    origin.setConfig(Json{{"googleBooksApiKey", "key-1"}, {"bookshopAffiliate", "shop-9"}});
    test::RegistryFixture fixture;
    fixture.configure = [&](ProviderRegistry::Options &options) {
        options.httpClient = [&origin] { return origin.newClient(); };
        options.builtInOrigin = origin.origin();
        options.serverBase = api.origin();
    };
    ProviderRegistry &registry = fixture.make();
    // The same notifier is kept and read again later, so the fetched values must arrive in it and
    // not in a new one.
    AppConfigNotifier *config = registry.facet<ConfigFacet>().appConfigProvider()->holder();
    // The defaults at once, the fetched document once it comes.
    EXPECT_TRUE(config->value().googleBooksApiKey().isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return config->value().googleBooksApiKey() == QStringLiteral("key-1"); }));
    EXPECT_EQ(config->value().affiliate().bookshopAffiliate(), QStringLiteral("shop-9"));
    // Opening after the fetch and letting events settle gives a second request the chance to
    // appear before the count is taken.
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    test::settleEvents();
    EXPECT_EQ(origin.count("/config.json"), 1);
    EXPECT_EQ(api.count("/config.json"), 0);
}

// The application's registry holds its first request until the window has
// painted, or for its limit when no frame comes; a request held goes once.
TEST(RemoteConfigServiceFetch, AHeldFetchWaitsForTheFirstFrameOrItsLimit)
{
    struct HoldCase {
        const char *name;
        bool frame;
    };
    for (const HoldCase c : {HoldCase{"first frame", true}, HoldCase{"no frame, the limit", false}}) {
        SCOPED_TRACE(c.name);
        FakeProductServer origin;
        test::RegistryFixture fixture;
        fixture.configure = [&](ProviderRegistry::Options &options) {
            options.httpClient = [&origin] { return origin.newClient(); };
            options.builtInOrigin = origin.origin();
            options.holdRequestsUntilShown = true;
            // With a frame the limit is a minute, far too long to be what lets the request go.
            // Without one it is 300 ms, still longer than the 100 ms wait below, so the first
            // count falls inside the hold.
            options.requestHoldLimit = std::chrono::milliseconds(c.frame ? 60000 : 300);
        };
        ProviderRegistry &registry = fixture.make();
        registry.facet<ConfigFacet>().appConfigProvider()->holder();
        test::settleEvents(100);
        EXPECT_EQ(origin.count("/config.json"), 0) << "nothing before the frame";
        if (c.frame)
            registry.windowShown();
        ASSERT_TRUE(test::waitUntil([&] { return origin.count("/config.json") == 1; }));
        // A second frame, or the limit after the frame, sends nothing more.
        registry.windowShown();
        test::settleEvents(c.frame ? 100 : 400);
        EXPECT_EQ(origin.count("/config.json"), 1);
    }
}

} // namespace
} // namespace veltrane
