/*
 * Turns a title, its authors or its ISBN into an ordered list of shop links, and puts a partner id
 * into a link only where one is configured. One search text is chosen and form-encoded once, and
 * every shop search then shares it. A buy link handed in by the caller skips that path: it is
 * checked as a URL and, if it passes, used unchanged as the first option. Nothing is fetched and
 * no state changes, so the same input and configuration give the same list.
 */
#include "data/value/affiliate_service.h"

#include "platform/openable_link.h"

#include <QUrl>

namespace veltrane {

namespace {

// The parameter, or nothing while the id is unset.
QString partnerPart(const char *name, const QString &id)
{
    if (id.isEmpty())
        return {};
    // The id is encoded but the name is not, so names must be plain literals. An id "a&b" under
    // "tag" gives "&tag=a%26b". The leading ampersand means the result can only follow a link that
    // already has a query.
    return QLatin1Char('&') + QLatin1String(name) + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

bool isSecureListing(const QString &link)
{
    // StrictMode marks a malformed link invalid where the default tolerant mode would repair it,
    // so the text that is checked is the text later opened.
    const QUrl url(link, QUrl::StrictMode);
    return !url.isRelative() && isOpenableLink(url);
}

} // namespace

QString AffiliateService::formEncode(const QString &text)
{
    // Blanks are left out of the encoding and swapped afterwards. A plus sign in the text is
    // already "%2B" by then, so the two cannot be confused: "C++ now" becomes "C%2B%2B+now".
    QByteArray encoded = QUrl::toPercentEncoding(text, QByteArrayLiteral(" "));
    encoded.replace(' ', '+');
    return QString::fromLatin1(encoded);
}

QList<PurchaseOption> AffiliateService::optionsFor(const std::optional<QString> &authors,
                                                   const std::optional<QString> &isbn, const QString &title,
                                                   const std::optional<QString> &buyLink,
                                                   const std::optional<QString> &currencyCode,
                                                   std::optional<double> priceAmount) const
{
    QString query;
    // An empty ISBN counts as none. "Dune" by "Frank Herbert" without an ISBN then searches for
    // "Dune+Frank+Herbert".
    if (isbn && !isbn->isEmpty())
        query = *isbn;
    else
        query = authors && !authors->isEmpty() ? title + QLatin1Char(' ') + *authors : title;
    const QString q = formEncode(query);

    const QString amazonTag = partnerPart("tag", m_config.amazonTag());
    const bool amazonPartner = !m_config.amazonTag().isEmpty();

    QList<PurchaseOption> options;
    // Only this option carries a price, since the amount and currency passed in belong to this
    // listing; without it they are dropped.
    if (buyLink && !buyLink->isEmpty() && isSecureListing(*buyLink)) {
        options.append(PurchaseOption(QStringLiteral("Google Play Books"), BookFormat::ebook, *buyLink, false,
                                      QStringLiteral("Verified eBook listing"), priceAmount, currencyCode,
                                      QStringLiteral("Google Books")));
    }
    options.append(PurchaseOption(QStringLiteral("Amazon"), BookFormat::print,
                                  m_shops.amazonHost + QStringLiteral("/s?k=") + q + amazonTag, amazonPartner,
                                  QStringLiteral("New & used")));
    options.append(PurchaseOption(QStringLiteral("Barnes & Noble"), BookFormat::print,
                                  m_shops.barnesAndNobleHost + QStringLiteral("/s/") + q, false,
                                  QStringLiteral("Search current editions")));
    options.append(PurchaseOption(m_shops.bookshopName, BookFormat::print,
                                  m_shops.bookshopHost + QStringLiteral("/beta-search?keywords=") + q
                                      + partnerPart("affiliate", m_config.bookshopAffiliate()),
                                  !m_config.bookshopAffiliate().isEmpty(),
                                  QStringLiteral("Supports indie bookstores")));
    // This link searches the Amazon host, so it shares that shop's tag and partner flag.
    options.append(PurchaseOption(QStringLiteral("Audible"), BookFormat::audiobook,
                                  m_shops.amazonHost + QStringLiteral("/s?k=") + q + QStringLiteral("&i=audible")
                                      + amazonTag,
                                  amazonPartner));
    options.append(PurchaseOption(m_shops.librofmName, BookFormat::audiobook,
                                  m_shops.librofmHost + QStringLiteral("/search?q=") + q
                                      + partnerPart("bookstore", m_config.librofmPartner()),
                                  !m_config.librofmPartner().isEmpty(), QStringLiteral("Indie audiobooks")));
    options.append(PurchaseOption(QStringLiteral("Apple Books"), BookFormat::ebook,
                                  m_shops.appleBooksHost + QStringLiteral("/search?term=") + q, false,
                                  QStringLiteral("eBook / audiobook")));
    return options;
}

} // namespace veltrane
