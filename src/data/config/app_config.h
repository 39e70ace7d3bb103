#pragma once

#include "util/json_fwd.h"

#include <QString>

namespace veltrane {

// The shop partner ids appended to shop links; each empty when unset.
class AffiliateConfig {
public:
    AffiliateConfig() = default;
    AffiliateConfig(QString amazonTag, QString bookshopAffiliate, QString librofmPartner)
        : m_amazonTag(std::move(amazonTag)), m_bookshopAffiliate(std::move(bookshopAffiliate)),
          m_librofmPartner(std::move(librofmPartner))
    {
    }

    // Reads amazonTag, bookshopAffiliate and librofmPartner as text; absent
    // or null gives the empty text, any other kind raises TypeError.
    static AffiliateConfig fromJson(const Json &object);

    const QString &amazonTag() const { return m_amazonTag; }
    const QString &bookshopAffiliate() const { return m_bookshopAffiliate; }
    const QString &librofmPartner() const { return m_librofmPartner; }

private:
    QString m_amazonTag;
    QString m_bookshopAffiliate;
    QString m_librofmPartner;
};

// The remote application configuration: partner ids and the book lookup's
// service key (added to lookup requests only when not empty).
class AppConfig {
public:
    AppConfig(AffiliateConfig affiliate, QString googleBooksApiKey)
        : m_affiliate(std::move(affiliate)), m_googleBooksApiKey(std::move(googleBooksApiKey))
    {
    }

    // Empty partner ids and an empty key.
    static AppConfig defaults() { return AppConfig(AffiliateConfig(), QString()); }

    // Partner ids as AffiliateConfig::fromJson reads them; googleBooksApiKey
    // when it is non-empty text, else empty. A value of the wrong kind (or a
    // document that is no object) raises TypeError; callers keep the defaults.
    static AppConfig fromJson(const Json &object);

    const AffiliateConfig &affiliate() const { return m_affiliate; }
    const QString &googleBooksApiKey() const { return m_googleBooksApiKey; }

private:
    AffiliateConfig m_affiliate;
    QString m_googleBooksApiKey;
};

} // namespace veltrane
