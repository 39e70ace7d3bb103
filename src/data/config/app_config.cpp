/*
 * Turns the parsed configuration object into immutable value objects, reading every key from the
 * same top level. AppConfig::fromJson first lets AffiliateConfig::fromJson check and read the
 * object, then adds the lookup key.
 */
#include "data/config/app_config.h"

#include "data/models/record_fields.h"
#include "util/errors.h"
#include "util/json.h"

namespace veltrane {

namespace {

void requireConfigObject(const Json &object)
{
    if (!object.is_object())
        throw TypeError(QStringLiteral("Expected an object for the configuration."));
}

} // namespace

AffiliateConfig AffiliateConfig::fromJson(const Json &object)
{
    requireConfigObject(object);
    return AffiliateConfig(record::optionalText(object, "amazonTag").value_or(QString()),
                           record::optionalText(object, "bookshopAffiliate").value_or(QString()),
                           record::optionalText(object, "librofmPartner").value_or(QString()));
}

AppConfig AppConfig::fromJson(const Json &object)
{
    // Must come before the key is read: its object check serves this function too, so a document
    // such as [] raises here.
    AffiliateConfig affiliate = AffiliateConfig::fromJson(object);
    return AppConfig(std::move(affiliate),
                     record::optionalText(object, "googleBooksApiKey").value_or(QString()));
}

} // namespace veltrane
