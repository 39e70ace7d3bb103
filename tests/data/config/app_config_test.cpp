/*
 * Covers how the application's configuration is read from JSON and how an API failure carries its
 * details. The configuration tests go from the built-in defaults, through documents with absent,
 * null or text members, to documents that must be refused with a TypeError. The exception test
 * builds failures with and without the optional parts and sends one through an exception_ptr, to
 * see that its dynamic type and fields come out unchanged.
 */
#include "data/api/api_exception.h"
#include "data/config/app_config.h"

#include "util/json.h"

#include <gtest/gtest.h>

using namespace veltrane;

TEST(AppConfig, DefaultsAreEmpty)
{
    const AppConfig config = AppConfig::defaults();
    EXPECT_TRUE(config.googleBooksApiKey().isEmpty());
    EXPECT_TRUE(config.affiliate().amazonTag().isEmpty());
    EXPECT_TRUE(config.affiliate().bookshopAffiliate().isEmpty());
    EXPECT_TRUE(config.affiliate().librofmPartner().isEmpty());
}

TEST(AppConfig, FromJsonReadsTextAndTreatsNullOrAbsentAsEmpty)
{
    const struct {
        const char *document;
        const char *key, *amazon, *bookshop, *librofm;
    } cases[] = {
        {R"({"googleBooksApiKey":"k","amazonTag":"a-20","bookshopAffiliate":"b","librofmPartner":"l"})",
         "k", "a-20", "b", "l"},
        {R"({"googleBooksApiKey":""})", "", "", "", ""},
        {R"({"googleBooksApiKey":null,"amazonTag":null,"bookshopAffiliate":null,"librofmPartner":null})",
         "", "", "", ""},
        {R"({})", "", "", "", ""},
        {R"({"librofmPartner":"l","other":5})", "", "", "", "l"},
    };
    for (const auto &c : cases) {
        const AppConfig config = AppConfig::fromJson(Json::parse(c.document));
        EXPECT_EQ(config.googleBooksApiKey(), QString::fromLatin1(c.key)) << c.document;
        EXPECT_EQ(config.affiliate().amazonTag(), QString::fromLatin1(c.amazon)) << c.document;
        EXPECT_EQ(config.affiliate().bookshopAffiliate(), QString::fromLatin1(c.bookshop)) << c.document;
        EXPECT_EQ(config.affiliate().librofmPartner(), QString::fromLatin1(c.librofm)) << c.document;
    }
}

TEST(AppConfig, FromJsonRefusesValuesOfAnotherKind)
{
    // The last three documents parse as JSON but are no objects. A bare null is refused as a whole
    // document, although null as a member's value reads as empty.
    for (const char *document : {R"({"googleBooksApiKey":5})", R"({"googleBooksApiKey":true})",
                                 R"({"amazonTag":["a"]})", R"({"bookshopAffiliate":{}})",
                                 R"({"librofmPartner":1.5})", "[]", "\"config\"", "null"}) {
        EXPECT_THROW(AppConfig::fromJson(Json::parse(document)), TypeError) << document;
        // Documents whose odd value sits under googleBooksApiKey are passed over here. The others,
        // the three non-objects among them, must also fail when the affiliate part is read on its
        // own.
        if (std::string(document).find("googleBooksApiKey") == std::string::npos) {
            EXPECT_THROW(AffiliateConfig::fromJson(Json::parse(document)), TypeError) << document;
        }
    }
}

TEST(ApiException, CarriesItsFields)
{
    const ApiException plain(QStringLiteral("Sign in first."));
    EXPECT_EQ(plain.message(), QStringLiteral("Sign in first."));
    EXPECT_STREQ(plain.what(), "Sign in first.");
    EXPECT_FALSE(plain.statusCode().has_value());
    EXPECT_FALSE(plain.error().has_value());
    // The body is handed out as a pointer, null when none was given, which is why the later checks
    // assert it before dereferencing.
    EXPECT_EQ(plain.body(), nullptr);

    const ApiException full(QStringLiteral("Conflict"), 409, QStringLiteral("conflict"),
                            Json{{"error", "conflict"}});
    EXPECT_EQ(full.statusCode(), 409);
    EXPECT_EQ(full.error(), QStringLiteral("conflict"));
    ASSERT_NE(full.body(), nullptr);
    EXPECT_EQ(*full.body(), (Json{{"error", "conflict"}}));

    // The kind survives a rethrow through exception_ptr, and a copy shares the body.
    std::exception_ptr error = std::make_exception_ptr(full);
    try {
        std::rethrow_exception(error);
    } catch (const VeltraneError &e) {
        // The catch clause names the base class, so the cast succeeds only if the exception was
        // stored without being sliced down to it.
        const auto *api = dynamic_cast<const ApiException *>(&e);
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->statusCode(), 409);
        ASSERT_NE(api->body(), nullptr);
        EXPECT_EQ((*api->body())["error"], "conflict");
    }
    EXPECT_EQ(errorText(error), QStringLiteral("Conflict"));

    // Status and error code are independent: a failure can have a code while no HTTP status
    // exists.
    const ApiException network(QStringLiteral("Offline"), std::nullopt, QStringLiteral("network_error"));
    EXPECT_FALSE(network.statusCode().has_value());
    EXPECT_EQ(network.error(), QStringLiteral("network_error"));
}
