// The insights screen's model: its texts and rules from a summary, and on a
// registry the live feed (paused while hidden) and the shared picture.
#include "data/models/book.h"
#include "features/stats/shelf_personality_card.h"
#include "features/stats/stats_screen_model.h"
#include "features/stats/stats_facet.h"
#include "providers/library_facet.h"
#include "support/async.h"
#include "support/drain.h"
#include "support/database_sql.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/text.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::waitUntil;

// Reads a tile by its position, so the tests below also fix the order of the tiles. The view must
// hold more than `index` tiles, since at() does not tolerate an index past the end.
QString tileValue(const QVariantMap &view, int index)
{
    return view.value(QStringLiteral("tiles")).toList().at(index).toMap().value(QStringLiteral("value")).toString();
}

// Keeps the order of the view, so comparing the result with a list checks order and content at
// once. A view without actions gives an empty list.
QStringList actionTitles(const QVariantMap &view)
{
    QStringList out;
    for (const QVariant &a : view.value(QStringLiteral("actions")).toList())
        out << a.toMap().value(QStringLiteral("title")).toString();
    return out;
}

TEST(StatsScreenPresent, RingPercentRoundsHalvesAwayFromZeroInIntegers)
{
    struct Case {
        qint64 valued, owned, percent;
    };
    // 29 of 200 is exactly 14.5 and must give 15; in doubles 29 / 200 * 100 lands just under 14.5
    // and would round down to 14. 1 of 8 is 12.5 and gives 13, while 1 of 12 is 8.33 and gives 8.
    // 0 of 0 must give 0 instead of dividing by zero.
    for (const Case &c : {Case{29, 200, 15}, Case{1, 12, 8}, Case{2, 3, 67}, Case{1, 8, 13}, Case{0, 0, 0},
                          Case{0, 5, 0}, Case{5, 5, 100}, Case{1, 3, 33}})
        EXPECT_EQ(StatsScreenModel::percent(c.valued, c.owned), c.percent) << c.valued << " of " << c.owned;
}

TEST(StatsScreenPresent, ValueTexts)
{
    InsightsSummary s;
    s.total = s.owned = 12;
    s.valued = 1;
    // The amount is in hundredths: 123450 is $1234.50. The tile rounds it to whole dollars, the
    // half going up to $1235, while the value text keeps both decimals. Neither groups thousands.
    s.totalMinor = 123450;
    QVariantMap v = StatsScreenModel::present(s);
    EXPECT_EQ(tileValue(v, 7), QStringLiteral("$1235"));
    EXPECT_EQ(v.value(QStringLiteral("valueText")).toString(), QStringLiteral("$1234.50"));
    EXPECT_EQ(v.value(QStringLiteral("valueSubtitle")).toString(), QStringLiteral("1 book of 12 has a value so far."));
    EXPECT_EQ(v.value(QStringLiteral("ringText")).toString(), QStringLiteral("8%"));

    // `total` stays 12 while `owned` drops to 3, so the subtitle proves that it counts against the
    // owned books. `totalMinor` is also still 123450: with no valued book the text must say so and
    // not show that amount.
    s.owned = 3;
    s.valued = 0;
    v = StatsScreenModel::present(s);
    EXPECT_EQ(v.value(QStringLiteral("valueSubtitle")).toString(), QStringLiteral("0 books of 3 have a value so far."));
    EXPECT_EQ(v.value(QStringLiteral("valueText")).toString(), QStringLiteral("Not valued yet"));
    // Valued equals owned, here 3 of 3, which swaps the counting sentence for one without numbers.
    s.valued = 3;
    EXPECT_EQ(StatsScreenModel::present(s).value(QStringLiteral("valueSubtitle")).toString(),
              QStringLiteral("Every book you own has a value."));

    // Page counts do get thousands separators, unlike the money texts above.
    s.pagesOwned = 1234567;
    EXPECT_EQ(tileValue(StatsScreenModel::present(s), 8), QStringLiteral("1,234,567"));
}

// A library of wishes alone is not empty, yet every figure based on owned books is zero. The texts
// must cope with that: no division by zero in the ring, no invented amount, and no action to
// offer.
TEST(StatsScreenPresent, WishlistOnly)
{
    InsightsSummary s;
    s.total = s.wishlist = 4;
    const QVariantMap v = StatsScreenModel::present(s);
    EXPECT_EQ(tileValue(v, 0), QStringLiteral("0"));
    EXPECT_EQ(tileValue(v, 5), QStringLiteral("4"));
    // The value tile shows a dash rather than $0 when there is nothing to add up.
    EXPECT_EQ(tileValue(v, 7), QStringLiteral("\u2014"));
    EXPECT_TRUE(actionTitles(v).isEmpty());
    EXPECT_EQ(v.value(QStringLiteral("valueSubtitle")).toString(), QStringLiteral("Add books to start an estimate."));
    EXPECT_EQ(v.value(QStringLiteral("ringText")).toString(), QStringLiteral("0%"));
    EXPECT_EQ(v.value(QStringLiteral("personalityLine")).toString(),
              QStringLiteral("Drawn to Eclectic, guided by many voices."));
    EXPECT_EQ(v.value(QStringLiteral("progressSubtitle")).toString(),
              QStringLiteral("0 pages read across 0 finished books."));
}

TEST(StatsScreenPresent, ActionsInOrderWithTheirCounts)
{
    // Each figure leaves one action something to do: 10 owned less 4 rated leaves 6 to rate, 10
    // less 9 valued leaves 1 without a value, and 2 are being read and 1 is on loan.
    InsightsSummary s;
    s.total = s.owned = 10;
    s.rated = 4;
    s.valued = 9;
    s.reading = 2;
    s.loaned = 1;
    s.read = 1;
    s.pagesRead = 1;
    const QVariantMap v = StatsScreenModel::present(s);
    EXPECT_EQ(actionTitles(v), (QStringList{QStringLiteral("Rate books you\u2019ve read"),
                                            QStringLiteral("Add values to unvalued books"),
                                            QStringLiteral("Continue reading"),
                                            QStringLiteral("Check your loaned books")}));
    const QVariantList actions = v.value(QStringLiteral("actions")).toList();
    // The count is owned less rated, 10 - 4 = 6. It does not start from the finished books: only
    // one is read here, fewer than the four rated.
    EXPECT_EQ(actions[0].toMap().value(QStringLiteral("count")).toString(), QStringLiteral("6"));
    EXPECT_EQ(actions[3].toMap().value(QStringLiteral("route")).toString(),
              QStringLiteral("/tracking?filter=current-loans"));
    // One page and one book take the singular, each noun by its own count.
    EXPECT_EQ(v.value(QStringLiteral("progressSubtitle")).toString(),
              QStringLiteral("1 page read across 1 finished book."));
}

TEST(StatsScreenPresent, PersonalityRulesInOrder)
{
    struct Case {
        qint64 series, read, owned;
        const char *genre;
        const char *title;
    };
    // The first rows would also fit later rules, so only the order decides them. With 3 series the
    // first title wins although 30 books are read; with 2 series the 25 read books decide; with
    // none read, the 50 owned do. "Art HISTORY" shows that the genre is matched inside a longer
    // name and without regard to case. Poetry, or no genre, falls through to the last title.
    for (const Case &c : {Case{3, 30, 60, "History", "The Storyworld Keeper"},
                          Case{2, 25, 60, "History", "The Devoted Reader"},
                          Case{0, 0, 50, "History", "The Living Librarian"},
                          Case{0, 1, 2, "Art HISTORY", "The Time Traveler"},
                          Case{0, 1, 2, "Poetry", "The Curious Collector"},
                          Case{0, 1, 2, nullptr, "The Curious Collector"}}) {
        InsightsSummary s;
        s.series = c.series;
        s.read = c.read;
        s.owned = c.owned;
        // A null genre leaves the list empty, which is the case of a library without genres.
        if (c.genre)
            s.topGenres = {{QString::fromLatin1(c.genre), 1}};
        EXPECT_EQ(StatsScreenModel::personalityTitle(s), QString::fromLatin1(c.title)) << c.title;
    }
    // The full stop belongs inside the closing quotation mark, before the question.
    EXPECT_EQ(StatsScreenModel::shareText(QStringLiteral("The Curious Collector")),
              QString::fromUtf8("My Veltrane Shelf Personality is \u201cThe Curious Collector.\u201d What is yours?"));
}

TEST(StatsScreenPresent, NextReadLine)
{
    InsightsSummary s;
    s.total = s.owned = 1;
    // This book has neither rating nor page count, so its line must come out empty, without a lone
    // separator, and the missing authors get a fallback text.
    Book b;
    b.id = 7;
    b.title = QStringLiteral("Plain");
    s.nextRead = b;
    QVariantMap next = StatsScreenModel::present(s).value(QStringLiteral("nextRead")).toMap();
    EXPECT_EQ(next.value(QStringLiteral("line")).toString(), QString());
    EXPECT_EQ(next.value(QStringLiteral("authors")).toString(), QStringLiteral("Unknown author"));
    b.rating = 4;
    b.pageCount = 320;
    // The summary is given the book again after the change; with both parts known, the line joins
    // them with a dot.
    s.nextRead = b;
    next = StatsScreenModel::present(s).value(QStringLiteral("nextRead")).toMap();
    EXPECT_EQ(next.value(QStringLiteral("line")).toString(), QString::fromUtf8("4 \u2605 \u00b7 320 pages"));
    // Without a next read the key itself is absent, so a reader of the view can test for the key
    // instead of for an empty map.
    EXPECT_FALSE(StatsScreenModel::present(InsightsSummary{}).contains(QStringLiteral("nextRead")));
}

TEST(ShelfPersonalityPicture, ThreeTimesTheCardAndTheSameInEveryTheme)
{
    ShelfPersonalityContent content{QStringLiteral("The Curious Collector"),
                                    QStringLiteral("Drawn to Eclectic, guided by many voices."), 3, 1, 0, false};
    // The height follows from the content and the width, so it is asked for first and then handed
    // to the rendering.
    const qreal height = shelfPersonalityHeight(content, 400);
    const QImage image = renderShelfPersonality(content, 400, height, 3.0);
    EXPECT_EQ(image.width(), 1200);
    // Only the scaled height is rounded: the height in points may be fractional, and rounding it
    // before the multiplication could be off by a pixel or more.
    EXPECT_EQ(image.height(), int(std::round(height * 3)));
    // The top-left corner is outside the rounded card; the centre is the
    // gradient, not blank.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    // Column 600 is the middle of the 1200 pixels.
    EXPECT_EQ(qAlpha(image.pixel(600, image.height() / 2)), 255);
    content.stacked = true;
    EXPECT_GT(shelfPersonalityHeight(content, 400), height);
}

// The faint book mark in the top right corner never lies under the title:
// on a narrow card (a 420-point window) the lines beside it wrap short of
// it; on a wide one the title keeps its one line.
TEST(ShelfPersonalityPicture, TheTitleStaysClearOfTheBookMark)
{
    // `oneLine` false means that the number of lines is not checked, not that the title must wrap.
    // The wide cards have to keep one line, so wrapping everywhere would not pass.
    const struct {
        qreal width;
        const char *title;
        bool oneLine;
    } cases[] = {
        {388, "The Curious Collector", false},
        {388, "The Devoted Completionist of Long Series", false},
        {300, "The Curious Collector", false},
        {668, "The Curious Collector", true},
        {760, "The Curious Collector", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.title) + " at " + std::to_string(int(c.width)));
        const ShelfPersonalityContent content{QString::fromUtf8(c.title), QStringLiteral("A line."), 3, 1, 0, false};
        const QRectF mark = shelfPersonalityBookMark(c.width);
        const QList<QRectF> lines = shelfPersonalityTitleLines(content, c.width);
        // An empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(lines.isEmpty());
        if (c.oneLine) {
            EXPECT_EQ(lines.size(), 1);
        }
        // Rectangles that merely share an edge do not intersect, so a line may end exactly where
        // the mark begins.
        for (const QRectF &line : lines)
            EXPECT_FALSE(line.intersects(mark)) << line.right() << " reaches the mark at " << mark.left();
    }
}

// Runs the model on a real registry whose stats facet has a hand-held timer, with a fake host and
// navigator around it. The model is declared last and so destroyed first, while the context and
// the registry it uses still exist.
class StatsScreenModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.syncTriggers = std::make_shared<int>(0);
        // The replacement has to be in place before make(), which builds the registry from these
        // options.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.replaceFacet<StatsFacet>([this](ProviderRegistry &registry) {
                StatsFacet::Options o;
                // Stands in for the timer: no time passes by itself. The returned handle is the
                // timer's lifetime, and the test keeps only a weak reference, so `timerHandle`
                // expires as soon as the feed lets go of it.
                o.startTimer = [this](std::chrono::milliseconds, std::function<void()> tick) {
                    minuteTick = std::move(tick);
                    auto handle = std::make_shared<int>(0);
                    timerHandle = handle;
                    return std::shared_ptr<void>(handle);
                };
                return std::make_unique<StatsFacet>(registry, o);
            });
        };
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        model = std::make_unique<StatsScreenModel>();
        // Set before any share, so the pictures are written below the test's own folder, which
        // `temp` manages.
        model->setTemporaryBase(temp.path());
        model->setContext(&context->context);
    }
    // A missing key reads as 0 too, so waiting for 0 would prove nothing; the tests wait for a
    // positive count.
    qint64 figure(const char *key) const
    {
        return model->view().value(QString::fromLatin1(key)).toLongLong();
    }

    test::RegistryFixture fixture;
    test::TempDir temp;
    std::function<void()> minuteTick;
    std::weak_ptr<void> timerHandle;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<StatsScreenModel> model;
};

TEST_F(StatsScreenModelTest, FollowsTheLibraryAndPausesWhileHidden)
{
    // Waiting for the empty state first makes sure that the book appears through a live update and
    // not through the first load.
    ASSERT_TRUE(waitUntil([&] { return model->body() == QStringLiteral("empty"); }));
    fixture.addBook(QStringLiteral("First"));
    ASSERT_TRUE(waitUntil([&] { return model->body() == QStringLiteral("list") && figure("books") == 1; }));

    auto feed = fixture.registry->facet<StatsFacet>().insightsSummaryProvider();
    InsightsSummaryWatch *watch = feed->watch();
    ASSERT_NE(watch, nullptr);
    // Hiding the screen must both pause the watch and drop the timer. The number of loads is noted
    // after the pause, as the baseline for the checks below.
    model->setOnDisplay(false);
    EXPECT_TRUE(watch->isPaused());
    EXPECT_TRUE(timerHandle.expired());
    const int loads = watch->loadsStarted();
    fixture.addBook(QStringLiteral("Second"));
    // The write's notice has arrived, and the quiet time a notice starts (or
    // a load) is over: a load the pause failed to hold back has started.
    ASSERT_TRUE(test::drainDatabase(*fixture.registry->facet<LibraryFacet>().database()));
    ASSERT_TRUE(waitUntil([&] { return !watch->changePending() && !watch->isBusy(); }, std::chrono::seconds(30)));
    // The write happened while hidden, so no load may have started and the view still shows the
    // old count of 1.
    EXPECT_EQ(watch->loadsStarted(), loads);
    EXPECT_EQ(figure("books"), 1);

    model->setOnDisplay(true);
    EXPECT_FALSE(timerHandle.expired());
    // Coming back catches up with a single load. Waiting until the watch is idle as well as for
    // the new count keeps a load still under way from blurring the comparison.
    ASSERT_TRUE(waitUntil([&] { return figure("books") == 2 && !watch->isBusy(); }));
    EXPECT_EQ(watch->loadsStarted(), loads + 1);
}

TEST_F(StatsScreenModelTest, OpensTheTappedPlace)
{
    // The route reaches the navigator unchanged, with its query.
    model->open(QStringLiteral("/tracking?filter=current-loans"));
    EXPECT_EQ(context->navigator.visited, QStringList{QStringLiteral("/tracking?filter=current-loans")});
}

TEST_F(StatsScreenModelTest, SharesThePictureOfTheCard)
{
    ShelfPersonalityCard card;
    card.setTitle(QStringLiteral("The Curious Collector"));
    card.setLine(QStringLiteral("Drawn to Eclectic, guided by many voices."));
    // The height is taken after title and line are set, because they are the content it measures.
    card.setSize(QSizeF(360, card.contentHeight()));
    model->share(&card, QRectF(10, 20, 360, 300));
    // share() returns while the work is still going on; `sharing` covers that time and falls back
    // during the wait below.
    EXPECT_TRUE(model->sharing());
    model->share(&card, QRectF()); // a second press while sharing: nothing
    ASSERT_TRUE(waitUntil([&] { return !model->sharing(); }));
    // One request, carrying the origin of the first press, shows that the second was dropped and
    // not queued.
    ASSERT_EQ(context->ui.shares.size(), 1);
    const ShareRequest &r = context->ui.shares.first();
    EXPECT_EQ(r.text, StatsScreenModel::shareText(QStringLiteral("The Curious Collector")));
    EXPECT_EQ(r.subject, QStringLiteral("My Shelf Personality"));
    EXPECT_EQ(r.mimeTypes, QStringList{QStringLiteral("image/png")});
    EXPECT_EQ(r.origin, QRectF(10, 20, 360, 300));
    ASSERT_EQ(r.files.size(), 1);
    EXPECT_TRUE(r.files.first().endsWith(QStringLiteral("/veltrane-shelf-personality.png")));
    EXPECT_FALSE(r.files.first().startsWith(temp.path() + QStringLiteral("/veltrane-shelf")))
        << "inside the private folder, not straight in the shared one";
    // The file is read after the share has ended, so it must still exist then. Its size is three
    // times the card: 360 * 3 = 1080 pixels wide.
    const QImage written(r.files.first());
    EXPECT_EQ(written.size(), QSize(1080, int(std::round(card.height() * 3))));
    EXPECT_TRUE(context->ui.snackBars.isEmpty());
}

TEST_F(StatsScreenModelTest, AFailedShareShowsItsSnackBar)
{
    ShelfPersonalityCard card;
    card.setSize(QSizeF(360, card.contentHeight()));
    // Makes the fake host refuse the share with its own words. The snack bar must show the model's
    // fixed text instead of "no sheet".
    context->ui.shareFailure = QStringLiteral("no sheet");
    model->share(&card, QRectF());
    ASSERT_TRUE(waitUntil([&] { return !model->sharing(); }));
    ASSERT_EQ(context->ui.snackBars.size(), 1);
    EXPECT_EQ(context->ui.snackBars.first().text, StatsScreenModel::shareFailure);
    EXPECT_EQ(context->ui.snackBars.first().durationMs, 4000);
}

// The view and its host go while the picture is written: nothing is shared,
// and the button does not stay disabled for the next view.
TEST_F(StatsScreenModelTest, AHostGoneDuringAShareFreesTheButton)
{
    ShelfPersonalityCard card;
    card.setSize(QSizeF(360, card.contentHeight()));
    // The host is owned apart from the fixture's context, so that it alone can be destroyed in the
    // middle of a share.
    auto host = std::make_unique<test::FakeUiHost>();
    test::FakeNavigator navigator;
    ScreenContext hosted(fixture.registry.get(), host.get(), &navigator);
    model->setContext(&hosted);
    model->share(&card, QRectF());
    ASSERT_TRUE(model->sharing());
    // Destroyed before the wait, so the rest of the share finds its host already gone. `sharing`
    // must still become false.
    host.reset();
    ASSERT_TRUE(waitUntil([&] { return !model->sharing(); }));

    // Moves the model off `hosted`, a local that dies before the model does, and gives the second
    // share a living host.
    model->setContext(&context->context);
    model->share(&card, QRectF());
    ASSERT_TRUE(waitUntil([&] { return !model->sharing(); }));
    // Exactly one: the second share went through, and the abandoned one was not delivered late to
    // the new host.
    EXPECT_EQ(context->ui.shares.size(), 1);
}

TEST_F(StatsScreenModelTest, LeavingDuringAShareShowsNothing)
{
    ShelfPersonalityCard card;
    card.setSize(QSizeF(360, card.contentHeight()));
    model->share(&card, QRectF());
    // The screen is left while the share is under way. It still has to finish, so that `sharing`
    // is cleared, but neither a share sheet nor an error may appear over another screen.
    model->setOnDisplay(false);
    ASSERT_TRUE(waitUntil([&] { return !model->sharing(); }));
    EXPECT_TRUE(context->ui.shares.isEmpty());
    EXPECT_TRUE(context->ui.snackBars.isEmpty());
}

} // namespace
} // namespace veltrane

namespace veltrane {

// A library whose one copy holds a mebibyte in every text: its author and
// genre lead the rank lists and the personality line, and it may be the
// next read; all of them show the start of the text.
TEST_F(StatsScreenModelTest, ACopyOfMebibyteTextsShowsTheStartOfEach)
{
    // The copy is written straight to the database, so the model learns of it through the live
    // feed. The long timeout allows for the size of the texts.
    const test::LongTextCopy copy =
        test::sql(*fixture.registry->facet<LibraryFacet>().database(), test::writeLongTextCopy);
    ASSERT_TRUE(waitUntil([&] { return model->body() == QStringLiteral("list") && figure("books") == 1; },
                          std::chrono::seconds(30)));
    const test::LongestText longest = test::longestShownText(*model);
    // Looks at the longest of the texts shown and names its place on failure, so a text that is
    // not cut can be found.
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();

    const QVariantMap view = model->view();
    // value(0) gives an empty text when the list has no entry, where at(0) would abort the whole
    // run.
    const QString author = view.value(QStringLiteral("topAuthors")).toList().value(0).toMap().value("text").toString();
    const QString genre = view.value(QStringLiteral("topGenres")).toList().value(0).toMap().value("text").toString();
    EXPECT_TRUE(test::showsStartOf(author, copy.book.authors, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(genre, copy.book.categories, kShownLineLength));
    const QString line = view.value(QStringLiteral("personalityLine")).toString();
    // The line must repeat the shortened names from the lists, not the full texts.
    EXPECT_TRUE(line.startsWith(QStringLiteral("Drawn to ") + genre + QStringLiteral(", guided by ") + author));

    // The next read, shown with a Book of the same texts.
    InsightsSummary summary;
    // present() is called directly here, because the feed need not choose this copy as the next
    // read.
    summary.owned = 1;
    summary.nextRead = copy.book;
    const QVariantMap next = StatsScreenModel::present(summary).value(QStringLiteral("nextRead")).toMap();
    EXPECT_TRUE(test::showsStartOf(next.value("title").toString(), copy.book.title, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(next.value("authors").toString(), copy.book.authors, kShownLineLength));
}

} // namespace veltrane
