#pragma once

#include "data/config/app_config.h"
#include "data/value/purchase_option.h"

#include <QList>
#include <QString>

#include <optional>

namespace veltrane {

// Where each shop lives and what the two independent shops are called. The
// partner ids of the remote configuration name these shops; the hosts are
// ours to set (tests point them elsewhere), each an HTTPS origin without a
// trailing slash.
struct ShopSettings {
    QString amazonHost = QStringLiteral("https://www.amazon.com");
    QString barnesAndNobleHost = QStringLiteral("https://www.barnesandnoble.com");
    QString bookshopHost = QStringLiteral("https://bookshop.org");
    QString bookshopName = QStringLiteral("Bookshop.org");
    QString librofmHost = QStringLiteral("https://libro.fm");
    QString librofmName = QStringLiteral("Libro.fm");
    QString appleBooksHost = QStringLiteral("https://books.apple.com");
};

// Builds the shop links of a copy with the configured partner ids.
class AffiliateService {
public:
    explicit AffiliateService(AffiliateConfig config, ShopSettings shops = {})
        : m_config(std::move(config)), m_shops(std::move(shops))
    {
    }

    const AffiliateConfig &config() const { return m_config; }
    const ShopSettings &shops() const { return m_shops; }

    // The places to buy a title, always in the same order: the lookup's own
    // ebook listing (only for an absolute HTTPS buy link with a host: the link
    // comes from outside), then Amazon, Barnes & Noble, the indie bookstore
    // marketplace, Audible, the indie audiobook store and Apple Books. The
    // shops search by the ISBN as stored, else by the title and the authors.
    // A partner id is appended only when set, percent-encoded so that it
    // cannot add or cut link parameters.
    QList<PurchaseOption> optionsFor(const std::optional<QString> &authors, const std::optional<QString> &isbn,
                                     const QString &title, const std::optional<QString> &buyLink = std::nullopt,
                                     const std::optional<QString> &currencyCode = std::nullopt,
                                     std::optional<double> priceAmount = std::nullopt) const;

    // A query component in form encoding: a blank becomes "+", every
    // character outside the unreserved set percent-encoded UTF-8.
    static QString formEncode(const QString &text);

private:
    AffiliateConfig m_config;
    ShopSettings m_shops;
};

} // namespace veltrane
