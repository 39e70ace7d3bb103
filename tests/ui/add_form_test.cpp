// The add and edit form in the real application under Xvfb, its lookups on
// the loopback fake of the metadata services (whose certificate the cover
// pictures' loader trusts too) and its image picker scripted: a copy typed
// by hand after the check-digit error, one filled from a lookup through the
// review, a wide photo scaled before it is staged and saved beside a
// wishlist copy of its ISBN, and an edit left through the discard question;
// pictures of the form, the review and the duplicate question at three
// widths in both themes.
#include "data/books/book_repository.h"
#include "data/covers/cover_asset_store.h"
#include "features/add/add_edit_book_screen.h"
#include "features/add/metadata_review.h"
#include "features/shell/home_shell_model.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_cover_picker.h"
#include "support/fake_lookup_server.h"
#include "support/temp_dir.h"
#include "support/test_run.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/cover_picture.h"
#include "support/ui/default_tls_trust.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::HttpReply;
using veltrane::test::itemText;
using veltrane::test::scrollIntoView;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

using veltrane::test::clickInView;

namespace {

// Both numbers carry a right check digit, so saving is not stopped by the ISBN check. For kDune
// the first twelve digits, weighted 1 and 3 in turn, sum to 97, and 3 more makes 100.
const QString kDune = QStringLiteral("9780441013593");
const QString kMessiah = QStringLiteral("9780593098233");

// The picture the fake serves as a good cover, 96 by 144 or 2:3. Its rectangle is 80 wide from x =
// 8, which leaves 8 pixels on either side.
QByteArray formCoverPicture()
{
    return test::coverPicture(QSize(96, 144), QColor(0x80, 0x4a, 0x2d), QColor(0xf3, 0xe9, 0xd2),
                              {QRect(8, 24, 80, 14)});
}

// The JSON literals and the gtest messages here are given std::string, not QString.
std::string stdText(const QString &text)
{
    return text.toStdString();
}

// Each test gets its own fake server, scripted picker and picture folder, handed to the
// application through the provider options in SetUp. The tests drive the window by item names,
// then check results in the book repository as well as on the screen.
class AddFormUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();

        picker->scaleInto = pictures.file(QStringLiteral("scaled"));
        // Set before openWindow, so that the application is built with the fakes already in its
        // options.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return fake.newClient(); };
            options.lookup = fake.settings();
            // The same picker object the test holds, so an answer queued later in a test body
            // still reaches the application.
            options.coverPicker = picker;
        };
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can count
        // on an open window.
        ASSERT_TRUE(openWindow({.size = {1280, 900}, .activate = true, .library = QStringLiteral("local-v1")}));
    }
    // A failed ASSERT leaves the test body at once, perhaps with a dialog still up. It is closed
    // here, before the fixture's members are destroyed.
    void TearDown() override { closeOpenPopup(); }

    // Null while no form is on the screen. The tests rely on that: after a save or a discard they
    // wait for null as the sign that the form has closed.
    AddEditBookScreen *form() const { return screenOf<AddEditBookScreen>(QStringLiteral("add-edit-screen")); }
    // Opens the form at a location whose query may set the list, the ISBN or the copy to edit. The
    // home shell must be up already, which is why a test that opens a second form first waits for
    // the shell to return.
    void openForm(const QString &location)
    {
        homeShell()->context()->push(location);
        // Being there is not enough: typing or reading fields while the form is still loading
        // would race with the values it fills in.
        ASSERT_TRUE(waitUntil([&] { return form() != nullptr && !form()->loading(); }));
        settleWindow(window, std::chrono::milliseconds(100));
    }

    // Clicks an item by name, in the form or in a dialog over it; the form's own list is handed
    // over as the scroll area either way. An ASSERT here returns only from this helper, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void clickNamed(const QString &name)
    {
        QQuickItem *target = item(name);
        ASSERT_NE(target, nullptr) << stdText(name);
        // Scrolled into sight first: the form is taller than the window.
        ASSERT_NO_FATAL_FAILURE(clickInView(window, item(QStringLiteral("add-form")), target, 80));
    }
    // Types into a field as the keyboard would.
    void type(const QString &field, const QString &text)
    {
        ASSERT_NO_FATAL_FAILURE(clickNamed(field));
        // Nothing is selected first, so the text joins whatever the field already holds. To
        // replace a value, a test has to delete the old characters itself.
        typeKeys(text);
        settleWindow(window, std::chrono::milliseconds(50));
    }
    QString textOf(const QString &name) const { return itemText(item(name)); }
    void scrollToTop()
    {
        // Clicking and typing scroll the form, so this brings its top back before a picture.
        // Without a visible form it does nothing.
        if (QQuickItem *flick = visibleItem(window, QStringLiteral("add-form")))
            flick->setProperty("contentY", 0);
    }
    void shootAll(const QString &prefix)
    {
        // The pointer is parked 2 pixels in from the bottom left corner, so that no hover look
        // gets into the pictures. The spot is worked out on each call because the window changes
        // size: at 900 high it is (2, 898).
        shootEveryLook(prefix, 900, [this] { QTest::mouseMove(window, QPoint(2, window->height() - 2)); });
    }
    // Reads the stored copies afresh on each call, waiting for the task to end. The tests assume
    // no order and pick a copy by its title when there are two.
    QList<Book> copies() { return test::runTask(registry->facet<BooksFacet>().bookRepository()->getAll()); }

    // Must stay declared before the trust member, which is initialised from this server's
    // certificate; members are built in the order they are declared.
    FakeLookupServer fake;
    // Shared, because the provider options keep a pointer to it too.
    std::shared_ptr<test::FakeCoverPicker> picker = std::make_shared<test::FakeCoverPicker>();
    test::TempDir pictures;
    // The cover pictures load from the fake.
    test::DefaultTlsTrust trust{fake.server().certificate().certificate};
};

} // namespace

// The two halves share one library: the copy typed by hand is still there when the one from the
// lookup is saved, hence the counts of one and then two.
TEST_F(AddFormUi, ACopyTypedByHandAndOneFilledFromALookupAreSaved)
{
    // The route and the lookup answer are set up before the form opens, so they are in place when
    // the lookup asks for them.
    fake.server().route("/covers/messiah.png", HttpReply{200, formCoverPicture(), "image/png", {}});
    fake.googleItems(kMessiah, {FakeLookupServer::volume(
                                   kMessiah, QStringLiteral("Dune Messiah"),
                                   {{"authors", Json::array({"Frank Herbert"})},
                                    {"description", "Twelve years after the desert war, an emperor sees where "
                                                    "his path leads."},
                                    {"publisher", "Ace"},
                                    {"publishedDate", "2019"},
                                    {"pageCount", 352},
                                    {"imageLinks",
                                     {{"thumbnail", stdText(fake.server().url("/covers/messiah.png").toString())}}}},
                                   {{"seriesInfo", {{"shortSeriesBookTitle", "Dune"}, {"bookDisplayNumber", "2"}}}})});

    ASSERT_NO_FATAL_FAILURE(openForm(QStringLiteral("/add")));
    EXPECT_EQ(textOf(QStringLiteral("page-title")), QStringLiteral("Add book"));
    EXPECT_FALSE(visibleItem(window, QStringLiteral("add-camera"))->isEnabled());
    // Greyed, and read as dimmed: this computer has no camera.
    EXPECT_TRUE(test::AccessibilityProbe::disabled(visibleItem(window, QStringLiteral("add-camera"))));
    EXPECT_FALSE(test::AccessibilityProbe::disabled(visibleItem(window, QStringLiteral("add-gallery"))));
    shootAll(QStringLiteral("add-form-empty"));

    // By hand, with a wrong check digit first.
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("add-title"), QStringLiteral("The Left Hand of Darkness")));
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("add-authors"), QStringLiteral("Ursula K. Le Guin")));
    // The digits 978044147812 give a weighted sum of 105, so the check digit has to be 5; the 4
    // typed here is wrong by one.
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("add-isbn"), QStringLiteral("9780441478124")));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-save")));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("add-error")) != nullptr; }));
    EXPECT_EQ(textOf(QStringLiteral("add-error")),
              QStringLiteral("The ISBN check digit is invalid. Correct it or clear it to save without an ISBN."));
    scrollToTop();
    shootAll(QStringLiteral("add-form-error"));
    // The click may put the cursor anywhere in the number. End moves it behind the last digit, so
    // Backspace removes just the wrong 4 and the 5 completes 9780441478125.
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-isbn")));
    QTest::keyClick(window, Qt::Key_End);
    QTest::keyClick(window, Qt::Key_Backspace);
    typeKeys(QStringLiteral("5"));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-save")));
    // The shell is waited for too, since the next openForm uses it at once.
    ASSERT_TRUE(waitUntil([&] { return form() == nullptr && homeShell() != nullptr; }));
    ASSERT_EQ(copies().size(), 1);
    EXPECT_EQ(copies()[0].title, QStringLiteral("The Left Hand of Darkness"));
    EXPECT_EQ(copies()[0].isbn, QStringLiteral("9780441478125"));

    // From a lookup, through the review.
    ASSERT_NO_FATAL_FAILURE(openForm(QStringLiteral("/add?list=wishlist&isbn=") + kMessiah));
    EXPECT_EQ(textOf(QStringLiteral("add-isbn")), kMessiah);
    // The same number the lookup will suggest. The review writes its suggestion as 2.0, while the
    // form must still read plain 2 after the apply.
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("add-series-number"), QStringLiteral("2")));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-lookup")));
    // The cover is fetched after the lookup's answer, so its picture is the last part of the
    // review to wait for.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("metadata-cover-cover")) != nullptr; }));
    EXPECT_EQ(textOf(QStringLiteral("metadata-seriesIndex-suggestion")), QStringLiteral("Suggestion: 2.0"));
    // Nobody typed a publisher, and the review shows a blank field as the word Empty.
    EXPECT_EQ(textOf(QStringLiteral("metadata-publisher-current")), QStringLiteral("Current: Empty"));
    // Named for a screen reader by its title.
    EXPECT_EQ(test::AccessibilityProbe::name(
                  test::AccessibilityProbe::popupOf(visibleItem(window, QStringLiteral("metadata-publisher-current")))),
              QStringLiteral("Review edition details"));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("metadata-cover-cover")) != nullptr; }));
    shootAll(QStringLiteral("add-review"));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("metadata-apply")));
    // The title was blank until now, so its change tells that the review's values have reached the
    // form.
    ASSERT_TRUE(waitUntil([&] { return form()->title() == QStringLiteral("Dune Messiah"); }));
    EXPECT_EQ(form()->seriesNumber(), QStringLiteral("2"));
    EXPECT_EQ(form()->pages(), QStringLiteral("352"));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("add-cover-image")) != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-publication-details")));
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("add-notes-input"), QStringLiteral("Signed by a friend")));
    scrollToTop();
    shootAll(QStringLiteral("add-form-filled"));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-save")));
    ASSERT_TRUE(waitUntil([&] { return form() == nullptr; }));
    const QList<Book> held = copies();
    ASSERT_EQ(held.size(), 2);
    // Picks the new copy by title, whichever place it has. The size check above makes sure that
    // both places exist.
    const Book &messiah = held[0].title == QStringLiteral("Dune Messiah") ? held[0] : held[1];
    EXPECT_EQ(messiah.list, BookList::wishlist);
    EXPECT_EQ(messiah.publisher, QStringLiteral("Ace"));
    EXPECT_EQ(messiah.notes, QStringLiteral("Signed by a friend"));
    EXPECT_EQ(messiah.seriesIndex, 2.0);
    // Only the end of the address is compared, since its beginning comes from the running fake.
    EXPECT_TRUE(messiah.coverUrl.value_or(QString()).endsWith(QStringLiteral("/covers/messiah.png")));
}

// The address answers with status 200 and a PNG type but a body that is no picture, so the
// download succeeds and only the decoding fails.
TEST_F(AddFormUi, ABrokenSuggestedCoverSaysSoAndCanStillBeChosen)
{
    fake.server().route("/covers/broken.png", HttpReply{200, "not a picture", "image/png", {}});
    fake.googleItems(kDune, {FakeLookupServer::volume(
                                kDune, QStringLiteral("Dune"),
                                {{"imageLinks",
                                  {{"thumbnail", stdText(fake.server().url("/covers/broken.png").toString())}}}})});
    // Once in the review, once in the form's own preview.
    test::expectQmlWarning(QStringLiteral("Error decoding: .*/covers/broken.png"));
    test::expectQmlWarning(QStringLiteral("Error decoding: .*/covers/broken.png"));
    ASSERT_NO_FATAL_FAILURE(openForm(QStringLiteral("/add?isbn=") + kDune));
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("add-title"), QStringLiteral("Dune")));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-find-cover")));
    ASSERT_TRUE(waitUntil(
        [&] { return visibleItem(window, QStringLiteral("metadata-cover-cover-unavailable")) != nullptr; }));
    EXPECT_EQ(textOf(QStringLiteral("metadata-cover-cover-unavailable")), QStringLiteral("Cover preview unavailable"));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("metadata-apply")));
    // The form takes over the address itself, whether or not its picture could be shown.
    ASSERT_TRUE(waitUntil([&] { return form()->coverUrl().has_value(); }));
    // The form's own preview shows the broken-picture icon.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("add-cover-broken")) != nullptr; }));
}

TEST_F(AddFormUi, AWidePhotoIsScaledAndSavedBesideAWishlistCopyAfterTheQuestion)
{
    // Put straight into the repository before the form opens, with the same ISBN the form will
    // carry; that match is what raises the question on saving.
    ManualBookEntry existing;
    existing.title = QStringLiteral("Dune");
    existing.isbn = kDune;
    existing.list = BookList::wishlist;
    test::runTask(registry->facet<BooksFacet>().bookRepository()->addManualResult(existing, true));

    QImage wide(2400, 3600, QImage::Format_RGB32);
    wide.fill(QColor(0x2d, 0x4a, 0x80));
    const QString photo = pictures.file(QStringLiteral("photo.jpg"));
    ASSERT_TRUE(wide.save(photo, "JPEG"));
    // Queued before the gallery button is clicked, as the picker answers from this queue.
    picker->answers.enqueue(photo);

    ASSERT_NO_FATAL_FAILURE(openForm(QStringLiteral("/add?isbn=") + kDune));
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("add-title"), QStringLiteral("Dune (my own)")));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-gallery")));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("add-cover-image")) != nullptr; }));
    // Fatal, because the next line dereferences the draft.
    ASSERT_TRUE(form()->stagedDraft().has_value());
    // Reads the staged file back from disk: 2400 wide has become 1600, two thirds. A file that
    // failed to load would give a null image of width 0 and fail here too.
    EXPECT_EQ(QImage(registry->facet<BooksFacet>().coverAssetStore()->resolvePath(*form()->stagedDraft())).width(), 1600);

    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("add-save")));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("ui-dialog-message")) != nullptr; }));
    // The question names the stored copy, "Dune", and not the title typed into the form.
    EXPECT_EQ(textOf(QStringLiteral("ui-dialog-message")),
              QStringLiteral("\"Dune\" is already in your Wishlist. Save this form as a separate physical copy?"));
    shootAll(QStringLiteral("add-duplicate"));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("ui-dialog-action-save-separate-copy")));
    ASSERT_TRUE(waitUntil([&] { return form() == nullptr; }));
    const QList<Book> held = copies();
    ASSERT_EQ(held.size(), 2);
    const Book &mine = held[0].title == QStringLiteral("Dune (my own)") ? held[0] : held[1];
    ASSERT_TRUE(mine.localCoverPath.has_value());
    // The book keeps a path relative to the cover store, so it has to go through resolvePath
    // before the file can be opened.
    EXPECT_TRUE(mine.localCoverPath->startsWith(QStringLiteral("assets/")));
    EXPECT_EQ(QImage(registry->facet<BooksFacet>().coverAssetStore()->resolvePath(*mine.localCoverPath)).width(), 1600);
}

TEST_F(AddFormUi, AnEditLeftWithChangesAsksAndDiscardLeavesTheCopyAsItWas)
{
    ManualBookEntry existing;
    existing.title = QStringLiteral("Emma");
    existing.authors = QStringLiteral("Jane Austen");
    // A fraction, to show that the field keeps it as 2.5.
    existing.seriesIndex = 2.5;
    const qint64 id = test::runTask(registry->facet<BooksFacet>().bookRepository()->addManualResult(existing, true)).id();

    ASSERT_NO_FATAL_FAILURE(openForm(QStringLiteral("/add?edit=") + QString::number(id)));
    EXPECT_EQ(textOf(QStringLiteral("page-title")), QStringLiteral("Edit book"));
    EXPECT_EQ(textOf(QStringLiteral("add-title")), QStringLiteral("Emma"));
    EXPECT_EQ(textOf(QStringLiteral("add-series-number")), QStringLiteral("2.5"));
    // Wherever the click puts the cursor, one added character makes the title differ from the
    // saved one, and that is enough for the question.
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("add-title"), QStringLiteral("!")));

    // The back key asks, and Keep editing stays.
    QTest::keyClick(window, Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("ui-dialog-action-keep-editing")) != nullptr; }));
    EXPECT_EQ(textOf(QStringLiteral("ui-dialog-message")), QStringLiteral("Your saved book stays unchanged."));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("ui-dialog-action-keep-editing")));
    // The dialog must be gone before the back button is clicked, or the second question could not
    // be told from the first.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("ui-dialog-message")) == nullptr; }));
    ASSERT_NE(form(), nullptr);

    // The back button asks again; Discard closes the form.
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("page-back")));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("ui-dialog-action-discard")) != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(clickNamed(QStringLiteral("ui-dialog-action-discard")));
    ASSERT_TRUE(waitUntil([&] { return form() == nullptr && homeShell() != nullptr; }));
    // Read from the repository by id, so it shows what is stored and not what the closed form
    // held.
    EXPECT_EQ(test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(id))->title, QStringLiteral("Emma"));
}
