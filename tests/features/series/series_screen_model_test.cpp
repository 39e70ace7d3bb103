// The series screen's model on a registry: cards that follow the library
// in place, the back-fill and its messages, and the bell on the local
// library and on the signed-in account's own.
#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/models/book.h"
#include "data/models/library_scope.h"
#include "features/series/series_screen_model.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "support/model_tester.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/fake_lookup_server.h"
#include "support/fake_screen_context.h"
#include "support/database_sql.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/text.h"
#include "support/registry_fixture.h"
#include "support/replies.h"
#include "util/async.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace veltrane {
namespace {

using test::runTask;
using test::waitUntil;

// The snack bar text expected when the bell is pressed in the local library.
const QString kGeneralServiceText =
    QStringLiteral("The service is unavailable. Your local changes are safe; try again later.");

// A valid ISBN-13 for `n`.
QString seriesIsbn(int n)
{
    // Eight fixed digits and `n` padded to four give the twelve digits before the check digit. `n`
    // must stay within 0 to 9999: a fifth digit would make the number too long.
    QString digits = QStringLiteral("97800000%1").arg(n, 4, 10, QLatin1Char('0'));
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += (digits[i].unicode() - '0') * (i % 2 ? 3 : 1);
    // The weights are 1 and 3 in turn. For n = 1 the digits 978000000001 sum to 9 + 21 + 8 + 3 =
    // 41, so the check digit is 9. For n = 4 the sum is 50, and the outer % 10 turns the 10 into
    // 0.
    return digits + QString::number((10 - sum % 10) % 10);
}

// Each test calls open() itself, because it first decides whether to sign in and scripts the
// servers the model will ask. Books are then written to the library behind the model's back, and
// the test waits for the cards to follow.
class SeriesScreenModelTest : public ::testing::Test {
protected:
    void open(bool signIn = false)
    {
        // `signIn` is captured by value because the fixture keeps this function after open() has
        // returned. Signed in, the clients come from the account server; otherwise from the lookup
        // fake, with the account server trusted as well.
        fixture.configure = [this, signIn](ProviderRegistry::Options &options) {
            if (signIn)
                options.httpClient = server.clientFactory();
            else
                options.httpClient = [this] { return lookup.newClientTrustingAlso(server.https()); };
            // Both addresses lead to the fake account server in either mode, so a request made
            // from the local library would be counted there too.
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
            options.lookup = lookup.settings();
        };
        fixture.syncTriggers = std::make_shared<int>(0);
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        // The order is fixed: a library must be open before the auth controller is used, and the
        // account's own library is opened only after the login has succeeded.
        if (signIn) {
            ASSERT_NE(fixture.registry->facet<AccountFacet>().authController(), nullptr);
            ASSERT_TRUE(runTask(fixture.registry->facet<AccountFacet>().authController()->login(test::FakeProductServer::fixtureEmail(),
                                                                           test::FakeProductServer::fixturePassword())));
            ASSERT_TRUE(fixture.openOn(accountLibrary()));
        }
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        model = std::make_unique<SeriesScreenModel>();
        // The tester is attached before setContext(), so it also watches the first filling of the
        // cards.
        cardsTester = std::make_unique<test::ModelTester>(model->cards());
        model->setContext(&context->context);
    }
    // The id is put together from the same origin that was given to the registry as its server
    // address, so it names the library of the account that has just logged in.
    QString accountLibrary() const
    {
        return LibraryScope::account(LibraryScope::normalizeApiBase(server.origin()),
                                     test::FakeAccountServer::fixtureUserId())
            .id();
    }
    // Writes through the fixture, not through the model, so the cards change only when the model
    // hears of it: callers wait for that. The returned book carries the id it was stored under.
    // Without a series the copy belongs to no card.
    Book add(const QString &title, std::optional<QString> series, std::optional<double> number,
             BookList list = BookList::library, std::optional<QString> isbn = std::nullopt)
    {
        ManualBookEntry entry;
        entry.series = std::move(series);
        entry.seriesIndex = number;
        entry.isbn = std::move(isbn);
        return fixture.addBook(title, list, entry);
    }
    QString cardSeries(int row) const { return model->cards()->card(row).series; }
    QStringList snackTexts() const
    {
        QStringList out;
        for (const SnackBarRequest &snack : context->ui.snackBars)
            out.append(snack.text);
        return out;
    }

    // Destroyed in reverse: the tester before the model whose cards it watches, then the model,
    // its context and the registry, and the two servers after all their clients.
    test::FakeAccountServer server;
    test::FakeLookupServer lookup;
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<SeriesScreenModel> model;
    std::unique_ptr<test::ModelTester> cardsTester;
};

TEST_F(SeriesScreenModelTest, CardsFollowTheLibraryInPlace)
{
    open();
    // The first, empty list must have arrived before books are added, so that "empty" is seen as a
    // state of its own.
    ASSERT_TRUE(waitUntil([&] { return model->body() == QStringLiteral("empty"); }));
    add(QStringLiteral("Mort"), QStringLiteral("Discworld"), 4);
    add(QStringLiteral("The Colour of Magic"), QStringLiteral("Discworld"), 1);
    // Waits for both tiles, since the card may appear after the first of the two adds.
    ASSERT_TRUE(waitUntil([&] { return model->cardCount() == 1 && model->cards()->card(0).tiles.size() == 2; }));
    EXPECT_EQ(model->body(), QStringLiteral("cards"));
    // Owned are 1 and 4, so the gaps between them are 2 and 3.
    EXPECT_EQ(model->cards()->card(0).pills, (QStringList{"Not owned #2", "Not owned #3"}));

    SeriesCardsModel *cards = model->cards();
    // Kept so that later checks can compare the pointer: the same object means that the card's
    // tile list was updated and not replaced.
    SeriesTilesModel *discworldTiles = cards->tilesOf(0);
    // The spies start after the first card is there, so they count only what the next two adds
    // cause.
    QSignalSpy resets(cards, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(cards, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(cards, &QAbstractItemModel::dataChanged);

    // A volume of a series shown: its card changes, no card is made anew.
    add(QStringLiteral("The Light Fantastic"), QStringLiteral("Discworld"), 2);
    ASSERT_TRUE(waitUntil([&] { return cards->card(0).tiles.size() == 3; }));
    // With 1, 2 and 4 owned only number 3 is left.
    EXPECT_EQ(cards->card(0).pills, QStringList{"Not owned #3"});
    EXPECT_EQ(cards->card(0).subtitle, QStringLiteral("3 books · 3 owned"));
    EXPECT_EQ(cards->tilesOf(0), discworldTiles);
    EXPECT_EQ(inserted.size(), 0);
    // At least one: the number of signals an update is split into is not fixed.
    EXPECT_GE(changed.size(), 1);

    // A new series before it in order: one row inserted at its place.
    add(QStringLiteral("Anathem"), QStringLiteral("Anathem"), std::nullopt, BookList::wishlist);
    ASSERT_TRUE(waitUntil([&] { return model->cardCount() == 2; }));
    EXPECT_EQ(cardSeries(0), QStringLiteral("Anathem"));
    EXPECT_EQ(cardSeries(1), QStringLiteral("Discworld"));
    ASSERT_EQ(inserted.size(), 1);
    // The arguments of rowsInserted are parent, first and last, so [1] is the first new row:
    // "Anathem" goes in above "Discworld".
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    // Discworld has moved from row 0 to row 1 and brought its tile model along.
    EXPECT_EQ(cards->tilesOf(1), discworldTiles);
    EXPECT_EQ(resets.size(), 0);
    // A wishlist copy counts as a book of the series but not as an owned one.
    EXPECT_EQ(cards->card(0).subtitle, QStringLiteral("1 book · 0 owned"));

    // A tile opens its copy.
    model->openBook(cards->tilesOf(1)->tiles()[0].bookId);
    EXPECT_EQ(context->navigator.visited,
              QStringList{QStringLiteral("/book/") + QString::number(cards->tilesOf(1)->tiles()[0].bookId)});
}

// A write to one copy changes its own card and no other; a write to a field
// no card shows changes none. Each case is a field a card is made from.
TEST_F(SeriesScreenModelTest, AWriteChangesOnlyTheCardOfItsCopy)
{
    open();
    add(QStringLiteral("Anathem"), QStringLiteral("Anathem"), 1);
    const Book mort = add(QStringLiteral("Mort"), QStringLiteral("Discworld"), 4);
    add(QStringLiteral("The Colour of Magic"), QStringLiteral("Discworld"), 1);
    ASSERT_TRUE(waitUntil([&] { return model->cardCount() == 2 && model->cards()->card(1).tiles.size() == 2; }));
    SeriesCardsModel *cards = model->cards();
    // The cases write straight to the database, as a change from elsewhere in the program would.
    AppDatabase *db = fixture.registry->facet<LibraryFacet>().database().get();

    // The cases build on each other: each starts from the copy as the one before left it, so
    // "Sold" and "Mort!" stay in the later expectations. Moving a case means rewriting the tiles
    // after it.
    const struct {
        const char *what;
        std::function<void(Book &)> change;
        // The Discworld card afterwards: its subtitle, Mort's tile.
        QString subtitle;
        // The id, the title, the line under it, the cover address and the cover file. A whole
        // number is written without decimals, #4, a fractional one as #2.5. On the wishlist
        // "Wanted" takes the place of "Sold"; the owned count stays at 1, since a sold copy was
        // already left out of it.
        SeriesTile mortTile;
    } cases[] = {
        {"reading status", [](Book &b) { b.status = ReadingStatus::read; }, "2 books · 2 owned",
         {mort.id, "Mort", "#4 · Owned · read", "", ""}},
        {"ownership", [](Book &b) { b.ownershipState = OwnershipState::sold; }, "2 books · 1 owned",
         {mort.id, "Mort", "#4 · Sold", "", ""}},
        {"title", [](Book &b) { b.title = QStringLiteral("Mort!"); }, "2 books · 1 owned",
         {mort.id, "Mort!", "#4 · Sold", "", ""}},
        {"cover address", [](Book &b) { b.coverUrl = QStringLiteral("https://c.example/m.jpg"); },
         "2 books · 1 owned", {mort.id, "Mort!", "#4 · Sold", "https://c.example/m.jpg", ""}},
        {"cover file", [](Book &b) { b.localCoverPath = QStringLiteral("covers/m.jpg"); }, "2 books · 1 owned",
         {mort.id, "Mort!", "#4 · Sold", "https://c.example/m.jpg", "covers/m.jpg"}},
        {"number", [](Book &b) { b.seriesIndex = 2.5; }, "2 books · 1 owned",
         {mort.id, "Mort!", "#2.5 · Sold", "https://c.example/m.jpg", "covers/m.jpg"}},
        {"list", [](Book &b) { b.list = BookList::wishlist; }, "2 books · 1 owned",
         {mort.id, "Mort!", "#2.5 · Wanted", "https://c.example/m.jpg", "covers/m.jpg"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // New spies for each case, so that a count belongs to this write alone.
        QSignalSpy cardChanges(cards, &QAbstractItemModel::dataChanged);
        QSignalSpy anathemTiles(cards->tilesOf(0), &QAbstractItemModel::dataChanged);
        // Read afresh each time, because updateBook() is given a whole book: an older copy would
        // put back the values of earlier cases.
        Book book = *runTask(toTask(db->getById(mort.id)));
        tc.change(book);
        ASSERT_TRUE(runTask(toTask(db->updateBook(book))));
        // Waits for a tile equal in all its fields, so a half-updated one doesn't pass.
        ASSERT_TRUE(waitUntil([&] { return cards->tilesOf(1)->tiles().contains(tc.mortTile); }));
        EXPECT_EQ(cards->card(1).subtitle, tc.subtitle);
        EXPECT_EQ(anathemTiles.size(), 0);
        // The first argument of dataChanged is the top left index. However many signals came, each
        // has to start at row 1, the Discworld card.
        for (const QList<QVariant> &change : cardChanges)
            EXPECT_EQ(change[0].value<QModelIndex>().row(), 1);
    }

    // Notes are on no card: the list comes again, nothing changes.
    QSignalSpy arrived(model.get(), &SeriesScreenModel::booksChanged);
    QSignalSpy cardChanges(cards, &QAbstractItemModel::dataChanged);
    QSignalSpy discworldTiles(cards->tilesOf(1), &QAbstractItemModel::dataChanged);
    Book book = *runTask(toTask(db->getById(mort.id)));
    book.notes = QStringLiteral("Signed");
    ASSERT_TRUE(runTask(toTask(db->updateBook(book))));
    ASSERT_TRUE(waitUntil([&] { return arrived.size() > 0; }));
    EXPECT_EQ(cardChanges.size(), 0);
    EXPECT_EQ(discworldTiles.size(), 0);
    EXPECT_EQ(cards->card(1).subtitle, QStringLiteral("2 books · 1 owned"));
}

TEST_F(SeriesScreenModelTest, TheBackFillRunsOnceAfterTheFirstFrameAndTellsWhatChanged)
{
    // The series and number stand only in the title of the lookup's answer. The copies are added
    // with an ISBN and no series, so a card can come only from the back-fill.
    for (int i = 1; i <= 12; ++i)
        lookup.found(seriesIsbn(i), QStringLiteral("Volume (Harbour Saga, #%1)").arg(i));
    open();
    for (int i = 1; i <= 12; ++i)
        add(QStringLiteral("Volume %1").arg(i), std::nullopt, std::nullopt, BookList::library, seriesIsbn(i));

    QSignalSpy running(model.get(), &SeriesScreenModel::enrichingChanged);
    model->firstFrameShown();
    // True as soon as the call returns, so the wait below can't end before the run has begun.
    EXPECT_TRUE(model->enriching());
    model->firstFrameShown(); // only the first frame starts it
    model->refreshMetadata(); // joins nothing: a run is under way
    ASSERT_TRUE(waitUntil([&] { return !model->enriching(); }, std::chrono::seconds(20)));
    // One change to true and one to false. A second run, from the repeated first frame or from the
    // refresh, would have made four.
    EXPECT_EQ(running.size(), 2);
    EXPECT_EQ(model->statusMessage(), QStringLiteral("Updated 12 books with series metadata."));
    // The run can end before the cards have followed the library, so they get a wait of their own.
    ASSERT_TRUE(waitUntil([&] { return model->cardCount() == 1 && model->cards()->card(0).tiles.size() == 12; }));
    EXPECT_EQ(cardSeries(0), QStringLiteral("Harbour Saga"));

    // Every record is fresh now: nothing is asked again.
    const int asked = lookup.server().count(test::FakeLookupServer::kVolumesPath);
    // The message is dropped when a run starts. Recorded as published: a run
    // with nothing to ask can end before refreshMetadata() returns.
    QStringList shown;
    QObject::connect(model.get(), &SeriesScreenModel::statusMessageChanged, model.get(),
                     [&] { shown << model->statusMessage(); });
    model->refreshMetadata();
    ASSERT_TRUE(waitUntil([&] { return !model->enriching(); }));
    // First the old message is cleared, then the new one is set. Looking only at the end would
    // miss the empty one in between.
    EXPECT_EQ(shown, (QStringList{QString(), QString::fromUtf8(SeriesScreenModel::kUpToDate)}));
    EXPECT_EQ(lookup.server().count(test::FakeLookupServer::kVolumesPath), asked);
}

TEST_F(SeriesScreenModelTest, TheBellInTheLocalLibraryShowsTheGeneralTextAndStaysAsItWas)
{
    open();
    add(QStringLiteral("Mort"), QStringLiteral("Discworld"), 4);
    ASSERT_TRUE(waitUntil([&] { return model->cardCount() == 1; }));
    // Runs the tap's task to its end, so the checks after it need no wait.
    runTask(model->_toggleWatching(QStringLiteral("Discworld")));
    EXPECT_EQ(snackTexts(), QStringList{kGeneralServiceText});
    EXPECT_FALSE(model->isWatched(QStringLiteral("Discworld")));
    // The local library has no account to watch with, so the tap is turned down before a request
    // is sent.
    EXPECT_EQ(server.count("/api/series-watch.php"), 0);
}

TEST_F(SeriesScreenModelTest, TheAccountsWatchedSetIsLoadedOnceAndTheBellChangesIt)
{
    // Set before open(), because the model asks for the list once it has its context.
    server.setWatchedSeries({QStringLiteral("Discworld")});
    open(true);
    ASSERT_TRUE(waitUntil([&] { return model->isWatched(QStringLiteral("Discworld")); }));
    add(QStringLiteral("Mort"), QStringLiteral("Discworld"), 4);
    // The space at the end of "Dune " is deliberate: the name has to reach the server and come
    // back exactly as stored, without trimming.
    add(QStringLiteral("Dune"), QStringLiteral("Dune "), 1);
    ASSERT_TRUE(waitUntil([&] { return model->cardCount() == 2; }));
    // Taken once both rows are there. Plain indexes don't follow moved rows; they hold here
    // because the taps change only roles.
    const QModelIndex discworld = model->cards()->index(0);
    const QModelIndex dune = model->cards()->index(1);
    EXPECT_TRUE(discworld.data(SeriesCardsModel::WatchedRole).toBool());
    EXPECT_FALSE(dune.data(SeriesCardsModel::WatchedRole).toBool());

    // One tap in each direction: "Dune " becomes watched and "Discworld" stops being so, which
    // leaves just "Dune " on the server.
    runTask(model->_toggleWatching(QStringLiteral("Dune ")));
    runTask(model->_toggleWatching(QStringLiteral("Discworld")));
    EXPECT_EQ(server.watchedSeries(), QStringList{"Dune "});
    EXPECT_TRUE(dune.data(SeriesCardsModel::WatchedRole).toBool());
    EXPECT_FALSE(discworld.data(SeriesCardsModel::WatchedRole).toBool());

    // A refusal leaves the bell as it was.
    server.script("/api/series-watch.php", test::ScriptStep::json(test::reply("error-rate-limited"), 429));
    // "Dune " is watched, so this tap would end the watching; refused with 429, it must leave the
    // bell on and say why.
    runTask(model->_toggleWatching(QStringLiteral("Dune ")));
    EXPECT_TRUE(model->isWatched(QStringLiteral("Dune ")));
    EXPECT_EQ(snackTexts(), QStringList{"Too many requests. Wait a moment and try again."});
    EXPECT_EQ(server.count("/api/series-watch.php"), 4); // the list once, three taps
}

// A copy whose series and title hold a mebibyte: its card and tile show
// the start of each, and the bell, pressed on the name as shown, watches
// the series by its whole name.
TEST_F(SeriesScreenModelTest, ALongSeriesIsShownCutAndWatchedByItsWholeName)
{
    open(true);
    // The copy is written directly into the database and returned, so the test has the whole texts
    // to compare the cut ones with.
    const test::LongTextCopy copy =
        test::sql(*fixture.registry->facet<LibraryFacet>().database(), test::writeLongTextCopy);
    add(QStringLiteral("Mort"), QStringLiteral("Discworld"), 4);
    ASSERT_TRUE(waitUntil([&] { return model->cardCount() == 2; }));

    const test::LongestText longest = test::longestShownText(*model);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
    // Finds the long series by excluding the other card, so the test doesn't depend on how the two
    // names sort.
    const int row = cardSeries(0) == QStringLiteral("Discworld") ? 1 : 0;
    const QModelIndex card = model->cards()->index(row);
    const QString shownSeries = card.data(SeriesCardsModel::SeriesRole).toString();
    EXPECT_TRUE(test::showsStartOf(shownSeries, *copy.book.series, kShownLineLength));
    // The tiles are reached through the role as a QObject, the way a view gets them, and so are
    // their titles.
    const auto *tiles = qobject_cast<QAbstractItemModel *>(card.data(SeriesCardsModel::TilesRole).value<QObject *>());
    ASSERT_NE(tiles, nullptr);
    EXPECT_TRUE(test::showsStartOf(tiles->index(0, 0).data(SeriesTilesModel::TitleRole).toString(), copy.book.title,
                                   kShownLineLength));

    // Hands over the cut name, as a press on the card does; the model has to find the whole name
    // that belongs to it.
    model->toggleWatching(shownSeries);
    ASSERT_TRUE(waitUntil([&] { return !server.watchedSeries().isEmpty(); }));
    EXPECT_TRUE(server.watchedSeries() == QStringList{*copy.book.series}) << "not watched by its whole name";
    // The server knows of the change before its reply is back, so the bell on the card is waited
    // for separately.
    ASSERT_TRUE(waitUntil([&] { return card.data(SeriesCardsModel::WatchedRole).toBool(); }));
    // A short name is shown uncut and passes through the same call unchanged.
    model->toggleWatching(QStringLiteral("Discworld"));
    ASSERT_TRUE(waitUntil([&] { return server.watchedSeries().size() == 2; }));
    // The tap's reply has come back too: nothing of it is in flight when
    // the test ends.
    const QModelIndex other = model->cards()->index(1 - row);
    ASSERT_TRUE(waitUntil([&] { return other.data(SeriesCardsModel::WatchedRole).toBool(); }));
}

} // namespace
} // namespace veltrane
