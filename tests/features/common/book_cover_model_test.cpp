/*
 * Checks how a book cover chooses between a local file, a network address and a placeholder, and
 * how wide its picture is decoded. The two table tests call static functions of the model, so they
 * need no open library. The last test drives a live model through a registry: it sets the context,
 * size and cover values, then removes the file, clears the address and switches library, reading
 * the source after each step. The cover files hold plain text, so the choice here rests on a file
 * being present, not on its contents.
 */
#include "features/common/book_cover_model.h"

#include "data/db/app_database.h"
#include "data/models/book_info.h"
#include "data/models/library_scope.h"
#include "data/covers/cover_asset_store.h"
#include "data/graph/provider_entries.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

using Choice = BookCoverModel::Choice;

// The assertion needs a void return type, and a failure leaves only this helper: the calling test
// runs on.
void writeFile(const QString &path)
{
    // QFile does not create missing folders, so opening would fail without this.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not really a picture");
}

} // namespace

TEST(BookCoverChoice, PrefersTheCoverFileThenTheSharpUrlThenThePlaceholder)
{
    test::TempDir folder;
    const CoverAssetStore store(folder.path());
    const QString present = QStringLiteral("assets/") + QString(64, QLatin1Char('a')) + QStringLiteral(".jpg");
    writeFile(store.resolvePath(present));
    // A folder with a picture's name: a check that only asks whether the path exists would accept
    // it.
    QDir().mkpath(folder.file(QStringLiteral("assets/folder.jpg")));
    const QString url = QStringLiteral("https://covers.example.org/b/id/1-M.jpg");
    // Taken from the same function the choice is expected to use, so the table checks that the
    // address is sharpened, not what the result looks like.
    const QString sharp = *sharpCoverUrl(url);
    const QString missing = QStringLiteral("drafts/0b7c1f0e-4a57-4c7e-9a55-6f3b9f1c2d10.png");

    struct Case {
        const char *name;
        const CoverAssetStore *store;
        std::optional<QString> local;
        std::optional<QString> url;
        Choice expected;
    };
    // An expected {} is a default Choice with no path and no address. For the inputs, {} is an
    // absent value while QString() is a present but empty one; both must end the same way.
    const QList<Case> cases = {
        {"the file exists", &store, present, url, {BookCoverModel::File, store.resolvePath(present), {}}},
        {"the file exists, no url", &store, present, {}, {BookCoverModel::File, store.resolvePath(present), {}}},
        {"the file is gone", &store, missing, url, {BookCoverModel::Network, {}, sharp}},
        {"the file is gone, no url", &store, missing, {}, {}},
        {"the file is gone, an empty url", &store, missing, QString(), {}},
        {"a folder is no cover file", &store, QStringLiteral("assets/folder.jpg"), url,
         {BookCoverModel::Network, {}, sharp}},
        {"a reference leaving the cover folders", &store, QStringLiteral("assets/../../secret.jpg"), url,
         {BookCoverModel::Network, {}, sharp}},
        {"no library open", nullptr, present, url, {BookCoverModel::Network, {}, sharp}},
        {"plain http becomes https", &store, {}, QStringLiteral("http://covers.example.org/x.jpg"),
         {BookCoverModel::Network, {}, QStringLiteral("https://covers.example.org/x.jpg")}},
        // An address of another scheme from data is never loaded.
        {"a local file address", &store, {}, QStringLiteral("file:///tmp/cover.jpg"), {}},
        {"a local file address behind a gone file", &store, missing, QStringLiteral("file:///dev/zero"), {}},
        {"inline data", &store, {}, QStringLiteral("data:image/png;base64,iVBORw0KGgo="), {}},
        {"nothing at all", &store, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Choice got = BookCoverModel::choose(c.store, c.local, c.url);
        EXPECT_EQ(got.source, c.expected.source);
        EXPECT_EQ(got.filePath, c.expected.filePath);
        EXPECT_EQ(got.url, c.expected.url);
    }
}

TEST(BookCoverChoice, DecodeWidthIsTheAvailableWidthInPixelsWithinLimits)
{
    // The product of width and ratio is held between 400 and 1200: 120 x 2 = 240 gives 400, 150.4
    // x 3 = 451.2 gives 451, and 700 x 2 = 1400 gives 1200.
    struct Case {
        double width;
        double ratio;
        int expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const QList<Case> cases = {
        {100, 1, 400},    {120, 2, 400},  {300, 2, 600},  {150.4, 3, 451}, {700, 2, 1200},
        // Unbounded: 240 wide.
        {0, 1, 400},      {inf, 3, 720},  {-1, 2, 480},   {240, 0, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 x %2").arg(c.width).arg(c.ratio).toStdString());
        EXPECT_EQ(BookCoverModel::decodeWidthFor(c.width, c.ratio), c.expected);
    }
}

TEST(BookCoverModel, FallsBackWhenTheFileGoesAndFollowsALibrarySwitch)
{
    test::RegistryFixture fixture;
    ProviderRegistry &registry = fixture.make();
    // Scope, database and cover store must all name the library before the test goes on. The order
    // of the checks matters: the scope's value is read only in the value state, and each pointer
    // is tested before it is used.
    const auto openOn = [&](const QString &id) {
        return waitUntil([&] {
            const auto &scope = registry.facet<LibraryFacet>().activeLibraryScopeProvider()->state();
            return scope.state() == AsyncState::value && scope.value().id() == id && registry.facet<LibraryFacet>().database()
                   && registry.facet<LibraryFacet>().database()->file().contains(id) && registry.facet<BooksFacet>().coverAssetStore()
                   && registry.facet<BooksFacet>().coverAssetStore()->folder().endsWith(id);
        });
    };
    ASSERT_TRUE(openOn(QStringLiteral("local-v1")));

    const QString reference = QStringLiteral("assets/") + QString(64, QLatin1Char('b')) + QStringLiteral(".png");
    const QString path = registry.facet<BooksFacet>().coverAssetStore()->resolvePath(reference);
    writeFile(path);

    test::FakeScreenContext screen(&registry);
    BookCoverModel model;
    model.setContext(&screen.context);
    model.setAvailableWidth(300);
    model.setDevicePixelRatio(2);
    model.setLocalCoverPath(reference);
    model.setCoverUrl(QStringLiteral("https://covers.example.org/z.jpg"));
    EXPECT_EQ(model.source(), BookCoverModel::File);
    EXPECT_EQ(model.fileUrl(), QUrl::fromLocalFile(path));
    EXPECT_EQ(model.decodeWidth(), 600);

    // Removed behind the cover's back: the next build shows the network cover.
    QSignalSpy changes(&model, &BookCoverModel::choiceChanged);
    ASSERT_TRUE(QFile::remove(path));
    model.refresh();
    EXPECT_EQ(model.source(), BookCoverModel::Network);
    EXPECT_EQ(model.networkUrl(), QUrl(QStringLiteral("https://covers.example.org/z.jpg")));
    // The spy was made after the setters ran, so this counts the refresh alone, and it is read
    // before the address is cleared.
    EXPECT_EQ(changes.size(), 1);
    model.setCoverUrl(QString());
    EXPECT_EQ(model.source(), BookCoverModel::Placeholder);

    // The file is back; another library's store does not know it.
    writeFile(path);
    model.refresh();
    // With the address now empty, losing this file can only lead to the placeholder, which is what
    // the library switch has to show.
    ASSERT_EQ(model.source(), BookCoverModel::File);
    registry.facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(openOn(QStringLiteral("recovered-v1")));
    // No refresh is called here: the model must notice the new library by itself, which may take
    // some turns of the event loop.
    EXPECT_TRUE(waitUntil([&] { return model.source() == BookCoverModel::Placeholder; }));
}
