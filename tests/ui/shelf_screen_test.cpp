// The shelf screen of the real application over a generated library of 250
// copies (a few with cover files, some on loan, two copies of one book),
// under Xvfb: the grid, header, pager and chips, the empty states, pictures
// in both themes, and a card's removal with Undo end to end.
#include "app/library_bootstrap_model.h"
#include "app/qml_engine_setup.h"
#include "app/veltrane_app_model.h"
#include "data/db/app_database.h"
#include "data/account/auth_controller.h"
#include "data/db/connection.h"
#include "platform/desktop_settings.h"
#include "data/books/book_repository.h"
#include "data/covers/cover_asset_store.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "util/json.h"
#include "features/shelf/shelf_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "theme/app_theme.h"
#include "util/crypto.h"

#include <QCoroFuture>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>

#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::visibleItems;
using veltrane::test::waitUntil;

namespace {

// Walks the visual tree below item depth first and appends the visible book cards to out. Parts of
// a card such as "book-card-title" share the name prefix, so a card is recognised by the whole
// number that follows it.
void collectCards(QQuickItem *item, QList<QQuickItem *> &out)
{
    const QString name = item->objectName();
    bool isId = false;
    // The prefix is ten characters long: "book-card-42" leaves "42", which parses, while
    // "book-card-title" leaves "title", which does not and keeps isId false.
    if (name.startsWith(QStringLiteral("book-card-")))
        name.mid(10).toLongLong(&isId);
    if (isId && item->isVisible())
        out.append(item);
    // The walk goes on below a match and below hidden items too; a child of a hidden item reports
    // itself as not visible, so it is not collected.
    for (QQuickItem *child : item->childItems())
        collectCards(child, out);
}

// A missing item reads as an empty string, so a comparison with an expected text fails with a
// message instead of crashing the test run. Where the expected text is itself empty, the item has
// to be checked for null first.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// A plain cover picture: a coloured board with a pale band.
QByteArray coverPng(QColor colour)
{
    QImage image(240, 360, QImage::Format_RGB32);
    image.fill(colour);
    {
        // The inner scope ends the painter before the image is saved; an image should not be read
        // while a painter is still active on it.
        QPainter p(&image);
        p.fillRect(QRect(24, 120, 192, 60), QColor(0xF4, 0xF1, 0xEB));
    }
    QByteArray bytes;
    // The buffer writes straight into bytes, so the encoded PNG is ready to return once save is
    // done.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The generated library and the copies the test looks at: the five newest
// on the shelf (page 1 starts with them).
struct ShelfLibrary {
    // Counted after the rows were adjusted, so it is the total that the header is expected to
    // show.
    qint64 shelfTotal = 0;    // Library copies on the shelf
    qint64 loaned = 0;        // copies out on loan (not on the shelf)
    // Newest copy first. Its first entry heads page 1, so the tests wait for that card as the sign
    // that the first page is on screen.
    QList<qint64> covered;    // copies with a cover file
    // The lower id also has a cover file, being the third of the covered copies; the higher one
    // has none.
    qint64 twinLow = 0;       // two copies of one book, by ISBN
    qint64 twinHigh = 0;
    // Has neither a cover file nor a second copy, so it also serves as the example for the
    // placeholder and for a card without a copy label.
    qint64 removable = 0;     // the card the removal test deletes
    QString removableTitle;
};

// Generates the books, then adjusts a handful of rows so that the tests know what page 1 holds.
// Cover files go under folder, and the returned ids and counts describe the finished database.
ShelfLibrary fillLibrary(Connection &c, const QString &folder)
{
    test::LibraryProfile profile;
    profile.copies = 250;
    // A fixed seed asks for the same library on each run, so counts and title lengths do not shift
    // between runs.
    profile.seed = 4711;
    // With no wishlist copies the Wishlist page shows its empty state, and with no departed or
    // removed ones the copies divide into shelf and loan.
    profile.wishlistPercent = 0;
    profile.loanedPercent = 5;
    profile.departedPercent = 0;
    profile.removedPercent = 0;
    test::generateLibrary(c, profile);

    ShelfLibrary out;
    c.transaction([&] {
        // No picture from the network: covers come from files or are drawn.
        c.execute("UPDATE books SET cover_url=NULL, local_cover_path=NULL");
        // Ordering by id makes the choice repeatable and guarantees that ids[2] is lower than
        // ids[3], which the twin labels depend on. The code below indexes up to ids[4], so five
        // matching rows are needed.
        const std::vector<qint64> ids = c.queryList(
            "SELECT id FROM books WHERE deleted=0 AND list=0 AND ownership_state=0 ORDER BY id LIMIT 5",
            [](Statement &s) { return s.int64(0); });
        // Taken over the whole table, loaned copies included, so the times set below are later
        // than any generated one.
        const qint64 newest = *c.queryInt64("SELECT MAX(created_at) FROM books");
        // Distinct times give the five a fixed order: with five ids the first gets newest + 5 and
        // the last newest + 1, so ids[0] leads the shelf.
        for (size_t i = 0; i < ids.size(); ++i)
            c.execute("UPDATE books SET created_at=?1 WHERE id=?2", newest + qint64(ids.size() - i), ids[i]);

        const QList<QColor> colours = {QColor(0x8E, 0x24, 0x2E), QColor(0x1F, 0x4E, 0x79), QColor(0x2E, 0x6B, 0x3A)};
        for (int i = 0; i < 3; ++i) {
            // The file is named after the hash of its content. The three colours give three
            // different pictures and so three different files.
            const QByteArray png = coverPng(colours[i]);
            const QString name = QStringLiteral("assets/%1.png").arg(sha256Hex(png));
            QDir(folder).mkpath(QStringLiteral("assets"));
            QFile file(QDir(folder).filePath(name));
            // A short write counts as a failure too. Throwing stops the setup here, rather than
            // letting a test fail later over a cover that was never there.
            if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
                throw std::runtime_error("cover file not written");
            // The row stores the path relative to the library folder, not an absolute one.
            c.execute("UPDATE books SET local_cover_path=?1 WHERE id=?2", name, ids[size_t(i)]);
            out.covered.append(ids[size_t(i)]);
        }
        // The fourth copy is a second copy of the third's book.
        c.execute("UPDATE books SET isbn=(SELECT isbn FROM books WHERE id=?1), "
                  "title=(SELECT title FROM books WHERE id=?1), authors=(SELECT authors FROM books WHERE id=?1) "
                  "WHERE id=?2",
                  ids[2], ids[3]);
        out.twinLow = ids[2];
        out.twinHigh = ids[3];
        out.removable = ids[4];
        out.removableTitle = *c.queryText("SELECT title FROM books WHERE id=?1", ids[4]);
        // Read at the end of the transaction, so the figures include the changes above. Loaned
        // copies have another ownership state and are counted apart.
        out.shelfTotal = *c.queryInt64("SELECT COUNT(*) FROM books WHERE deleted=0 AND list=0 AND ownership_state=0");
        out.loaned = *c.queryInt64("SELECT COUNT(*) FROM books WHERE deleted=0 AND ownership_state=1");
        return 0;
    });
    return out;
}

// Creates the library on disk before the application starts. The path is taken by value because a
// coroutine may outlive its caller's temporaries. The database object is local to the coroutine
// and is destroyed when it finishes, so this handle is gone before the window opens.
QCoro::Task<ShelfLibrary> prepareLibrary(QString documents)
{
    // The last folder name is the library id that the sign-in test passes to openOn.
    const QString folder = QDir(documents).filePath(QStringLiteral("libraries/local-v1"));
    QDir().mkpath(folder);
    AppDatabase db(QDir(folder).filePath(QStringLiteral("library.sqlite")));
    auto job = db.run([](Connection &c, const QString &f) { return fillLibrary(c, f); }, folder);
    co_return co_await job;
}

// Reads the stored flag through the application's own database, to tell a real removal from a card
// that merely left the screen. The row has to exist, as the result is dereferenced; a removed copy
// keeps its row with the flag at 1. Holding the shared pointer by value keeps the database alive
// while the job runs.
QCoro::Task<qint64> deletedFlag(std::shared_ptr<AppDatabase> db, qint64 id)
{
    auto job = db->run([](Connection &c, qint64 book) { return *c.queryInt64("SELECT deleted FROM books WHERE id=?1", book); },
                       id);
    co_return co_await job;
}

// Builds a library on disk and opens the real window over it, anew for each test, since the test
// framework creates a fresh fixture object every time. The helpers look items up by object name at
// the moment of the call, because pages and cards are rebuilt while a test runs; a null result
// means that the item is not visible.
class ShelfScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    // The order matters: the library must be on disk before the window opens, because the
    // application then finds it as its own. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        AppTheme::loadFonts();
        library = test::runTask(prepareLibrary(fixture.docs.path()), std::chrono::seconds(60));
        ASSERT_GT(library.loaned, 0);
        // Between 201 and 300 copies make exactly three pages of 100: a first, a middle and a last
        // one. The paging test relies on this when it expects the third page to run from 201 to
        // the total.
        ASSERT_GT(library.shelfTotal, 200);
        ASSERT_LE(library.shelfTotal, 300);
        // Start-up counts as done when the newest copy's card is visible, not merely when a window
        // exists.
        const ::testing::AssertionResult started = openWindow(
            {.ready = [this] { return card(library.covered.first()) != nullptr; }, .timeout = std::chrono::seconds(60)});
        // Two kinds of failure are told apart. Without a window there is nothing to photograph, so
        // the message alone is reported; with one, a picture and the model's state, total and
        // error text show how far the shelf came.
        if (!started) {
            ASSERT_NE(window, nullptr) << started.message();
            shoot(QStringLiteral("shelf-start-failure"));
            ShelfScreenModel *model = shelf();
            FAIL() << started.message() << ": the shelf never showed its first page: "
                   << (model ? QStringLiteral("state %1, total %2, %3")
                                   .arg(int(model->pageState()))
                                   .arg(model->total())
                                   .arg(model->errorText())
                                   .toStdString()
                             : std::string("no shelf screen"));
        }
    }

    // Returns null when the copy has no visible card, for instance because it is on another page.
    // The tests use that in both directions, to wait for a card and to see it gone.
    QQuickItem *card(qint64 id) const { return visibleItem(window, QStringLiteral("book-card-%1").arg(id)); }

    // Finds the model behind whichever shelf page is visible, trying the Library before the
    // Wishlist. A page whose screen property holds no such model is passed over, and null means
    // that no shelf is showing.
    ShelfScreenModel *shelf() const
    {
        for (const char *name : {"shelf-page-library", "shelf-page-wishlist"})
            for (QQuickItem *page : visibleItems(window, QString::fromLatin1(name)))
                if (auto *model = page->property("screen").value<ShelfScreenModel *>())
                return model;
        return nullptr;
    }

    void settle(std::chrono::milliseconds extra = std::chrono::milliseconds(400)) { settleWindow(window, extra); }

    // Settles the window first, so that a picture does not catch a page halfway through a change.
    void shoot(const QString &name)
    {
        settle();
        saveScreenshot(window, name);
    }

    HomeShellModel *homeShell() const
    {
        QQuickItem *shell = visibleItem(window, QStringLiteral("home-shell"));
        return shell ? shell->property("shell").value<HomeShellModel *>() : nullptr;
    }

    // Every row of the grid: its cards have the same height, and their
    // covers the same size at the same height, whatever their titles take.
    // Returns whether some row mixes one-line and two-line titles (so the
    // check had something to catch).
    bool expectRowsLineUp(const std::string &what) const
    {
        QList<QQuickItem *> cards;
        collectCards(window->contentItem(), cards);
        // Six cards are one full row at the normal text size. Fewer would leave the comparison
        // with little to compare.
        EXPECT_GE(cards.size(), 6) << what;
        // Cards are grouped by their rounded vertical position in the window: cards at 212.1 and
        // 211.8 both fall into row 212.
        QMap<int, QList<QQuickItem *>> rows;
        for (QQuickItem *c : cards)
            rows[qRound(c->mapToScene({0, 0}).y())].append(c);
        bool mixed = false;
        for (auto row = rows.cbegin(); row != rows.cend(); ++row) {
            // The first card of a row is the measure for the others in it.
            QQuickItem *first = row->first();
            QQuickItem *firstBox = visibleItem(first, QStringLiteral("book-card-cover-box"));
            if (!firstBox) {
                // Recorded as a non-fatal failure, because the fatal assertions need a function
                // returning void and this one returns a result. The remaining rows are still
                // checked.
                ADD_FAILURE() << what << ": no cover in " << first->objectName().toStdString();
                continue;
            }
            QSet<int> titleLines;
            for (QQuickItem *c : *row) {
                const std::string card = what + ", " + c->objectName().toStdString() + " in the row at "
                                         + std::to_string(row.key());
                QQuickItem *box = visibleItem(c, QStringLiteral("book-card-cover-box"));
                if (!box) {
                    ADD_FAILURE() << card << ": no cover";
                    continue;
                }
                // Half a pixel of tolerance absorbs fractional positions and sizes from the
                // layout.
                EXPECT_NEAR(c->height(), first->height(), 0.5) << card;
                EXPECT_NEAR(box->mapToScene({0, 0}).y(), firstBox->mapToScene({0, 0}).y(), 0.5) << card;
                EXPECT_NEAR(box->height(), firstBox->height(), 0.5) << card;
                EXPECT_NEAR(box->width(), firstBox->width(), 0.5) << card;
                if (QQuickItem *title = visibleItem(c, QStringLiteral("book-card-title")))
                    titleLines.insert(title->property("lineCount").toInt());
            }
            // True once a single row holds both kinds: line counts {1, 2} set it, while a row of
            // one-line titles next to a row of two-line titles does not.
            mixed = mixed || (titleLines.contains(1) && titleLines.contains(2));
        }
        return mixed;
    }

    // Compares the grid's present place with an earlier one, to catch a grid that shifts after a
    // rebuild, a page turn or a search.
    void expectAt(QPointF expected, const std::string &what) const
    {
        const QPointF at = firstCardPosition();
        EXPECT_NEAR(at.x(), expected.x(), 0.5) << what;
        EXPECT_NEAR(at.y(), expected.y(), 0.5) << what;
    }

    // Where the first card of the grid sits in the window.
    QPointF firstCardPosition() const
    {
        QQuickItem *grid = visibleItem(window, QStringLiteral("book-grid-view"));
        // No grid on screen gives a position off the window, which cannot match a real one.
        if (!grid)
            return {-1, -1};
        QList<QQuickItem *> cards;
        collectCards(grid, cards);
        QPointF best(1e9, 1e9);
        for (QQuickItem *c : cards) {
            const QPointF at = c->mapToScene({0, 0});
            // Picks the topmost card and, within half a pixel of the same height, the leftmost.
            // With the best at (50, 200), a card at (20, 200.3) replaces it although it lies
            // slightly lower, and one at (300, 199.8) does not.
            if (at.y() < best.y() - 0.5 || (qAbs(at.y() - best.y()) <= 0.5 && at.x() < best.x()))
                best = at;
        }
        return best;
    }

    ShelfLibrary library;
};

} // namespace

// Runs the whole tour once per theme: first page, page turns, a search without hits, the empty
// Wishlist. Each pass ends back on the Library's first page, which is where the next one begins.
TEST_F(ShelfScreenUi, GridHeaderPagerChipsAndEmptyStatesInBothThemes)
{
    const qint64 total = library.shelfTotal;
    // Rounds up to whole pages: 238 copies give (238 + 99) / 100 = 3, and 200 would give 2.
    const QString pages = QString::number((total + 99) / 100);
    // Looks the header up again at each call, so it stays usable after a theme or page change.
    auto header = [&] { return textOf(visibleItem(window, QStringLiteral("shelf-header"))); };
    // "<first>–<last> OF <total> BOOKS"
    auto range = [&](qint64 first, qint64 last) {
        return QString::number(first) + QChar(0x2013) + QString::number(last) + QStringLiteral(" OF ") +
               QString::number(total) + QStringLiteral(" BOOKS");
    };

    // The first grid after start-up, before anything rebuilt it.
    settle();
    // The reference for the position checks that follow in both themes.
    const QPointF startPosition = firstCardPosition();
    ASSERT_GT(startPosition.y(), 0);
    // The result matters just here: without a row mixing title lengths, equal heights would prove
    // nothing. The later calls check the alignment alone.
    EXPECT_TRUE(expectRowsLineUp("start-up")) << "no row mixes one- and two-line titles";

    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        useTheme(mode);
        ShelfScreenModel *model = shelf();
        ASSERT_NE(model, nullptr);
        // The theme change may rebuild the page, so wait for its first card before measuring
        // anything.
        ASSERT_TRUE(waitUntil([&] { return card(library.covered.first()) != nullptr; }));
        settle();
        expectRowsLineUp(theme.toStdString());
        // The grid sits where it sat after start-up.
        expectAt(startPosition, theme.toStdString());

        // Header and pager of the first page; loaned copies are not on the shelf.
        EXPECT_EQ(header(), range(1, 100)) << theme.toStdString();
        QQuickItem *pager = visibleItem(window, QStringLiteral("shelf-pager"));
        ASSERT_NE(pager, nullptr);
        EXPECT_EQ(textOf(visibleItem(pager, QStringLiteral("shelf-jump"))),
                  QStringLiteral("Page 1 of %1 \u00b7 Jump").arg(pages));
        EXPECT_FALSE(visibleItem(pager, QStringLiteral("shelf-previous"))->isEnabled());
        EXPECT_TRUE(visibleItem(pager, QStringLiteral("shelf-next"))->isEnabled());
        // The status chips of the Library, none selected; no removable chips.
        for (int i = 0; i < 3; ++i) {
            QQuickItem *chip = visibleItem(window, QStringLiteral("shelf-status-%1").arg(i));
            ASSERT_NE(chip, nullptr) << i;
            EXPECT_FALSE(chip->property("selected").toBool());
        }
        EXPECT_EQ(visibleItem(window, QStringLiteral("shelf-status-0"))->property("label").toString(),
                  QStringLiteral("Unread"));
        EXPECT_EQ(visibleItem(window, QStringLiteral("shelf-filter-chips")), nullptr);

        // The copies of one book carry their labels, the lower id first.
        EXPECT_EQ(textOf(visibleItem(card(library.twinLow), QStringLiteral("book-card-copy-label"))),
                  QStringLiteral("Copy 1 of 2"));
        EXPECT_EQ(textOf(visibleItem(card(library.twinHigh), QStringLiteral("book-card-copy-label"))),
                  QStringLiteral("Copy 2 of 2"));
        EXPECT_EQ(visibleItem(card(library.removable), QStringLiteral("book-card-copy-label")), nullptr);
        // Cover files are drawn from the library's folder; the rest get the placeholder.
        for (qint64 id : library.covered) {
            // Loading may still be under way when the card appears, so this waits instead of
            // checking once.
            ASSERT_TRUE(waitUntil([&] {
                QQuickItem *c = card(id);
                QQuickItem *a = c ? visibleItem(c, QStringLiteral("book-cover-file-a")) : nullptr;
                QQuickItem *b = c ? visibleItem(c, QStringLiteral("book-cover-file-b")) : nullptr;
                // Status 1 is Image.Ready in Qt Quick. The cover has two image items, and it is
                // enough that one of them has loaded, so the check does not depend on which is in
                // use.
                auto ready = [](QQuickItem *i) { return i && i->property("status").toInt() == 1; };
                return ready(a) || ready(b);
            })) << id;
        }
        EXPECT_NE(visibleItem(card(library.removable), QStringLiteral("book-cover-placeholder")), nullptr);
        shoot(QStringLiteral("shelf-library-%1").arg(theme));

        // The next page, then the last.
        QMetaObject::invokeMethod(visibleItem(pager, QStringLiteral("shelf-next")), "clicked");
        // The click is sent as the button's signal, and the header then tells when the new page
        // has arrived.
        ASSERT_TRUE(waitUntil([&] { return header() == range(101, 200); }))
            << header().toStdString();
        EXPECT_TRUE(visibleItem(pager, QStringLiteral("shelf-previous"))->isEnabled());
        // The newest copy belongs to page 1, so its card must be gone.
        EXPECT_EQ(card(library.covered.first()), nullptr);
        settle();
        expectRowsLineUp(theme.toStdString() + ", page 2");
        expectAt(startPosition, theme.toStdString() + ", page 2");
        QMetaObject::invokeMethod(visibleItem(pager, QStringLiteral("shelf-next")), "clicked");
        ASSERT_TRUE(waitUntil([&] { return header() == range(201, total); }))
            << header().toStdString();
        EXPECT_FALSE(visibleItem(pager, QStringLiteral("shelf-next"))->isEnabled());
        settle();
        expectRowsLineUp(theme.toStdString() + ", last page");
        expectAt(startPosition, theme.toStdString() + ", last page");
        shoot(QStringLiteral("shelf-library-last-page-%1").arg(theme));

        // A search without hits: its chip, the no-match text, and a way back.
        QQuickItem *search = visibleItem(window, QStringLiteral("shelf-search"));
        ASSERT_NE(search, nullptr);
        // The text is set on the model, and the next check shows that the visible field follows
        // it.
        model->setSearchFieldText(QStringLiteral("zzqx no such book"));
        EXPECT_EQ(textOf(search), QStringLiteral("zzqx no such book"));
        ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("shelf-no-rows")) != nullptr; }));
        EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("shelf-no-rows-text"))),
                  QStringLiteral("No books match these filters"));
        // The search went back to the first page.
        EXPECT_EQ(visibleItem(window, QStringLiteral("shelf-return-first")), nullptr);
        QQuickItem *chip = visibleItem(window, QStringLiteral("shelf-chip-search"));
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->property("label").toString(), QStringLiteral("Search: zzqx no such book"));
        EXPECT_EQ(visibleItem(window, QStringLiteral("shelf-empty")), nullptr);
        shoot(QStringLiteral("shelf-search-no-hits-%1").arg(theme));
        // One press has to undo the search fully: the cards return, the field empties and the chip
        // row goes away.
        QMetaObject::invokeMethod(visibleItem(window, QStringLiteral("shelf-clear-filters")), "clicked");
        ASSERT_TRUE(waitUntil([&] { return card(library.covered.first()) != nullptr; }));
        settle();
        expectAt(startPosition, theme.toStdString() + ", after a search");
        EXPECT_EQ(textOf(search), QString());
        EXPECT_EQ(visibleItem(window, QStringLiteral("shelf-filter-chips")), nullptr);

        // The Wishlist holds nothing: its empty state.
        HomeShellModel *shell = homeShell();
        ASSERT_NE(shell, nullptr);
        // The generated library has no wishlist copies, so this page is empty without any filter,
        // unlike the search above, which had its own text for no matches.
        shell->selectDestination(HomeShellModel::Wishlist);
        ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("shelf-empty")) != nullptr; }));
        QQuickItem *empty = visibleItem(window, QStringLiteral("shelf-empty"));
        EXPECT_EQ(textOf(visibleItem(empty, QStringLiteral("empty-shelf-title"))),
                  QStringLiteral("Your wishlist is waiting."));
        EXPECT_EQ(visibleItem(window, QStringLiteral("shelf-status-0")), nullptr);
        EXPECT_EQ(visibleItem(window, QStringLiteral("shelf-pager")), nullptr);
        shoot(QStringLiteral("shelf-wishlist-empty-%1").arg(theme));
        // Returning to the Library puts the next theme's pass on the same starting page.
        shell->selectDestination(HomeShellModel::Library);
        ASSERT_TRUE(waitUntil([&] { return card(library.covered.first()) != nullptr; }));
    }
}

// Follows one copy through removal and Undo, comparing three things at each stage: its card, the
// total in the header and the flag in the database.
TEST_F(ShelfScreenUi, RemovalFromACardWithUndo)
{
    const qint64 total = library.shelfTotal;
    const qint64 id = library.removable;
    auto header = [&] { return textOf(visibleItem(window, QStringLiteral("shelf-header"))); };
    // Compares just the end of the header, such as " OF 237 BOOKS", so the range in front of it
    // does not matter.
    auto totalShown = [&](qint64 n) { return header().endsWith(QStringLiteral(" OF %1 BOOKS").arg(n)); };
    ASSERT_TRUE(totalShown(total)) << header().toStdString();

    // The card's actions sheet, then Delete.
    ASSERT_TRUE(QMetaObject::invokeMethod(card(id), "openSheet"));
    // The sheet opens some time after the call, so its Delete entry is awaited before it is used.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("book-actions-delete")) != nullptr; }));
    EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("book-actions-title"))), library.removableTitle);
    shoot(QStringLiteral("shelf-card-actions-dark"));
    QMetaObject::invokeMethod(visibleItem(window, QStringLiteral("book-actions-delete")), "clicked");

    // The confirmation names the book.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("ui-dialog-action-remove")) != nullptr; }));
    EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("ui-dialog-message"))),
              QStringLiteral("Remove \"%1\" from your collection?").arg(library.removableTitle));
    shoot(QStringLiteral("shelf-remove-confirm-dark"));
    QMetaObject::invokeMethod(visibleItem(window, QStringLiteral("ui-dialog-action-remove")), "clicked");

    // Gone from the shelf and marked deleted; the snack bar offers Undo.
    ASSERT_TRUE(waitUntil([&] { return card(id) == nullptr && totalShown(total - 1); })) << header().toStdString();
    // Read from the database, since a vanished card alone would not show that the removal was
    // stored.
    EXPECT_EQ(test::runTask(deletedFlag(registry->facet<LibraryFacet>().database(), id)), 1);
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("snack-bar-action")) != nullptr; }));
    EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("snack-bar-text"))), QStringLiteral("Removed 1 copy"));
    QQuickItem *undo = visibleItem(window, QStringLiteral("snack-bar-action"));
    EXPECT_EQ(textOf(undo), QStringLiteral("Undo"));
    shoot(QStringLiteral("shelf-removed-snack-bar-dark"));

    QMetaObject::invokeMethod(undo, "clicked");
    // Undo must bring back both the card on this page and the full total, not one of them.
    ASSERT_TRUE(waitUntil([&] { return card(id) != nullptr && totalShown(total); })) << header().toStdString();
    EXPECT_EQ(test::runTask(deletedFlag(registry->facet<LibraryFacet>().database(), id)), 0);
    EXPECT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("snack-bar")) == nullptr; }));
}

// The desktop asks for large text: the shelf takes its large-text layout,
// with larger type, in both themes.
TEST_F(ShelfScreenUi, LargeTextFromTheDesktopInBothThemes)
{
    settle();
    QQuickItem *grid = visibleItem(window, QStringLiteral("book-grid"));
    ASSERT_NE(grid, nullptr);
    // The starting point: without six columns at normal size, the later change to four would say
    // nothing.
    EXPECT_EQ(grid->property("columns").toInt(), 6);

    // The source is declared before the settings object that points to it, so it is destroyed
    // after it.
    FixedDesktopSettings source;
    source.setTextScale(1.5);
    DesktopSettings desktop(&source);
    AppTheme::useDesktopSettings(engine, &desktop);
    // Columns of 240 in the shelf's 1,054 pixels, cells taller by the scale.
    ASSERT_TRUE(waitUntil([&] { return grid->property("columns").toInt() == 4; }));
    // Read after the column count has changed, because the width depends on the number of columns.
    const qreal cardWidth = grid->property("cardWidth").toReal();
    // A page with copy labels adds their line under the cover's room.
    const qreal labelLine = grid->property("copyLabelHeight").toReal() > 0
                                ? grid->property("lineGap").toReal() + grid->property("copyLabelHeight").toReal()
                                : 0;
    // The width-to-height ratio of 0.56 is divided by the text scale, which makes the cell 1.5
    // times as tall. A width of 250 gives 250 / 0.56 = 446.4 at normal size and 669.6 here, plus
    // the label line if the page has one.
    EXPECT_NEAR(grid->property("cardHeight").toReal(), cardWidth / (0.56 / 1.5) + labelLine, 0.01);
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        useTheme(mode);
        ASSERT_TRUE(waitUntil([&] { return card(library.covered.first()) != nullptr; }));
        shoot(QStringLiteral("shelf-library-large-text-%1").arg(theme));
    }

    // Back to normal text as soon as the desktop says so.
    source.setTextScale(1.0);
    // The same running window has to follow the change back, without a restart.
    EXPECT_TRUE(waitUntil([&] { return grid->property("columns").toInt() == 6; }));
    useTheme(ThemeMode::dark);
}

// Each build of a card looks for its cover file again: a file removed behind
// the shelf's back is no longer shown once the page is built anew, though the
// copy's cover fields did not change.
TEST_F(ShelfScreenUi, ACoverFileRemovedMeanwhileFallsBackOnTheNextBuild)
{
    const qint64 id = library.covered.first();
    // Fetches the card afresh each time, because the point of the test is that the page is built
    // again and the old item may be gone.
    const auto coverOf = [&]() -> QQuickItem * {
        QQuickItem *c = card(id);
        return c ? visibleItem(c, QStringLiteral("book-cover")) : nullptr;
    };
    // The cover must first be shown from its file; otherwise a placeholder at the end could have
    // been there from the start.
    ASSERT_TRUE(waitUntil([&] { return coverOf() && coverOf()->property("shown").toString() == "file"; }));
    // Supplies the stored cover path, to find the file, and the uuid, which applyPatch takes
    // instead of the id.
    const std::optional<Book> book = test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(id));
    ASSERT_TRUE(book && book->localCoverPath);
    // The row keeps a relative path, which the store turns into the real file. Asserting the
    // removal proves that a file was there to delete.
    ASSERT_TRUE(QFile::remove(registry->facet<BooksFacet>().coverAssetStore()->resolvePath(*book->localCoverPath)));

    // Another field of the copy changes: the shelf builds its page anew.
    Json patch = Json::object();
    // The patch touches the title alone, so the cover fields stay as they were and cannot be what
    // causes the change of picture.
    patch["title"] = "A Title Changed Elsewhere";
    ASSERT_TRUE(test::runTask(registry->facet<BooksFacet>().bookRepository()->applyPatch(book->uuid, patch)));
    // The new title on the card is the proof that the rebuild took place; the cover is judged
    // after that.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *c = card(id);
        return c && textOf(visibleItem(c, QStringLiteral("book-card-title"))) == QStringLiteral("A Title Changed Elsewhere");
    }));
    // No cover address either: the drawn placeholder.
    EXPECT_TRUE(waitUntil([&] { return coverOf() && coverOf()->property("shown").toString() == "placeholder"; }));
}

// Republishes the signed-out state and then opens a card with a real click, to show that the shelf
// still works when its library stays the same underneath it.
TEST_F(ShelfScreenUi, ACardOpensAfterASignInChangeThatKeepsTheLibrary)
{
    ShelfScreenModel *model = shelf();
    ASSERT_NE(model, nullptr);
    // The generation is noted beforehand, so that a higher number shows that the shelf has reacted
    // to the published state.
    const quint64 generation = model->generation();
    // Holding this pointer also keeps the old database object alive, so a new one could not turn
    // up at the same address and pass for it in the comparison below.
    const auto database = registry->facet<LibraryFacet>().database();

    // Still signed out, as the stored state is read again: the same library.
    registry->facet<AccountFacet>().authController()->publish(AuthController::State::data(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return model->generation() > generation; }));
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    ASSERT_EQ(registry->facet<LibraryFacet>().database(), database);
    settle();
    // The same model object must still be behind the page; a replaced screen would not test what
    // happens to a card that stays.
    ASSERT_EQ(shelf(), model) << "the shelf stays on screen";

    const qint64 id = library.covered.first();
    // Looked up after the window has settled, so the click goes to the card that is there now.
    QQuickItem *tapped = card(id);
    ASSERT_NE(tapped, nullptr);
    // The point lies in the middle across and a third of the way down: on a card 180 wide and 330
    // high that is (90, 110) from its corner.
    const QPointF centre = tapped->mapToScene(QPointF(tapped->width() / 2, tapped->height() / 3));
    // A real mouse event through the window, unlike the invoked signals elsewhere, so that hit
    // testing and the card's own input handling take part.
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    EXPECT_TRUE(waitUntil([&] {
        QQuickItem *page = visibleItem(window, QStringLiteral("book-detail-screen"));
        // The opened page must belong to the tapped copy, not just be some book page.
        return page && page->property("routeId").toLongLong() == id;
    })) << "the book page opens";
}

TEST_F(ShelfScreenUi, PrefilledDialogFieldsKeepTheirLabelsInBothThemes)
{
    // The label stays visible above the text it names.
    auto expectLabel = [&](const QString &name, const QString &label) {
        QQuickItem *field = visibleItem(window, name);
        // A failed assertion leaves just this lambda, so the test goes on with the next field.
        ASSERT_NE(field, nullptr) << name.toStdString();
        // The field must hold text, because the check is about a label that stays in place once a
        // field is filled.
        EXPECT_FALSE(textOf(field).isEmpty()) << name.toStdString();
        auto *caption = field->property("labelItem").value<QQuickItem *>();
        ASSERT_NE(caption, nullptr) << name.toStdString();
        EXPECT_TRUE(caption->isVisible()) << name.toStdString();
        EXPECT_EQ(textOf(caption), label);
        // The label's lower edge must stay within the space above the text, give or take a pixel:
        // a label at 6 with a height of 16 ends at 22 and needs a top padding of at least 21.
        EXPECT_LE(caption->y() + caption->height(), field->property("topPadding").toReal() + 1) << name.toStdString();
    };
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        useTheme(mode);
        ASSERT_TRUE(waitUntil([&] { return card(library.covered.first()) != nullptr; }));

        QMetaObject::invokeMethod(visibleItem(window, QStringLiteral("shelf-filter-button")), "clicked");
        ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("filter-author")) != nullptr; }));
        const QList<std::pair<QString, QString>> fields{
            {QStringLiteral("filter-author"), QStringLiteral("Author contains")},
            {QStringLiteral("filter-genre"), QStringLiteral("Genre contains")},
            {QStringLiteral("filter-shelf"), QStringLiteral("Named shelf (exact)")},
            {QStringLiteral("filter-location"), QStringLiteral("Physical location (exact)")},
            {QStringLiteral("filter-tag"), QStringLiteral("Tag (exact)")},
        };
        // Matched to the fields above by position, so both lists must keep the same order and
        // length.
        const QStringList values{QStringLiteral("Le Guin"), QStringLiteral("Fantasy"), QStringLiteral("Attic"),
                                 QStringLiteral("Hall, top shelf"), QStringLiteral("gift")};
        // The fields are filled before any label is checked, so the dialog is judged, and
        // photographed, with its five fields in use.
        for (int i = 0; i < fields.size(); ++i)
            visibleItem(window, fields[i].first)->setProperty("text", values[i]);
        for (const auto &[name, label] : fields)
            expectLabel(name, label);
        shoot(QStringLiteral("shelf-filter-dialog-%1").arg(theme));
        // Cancelling leaves the typed values unapplied. The shelf stays unfiltered, which the jump
        // dialog's page count and the next theme's wait for the first card depend on.
        QMetaObject::invokeMethod(visibleItem(window, QStringLiteral("filter-cancel")), "clicked");
        // The dialog has to be gone before the next one is opened.
        ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("shelf-filter-dialog")) == nullptr; }));

        QMetaObject::invokeMethod(visibleItem(window, QStringLiteral("shelf-jump")), "clicked");
        ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("page-jump")) != nullptr; }));
        // The same rounding up as in the paging test, so the label names the last page that
        // exists: 238 copies give "Page (1–3)".
        const QString pages = QString::number((library.shelfTotal + 99) / 100);
        expectLabel(QStringLiteral("page-jump"), QStringLiteral("Page (1\u2013%1)").arg(pages));
        // The dialog comes prefilled with the current page, so its label can be checked without
        // typing anything.
        EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("page-jump"))), QStringLiteral("1"));
        shoot(QStringLiteral("shelf-page-jump-dialog-%1").arg(theme));
        QMetaObject::invokeMethod(visibleItem(window, QStringLiteral("page-jump-cancel")), "clicked");
        ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("page-jump-dialog")) == nullptr; }));
    }
}
