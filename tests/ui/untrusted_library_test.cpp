// A library whose texts carry markup and whose covers name local files, shown
// by the real application under Xvfb: the shelf (selecting, so the cards show
// shelf and location too) and the book page show the tags as characters,
// fetch none of the pictures the texts name and open none of the local files,
// while a cover over HTTPS still loads. Such texts and addresses arrive
// through sync, lookups and imports.
#include "data/books/book_repository.h"
#include "data/models/book.h"
#include "data/outbox/book_sync_store.h"
#include "features/book/book_detail_screen_model.h"
#include "features/shelf/shelf_bulk_run.h"
#include "features/shelf/shelf_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTextDocument>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/cover_picture.h"
#include "support/ui/default_tls_trust.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using namespace veltrane;
using veltrane::test::itemText;
using veltrane::test::settleWindow;
using veltrane::test::waitUntil;

namespace {

// The texts of every text item under `root` (controls' own labels included)
// that the item would render as markup.
QStringList markupShown(QQuickItem *root)
{
    QStringList out;
    if (!root)
        return out;
    if (root->inherits("QQuickText") || root->inherits("QQuickTextEdit")) {
        // Text.PlainText 0, RichText 1, AutoText 2, StyledText 4, MarkdownText 8.
        const int format = root->property("textFormat").toInt();
        const QString text = root->property("text").toString();
        if (format != 0 && (format != 2 || Qt::mightBeRichText(text)))
            out << root->objectName() + QStringLiteral(": ") + text;
    }
    for (QQuickItem *child : root->childItems())
        out << markupShown(child);
    return out;
}

class UntrustedLibraryUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        https.route("/legit.png", test::HttpReply{200, test::coverPicture(QSize(240, 360), QColor(0x35, 0x4a, 0x3a),
                                                                          QColor(0xe8, 0xd9, 0xb5), {QRect(20, 250, 200, 24)}),
                                                  "image/png", {}});
        // A local picture that would decode, and a FIFO that would block its reader.
        picture = files.file(QStringLiteral("cover.png"));
        QFile file(picture);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::coverPicture(QSize(120, 180), Qt::red, Qt::white, {}));
        file.close();
        fifo = files.file(QStringLiteral("cover-fifo"));
        ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(files.path()).constData(), IN_OPEN | IN_ACCESS), 0);

        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
    }
    void TearDown() override
    {
        closeOpenPopup();
        if (watch >= 0)
            close(watch);
    }

    // An image tag that names a picture of its own on the fake, then a bold tag.
    QString hostile(const QString &name, const QString &text) const
    {
        return QStringLiteral("<img src=\"%1\"><b>%2</b>").arg(https.url(QStringLiteral("/%1.png").arg(name)).toString(), text);
    }

    Book add(const QString &name, const std::optional<QString> &coverUrl)
    {
        ManualBookEntry entry;
        entry.title = hostile(QStringLiteral("title-") + name, QStringLiteral("Dune ") + name);
        entry.authors = hostile(QStringLiteral("author-") + name, QStringLiteral("Frank Herbert"));
        entry.publisher = hostile(QStringLiteral("publisher-") + name, QStringLiteral("Chilton"));
        entry.description = hostile(QStringLiteral("description-") + name, QStringLiteral("Spice and sand."));
        entry.notes = hostile(QStringLiteral("notes-") + name, QStringLiteral("Lent twice."));
        entry.coverUrl = coverUrl;
        const qint64 id = test::runTask(registry->facet<BooksFacet>().bookRepository()->addManual(entry));
        const Book book = *test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(id));
        test::runTask(BookSyncStore(*registry->facet<LibraryFacet>().database())
                          .updateExtensions(book.uuid, Json{{"shelfName", toStd(hostile(QStringLiteral("shelf-") + name, QStringLiteral("Hall")))},
                                                            {"physicalLocation", toStd(hostile(QStringLiteral("location-") + name, QStringLiteral("Top")))},
                                                            {"tags", Json::array({toStd(hostile(QStringLiteral("tag-") + name, QStringLiteral("signed")))})}}));
        return book;
    }

    ShelfScreenModel *shelf() const { return screenOf<ShelfScreenModel>(QStringLiteral("shelf-page-library")); }
    BookDetailScreenModel *bookPage() const { return screenOf<BookDetailScreenModel>(QStringLiteral("book-detail-screen")); }

    // The names of the watched files that something opened or read.
    QStringList filesTouched()
    {
        QStringList names;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(watch, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0)
                    names << QString::fromLocal8Bit(event->name);
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }
    // Whether anything holds the FIFO open for reading (or waits to).
    bool fifoHasReader() const
    {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return errno != ENXIO;
        ::close(fd);
        return true;
    }

    // Requests for any picture a text names (all but the genuine cover).
    int markupRequests() const
    {
        int n = 0;
        for (const test::HttpRequest &request : https.requests())
            n += request.path != "/legit.png";
        return n;
    }

    test::LoopbackHttpsServer https;
    // The picture loader trusts the fake, so a fetch would succeed and count.
    test::DefaultTlsTrust trust{https.certificate().certificate};
    test::TempDir files;
    QString picture;
    QString fifo;
    int watch = -1;
};

} // namespace

TEST_F(UntrustedLibraryUi, MarkupShowsAsCharactersAndNoPictureOrFileItNamesIsRead)
{
    const Book genuine = add(QStringLiteral("a"), https.url(QStringLiteral("/legit.png")).toString());
    const Book fromFile = add(QStringLiteral("b"), QUrl::fromLocalFile(picture).toString());
    const Book fromFifo = add(QStringLiteral("c"), QUrl::fromLocalFile(fifo).toString());

    // The shelf, selecting: the cards show the shelf and location lines too.
    ASSERT_TRUE(waitUntil([&] { return shelf() && shelf()->pageState() == ShelfScreenModel::Rows; }));
    shelf()->bulk()->toggleSelectionMode();
    ASSERT_TRUE(waitUntil([&] { return shelf()->bulk()->visibleDetails().size() == 3; }));
    QQuickItem *card = item(QStringLiteral("book-card-%1").arg(fromFile.id));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(itemText(test::visibleItem(card, QStringLiteral("book-card-title"))), fromFile.title);
    // The genuine cover arrives, so the loader was free to fetch the others.
    ASSERT_TRUE(waitUntil([&] { return https.count("/legit.png") >= 1; }));
    QQuickItem *genuineCard = item(QStringLiteral("book-card-%1").arg(genuine.id));
    ASSERT_NE(genuineCard, nullptr);
    QQuickItem *genuineCover = test::visibleItem(genuineCard, QStringLiteral("book-cover"));
    ASSERT_NE(genuineCover, nullptr);
    EXPECT_TRUE(waitUntil([&] { return genuineCover->property("shown").toString() == QStringLiteral("network"); }));
    for (const Book &local : {fromFile, fromFifo}) {
        QQuickItem *cover = test::visibleItem(item(QStringLiteral("book-card-%1").arg(local.id)), QStringLiteral("book-cover"));
        ASSERT_NE(cover, nullptr);
        EXPECT_EQ(cover->property("shown").toString(), QStringLiteral("placeholder"));
    }
    EXPECT_EQ(markupShown(window->contentItem()), QStringList());
    shootEveryLook(QStringLiteral("untrusted-library-shelf"));

    // The book page of the copy whose cover names a local picture.
    homeShell()->context()->push(QStringLiteral("/book/%1").arg(fromFile.id));
    ASSERT_TRUE(waitUntil([&] {
        return bookPage() && bookPage()->pageState() == QStringLiteral("loaded") && item(QStringLiteral("book-title"));
    }));
    settleWindow(window, std::chrono::milliseconds(500));
    EXPECT_EQ(itemText(item(QStringLiteral("book-title"))), fromFile.title);
    EXPECT_EQ(itemText(item(QStringLiteral("book-description"))), *fromFile.description);
    EXPECT_EQ(itemText(item(QStringLiteral("book-notes-text"))), *fromFile.notes);
    EXPECT_EQ(item(QStringLiteral("book-cover"))->property("shown").toString(), QStringLiteral("placeholder"));
    EXPECT_EQ(markupShown(window->contentItem()), QStringList());
    shootEveryLook(QStringLiteral("untrusted-library-book"), 900);

    settleWindow(window, std::chrono::milliseconds(500));
    EXPECT_EQ(markupRequests(), 0);
    EXPECT_EQ(filesTouched(), QStringList());
    EXPECT_FALSE(fifoHasReader());
}
