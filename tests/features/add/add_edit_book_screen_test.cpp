// The add and edit form over a real library: the dirty state and the back
// guard, the checks before a save, the lookup and its review, cover picks
// and their drafts, the duplicate question, edits, and the library guards.
#include "features/add/add_edit_book_screen.h"

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/library_scope.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/startup_chain.h"
#include "features/add/add_form_fixture.h"
#include "features/add/metadata_review.h"
#include "support/database_sql.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/async.h"
#include "util/json.h"
#include "util/text.h"

#include <QCoroFuture>
#include <QImageWriter>
#include <QPromise>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// Both numbers carry a correct check digit. For this one the weighted sum of the first twelve
// digits is 97, so the last digit must be 3. The tests that need a bad number use the same digits
// ending in 4.
const QString kDune = QStringLiteral("9780441013593");
const QString kEmma = QStringLiteral("9780141439518");

// Each test drives one form against a real library held by env. Answers for dialogs and the picker
// are queued before the action that needs them, the action is started, and the test then waits for
// a state of the form before it checks the outcome in the form, in the recorded dialogs and snack
// bars, and in the stored copies.
class AddEditFormTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // half-started environment.
    void SetUp() override { ASSERT_TRUE(env.start()); }
    void TearDown() override
    {
        // The form goes first, while the dialogs and the library it works with still exist.
        form.reset();
        while (env.ui.dismissHostedDialog()) {
        }
        // Work that was already queued by the form or its dialogs gets a chance to run before env
        // is destroyed.
        test::settleEvents(20);
    }

    // Opening a second form destroys the first one, because the fixture holds a single form. A
    // reference returned by an earlier call dangles from then on, so tests that open again take
    // the new reference.
    AddEditBookScreen &open(const QString &list = QStringLiteral("library"), const QVariant &isbn = {},
                            const QVariant &edit = {})
    {
        form = env.openForm(list, isbn, edit);
        return *form;
    }
    // Saves and waits until the save has ended.
    void saveNow()
    {
        // A save that is refused at once has already ended here, so the wait also works for
        // refusals. The assertion below only leaves this helper, not the test, which is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        form->save();
        ASSERT_TRUE(waitUntil([&] { return !form->saving(); }));
    }
    // Looks up and waits until the lookup has ended or its review is open.
    void lookUpNow()
    {
        form->lookUp();
        ASSERT_TRUE(waitUntil([&] { return !form->lookingUp(); }));
    }
    // Null when no review is open. Tests use that both to prove that no review appeared and to
    // wait until one has closed.
    MetadataReviewDialog *review() const { return env.ui.openHostedDialog<MetadataReviewDialog>(); }
    QStringList reviewKeys() const
    {
        // Keeps the order of the dialog's rows, so a comparison checks order as well as content.
        // Without a review the list is empty.
        QStringList keys;
        if (MetadataReviewDialog *dialog = review())
            for (const auto &[key, choice] : dialog->choices())
                keys << key;
        return keys;
    }
    const MetadataChoice *choice(const QString &key) const
    {
        // The result is null in two cases: no review is open, or the review has no row for this
        // key.
        MetadataReviewDialog *dialog = review();
        if (!dialog)
            return nullptr;
        for (const auto &entry : dialog->choices())
            if (entry.first == key)
                return &entry.second;
        return nullptr;
    }
    QStringList snackTexts() const
    {
        QStringList texts;
        for (const SnackBarRequest &bar : env.ui.snackBars)
            texts << bar.text;
        return texts;
    }
    // Writes straight through the repository, without the form and its duplicate question. Tests
    // can therefore set up a second copy of an ISBN that is already held. The returned row id is
    // what open() takes as its edit argument.
    qint64 addCopy(const QString &title, std::optional<QString> isbn, BookList list = BookList::library)
    {
        ManualBookEntry entry;
        entry.title = title;
        entry.isbn = std::move(isbn);
        entry.list = list;
        return runTask(env.books().addManualResult(entry, true)).id();
    }

    // The order of these two members matters: form is declared last and so destroyed first, before
    // the environment it depends on.
    test::AddFormFixture env;
    std::unique_ptr<AddEditBookScreen> form;
};

} // namespace

TEST_F(AddEditFormTest, APrefilledIsbnIsNoChangeAndTheFormLeavesWithoutAsking)
{
    AddEditBookScreen &f = open(QStringLiteral("wishlist"), kDune);
    EXPECT_EQ(f.isbn(), kDune);
    EXPECT_EQ(f.list(), BookList::wishlist);
    EXPECT_EQ(f.screenTitle(), QStringLiteral("Add book"));
    // An ISBN handed in by the caller belongs to the starting state of the form. If it counted as
    // typed, leaving an untouched form would raise the discard question.
    EXPECT_FALSE(f.dirty());
    // True means the form may go right away. With a question to ask, the same call returns false
    // and the form closes later, if at all.
    EXPECT_TRUE(f.requestBack());
    EXPECT_TRUE(env.ui.dialogs.isEmpty());
    EXPECT_TRUE(env.closed());
}

TEST_F(AddEditFormTest, OneTypedCharacterAsksBeforeLeavingAndEachAnswerIsKept)
{
    AddEditBookScreen &f = open();
    f.setTitle(QStringLiteral("D"));
    EXPECT_TRUE(f.dirty());
    // Typing it away again is no change.
    f.setTitle(QString());
    // Dirty compares the current values with the starting ones; it is not a flag that stays set
    // after the first keystroke.
    EXPECT_FALSE(f.dirty());
    f.setTitle(QStringLiteral("D"));

    env.ui.dialogAnswers.enqueue(QStringLiteral("keep-editing"));
    // The result is false whatever the answer will be, since the answer arrives only after the
    // call has returned. The events are therefore processed before the dialog and its effects are
    // checked.
    EXPECT_FALSE(f.requestBack());
    test::settleEvents(20);
    ASSERT_EQ(env.ui.dialogs.size(), 1);
    EXPECT_EQ(env.ui.dialogs[0].title, QStringLiteral("Discard unsaved changes?"));
    EXPECT_EQ(env.ui.dialogs[0].message, QStringLiteral("Your saved book stays unchanged."));
    EXPECT_EQ(env.ui.dialogs[0].actions[1].label, QStringLiteral("Discard"));
    EXPECT_TRUE(env.ui.dialogs[0].actions[1].filled);
    EXPECT_FALSE(env.closed());
    // After "keep-editing" the form must not remain in its leaving state, or the next back request
    // could not ask again.
    EXPECT_FALSE(f.leaving());

    env.ui.dialogAnswers.enqueue(QStringLiteral("discard"));
    EXPECT_FALSE(f.requestBack());
    // The form is already leaving when the call returns, though the screen closes a little later.
    EXPECT_TRUE(f.leaving());
    EXPECT_TRUE(waitUntil([&] { return env.closed(); }));
    // Discarding drops the form, not the text in it: the title is unchanged while the screen
    // closes, and nothing has reached the library.
    EXPECT_EQ(f.title(), QStringLiteral("D"));
    EXPECT_TRUE(env.copies().isEmpty());
}

TEST_F(AddEditFormTest, ChecksBeforeSavingRefuseBadNumbersAndIsbnsAndSaveGoodOnes)
{
    const QString numbersText =
        QStringLiteral("Pages must be a nonnegative whole number; series position must be a nonnegative number.");
    const QString checkDigitText =
        QStringLiteral("The ISBN check digit is invalid. Correct it or clear it to save without an ISBN.");
    struct Case {
        const char *isbn;
        const char *pages;
        const char *series;
        QString error; // empty: saved
    };
    // Eleven rows, of which the first eight are refused and the last three saved. The twenty-digit
    // page count does not fit a 64-bit integer. "inf" and "nan" parse as floating-point values, so
    // successful parsing is not enough for a series position, and a test for less than zero would
    // let both through.
    const Case cases[] = {
        {"9780441013594", "", "", checkDigitText},
        {"", "-1", "", numbersText},
        {"", "1.5", "", numbersText},
        {"", "abc", "", numbersText},
        {"", "99999999999999999999", "", numbersText},
        {"", "", "-1", numbersText},
        {"", "", "inf", numbersText},
        {"", "", "nan", numbersText},
        {"", " 320 ", "2.5", {}},
        {"", "0", "0", {}},
        {"  ", "", "", {}},
    };
    // Counts the rows that should be stored, for the comparison after the loop, and gives each
    // saved copy its own title.
    int saved = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.isbn) + " / " + c.pages + " / " + c.series);
        // A saved row closes its form. Putting the depth back before each row lets closed() speak
        // for this row alone.
        env.navigator.depth = 2;
        AddEditBookScreen &f = open();
        f.setTitle(QStringLiteral("Case ") + QString::number(saved));
        f.setIsbn(QString::fromLatin1(c.isbn));
        f.setPages(QString::fromLatin1(c.pages));
        f.setSeriesNumber(QString::fromLatin1(c.series));
        ASSERT_NO_FATAL_FAILURE(saveNow());
        EXPECT_EQ(f.errorText(), c.error);
        // A refused form stays open and a saved one closes, so one comparison covers both kinds of
        // row.
        EXPECT_EQ(env.closed(), c.error.isEmpty());
        if (c.error.isEmpty())
            ++saved;
        // A refused save keeps every typed value.
        EXPECT_EQ(f.pages(), QString::fromLatin1(c.pages));
    }
    // The copies are recognised by their content, not by their position, so the check does not
    // depend on the order in which they are returned.
    const QList<Book> held = env.copies();
    ASSERT_EQ(held.size(), saved);
    for (const Book &book : held) {
        // This includes the row with two spaces as its ISBN: blank input is stored as no ISBN and
        // is not sent through the check digit test.
        EXPECT_EQ(book.isbn, std::nullopt);
        if (book.pageCount == 320) {
            EXPECT_EQ(book.seriesIndex, 2.5);
        } else {
            // The condition asks whether a page count is present, not whether it is above zero.
            // The row with "0" and "0" has a count of 0 and must have position 0.0. The blank row
            // has neither, so value_or gives -1 on the left and the right side is -1.0 too.
            EXPECT_EQ(book.seriesIndex.value_or(-1), book.pageCount ? 0.0 : -1.0);
        }
    }
}

TEST_F(AddEditFormTest, AnEmptyTitleIsRequiredAndNothingIsWritten)
{
    AddEditBookScreen &f = open();
    f.setTitle(QStringLiteral("   "));
    // Called directly, without waiting, because this refusal must come before any asynchronous
    // work starts: saving() is false as soon as the call returns.
    f.save();
    EXPECT_FALSE(f.saving());
    EXPECT_EQ(f.titleError(), QStringLiteral("Title is required"));
    f.setTitle(QStringLiteral("Dune"));
    // Typing in the field clears its message at once; no second save is needed.
    EXPECT_TRUE(f.titleError().isEmpty());
    EXPECT_TRUE(env.copies().isEmpty());
}

TEST_F(AddEditFormTest, ANewCopyIsSavedWithTrimmedValuesAndTheFormCloses)
{
    // Spaces and hyphens do not make an ISBN invalid: the check before the save accepts this text.
    AddEditBookScreen &f = open(QStringLiteral("library"), QStringLiteral(" 978-0-441-01359-3 "));
    f.setTitle(QStringLiteral("  Dune "));
    f.setAuthors(QStringLiteral(" Frank Herbert "));
    // Only spaces, so after trimming nothing is left and the copy gets no description at all
    // instead of an empty one.
    f.setDescription(QStringLiteral("  "));
    f.setNotes(QStringLiteral(" signed "));
    f.setGenres(QStringLiteral(" Fiction, Space "));
    f.setSeries(QStringLiteral("Dune"));
    f.setSeriesNumber(QStringLiteral("1"));
    // Index 1 is the wishlist, as the stored copy shows at the end. It overrides the list the form
    // was opened with.
    f.setListIndex(1);
    ASSERT_NO_FATAL_FAILURE(saveNow());
    EXPECT_TRUE(f.errorText().isEmpty());
    EXPECT_TRUE(f.leaving());
    EXPECT_TRUE(env.closed());
    const QList<Book> held = env.copies();
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(held[0].title, QStringLiteral("Dune"));
    EXPECT_EQ(held[0].authors, QStringLiteral("Frank Herbert"));
    // The ISBN as typed, trimmed, not canonicalised.
    EXPECT_EQ(held[0].isbn, QStringLiteral("978-0-441-01359-3"));
    EXPECT_EQ(held[0].description, std::nullopt);
    EXPECT_EQ(held[0].notes, QStringLiteral("signed"));
    EXPECT_EQ(held[0].categories, QStringLiteral("Fiction, Space"));
    EXPECT_EQ(held[0].seriesIndex, 1.0);
    EXPECT_EQ(held[0].list, BookList::wishlist);
}

TEST_F(AddEditFormTest, ALookupOffersWhatDiffersAndAppliesOnlyFieldsNotTypedOverMeanwhile)
{
    // The answer gives every kind of row at once: a value equal to the form's, values for empty
    // fields, a value that differs from typed text, and a cover.
    env.lookup.googleItems(
        kDune, {test::FakeLookupServer::volume(
                   kDune, QStringLiteral("Dune"),
                   {{"authors", Json::array({"Frank Herbert"})},
                    {"description", "Desert planet."},
                    {"publisher", "Ace"},
                    {"publishedDate", "2005"},
                    {"pageCount", 604},
                    {"categories", Json::array({"Fiction", "Space opera"})},
                    {"imageLinks", {{"thumbnail", "https://covers.example/dune.jpg"}}}},
                   {{"seriesInfo", {{"shortSeriesBookTitle", "Dune"}, {"bookDisplayNumber", "2"}}}})});
    AddEditBookScreen &f = open(QStringLiteral("library"), kDune);
    f.setTitle(QStringLiteral("Dune"));        // equal: no choice
    f.setAuthors(QStringLiteral("F. Herbert")); // differs, not empty: offered, not ticked
    f.setSeriesNumber(QStringLiteral("2"));     // the suggestion reads 2.0
    ASSERT_NO_FATAL_FAILURE(lookUpNow());
    ASSERT_NE(review(), nullptr);
    // Title is absent because it is equal. Series position is present although 2 and 2.0 are the
    // same number, since the comparison is made on the text.
    EXPECT_EQ(reviewKeys(), (QStringList{"authors", "description", "publisher", "publishedDate", "pageCount",
                                         "categories", "series", "seriesIndex", "cover"}));
    EXPECT_EQ(choice("authors")->currentText, QStringLiteral("F. Herbert"));
    EXPECT_FALSE(choice("authors")->preselected);
    // An empty field has nothing to lose, so its suggestion starts ticked, while one that would
    // replace typed text starts unticked and needs a decision by the user.
    EXPECT_TRUE(choice("description")->preselected);
    EXPECT_EQ(choice("categories")->suggestedText, QStringLiteral("Fiction, Space opera"));
    EXPECT_EQ(choice("pageCount")->suggestedText, QStringLiteral("604"));
    EXPECT_EQ(choice("seriesIndex")->label, QStringLiteral("Series position"));
    EXPECT_EQ(choice("seriesIndex")->suggestedText, QStringLiteral("2.0"));
    EXPECT_EQ(choice("cover")->currentText, QString());
    EXPECT_EQ(choice("cover")->suggestedText, QStringLiteral("Use the edition cover shown below"));
    EXPECT_TRUE(choice("cover")->preselected);

    // Typed over while the review is open: kept, though ticked.
    f.setDescription(QStringLiteral("My own summary"));
    // The ticks are turned against their defaults where possible, so the results below follow from
    // the user's choice and not from preselection: authors and series position are now taken and
    // publisher is not.
    review()->setSelected(QStringLiteral("authors"), true);
    review()->setSelected(QStringLiteral("publisher"), false);
    review()->setSelected(QStringLiteral("seriesIndex"), true);
    review()->apply();
    // The dialog closes first and the form takes over the chosen values afterwards, so a closed
    // review alone does not mean that the fields are filled.
    EXPECT_TRUE(waitUntil([&] { return review() == nullptr; }));
    test::settleEvents(10);
    EXPECT_EQ(f.description(), QStringLiteral("My own summary"));
    EXPECT_EQ(f.authors(), QStringLiteral("Frank Herbert"));
    EXPECT_EQ(f.publisher(), QString());
    // Left at its default: the field was empty, so the row was ticked and its value applied.
    EXPECT_EQ(f.pages(), QStringLiteral("604"));
    EXPECT_EQ(f.seriesNumber(), QStringLiteral("2.0"));
    EXPECT_EQ(f.coverUrl(), QStringLiteral("https://covers.example/dune.jpg"));
    EXPECT_TRUE(f.errorText().isEmpty());
}

TEST_F(AddEditFormTest, LookupsThatFindNothingNewSayWhyWithoutAnErrorLine)
{
    // This volume holds nothing beyond the ISBN and the title, and the form has both already, so
    // there is no row to review.
    env.lookup.googleItems(kDune, {test::FakeLookupServer::volume(kDune, QStringLiteral("Dune"))});
    env.lookup.offline(kEmma);

    AddEditBookScreen &f = open(QStringLiteral("library"), kDune);
    f.setTitle(QStringLiteral("Dune"));
    ASSERT_NO_FATAL_FAILURE(lookUpNow());
    EXPECT_EQ(review(), nullptr);
    EXPECT_EQ(snackTexts(), QStringList{QStringLiteral("No different edition details were found.")});

    f.setIsbn(kEmma);
    ASSERT_NO_FATAL_FAILURE(lookUpNow());
    // value(1) gives an empty string when there is no second snack bar, so the check fails with a
    // readable message instead of reading past the end of the list.
    EXPECT_EQ(snackTexts().value(1), QStringLiteral("No match — fill in the details below"));
    EXPECT_TRUE(f.errorText().isEmpty());

    f.setIsbn(QStringLiteral("9780441013594"));
    // A bad check digit is refused before the lookup starts. That is why nothing is awaited here
    // and the server must have seen no request for this number.
    f.lookUp();
    EXPECT_FALSE(f.lookingUp());
    EXPECT_EQ(f.errorText(), QStringLiteral("Enter a valid book ISBN, including its check digit."));
    EXPECT_EQ(env.lookup.googleRequests(QStringLiteral("9780441013594")), 0);
}

TEST_F(AddEditFormTest, AnAnswerForAnIsbnChangedMeanwhileOrAfterDisposalIsDropped)
{
    // The server holds its answer back, which leaves a window to change the form while the request
    // is under way.
    env.lookup.holdGoogle();
    env.lookup.found(kDune, QStringLiteral("Dune"));
    AddEditBookScreen &f = open(QStringLiteral("library"), kDune);
    f.lookUp();
    EXPECT_TRUE(f.lookingUp());
    // Saving is blocked for the duration of a lookup.
    EXPECT_FALSE(f.canSave());
    // The ISBN may only change after the request has been sent. Changed earlier, the test would
    // not show that an answer already on its way is dropped.
    ASSERT_TRUE(waitUntil([&] { return env.lookup.googleRequests(kDune) == 1; }));
    f.setIsbn(kEmma);
    env.lookup.releaseGoogle();
    ASSERT_TRUE(waitUntil([&] { return !f.lookingUp(); }));
    test::settleEvents(20);
    EXPECT_EQ(review(), nullptr);
    EXPECT_TRUE(env.ui.snackBars.isEmpty());
    EXPECT_EQ(f.title(), QString());

    // The cached answer arrives after disposal: dropped as well.
    env.lookup.holdGoogle();
    f.setIsbn(QStringLiteral("9780140449136"));
    env.lookup.found(QStringLiteral("9780140449136"), QStringLiteral("The Odyssey"));
    f.lookUp();
    ASSERT_TRUE(waitUntil([&] { return env.lookup.googleRequests(QStringLiteral("9780140449136")) == 1; }));
    // dispose() must raise this number while the request is still open. The form object itself
    // lives on, so the test can still read the number afterwards.
    const int generation = f.lookupGeneration();
    f.dispose();
    EXPECT_GT(f.lookupGeneration(), generation);
    env.lookup.releaseGoogle();
    // There is no state to wait for when nothing should happen, so the events simply run for a
    // while to give a late answer the chance to show up.
    test::settleEvents(200);
    EXPECT_EQ(review(), nullptr);
    EXPECT_TRUE(env.ui.snackBars.isEmpty());
}

TEST_F(AddEditFormTest, FindCoverOnlineOffersOnlyTheCoverOrSaysThereIsNone)
{
    env.lookup.googleItems(kDune, {test::FakeLookupServer::volume(
                                      kDune, QStringLiteral("Dune"),
                                      {{"imageLinks", {{"thumbnail", "https://covers.example/dune.jpg"}}}})});
    env.lookup.found(kEmma, QStringLiteral("Emma"));

    AddEditBookScreen &f = open();
    // Without an ISBN the snack bar appears during the call itself and no lookup is needed.
    f.findCoverOnline();
    EXPECT_EQ(snackTexts(), QStringList{QStringLiteral("Enter an ISBN to find its cover online.")});

    f.setIsbn(kEmma);
    f.findCoverOnline();
    // Waits for the second snack bar, because this lookup can end without a review or any change
    // in a field. The volume was found, but it has no image.
    ASSERT_TRUE(waitUntil([&] { return env.ui.snackBars.size() == 2; }));
    EXPECT_EQ(snackTexts().value(1), QStringLiteral("No online cover was found for this ISBN."));

    f.setIsbn(kDune);
    f.findCoverOnline();
    ASSERT_TRUE(waitUntil([&] { return review() != nullptr; }));
    // Only the cover, though the title differs.
    EXPECT_EQ(reviewKeys(), QStringList{QStringLiteral("cover")});
    review()->apply();
    ASSERT_TRUE(waitUntil([&] { return f.coverUrl().has_value(); }));
    EXPECT_EQ(f.coverUrl(), QStringLiteral("https://covers.example/dune.jpg"));
    EXPECT_EQ(f.title(), QString());
    EXPECT_TRUE(f.dirty());
}

TEST_F(AddEditFormTest, ACoverThatIsAlreadyTheFormsIsNoChoiceAndALocalOneIsNamed)
{
    const qint64 id = addCopy(QStringLiteral("Dune"), kDune);
    // The cover is set by a patch because addCopy has no argument for it. The patch addresses the
    // copy by uuid, while the form and getById use the row id.
    ASSERT_TRUE(runTask(env.books().applyPatch(runTask(env.books().getById(id))->uuid,
                                               Json{{"coverUrl", "https://covers.example/dune.jpg"}})));
    env.lookup.googleItems(kDune, {test::FakeLookupServer::volume(
                                      kDune, QStringLiteral("Dune"),
                                      {{"imageLinks", {{"thumbnail", "https://covers.example/dune.jpg"}}}})});
    AddEditBookScreen &f = open(QStringLiteral("library"), {}, id);
    ASSERT_EQ(f.screenTitle(), QStringLiteral("Edit book"));
    // Title, ISBN and cover address all match the stored copy, so the lookup has nothing to offer.
    ASSERT_NO_FATAL_FAILURE(lookUpNow());
    EXPECT_EQ(snackTexts(), QStringList{QStringLiteral("No different edition details were found.")});

    env.picker->answers.enqueue(env.picture(QStringLiteral("mine.png"), 300, 450));
    f.pickFromGallery();
    ASSERT_TRUE(waitUntil([&] { return f.stagedDraft().has_value(); }));
    // The answer is the same as before, yet now it differs: the form shows a picture from the
    // device, so the edition cover has become a real choice. It starts unticked because it would
    // replace the user's own picture.
    ASSERT_NO_FATAL_FAILURE(lookUpNow());
    ASSERT_EQ(reviewKeys(), QStringList{QStringLiteral("cover")});
    EXPECT_EQ(choice("cover")->currentText, QStringLiteral("Custom cover on this device"));
    EXPECT_FALSE(choice("cover")->preselected);
    review()->setSelected(QStringLiteral("cover"), true);
    review()->apply();
    // Taking the online cover clears the local path, since only one of the two can be the form's
    // cover.
    ASSERT_TRUE(waitUntil([&] { return !f.localCoverPath().has_value(); }));
    // The replaced draft stays staged until the form goes.
    EXPECT_TRUE(f.stagedDraft().has_value());
    EXPECT_EQ(env.drafts().size(), 1);
}

TEST_F(AddEditFormTest, TwoPicksLeaveOneDraftAndLeavingDiscardsIt)
{
    AddEditBookScreen &f = open();
    // Both answers are queued in advance and each pick takes one, in order.
    env.picker->answers.enqueue(env.picture(QStringLiteral("first.png"), 200, 300));
    env.picker->answers.enqueue(env.picture(QStringLiteral("second.png"), 210, 300));
    f.pickFromGallery();
    ASSERT_TRUE(waitUntil([&] { return f.stagedDraft().has_value(); }));
    const QString first = *f.stagedDraft();
    f.pickFromGallery();
    // Waiting for any draft would succeed at once with the first one, so the condition is that the
    // draft has changed.
    ASSERT_TRUE(waitUntil([&] { return f.stagedDraft() != first; }));
    EXPECT_EQ(f.localCoverPath(), f.stagedDraft());
    EXPECT_TRUE(f.coverPreview().startsWith(QStringLiteral("file://")));
    // The first draft is removed only some time after the second is staged, so the folder is
    // awaited and not checked directly.
    ASSERT_TRUE(waitUntil([&] { return env.drafts().size() == 1; }));
    // The staged path is relative and starts with the drafts folder, while env.drafts() lists bare
    // file names.
    EXPECT_EQ(QStringLiteral("drafts/") + env.drafts().value(0), *f.stagedDraft());
    EXPECT_EQ(env.picker->asked.value(0).maxWidth, 1600);
    EXPECT_TRUE(f.dirty());

    // A cancelled pick changes nothing.
    const QString second = *f.stagedDraft();
    f.pickFromGallery();
    test::settleEvents(20);
    EXPECT_EQ(f.stagedDraft(), second);

    // Destroying the form is what discards the draft here: it was neither saved nor replaced.
    form.reset();
    EXPECT_TRUE(waitUntil([&] { return env.drafts().isEmpty(); }));
}

TEST_F(AddEditFormTest, APictureThatCannotBeStagedOrAFailingPickerShowsOneText)
{
    AddEditBookScreen &f = open();
    f.setTitle(QStringLiteral("Typed"));
    const QString text = QStringLiteral("The photo could not be opened. Try another image.");
    // Only a path is made and no file is written to it, so the picker returns a picture that does
    // not exist.
    env.picker->answers.enqueue(env.pictures.file(QStringLiteral("missing.png")));
    f.pickFromGallery();
    ASSERT_TRUE(waitUntil([&] { return !f.errorText().isEmpty(); }));
    EXPECT_EQ(f.errorText(), text);

    QFile notes(env.pictures.file(QStringLiteral("notes.txt")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture");
    notes.close();
    env.picker->answers.enqueue(notes.fileName());
    // The error line already holds this same text from the first pick, so waiting for it to be
    // filled would pass immediately. Running the task to its end makes sure that the second pick
    // has been handled.
    runTask(f._pickCover(CoverPickSource::gallery));
    EXPECT_EQ(f.errorText(), text);

    // Here the picker itself fails and returns no file, and the user must still see the same text.
    env.picker->failure = QStringLiteral("no camera");
    runTask(f._pickCover(CoverPickSource::camera));
    EXPECT_EQ(f.errorText(), text);
    // After three failed picks the form has no cover, the typed title is intact and no draft is
    // left behind.
    EXPECT_EQ(f.localCoverPath(), std::nullopt);
    EXPECT_EQ(f.title(), QStringLiteral("Typed"));
    EXPECT_TRUE(env.drafts().isEmpty());
}

TEST_F(AddEditFormTest, AWidePickIsScaledToTheLimitWithItsOrientationAndStagedFromACopy)
{
    env.picker->scaleInto = env.pictures.file(QStringLiteral("scaled"));
    // Stored 1800 by 1000 with "rotate 90" in its metadata: 1000 by 1800 as
    // shown, so within the limit and staged as it is.
    QImage landscape(1800, 1000, QImage::Format_RGB32);
    landscape.fill(Qt::red);
    const QString rotated = env.pictures.file(QStringLiteral("rotated.jpg"));
    {
        QImageWriter writer(rotated, "jpeg");
        // Only the metadata says that the picture is turned; the stored pixels remain 1800 wide.
        // Judged by those, the picture would be over the limit of 1600 and would be scaled without
        // need.
        writer.setTransformation(QImageIOHandler::TransformationRotate90);
        ASSERT_TRUE(writer.write(landscape));
    }
    const std::optional<QString> same = runTask(limitCoverWidth(rotated, 1600, *env.picker->scaleInto));
    // No value means that the picture fits and the original can be used; nothing is written to the
    // scale folder.
    EXPECT_EQ(same, std::nullopt);

    const QString wide = env.picture(QStringLiteral("wide.png"), 3200, 4000);
    const std::optional<QString> scaled = runTask(limitCoverWidth(wide, 1600, *env.picker->scaleInto));
    ASSERT_TRUE(scaled.has_value());
    // Width 3200 against a limit of 1600 gives a factor of one half, and the height follows it
    // from 4000 to 2000.
    EXPECT_EQ(QImage(*scaled).size(), QSize(1600, 2000));

    AddEditBookScreen &f = open();
    env.picker->answers.enqueue(wide);
    f.pickFromGallery();
    ASSERT_TRUE(waitUntil([&] { return f.stagedDraft().has_value(); }));
    // The draft path is relative to the cover store, which turns it into a file that can be
    // opened.
    const QString file = env.registry().facet<BooksFacet>().coverAssetStore()->resolvePath(*f.stagedDraft());
    EXPECT_EQ(QImage(file).width(), 1600);
    // The scaled copy went once it was staged (the one made above stays).
    EXPECT_EQ(QDir(*env.picker->scaleInto).entryList(QDir::Files).size(), 1);
}

TEST_F(AddEditFormTest, AWishlistCopyOfTheIsbnIsAskedAboutAndASeparateCopyIsSavedOnYes)
{
    // The copy is on the wishlist while the form adds to the library: the duplicate check looks
    // across both lists.
    addCopy(QStringLiteral("Dune (paperback)"), kDune, BookList::wishlist);
    AddEditBookScreen &f = open(QStringLiteral("library"), kDune);
    f.setTitle(QStringLiteral("Dune"));

    env.ui.dialogAnswers.enqueue(QStringLiteral("keep-editing"));
    // The save ends without writing when the user goes back to editing. The form stays open, so
    // the same form can be saved again below.
    ASSERT_NO_FATAL_FAILURE(saveNow());
    ASSERT_EQ(env.ui.dialogs.size(), 1);
    EXPECT_EQ(env.ui.dialogs[0].title, QStringLiteral("This edition is already saved"));
    EXPECT_EQ(env.ui.dialogs[0].message,
              QStringLiteral("\"Dune (paperback)\" is already in your Wishlist. Save this form as a separate "
                             "physical copy?"));
    EXPECT_EQ(env.ui.dialogs[0].actions[0].label, QStringLiteral("Keep editing"));
    EXPECT_EQ(env.ui.dialogs[0].actions[1].label, QStringLiteral("Save separate copy"));
    EXPECT_FALSE(env.closed());
    EXPECT_EQ(env.copies().size(), 1);

    env.ui.dialogAnswers.enqueue(QStringLiteral("save-separate-copy"));
    ASSERT_NO_FATAL_FAILURE(saveNow());
    EXPECT_TRUE(env.closed());
    EXPECT_EQ(env.copies().size(), 2);
}

TEST_F(AddEditFormTest, EditingTheOnlyCopyDoesNotAskButTheLaterOfTwoDoes)
{
    const qint64 first = addCopy(QStringLiteral("Dune"), kDune);
    {
        // The wishlist passed here is ignored, because a loaded copy brings its own list, which is
        // the library.
        AddEditBookScreen &f = open(QStringLiteral("wishlist"), {}, first);
        EXPECT_EQ(f.screenTitle(), QStringLiteral("Edit book"));
        EXPECT_EQ(f.title(), QStringLiteral("Dune"));
        EXPECT_EQ(f.list(), BookList::library);
        EXPECT_FALSE(f.dirty());
        f.setNotes(QStringLiteral("First printing"));
        f.setListIndex(1);
        ASSERT_NO_FATAL_FAILURE(saveNow());
        // The copy being edited also has this ISBN, so it has to be left out of the duplicate
        // check, or every edit of a book with an ISBN would ask.
        EXPECT_TRUE(env.ui.dialogs.isEmpty());
        EXPECT_TRUE(env.closed());
        const std::optional<Book> stored = runTask(env.books().getById(first));
        EXPECT_EQ(stored->notes, QStringLiteral("First printing"));
        EXPECT_EQ(stored->list, BookList::wishlist);
    }

    const qint64 second = addCopy(QStringLiteral("Dune again"), kDune);
    // The first save closed its form, so the depth is restored for the next one.
    env.navigator.depth = 2;
    AddEditBookScreen &f = open(QStringLiteral("library"), {}, second);
    f.setNotes(QStringLiteral("Second copy"));
    env.ui.dialogAnswers.enqueue(QStringLiteral("save-separate-copy"));
    ASSERT_NO_FATAL_FAILURE(saveNow());
    ASSERT_EQ(env.ui.dialogs.size(), 1);
    // The question names the other copy, not the one being edited. It says Wishlist because the
    // first save moved that copy there.
    EXPECT_TRUE(env.ui.dialogs[0].message.startsWith(QStringLiteral("\"Dune\" is already in your Wishlist.")));
    EXPECT_EQ(runTask(env.books().getById(second))->notes, QStringLiteral("Second copy"));
    // On an edit the answer "save-separate-copy" updates the loaded row and adds no third one.
    EXPECT_EQ(env.copies().size(), 2);
}

TEST_F(AddEditFormTest, AnEditIdThatNamesNoCopyOpensANewFormThatAddsOne)
{
    // The library is empty, so this id cannot match. The form must then behave as a new one,
    // without a loaded copy, instead of failing or saving to a row that does not exist.
    AddEditBookScreen &f = open(QStringLiteral("library"), {}, qint64(4242));
    EXPECT_EQ(f.screenTitle(), QStringLiteral("Add book"));
    EXPECT_FALSE(f.loadedCopy().has_value());
    f.setTitle(QStringLiteral("Emma"));
    ASSERT_NO_FATAL_FAILURE(saveNow());
    EXPECT_EQ(env.copies().size(), 1);
}

TEST_F(AddEditFormTest, ARemovedCopyOpensForEditAndItsSaveIsRefusedWithTheRepositorysText)
{
    const qint64 id = addCopy(QStringLiteral("Dune"), kDune);
    // The mark is set in the database directly, behind the repository, so the row stays in place
    // and only its state changes.
    runTask(toTask(env.registry().facet<LibraryFacet>().database()->run(
        [id](Connection &c) { c.execute("UPDATE books SET deleted=1 WHERE id=?1", id); })));
    AddEditBookScreen &f = open(QStringLiteral("library"), {}, id);
    EXPECT_EQ(f.screenTitle(), QStringLiteral("Edit book"));
    // Loading by id still finds a removed copy. The refusal comes only with the save, from the
    // repository.
    ASSERT_TRUE(f.loadedCopy().has_value());
    EXPECT_EQ(f.title(), QStringLiteral("Dune"));

    f.setTitle(QStringLiteral("Dune (mine)"));
    ASSERT_NO_FATAL_FAILURE(saveNow());
    EXPECT_EQ(f.errorText(), QStringLiteral("This book was removed. Restore it before editing."));
    EXPECT_FALSE(env.closed());
    // The shelf leaves removed copies out, so the stored title has to be read by id.
    EXPECT_TRUE(env.copies().isEmpty());
    EXPECT_EQ(runTask(env.books().getById(id))->title, QStringLiteral("Dune"));
}

TEST_F(AddEditFormTest, ALoadedSeriesNumberIsWrittenWithoutAWholeFraction)
{
    ManualBookEntry entry;
    entry.title = QStringLiteral("Dune Messiah");
    // One entry serves for both copies; only the position changes between them. A stored 2.0 must
    // appear as "2" and a stored 2.5 must keep its fraction.
    entry.seriesIndex = 2.0;
    entry.pageCount = 256;
    const qint64 whole = runTask(env.books().addManualResult(entry, true)).id();
    entry.seriesIndex = 2.5;
    const qint64 half = runTask(env.books().addManualResult(entry, true)).id();
    EXPECT_EQ(open(QStringLiteral("library"), {}, whole).seriesNumber(), QStringLiteral("2"));
    EXPECT_EQ(form->pages(), QStringLiteral("256"));
    EXPECT_EQ(open(QStringLiteral("library"), {}, half).seriesNumber(), QStringLiteral("2.5"));
}

TEST_F(AddEditFormTest, AFieldChangedElsewhereIsRefusedWithTheRepositorysText)
{
    const qint64 id = addCopy(QStringLiteral("Dune"), kDune);
    AddEditBookScreen &f = open(QStringLiteral("library"), {}, id);
    // A copy by value, so the values that the form loaded remain at hand as the base for the other
    // edit.
    const Book loaded = *f.loadedCopy();
    Book elsewhere = loaded;
    elsewhere.title = QStringLiteral("Dune (changed elsewhere)");
    // The repository gets the new values together with those the editor started from. The form
    // still holds the old base, so its own save meets a title that no longer matches.
    ASSERT_TRUE(runTask(env.books().save(elsewhere, loaded)));

    f.setTitle(QStringLiteral("Dune (mine)"));
    ASSERT_NO_FATAL_FAILURE(saveNow());
    EXPECT_EQ(f.errorText(), QStringLiteral("The title field changed. Review it before saving."));
    EXPECT_FALSE(env.closed());
    // Neither side is lost: the form keeps what was typed and the library keeps the other edit.
    EXPECT_EQ(f.title(), QStringLiteral("Dune (mine)"));
    EXPECT_EQ(runTask(env.books().getById(id))->title, QStringLiteral("Dune (changed elsewhere)"));
}

TEST_F(AddEditFormTest, ACopyOfTheIsbnAddedDuringTheSaveKeepsTheDraft)
{
    AddEditBookScreen &f = open(QStringLiteral("library"), kDune);
    f.setTitle(QStringLiteral("Dune"));
    env.picker->answers.enqueue(env.picture(QStringLiteral("cover.png"), 200, 300));
    f.pickFromGallery();
    ASSERT_TRUE(waitUntil([&] { return f.stagedDraft().has_value(); }));

    // The cover folder's lock is held, so the save waits at its commit
    // after the duplicate check; another copy of the ISBN arrives then.
    std::shared_ptr<CoverAssetStore> covers = env.registry().facet<BooksFacet>().coverAssetStore();
    // The gate is the handle on the lock: the task run under the lock ends only when the gate is
    // finished, and until then nobody else can take it.
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    QFuture<void> opened = gate->future();
    // The lock must be taken before save() is called, or the save could commit its cover and
    // finish before the other copy exists.
    auto hold = covers->withFileLock([opened]() -> QCoro::Task<void> { return toTask(opened); });
    f.save();
    ASSERT_TRUE(f.saving());
    // Gives the save time to pass its duplicate check and reach the lock. If the copy were added
    // earlier, the ordinary duplicate question would appear instead of the refusal tested here.
    test::settleEvents(50);
    // Adding a copy without a cover works while the cover lock is held, so this call does not
    // block.
    addCopy(QStringLiteral("Dune (added meanwhile)"), kDune);
    gate->finish();
    ASSERT_TRUE(waitUntil([&] { return !f.saving(); }));
    EXPECT_EQ(f.errorText(), QStringLiteral("This ISBN was just added to your collection. Your draft has been kept."));
    EXPECT_FALSE(env.closed());
    EXPECT_EQ(f.title(), QStringLiteral("Dune"));
    // The one copy is the one added meanwhile; the form's own was not written.
    EXPECT_EQ(env.copies().size(), 1);
    // The committed cover stays the form's, so a retry does not commit again.
    ASSERT_TRUE(f.localCoverPath().has_value());
    EXPECT_TRUE(f.localCoverPath()->startsWith(QStringLiteral("assets/")));
}

TEST_F(AddEditFormTest, ALibrarySwitchBeforeTheSaveOrDuringTheDuplicateQuestionWritesNothing)
{
    addCopy(QStringLiteral("Dune"), kDune);
    AddEditBookScreen &f = open(QStringLiteral("library"), kDune);
    f.setTitle(QStringLiteral("Dune"));
    // Holding the pointer keeps the first database object alive, so a new one cannot turn up at
    // the same address and pass for the old one.
    const std::shared_ptr<AppDatabase> opened = env.registry().facet<LibraryFacet>().database();

    // Runs while the duplicate question is on screen, so the switch falls between the check at the
    // start of the save and the write.
    env.ui.whileOpen = [&] {
        env.registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
        // The condition has two parts because the facet may have no database for a moment during
        // the switch, and null also differs from the old pointer.
        waitUntil([&] { return env.registry().facet<LibraryFacet>().database() && env.registry().facet<LibraryFacet>().database() != opened; });
    };
    // The user agrees to save, so only the library check can stop the write.
    env.ui.dialogAnswers.enqueue(QStringLiteral("save-separate-copy"));
    ASSERT_NO_FATAL_FAILURE(saveNow());
    EXPECT_EQ(f.errorText(), QStringLiteral("The library changed. Reopen this form."));
    EXPECT_FALSE(env.closed());

    env.ui.whileOpen = nullptr;
    f.save();
    // This time the library had changed before the save began, so the refusal is immediate and has
    // its own text.
    EXPECT_FALSE(f.saving());
    EXPECT_EQ(f.errorText(), QStringLiteral("The active library changed. Reopen this form in the correct library."));
    EXPECT_TRUE(env.copies().isEmpty()); // the recovered library's shelf

    // Back in the first library, a new instance of its database is open: still refused.
    env.registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    // The form is tied to the database instance it was opened on, not to the library's name.
    // Returning to the same library does not make it usable again.
    ASSERT_TRUE(env.fixture.openOn(QStringLiteral("local-v1")));
    f.save();
    EXPECT_EQ(f.errorText(), QStringLiteral("The active library changed. Reopen this form in the correct library."));
    // The first library still holds just the copy made at the start, so neither attempt wrote to
    // it.
    EXPECT_EQ(env.copies().size(), 1);
}

// A copy of mebibyte texts: the form shows the start of each, and a save
// after the user changed other fields writes the untouched ones back byte
// for byte; a field the user types in holds what was typed.
TEST_F(AddEditFormTest, LongStoredTextsAreShownCutAndSavedWholeUnlessTyped)
{
    const test::LongTextCopy copy =
        test::sql(*env.registry().facet<LibraryFacet>().database(), test::writeLongTextCopy);
    const Book &stored = copy.book;
    AddEditBookScreen &f = open(QStringLiteral("library"), {}, stored.id);
    ASSERT_TRUE(f.loadedCopy().has_value());

    // Searches the form as a whole for its longest text, so a field that forgets to cut is caught
    // even if it has no check of its own below. The failure message says where it was found.
    const test::LongestText longest = test::longestShownText(f);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
    EXPECT_TRUE(test::showsStartOf(f.title(), stored.title, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(f.description(), *stored.description, kShownTextLength));
    EXPECT_TRUE(test::showsStartOf(f.genres(), stored.categories, kShownLineLength));

    // The view hands back what it shows: no change.
    f.setTitle(f.title());
    f.setDescription(f.description());
    // The cut text must be compared with what the form showed, not with the stored text. Otherwise
    // handing it back would count as an edit, and the save would shorten the stored value.
    EXPECT_FALSE(f.dirty());

    // The stored ISBN-looking text is no ISBN: the user clears it, types a
    // note, and saves.
    f.setIsbn(QString());
    f.setNotes(QStringLiteral("Signed"));
    EXPECT_TRUE(f.dirty());
    ASSERT_NO_FATAL_FAILURE(saveNow());
    ASSERT_TRUE(env.closed()) << f.errorText().toStdString();
    const Book saved = *runTask(env.books().getById(stored.id));
    EXPECT_EQ(saved.notes, QStringLiteral("Signed"));
    EXPECT_EQ(saved.isbn, std::nullopt);
    const struct {
        const char *name;
        QString saved;
        QString stored;
    } whole[] = {
        {"title", saved.title, stored.title},
        {"authors", saved.authors, stored.authors},
        {"description", saved.description.value_or(QString()), *stored.description},
        {"publisher", saved.publisher.value_or(QString()), *stored.publisher},
        {"published", saved.publishedDate.value_or(QString()), *stored.publishedDate},
        {"genres", saved.categories, stored.categories},
        {"series", saved.series.value_or(QString()), *stored.series},
    };
    // The comparison is done first and only its result is given to the test framework. EXPECT_EQ
    // would print both texts on a failure, and these are very long.
    for (const auto &c : whole)
        EXPECT_TRUE(c.saved.toUtf8() == c.stored.toUtf8()) << c.name << " was not written back whole";

    // Typing in a long field replaces the whole text with what was typed.
    env.navigator.depth = 2;
    // This destroys the form behind f, so only again may be used from here on.
    AddEditBookScreen &again = open(QStringLiteral("library"), {}, stored.id);
    // The new title is the shown start plus the suffix. The part that was cut off is not added
    // back: the stored title becomes exactly this text.
    const QString typed = again.title() + QStringLiteral(" (signed)");
    again.setTitle(typed);
    EXPECT_EQ(again.title(), typed);
    ASSERT_NO_FATAL_FAILURE(saveNow());
    EXPECT_EQ(runTask(env.books().getById(stored.id))->title, typed);
}
