/*
 * Builds purchase options for one fixed book with AffiliateService and checks how
 * PurchaseOptionsModel groups, words and opens them. Options go in through setOptionList or their
 * variant form, and come out as rows for buying and for listening, each carrying the index of its
 * option in the full list. Opening takes that index and goes through the UI host of the context,
 * which is a fake that records URLs and snack bars. The last test replaces the host with a slow
 * one to delete the model while an open is still pending.
 */
#include "features/value/purchase_options_model.h"

#include "data/value/affiliate_service.h"
#include "support/async.h"
#include "support/fake_screen_context.h"

#include <QCoroTask>
#include <QCoroTimer>

#include <QScopeGuard>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeScreenContext;
using veltrane::test::runTask;

namespace {

// Reads the titles in row order, so one comparison covers both which shops are in a group and how
// they are sorted.
QStringList rowTitles(const QVariantList &rows)
{
    QStringList out;
    for (const QVariant &row : rows)
        out.append(row.toMap().value("title").toString());
    return out;
}

// The book stays the same and just the listing and the config vary. A buyLink puts a Google Play
// Books option in front, which moves the other options up by one: Audible is option 4 with it and
// option 3 without.
QList<PurchaseOption> optionsWith(AffiliateConfig config, std::optional<QString> buyLink = std::nullopt,
                                  std::optional<QString> currency = std::nullopt,
                                  std::optional<double> price = std::nullopt)
{
    return AffiliateService(std::move(config))
        .optionsFor(QStringLiteral("Frank Herbert"), QStringLiteral("9780441172719"), QStringLiteral("Dune"),
                    std::move(buyLink), std::move(currency), price);
}

const QString kListing = QStringLiteral("https://play.google.com/store/books/details?id=x");

} // namespace

TEST(PurchaseOptionsModel, TwoGroupsInListOrder)
{
    // The rows use the application's locale, which main sets.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // A guard rather than a closing statement, so the process-wide locale is put back on each way
    // out of the test and later tests don't inherit it.
    const auto restore = qScopeGuard([&] { QLocale::setDefault(previous); });
    // Declared before the section, so it is destroyed after it and the context pointer stays valid
    // for the section's whole life.
    FakeScreenContext screen(nullptr);
    PurchaseOptionsModel section;
    section.setContext(&screen.context);
    section.setOptionList(optionsWith(AffiliateConfig(), kListing, QStringLiteral("USD"), 9.99));
    EXPECT_EQ(rowTitles(section.whereToBuy()),
              (QStringList{"Google Play Books", "Amazon", "Barnes & Noble", "Bookshop.org", "Apple Books"}));
    EXPECT_EQ(rowTitles(section.listen()), (QStringList{"Audible", "Libro.fm"}));
    // Rows point back at their option.
    EXPECT_EQ(section.listen()[0].toMap().value("index").toInt(), 4);
    // The audio shops sit at 4 and 5 of the full list, between Bookshop.org at 3 and Apple Books
    // at 6. The fifth buying row therefore has index 6, not its row number 4; a row number used as
    // an index would open Audible.
    EXPECT_EQ(section.whereToBuy()[4].toMap().value("index").toInt(), 6);
    EXPECT_EQ(section.whereToBuy()[0].toMap().value("subtitle").toString(),
              "$9.99 · Verified eBook listing · Price via Google Books");
    EXPECT_EQ(section.whereToBuy()[1].toMap().value("subtitle").toString(), "New & used");
    EXPECT_EQ(section.listen()[0].toMap().value("subtitle").toString(), "");
}

// subtitle() takes the locale as an argument, so unlike the test above this one leaves the default
// locale alone.
TEST(PurchaseOptionsModel, SubtitlesOfTheLookupListing)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    struct Case {
        const char *name;
        std::optional<QString> currency;
        std::optional<double> price;
        QString subtitle;
    };
    // Each part is optional by itself: without a price the subtitle starts at the listing note,
    // and a price without a currency is shown in dollars. 7.5 is written with two decimals, as
    // €7.50 or $7.50.
    const Case cases[] = {
        {"no price", QStringLiteral("USD"), std::nullopt, "Verified eBook listing · Price via Google Books"},
        {"euros", QStringLiteral("EUR"), 7.5, "€7.50 · Verified eBook listing · Price via Google Books"},
        {"no currency", std::nullopt, 7.5, "$7.50 · Verified eBook listing · Price via Google Books"},
    };
    for (const Case &c : cases) {
        const QList<PurchaseOption> options = optionsWith(AffiliateConfig(), kListing, c.currency, c.price);
        EXPECT_EQ(PurchaseOptionsModel::subtitle(options[0], us), c.subtitle) << c.name;
    }
    // A bare option has no subtitle at all.
    EXPECT_EQ(PurchaseOptionsModel::subtitle(PurchaseOption("Shop", BookFormat::print, "https://s.example", false),
                                             us),
              "");
}

TEST(PurchaseOptionsModel, TheCommissionNoteOnlyWithAPartnerLink)
{
    PurchaseOptionsModel section;
    section.setOptionList(optionsWith(AffiliateConfig()));
    EXPECT_FALSE(section.showCommissionNote());
    // The second list replaces the first on the same model, so the note has to be worked out anew.
    // One filled config field is enough to bring it up.
    section.setOptionList(optionsWith(AffiliateConfig("", "", "partner")));
    EXPECT_TRUE(section.showCommissionNote());
}

// The QML form is a list of variants, where a field left out of either direction would be lost
// silently; hence the comparison field by field. The listing fills the price fields of the first
// option, while the other shops cover options without them.
TEST(PurchaseOptionsModel, OptionsRoundTripThroughTheirQmlForm)
{
    const QList<PurchaseOption> options = optionsWith(AffiliateConfig("t", "", ""), kListing, "EUR", 3.25);
    PurchaseOptionsModel section;
    section.setOptions(PurchaseOptionsModel::toVariantList(options));
    // Checked with ASSERT because the loop indexes both lists by the size of the first.
    ASSERT_EQ(section.optionList().size(), options.size());
    for (qsizetype i = 0; i < options.size(); ++i) {
        const PurchaseOption &a = options[i];
        const PurchaseOption &b = section.optionList()[i];
        EXPECT_EQ(a.storeLabel(), b.storeLabel());
        EXPECT_EQ(a.format(), b.format());
        EXPECT_EQ(a.link(), b.link());
        EXPECT_EQ(a.partnerLink(), b.partnerLink());
        EXPECT_EQ(a.note(), b.note());
        EXPECT_EQ(a.priceAmount(), b.priceAmount());
        EXPECT_EQ(a.priceCurrency(), b.priceCurrency());
        EXPECT_EQ(a.priceSource(), b.priceSource());
    }
}

TEST(PurchaseOptionsModel, ALinkThatDoesNotOpenSaysSoWhileTheSectionIsShown)
{
    FakeScreenContext screen(nullptr);
    auto section = std::make_unique<PurchaseOptionsModel>();
    section->setContext(&screen.context);
    section->setOptionList(optionsWith(AffiliateConfig("tag", "", "")));

    // The awaitable form is run to its end, so the recorded URLs and messages are final when they
    // are checked.
    runTask(section->_open(0));
    ASSERT_EQ(screen.ui.openedUrls.size(), 1);
    EXPECT_EQ(screen.ui.openedUrls[0], QUrl("https://www.amazon.com/s?k=9780441172719&tag=tag"));
    EXPECT_TRUE(screen.ui.snackBars.isEmpty());

    screen.ui.openUrlResult = false;
    // There is no listing here, so index 3 is Audible, the name the message must carry.
    runTask(section->_open(3));
    ASSERT_EQ(screen.ui.snackBars.size(), 1);
    EXPECT_EQ(screen.ui.snackBars[0].text, "Could not open Audible");

    // Out of range: nothing.
    runTask(section->_open(9));
    // Two counts the opening that failed as well as the first one; index 9 lies beyond the six
    // options and adds nothing.
    EXPECT_EQ(screen.ui.openedUrls.size(), 2);
}

// A host whose browser answers only when told, for a page closed meanwhile.
namespace {
class LateBrowserHost : public test::FakeUiHost {
public:
    // Called after the delay and just before the answer, which is the moment when the awaiting
    // caller is about to resume.
    std::function<void()> whileOpening;
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        openedUrls.append(url);
        // The sleep forces a real suspension, so the caller gets control back before the answer is
        // known.
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (whileOpening)
            whileOpening();
        co_return false;
    }
};
} // namespace

TEST(PurchaseOptionsModel, NoMessageOnceTheSectionIsGone)
{
    LateBrowserHost host;
    test::FakeNavigator navigator;
    ScreenContext context(nullptr, &host, &navigator);
    // Held by a raw pointer because the host's callback deletes it in mid-open; an owning pointer
    // here would delete it a second time.
    auto *section = new PurchaseOptionsModel;
    section->setContext(&context);
    section->setOptionList(optionsWith(AffiliateConfig()));
    host.whileOpening = [&] { delete section; };
    section->open(0);
    // The URL is recorded before the sleep, so this wait can end while the answer is still due.
    // The events settled next are for the part after it.
    ASSERT_TRUE(test::waitUntil([&] { return host.openedUrls.size() == 1; }));
    test::settleEvents();
    EXPECT_EQ(host.openedUrls.size(), 1);
    // The host answers false, which brings up a message while the section lives, as the test above
    // shows. After the deletion the resumed code must not touch the section or report anything.
    EXPECT_TRUE(host.snackBars.isEmpty());
}
