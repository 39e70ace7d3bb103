// The covers host answers an ISBN it has no picture for with a tiny image
// (1 by 1). On the shelf such a copy keeps its titled placeholder rather
// than an empty box, while a real picture from the same host shows.
#include "data/books/book_repository.h"
#include "data/models/book.h"
#include "features/shelf/shelf_screen_model.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "support/async.h"
#include "support/https_server.h"

#include <QQuickItem>
#include <QQuickWindow>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/cover_picture.h"
#include "support/ui/default_tls_trust.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

// The fixture serves four PNG files from a loopback HTTPS server and opens the app on the local
// library. The test adds one manual book per picture, with its cover address on that server, waits
// until every image has loaded, and then compares what each card shows with what its picture's
// size calls for.
class BlankCoverUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        // The strip is as wide as a real cover but only 3 pixels high, so a check of the width
        // alone would let it pass. The 40 by 60 picture guards the other side: small, yet still a
        // cover.
        for (const auto &[path, size] : {std::pair{"/b/isbn/blank-L.jpg", QSize(1, 1)},
                                         std::pair{"/b/isbn/strip-L.jpg", QSize(300, 3)},
                                         std::pair{"/b/isbn/small-L.jpg", QSize(40, 60)},
                                         std::pair{"/b/isbn/real-L.jpg", QSize(240, 360)}})
            https.route(path, test::HttpReply{200, test::coverPicture(size, QColor(0x35, 0x4a, 0x3a), Qt::white, {}),
                                              "image/png", {}});
        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
    }

    // The copy is read back by its new id because coverOf builds the card's name from that id.
    Book addWithCover(const QString &title, const QString &path)
    {
        ManualBookEntry entry;
        entry.title = title;
        entry.authors = QStringLiteral("Anne Author");
        entry.coverUrl = https.url(path).toString();
        const qint64 id = test::runTask(registry->facet<BooksFacet>().bookRepository()->addManual(entry));
        return *test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(id));
    }

    ShelfScreenModel *shelf() const { return screenOf<ShelfScreenModel>(QStringLiteral("shelf-page-library")); }

    QQuickItem *coverOf(const Book &book) const
    {
        return test::visibleItem(item(QStringLiteral("book-card-%1").arg(book.id)), QStringLiteral("book-cover"));
    }

    test::LoopbackHttpsServer https;
    // The trust needs the server's certificate, and members are initialised in the order they are
    // declared, so it must stay below https.
    test::DefaultTlsTrust trust{https.certificate().certificate};
};

} // namespace

TEST_F(BlankCoverUi, APictureOfAFewPixelsIsNoCover)
{
    struct Case {
        const char *title;
        const char *path;
        const char *shown;
    };
    const Case cases[] = {
        {"Blank answer", "/b/isbn/blank-L.jpg", "placeholder"},
        {"Thin strip", "/b/isbn/strip-L.jpg", "placeholder"},
        {"Small cover", "/b/isbn/small-L.jpg", "network"},
        {"Real cover", "/b/isbn/real-L.jpg", "network"},
    };
    QList<Book> books;
    // Books are added in the order of the cases, so books[i] belongs to cases[i] in the loop
    // further down.
    for (const Case &c : cases)
        books.append(addWithCover(QString::fromUtf8(c.title), QString::fromUtf8(c.path)));
    ASSERT_TRUE(waitUntil([&] { return shelf() && shelf()->pageState() == ShelfScreenModel::Rows; }));
    // Every picture was fetched and decoded before anything is judged.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Book &book : books) {
                QQuickItem *cover = coverOf(book);
                QQuickItem *network = cover ? test::findItems(cover, QStringLiteral("book-cover-network")).value(0) : nullptr;
                // Even the 1 by 1 picture must reach Ready. Without this wait a placeholder could
                // simply mean that the download was still under way, and the first two cases would
                // pass for the wrong reason.
                if (!network || network->property("status").toInt() != 1 /* Image.Ready */)
                    return false;
            }
            return true;
        }));
    for (qsizetype i = 0; i < books.size(); ++i) {
        QQuickItem *cover = coverOf(books[i]);
        const QString shown = QString::fromUtf8(cases[i].shown);
        // The cover may switch a moment after its image is ready, so the state is awaited rather
        // than read once.
        EXPECT_TRUE(waitUntil([&] { return cover->property("shown").toString() == shown; })) << cases[i].title;
        QQuickItem *placeholder = test::findItems(cover, QStringLiteral("book-cover-placeholder")).value(0);
        QQuickItem *network = test::findItems(cover, QStringLiteral("book-cover-network")).value(0);
        ASSERT_TRUE(placeholder && network);
        // Both items are checked, so a cover that shows the two at once, or neither, fails as
        // well.
        EXPECT_EQ(placeholder->isVisible(), shown == QStringLiteral("placeholder")) << cases[i].title;
        EXPECT_EQ(network->isVisible(), shown == QStringLiteral("network")) << cases[i].title;
    }
    shootEveryLook(QStringLiteral("blank-cover-shelf"));
}
