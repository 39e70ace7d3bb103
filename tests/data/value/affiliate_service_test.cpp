/*
 * Checks the shop links offered for a book and the text form of a price. The service tests build
 * an AffiliateService from partner ids and made-up shop hosts, ask optionsFor for a list and
 * compare it by position, so the order of the shops is itself under test. Small helpers flatten
 * such a list into one column, which lets a single comparison cover length, order and content.
 * simpleCurrency takes no part in the links and is tested alone, with the locale passed in so that
 * the machine's own settings play no role.
 */
#include "data/value/affiliate_service.h"
#include "data/value/currency_format.h"

#include <QLocale>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

// The hosts all differ, so an expected link shows which setting it was built from. Audible has no
// host here: its links are expected on the Amazon host. Only two shop names are set, and the tests
// expect exactly these two back as labels.
ShopSettings testShops()
{
    ShopSettings shops;
    shops.amazonHost = QStringLiteral("https://amazon.test");
    shops.barnesAndNobleHost = QStringLiteral("https://bn.test");
    shops.bookshopHost = QStringLiteral("https://indie.test");
    shops.bookshopName = QStringLiteral("Indie Shop");
    shops.librofmHost = QStringLiteral("https://audio.test");
    shops.librofmName = QStringLiteral("Indie Audio");
    shops.appleBooksHost = QStringLiteral("https://apple.test");
    return shops;
}

QStringList linksOf(const QList<PurchaseOption> &options)
{
    QStringList out;
    for (const PurchaseOption &option : options)
        out.append(option.link());
    return out;
}

QStringList labelsOf(const QList<PurchaseOption> &options)
{
    QStringList out;
    for (const PurchaseOption &option : options)
        out.append(option.storeLabel());
    return out;
}

// Entry i belongs to the same option as entry i of linksOf, so a link and its partner mark can be
// checked side by side.
QList<bool> partnersOf(const QList<PurchaseOption> &options)
{
    QList<bool> out;
    for (const PurchaseOption &option : options)
        out.append(option.partnerLink());
    return out;
}

} // namespace

TEST(AffiliateService, SearchesByIsbnInEveryShopInTheFixedOrder)
{
    // A default AffiliateConfig holds no partner ids, so the links below carry the search and
    // nothing else.
    const AffiliateService service(AffiliateConfig(), testShops());
    const QList<PurchaseOption> options =
        service.optionsFor(QStringLiteral("Frank Herbert"), QStringLiteral("9780441172719"), QStringLiteral("Dune"));
    EXPECT_EQ(labelsOf(options), (QStringList{"Amazon", "Barnes & Noble", "Indie Shop", "Audible", "Indie Audio",
                                              "Apple Books"}));
    // The ISBN wins over title and authors: neither "Dune" nor "Frank Herbert" appears in a link.
    // Barnes & Noble takes the query as a path segment, the others as a parameter. Links 0 and 3
    // share a host and differ only by "i=audible".
    EXPECT_EQ(linksOf(options), (QStringList{
                                    "https://amazon.test/s?k=9780441172719",
                                    "https://bn.test/s/9780441172719",
                                    "https://indie.test/beta-search?keywords=9780441172719",
                                    "https://amazon.test/s?k=9780441172719&i=audible",
                                    "https://audio.test/search?q=9780441172719",
                                    "https://apple.test/search?term=9780441172719",
                                }));
    EXPECT_EQ(options[0].format(), BookFormat::print);
    EXPECT_EQ(options[3].format(), BookFormat::audiobook);
    EXPECT_EQ(options[4].format(), BookFormat::audiobook);
    EXPECT_EQ(options[5].format(), BookFormat::ebook);
    EXPECT_EQ(options[0].note(), QStringLiteral("New & used"));
    // A shop without a note must give no value at all; an empty string would fail here.
    EXPECT_EQ(options[3].note(), std::nullopt);
    // The call above passed no listing and no price, so no option may claim an amount or a source
    // for one.
    for (const PurchaseOption &option : options) {
        EXPECT_FALSE(option.priceAmount());
        EXPECT_FALSE(option.priceSource());
    }
}

// Without an ISBN the title and authors are the query: blanks become "+",
// in the Barnes & Noble path segment too, and reserved characters are
// percent-encoded UTF-8.
TEST(AffiliateService, SearchesByTitleAndAuthorsFormEncoded)
{
    const AffiliateService service(AffiliateConfig(), testShops());
    // The ISBN is empty rather than absent, and must still fall back to the title and authors.
    const QList<PurchaseOption> options = service.optionsFor(
        QStringLiteral("Émile Zola"), QStringLiteral(""), QStringLiteral("L'Assommoir & more+1"));
    // The title comes first, then a blank, then the authors. The "+" typed in "more+1" has to
    // become "%2B", or it would read back as a blank. "É" is two bytes in UTF-8, hence "%C3%89".
    const QString q = QStringLiteral("L%27Assommoir+%26+more%2B1+%C3%89mile+Zola");
    EXPECT_EQ(options[0].link(), "https://amazon.test/s?k=" + q);
    EXPECT_EQ(options[1].link(), "https://bn.test/s/" + q);
    EXPECT_EQ(options[5].link(), "https://apple.test/search?term=" + q);

    // No authors: the title alone, no trailing "+".
    EXPECT_EQ(service.optionsFor(std::nullopt, std::nullopt, QStringLiteral("The Left Hand"))[1].link(),
              QStringLiteral("https://bn.test/s/The+Left+Hand"));
    // Empty authors count as none: joining them anyway would give "Dune+".
    EXPECT_EQ(service.optionsFor(QStringLiteral(""), std::nullopt, QStringLiteral("Dune"))[1].link(),
              QStringLiteral("https://bn.test/s/Dune"));
}

TEST(AffiliateService, EachPartnerIdMarksOnlyItsOwnShopsLinks)
{
    // Both lists run in shop order and hold six entries, one for each option.
    struct Case {
        const char *name;
        AffiliateConfig config;
        QStringList links;
        QList<bool> partner;
    };
    // An empty id adds no parameter, not even a bare "tag=". The Amazon id marks positions 0 and
    // 3, because the Audible search is an Amazon link too; the other two ids mark one position
    // each. Barnes & Noble and Apple Books stay unmarked in all four cases.
    const Case cases[] = {
        {"none", AffiliateConfig(),
         {"https://amazon.test/s?k=1", "https://bn.test/s/1", "https://indie.test/beta-search?keywords=1",
          "https://amazon.test/s?k=1&i=audible", "https://audio.test/search?q=1", "https://apple.test/search?term=1"},
         {false, false, false, false, false, false}},
        {"amazon", AffiliateConfig("tag-20", "", ""),
         {"https://amazon.test/s?k=1&tag=tag-20", "https://bn.test/s/1", "https://indie.test/beta-search?keywords=1",
          "https://amazon.test/s?k=1&i=audible&tag=tag-20", "https://audio.test/search?q=1",
          "https://apple.test/search?term=1"},
         {true, false, false, true, false, false}},
        {"bookshop", AffiliateConfig("", "4321", ""),
         {"https://amazon.test/s?k=1", "https://bn.test/s/1",
          "https://indie.test/beta-search?keywords=1&affiliate=4321", "https://amazon.test/s?k=1&i=audible",
          "https://audio.test/search?q=1", "https://apple.test/search?term=1"},
         {false, false, true, false, false, false}},
        {"librofm", AffiliateConfig("", "", "shop9"),
         {"https://amazon.test/s?k=1", "https://bn.test/s/1", "https://indie.test/beta-search?keywords=1",
          "https://amazon.test/s?k=1&i=audible", "https://audio.test/search?q=1&bookstore=shop9",
          "https://apple.test/search?term=1"},
         {false, false, false, false, true, false}},
    };
    for (const Case &c : cases) {
        const AffiliateService service(c.config, testShops());
        // "1" is no real ISBN, yet it goes into the links as given, which keeps the expected text
        // short.
        const QList<PurchaseOption> options = service.optionsFor(std::nullopt, QStringLiteral("1"), "T");
        EXPECT_EQ(linksOf(options), c.links) << c.name;
        EXPECT_EQ(partnersOf(options), c.partner) << c.name;
    }
}

// An id holding "&", "#" or "=" would otherwise add or cut link parameters.
TEST(AffiliateService, PartnerIdsArePercentEncoded)
{
    const AffiliateService service(AffiliateConfig("a&b=c", "x#y", "p q"), testShops());
    const QList<PurchaseOption> options = service.optionsFor(std::nullopt, QStringLiteral("1"), "T");
    EXPECT_EQ(options[0].link(), "https://amazon.test/s?k=1&tag=a%26b%3Dc");
    EXPECT_EQ(options[2].link(), "https://indie.test/beta-search?keywords=1&affiliate=x%23y");
    // A blank in an id becomes "%20", unlike a blank in the search text, which becomes "+".
    EXPECT_EQ(options[4].link(), "https://audio.test/search?q=1&bookstore=p%20q");
    // Parsing the link again shows the id survives the round trip. With a bare "&" the link would
    // end in "tag=a&b=c" and split into three items instead of two.
    const QUrlQuery query(QUrl(options[0].link()));
    EXPECT_EQ(query.queryItems().size(), 2);
    EXPECT_EQ(query.queryItemValue("tag", QUrl::FullyDecoded), "a&b=c");
}

TEST(AffiliateService, TheLookupListingComesFirstOnlyForASecureAbsoluteLink)
{
    const AffiliateService service(AffiliateConfig("tag", "", ""), testShops());
    const QString listing = QStringLiteral("https://play.google.com/store/books/details?id=abc&rdid=book-abc");
    const QList<PurchaseOption> priced =
        service.optionsFor(std::nullopt, QStringLiteral("1"), "T", listing, QStringLiteral("EUR"), 7.99);
    // Six shops plus the listing. The assertion ends the test here on another size, before
    // priced[0] is read.
    ASSERT_EQ(priced.size(), 7);
    EXPECT_EQ(priced[0].storeLabel(), "Google Play Books");
    EXPECT_EQ(priced[0].format(), BookFormat::ebook);
    EXPECT_EQ(priced[0].link(), listing);
    // The Amazon id is configured, but the listing is passed through unchanged and gets no partner
    // mark.
    EXPECT_FALSE(priced[0].partnerLink());
    EXPECT_EQ(priced[0].note(), QStringLiteral("Verified eBook listing"));
    EXPECT_EQ(priced[0].priceAmount(), 7.99);
    EXPECT_EQ(priced[0].priceCurrency(), QStringLiteral("EUR"));
    EXPECT_EQ(priced[0].priceSource(), QStringLiteral("Google Books"));

    // In order: empty, a scheme that is not https, plain http, a relative path, no host, a blank
    // inside the host, and no link at all. A refused link drops only the listing; the six shops
    // remain and Amazon moves up to first place.
    const std::optional<QString> refused[] = {QStringLiteral(""),
                                              QStringLiteral("javascript:alert(1)"),
                                              QStringLiteral("http://play.google.com/store/books/details?id=abc"),
                                              QStringLiteral("/store/books/details?id=abc"),
                                              QStringLiteral("https:///nohost"),
                                              QStringLiteral("https://exa mple.com/"),
                                              std::nullopt};
    for (const std::optional<QString> &link : refused) {
        const QList<PurchaseOption> options = service.optionsFor(std::nullopt, QStringLiteral("1"), "T", link);
        EXPECT_EQ(options.size(), 6) << link.value_or("none").toStdString();
        EXPECT_EQ(options[0].storeLabel(), "Amazon");
    }
}

TEST(SimpleCurrency, UsesOurSymbolTableInTheLocalesNumberFormat)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    // Each line here fixes one rule: an empty code counts as dollars, the code's case does not
    // matter, yen get no decimals, and CHF is printed as its code and a blank before the number.
    EXPECT_EQ(simpleCurrency(7.99, "USD", us), "$7.99");
    EXPECT_EQ(simpleCurrency(7.99, "", us), "$7.99");
    EXPECT_EQ(simpleCurrency(1234.5, "EUR", us), "€1,234.50");
    EXPECT_EQ(simpleCurrency(12, "gbp", us), "£12.00");
    EXPECT_EQ(simpleCurrency(1200, "JPY", us), "¥1,200");
    EXPECT_EQ(simpleCurrency(9.5, "CHF", us), "CHF 9.50");
    const QLocale de(QLocale::German, QLocale::Germany);
    // German format swaps the two separators and puts the symbol last, after a no-break space. The
    // escape keeps that character visible; an ordinary blank would not compare equal.
    EXPECT_EQ(simpleCurrency(1234.5, "EUR", de), "1.234,50\u00a0€");
}
