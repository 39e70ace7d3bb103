/*
 * Drives the movement editor's dialog on a real local library, with a fixed clock and a settings
 * store whose reads and writes can be made to fail. Changing an input gives the editor a new
 * revision and writes a recovery draft; a save records the movement through the service and then
 * removes that draft; closing asks first when something would be lost. All of this is
 * asynchronous, so tests wait for draftLoadEnded() or writesEnded(), or run _save() and _close()
 * to their end, before reading what is stored. A failure is set up just before the operation it
 * should hit, once earlier writes have ended.
 */
#include "features/movements/movement_editor.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/models/book_movement.h"
#include "data/models/library_scope.h"
#include "data/movements/movement_draft_store.h"
#include "data/movements/movement_service.h"
#include "data/settings/settings_store.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/text.h"
#include "util/json.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// Noon of a winter day: the same calendar day in every time zone near ours.
const QDateTime kEditorOpenedAt(QDate(2026, 12, 14), QTime(12, 0), Qt::UTC);
const QString kNewerInputText =
    QStringLiteral("Movement saved. Your newer input is still here; review it before closing.");
const QString kCleanupText = QStringLiteral(
    "Movement saved, but the recovery draft could not be removed. Choose Finish saved movement to retry cleanup.");

// The tests see the editor from outside through this fixture: the fake screen records dialogs and
// answers them, and the helpers read drafts and movements back from the stores rather than from
// the editor.
class MovementEditorTest : public ::testing::Test {
protected:
    test::RegistryFixture fixture;
    // The registry's clock reads this on each call, so every editor of a test opens at the same
    // moment unless the test changes it.
    qint64 clockMs = kEditorOpenedAt.toMSecsSinceEpoch();
    std::unique_ptr<test::FakeScreenContext> screen;
    // Keeps the tasks of showMovementEditor() alive while their dialogs are open. TearDown()
    // clears them once those dialogs are closed.
    std::vector<QCoro::Task<>> drivers;

    void SetUp() override
    {
        // Set before make(), so that the registry is built with this clock. Capturing `this` is
        // fine, as the registry's fixture is a member of the same object.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.clock = [this] { return QDateTime::fromMSecsSinceEpoch(clockMs, Qt::UTC); };
        };
        fixture.make();
        ASSERT_TRUE(fixture.openOn(LibraryScope::local().id()));
        screen = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }

    void TearDown() override
    {
        // A test can leave several dialogs open, so they are dismissed until none is left. The
        // events settled next let the tasks behind them finish before they are destroyed, and the
        // screen goes last because the editors were opened on its context.
        while (screen->ui.dismissHostedDialog()) {
        }
        settleEvents();
        drivers.clear();
        screen.reset();
        settleEvents();
    }

    ProviderRegistry &registry() { return *fixture.registry; }

    Book addCopy(const QString &title = QStringLiteral("Dune")) { return fixture.addBook(title); }

    // Opens a handle of its own for the same library and copy, so a test reads what was stored and
    // not what the editor remembers. It also lets a test leave a draft behind before any editor
    // opens.
    MovementDraftHandle handleFor(const Book &book)
    {
        auto store = registry().facet<SettingsFacet>().movementDraftStoreProvider()->value();
        return runTask(store->open(LibraryScope::local(), book.uuid));
    }

    // Opens the editor as the book page does; the dialog's model.
    MovementEditor *openEditor(const Book &book, bool waitForLoad = true)
    {
        // The task is stored before the dialog is looked up, so it lives on after this function
        // returns. A null result is handed to the caller to check.
        drivers.push_back(showMovementEditor(&screen->context, book));
        MovementEditor *editor = screen->ui.openHostedDialog<MovementEditor>();
        // Without this wait a stored draft may not have been offered yet. Passing false lets a
        // test type while the draft is still being loaded.
        if (editor && waitForLoad)
            runTask(editor->draftLoadEnded());
        return editor;
    }

    // `index` counts all dialogs the screen has hosted, closed ones included, so a test that opens
    // several passes size() - 1 for the latest.
    bool dialogClosed(qsizetype index = 0)
    {
        return waitUntil([&] { return !screen->ui.hostedDialogs.value(index).open(); });
    }

    QList<BookMovement> movementsOf(const Book &book)
    {
        return runTask(registry().facet<BooksFacet>().movementService()->forBook(book.uuid));
    }

    std::optional<MovementDraft> storedDraft(const Book &book) { return runTask(handleFor(book).load()); }

    // Counts every write to the secure store, those of the set-up included, so tests compare the
    // difference from an earlier count.
    int settingsWrites() const { return fixture.secure->writeCount(); }
};

// A draft that differs from a fresh editor in type, date, destination and amount, so restoring it
// changes the inputs. The named revision tells it apart from drafts the editor writes itself.
MovementDraft draftWith(const QString &revision, const QString &notes)
{
    MovementDraft draft;
    draft.revision = revision;
    draft.state = OwnershipState::sold;
    draft.event = QDateTime(QDate(2026, 12, 1), QTime(0, 0));
    draft.destination = QStringLiteral("Corner Books");
    draft.notes = notes;
    draft.amount = QStringLiteral("4.50");
    return draft;
}

} // namespace

TEST_F(MovementEditorTest, OpensCleanWithTheStateOfTheMomentAndItsTexts)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(screen->ui.hostedDialogs[0].source, MovementEditor::source());
    EXPECT_EQ(editor->movementType(), OwnershipState::loaned);
    EXPECT_EQ(editor->movementTypeNames(), (QStringList{"loaned", "sold", "gifted", "donated", "lost"}));
    // The drop-down reads as the rest of the application names them.
    EXPECT_EQ(editor->movementTypeLabels(), (QStringList{"On loan", "Sold", "Given away", "Donated", "Lost"}));
    // The registry's clock is in UTC, while the editor keeps the moment in local time.
    EXPECT_EQ(editor->eventDate(), kEditorOpenedAt.toLocalTime());
    EXPECT_EQ(editor->eventDateText(), QStringLiteral("Date: Dec 14, 2026"));
    EXPECT_EQ(editor->dueDateText(), QStringLiteral("Add due date"));
    EXPECT_EQ(editor->personLabel(), QStringLiteral("Borrower"));
    EXPECT_EQ(editor->saveLabel(), QStringLiteral("Save movement"));
    EXPECT_FALSE(editor->dirty());
    EXPECT_FALSE(editor->draftOffered());
    EXPECT_TRUE(editor->draftNotice().isEmpty());
    EXPECT_TRUE(editor->mayDismiss());

    // An index into movementTypeNames(), where 1 is "sold".
    editor->setMovementTypeIndex(1);
    EXPECT_EQ(editor->movementType(), OwnershipState::sold);
    EXPECT_EQ(editor->personLabel(), QStringLiteral("Person or destination"));
    EXPECT_TRUE(editor->dirty());
    // Unsaved input blocks a plain dismissal, so closing has to go through the question of
    // cancel().
    EXPECT_FALSE(editor->mayDismiss());
}

TEST_F(MovementEditorTest, EveryChangeOfTheInputsWritesOneDraftUnderANewRevision)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    const QString first = editor->currentRevision();
    // Taken after the editor has opened, so writes made before that are left out.
    const int before = settingsWrites();

    editor->setNotes(QStringLiteral("L"));
    const QString second = editor->currentRevision();
    editor->setNotes(QStringLiteral("Le"));
    editor->setAmount(QStringLiteral("3"));
    EXPECT_NE(first, second);
    EXPECT_NE(second, editor->currentRevision());
    runTask(editor->writesEnded());
    // Three changes in quick succession give three writes: they are not merged, and the last one
    // leaves the newest inputs stored.
    EXPECT_EQ(settingsWrites() - before, 3);
    const std::optional<MovementDraft> stored = storedDraft(book);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, editor->snapshot());

    // Nothing that leaves the inputs as they were writes or makes a revision.
    const QString revision = editor->currentRevision();
    // The editor opened as a loan, the notes already read "Le" and no due date was set, so none of
    // these three calls changes anything.
    editor->setMovementType(OwnershipState::loaned);
    editor->setNotes(QStringLiteral("Le"));
    editor->clearDueDate();
    runTask(editor->writesEnded());
    EXPECT_EQ(settingsWrites() - before, 3);
    EXPECT_EQ(editor->currentRevision(), revision);
}

TEST_F(MovementEditorTest, ASignatureLeavesOutTheRevisionOnly)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setDestination(QStringLiteral(" Ana "));
    // The signature is JSON text, so two sets of inputs can be compared as strings. The keys are
    // compared in order too, which means that Json has to keep the order of insertion; sorted keys
    // would put "amount" first.
    const Json signature = Json::parse(editor->inputSignature().toStdString());
    std::vector<std::string> keys;
    for (const auto &item : signature.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "event", "due", "destination", "notes", "amount"}));
    // The spaces are still there: the signature holds the input as typed, and trimming waits until
    // the save.
    EXPECT_EQ(signature["destination"], " Ana ");
}

TEST_F(MovementEditorTest, ACleanCancelClosesAtOnceAndKeepsTheOfferedDraft)
{
    const Book book = addCopy();
    // Stands for a draft left by an earlier editor; it has to be stored before the editor opens,
    // because the load at opening is what finds it.
    ASSERT_TRUE(runTask(handleFor(book).write(draftWith("earlier", "left behind"))));
    MovementEditor *editor = openEditor(book);
    ASSERT_TRUE(editor->draftOffered());
    EXPECT_EQ(editor->offeredDraft()->notes, QStringLiteral("left behind"));
    const int before = settingsWrites();

    editor->cancel();
    EXPECT_TRUE(dialogClosed());
    // Nothing was typed, so there is nothing to ask about.
    EXPECT_TRUE(screen->ui.dialogs.isEmpty());
    // Cancelling an untouched editor must not write, or the draft still on offer would be replaced
    // or lost.
    EXPECT_EQ(settingsWrites(), before);
    EXPECT_EQ(storedDraft(book)->revision, QStringLiteral("earlier"));

    MovementEditor *again = openEditor(book);
    EXPECT_TRUE(again->draftOffered());
}

TEST_F(MovementEditorTest, TypingDuringTheDraftLoadWritesTheNewInputInstead)
{
    const Book book = addCopy();
    ASSERT_TRUE(runTask(handleFor(book).write(draftWith("earlier", "left behind"))));
    // Opened without waiting, so the text below arrives before the stored draft has been read.
    MovementEditor *editor = openEditor(book, false);
    editor->setNotes(QStringLiteral("typed at once"));
    runTask(editor->draftLoadEnded());
    runTask(editor->writesEnded());
    // Once something is typed, the older draft is no longer offered and the new input takes its
    // place in the store.
    EXPECT_FALSE(editor->draftOffered());
    const std::optional<MovementDraft> stored = storedDraft(book);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->notes, QStringLiteral("typed at once"));
    EXPECT_EQ(stored->revision, editor->currentRevision());
}

TEST_F(MovementEditorTest, RestoreFillsTheInputsAndMakesThemThisDialogsDraft)
{
    const Book book = addCopy();
    MovementDraft earlier = draftWith("earlier", "restored notes");
    // The draft has to be a loan for its due date to matter, and December 20 comes after its event
    // date of December 1.
    earlier.state = OwnershipState::loaned;
    earlier.due = QDateTime(QDate(2026, 12, 20), QTime(0, 0));
    ASSERT_TRUE(runTask(handleFor(book).write(earlier)));
    MovementEditor *editor = openEditor(book);
    ASSERT_TRUE(editor->draftOffered());

    editor->restoreDraft();
    EXPECT_EQ(editor->destination(), QStringLiteral("Corner Books"));
    EXPECT_EQ(editor->notes(), QStringLiteral("restored notes"));
    EXPECT_EQ(editor->amount(), QStringLiteral("4.50"));
    EXPECT_EQ(editor->movementType(), OwnershipState::loaned);
    EXPECT_EQ(editor->eventDate(), earlier.event);
    EXPECT_EQ(editor->dueDate(), QDate(2026, 12, 20));
    EXPECT_EQ(editor->dueDateText(), QStringLiteral("Due: Dec 20, 2026"));
    EXPECT_TRUE(editor->dirty());
    EXPECT_FALSE(editor->draftOffered());
    // Restoring is a change of the inputs like any other, so it leads to a write that has to end
    // before the store is read.
    runTask(editor->writesEnded());
    const std::optional<MovementDraft> stored = storedDraft(book);
    ASSERT_TRUE(stored);
    // The stored draft now carries this editor's revision, so a later save or discard here deals
    // with it as its own.
    EXPECT_EQ(stored->revision, editor->currentRevision());
    EXPECT_EQ(stored->notes, QStringLiteral("restored notes"));
}

TEST_F(MovementEditorTest, RestoringInputsEqualToTheShownOnesKeepsTheOffer)
{
    const Book book = addCopy();
    // Opened to copy the untouched inputs. The clock stands still, so the next editor opens with
    // the same event date and its inputs equal this draft.
    MovementEditor *probe = openEditor(book);
    MovementDraft same = probe->snapshot();
    same.revision = QStringLiteral("earlier");
    probe->cancel();
    ASSERT_TRUE(dialogClosed(0));
    ASSERT_TRUE(runTask(handleFor(book).write(same)));

    MovementEditor *editor = openEditor(book);
    ASSERT_TRUE(editor->draftOffered());
    editor->restoreDraft();
    // Restoring changes no input here, so the editor does not count as changed and the stored
    // draft is left on offer.
    EXPECT_TRUE(editor->draftOffered());
    EXPECT_FALSE(editor->dirty());
}

TEST_F(MovementEditorTest, DiscardRemovesTheOfferedDraft)
{
    const Book book = addCopy();
    ASSERT_TRUE(runTask(handleFor(book).write(draftWith("earlier", "old"))));
    MovementEditor *editor = openEditor(book);
    ASSERT_TRUE(editor->draftOffered());
    // Runs the discard to its end, so the store can be read right after it.
    runTask(editor->_discard());
    EXPECT_FALSE(editor->draftOffered());
    EXPECT_EQ(storedDraft(book), std::nullopt);
    // Discarding the offer leaves the inputs untouched.
    EXPECT_FALSE(editor->dirty());
}

TEST_F(MovementEditorTest, DraftTroublesShowTheirNotices)
{
    const Book book = addCopy();
    {
        // The handle cannot be opened: this dialog keeps no drafts.
        fixture.secure->failReads(1);
        // The one failing read is used up when this editor opens its draft handle, so the editor
        // below opens normally.
        MovementEditor *editor = openEditor(book);
        EXPECT_EQ(editor->draftNotice(),
                  QStringLiteral("Draft recovery is unavailable. Keep this editor open until you save."));
        const int before = settingsWrites();
        editor->setNotes(QStringLiteral("unprotected"));
        runTask(editor->writesEnded());
        // Without a handle there is nowhere to write, so typing leaves the count as it was.
        EXPECT_EQ(settingsWrites(), before);
        screen->ui.dismissHostedDialog();
    }
    MovementEditor *editor = openEditor(book);
    // One failed write does not stop the chain: the next one clears the notice.
    fixture.secure->failWrites(1);
    editor->setNotes(QStringLiteral("a"));
    runTask(editor->writesEnded());
    EXPECT_EQ(editor->draftNotice(),
              QStringLiteral("Could not protect this draft. Keep this editor open and retry saving."));
    editor->setNotes(QStringLiteral("ab"));
    runTask(editor->writesEnded());
    EXPECT_TRUE(editor->draftNotice().isEmpty());
    // A draft holds all the inputs, so one successful write makes up for the one that failed
    // before it.
    EXPECT_EQ(storedDraft(book)->notes, QStringLiteral("ab"));

    // A sign-out makes the handle inert.
    runTask(registry().facet<SettingsFacet>().settingsStore()->clearSession());
    // The editor is still open with a handle from before the sign-out; this write has to be
    // refused and not end up in a later session.
    editor->setNotes(QStringLiteral("abc"));
    runTask(editor->writesEnded());
    EXPECT_EQ(editor->draftNotice(), QStringLiteral("Your library session changed. Reopen this copy before saving."));
}

TEST_F(MovementEditorTest, AmountsAreCheckedAndRecordedWithTwoDecimals)
{
    const QString pattern = QStringLiteral("Enter a nonnegative amount with up to two decimals.");
    const QString tooMuch = QStringLiteral("Amount exceeds 1,000,000 USD.");
    struct Case {
        const char *typed;
        const char *recorded; // null: refused with `error`
        QString error;
    };
    // The limit itself is accepted, and 1000000.01 is the first amount beyond it. An empty amount
    // is recorded as none. "007" is not caught by the pattern and is refused by a later check with
    // a text of its own. Spaces around an amount are trimmed, and fewer than two decimals are
    // filled up: 12.5 becomes 12.50.
    const Case cases[] = {
        {"12", "12.00", {}},
        {"12.5", "12.50", {}},
        {" 0.99 ", "0.99", {}},
        {"", nullptr, {}},
        {"1000000", "1000000.00", {}},
        {"007", nullptr, QStringLiteral("Enter a USD amount with two decimal places.")},
        {"1000000.01", nullptr, tooMuch},
        {"9999999", nullptr, tooMuch},
        {"12.345", nullptr, pattern},
        {"-1", nullptr, pattern},
        {"12.", nullptr, pattern},
        {"\xD9\xA1\xD9\xA2", nullptr, pattern}, // Arabic-Indic digits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        // A new copy for each case, because a copy that was moved is no longer an active owned one
        // and would be refused for that reason.
        const Book book = addCopy();
        MovementEditor *editor = openEditor(book);
        // A sale can be saved without a destination, while a loan needs a borrower, so no other
        // check gets in the way of the amount's.
        editor->setMovementType(OwnershipState::sold);
        editor->setAmount(QString::fromUtf8(c.typed));
        runTask(editor->_save());
        if (!c.error.isEmpty()) {
            EXPECT_EQ(editor->saveError(), c.error);
            EXPECT_TRUE(movementsOf(book).isEmpty());
            EXPECT_FALSE(editor->saving());
            // A refused save keeps its dialog open, so it is dismissed before the next case opens
            // another.
            screen->ui.dismissHostedDialog();
            continue;
        }
        EXPECT_TRUE(editor->saveError().isEmpty());
        const QList<BookMovement> recorded = movementsOf(book);
        ASSERT_EQ(recorded.size(), 1);
        if (c.recorded)
            EXPECT_EQ(recorded[0].amount()->amount(), QString::fromLatin1(c.recorded));
        else
            EXPECT_EQ(recorded[0].amount(), std::nullopt);
        EXPECT_TRUE(dialogClosed(screen->ui.hostedDialogs.size() - 1));
    }
}

TEST_F(MovementEditorTest, TheBorrowerCountsUtf8BytesAfterTrimming)
{
    // The letter takes two bytes in UTF-8, so 127 of them leave exactly one byte below the limit
    // of 255.
    const QString twoByte = QString(127, QChar(0x00E9)); // 254 bytes
    struct Case {
        QString person;
        bool accepted;
    };
    // One more "a" makes 255 bytes and is accepted, and the spaces around it do not count. "ab"
    // makes 256 and is refused. So does one more two-byte letter, although the text is then just
    // 128 characters long. Spaces alone are no borrower.
    const Case cases[] = {
        {QStringLiteral("  ") + twoByte + QStringLiteral("a  "), true},
        {twoByte + QStringLiteral("ab"), false},
        {twoByte + QChar(0x00E9), false},
        {QStringLiteral("   "), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.person.toStdString());
        const Book book = addCopy();
        MovementEditor *editor = openEditor(book);
        editor->setDestination(c.person);
        runTask(editor->_save());
        if (c.accepted) {
            ASSERT_EQ(movementsOf(book).size(), 1);
            EXPECT_EQ(movementsOf(book)[0].destination(), twoByte + QStringLiteral("a"));
            EXPECT_TRUE(dialogClosed(screen->ui.hostedDialogs.size() - 1));
            continue;
        }
        // A blank borrower gets the text for a missing one, and an over-long one the text about
        // bytes.
        EXPECT_EQ(editor->saveError(), c.person.trimmed().isEmpty()
                                           ? QStringLiteral("Add the borrower so you know who has this copy.")
                                           : QStringLiteral("Borrower or destination must be at most 255 UTF-8 "
                                                            "bytes. Shorten the text."));
        EXPECT_TRUE(movementsOf(book).isEmpty());
        screen->ui.dismissHostedDialog();
    }

    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setDestination(QStringLiteral("Ana"));
    // 4,000 two-byte letters and one more byte make 8,001 bytes, one over the limit.
    editor->setNotes(QString(4000, QChar(0x00E9)) + QStringLiteral("x"));
    runTask(editor->_save());
    EXPECT_EQ(editor->saveError(),
              QStringLiteral("Movement notes must be at most 8000 UTF-8 bytes. Shorten the text."));
}

TEST_F(MovementEditorTest, ADueDateBeforeTheEventWarnsAndTheServiceRefusesIt)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setDestination(QStringLiteral("Ana"));
    // True picks the due date and false the date of the movement. While no due date is set, the
    // picker starts at the movement's date.
    ASSERT_TRUE(editor->beginDatePick(true));
    EXPECT_EQ(editor->pickerStart(), QStringLiteral("2026-12-14"));
    // The earlier day is accepted as input and causes a warning; the refusal comes with the save.
    editor->chooseDate(true, QStringLiteral("2026-12-10"));
    EXPECT_TRUE(editor->dueBeforeEvent());

    runTask(editor->_save());
    EXPECT_EQ(editor->saveError(), QStringLiteral("Due date must not be before the movement."));
    EXPECT_TRUE(movementsOf(book).isEmpty());

    editor->useMovementDate();
    EXPECT_FALSE(editor->dueBeforeEvent());
    // A due date on the day of the movement does not count as before it, so the next save goes
    // through.
    EXPECT_EQ(editor->dueDate(), QDate(2026, 12, 14));
    runTask(editor->_save());
    const QList<BookMovement> recorded = movementsOf(book);
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded[0].dueAt()->date(), QDate(2026, 12, 14));
    EXPECT_EQ(recorded[0].type(), QStringLiteral("loaned"));
}

TEST_F(MovementEditorTest, PickedDatesAndADueDateThatOnlyALoanPasses)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->chooseDate(false, QStringLiteral("2026-11-02"));
    // A picked day counts from its start in local time, so the clock time at which the editor
    // opened is gone.
    EXPECT_EQ(editor->eventDate(), QDate(2026, 11, 2).startOfDay());
    EXPECT_EQ(editor->eventDateText(), QStringLiteral("Date: Nov 2, 2026"));
    ASSERT_TRUE(editor->beginDatePick(true));
    EXPECT_EQ(editor->pickerStart(), QStringLiteral("2026-11-02"));
    editor->chooseDate(true, QStringLiteral("2026-11-30"));
    ASSERT_TRUE(editor->beginDatePick(true));
    // Once a due date is set, the picker starts there and no longer at the movement's date.
    EXPECT_EQ(editor->pickerStart(), QStringLiteral("2026-11-30"));
    // Outside the picker's days: ignored.
    editor->chooseDate(false, QStringLiteral("1899-12-31"));
    editor->chooseDate(false, QStringLiteral("2200-01-02"));
    EXPECT_EQ(editor->eventDate().date(), QDate(2026, 11, 2));

    editor->setMovementType(OwnershipState::sold);
    // The due date stays among the inputs after the change to a sale, so changing back to a loan
    // would not lose it.
    EXPECT_TRUE(editor->hasDueDate());
    EXPECT_FALSE(editor->dueBeforeEvent());
    runTask(editor->_save());
    const QList<BookMovement> recorded = movementsOf(book);
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded[0].type(), QStringLiteral("sold"));
    // Left out of the record, because a due date belongs to loans.
    EXPECT_EQ(recorded[0].dueAt(), std::nullopt);
    EXPECT_EQ(recorded[0].eventAt().date(), QDate(2026, 11, 2));
}

TEST_F(MovementEditorTest, ASaveRecordsRetiresItsDraftAndCloses)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setDestination(QStringLiteral(" Ana "));
    editor->setNotes(QStringLiteral(" back by spring "));
    // save() returns while the save is still running, which lets the test look at the state in
    // between; _save() is the task to run to its end.
    editor->save();
    EXPECT_TRUE(editor->saving());
    EXPECT_EQ(editor->saveLabel(), QStringLiteral("Saving…"));
    EXPECT_FALSE(editor->mayDismiss());
    // Ignored while saving.
    editor->cancel();
    editor->save();
    ASSERT_TRUE(dialogClosed());
    const QList<BookMovement> recorded = movementsOf(book);
    // One movement, so the second save() during the first recorded nothing more.
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded[0].destination(), QStringLiteral("Ana"));
    EXPECT_EQ(recorded[0].notes(), QStringLiteral("back by spring"));
    // The draft goes once its movement is recorded; otherwise the next editor of this copy would
    // offer inputs that are already saved.
    EXPECT_EQ(storedDraft(book), std::nullopt);
    // The cancel() during the save did not ask anything either.
    EXPECT_TRUE(screen->ui.dialogs.isEmpty());
    EXPECT_EQ(runTask(registry().facet<BooksFacet>().bookRepository()->getById(book.id))->ownershipState, OwnershipState::loaned);
}

TEST_F(MovementEditorTest, TypingDuringASaveKeepsTheDialogAndTheNewerInput)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setDestination(QStringLiteral("Ana"));
    editor->save();
    // Typed after the save has taken its inputs. The movement is recorded without these notes, and
    // they become a newer revision with a draft of its own.
    editor->setNotes(QStringLiteral("typed while saving"));
    ASSERT_TRUE(waitUntil([&] { return !editor->saving(); }));
    EXPECT_EQ(editor->saveError(), kNewerInputText);
    EXPECT_EQ(movementsOf(book).size(), 1);
    // True would mean that the inputs shown are recorded and just their clean-up is left. They are
    // newer here, so saving again is a new attempt.
    EXPECT_FALSE(editor->hasSavedRevision());
    runTask(editor->writesEnded());
    ASSERT_TRUE(storedDraft(book));
    EXPECT_EQ(storedDraft(book)->notes, QStringLiteral("typed while saving"));

    // Answers are queued before the close that asks for them; "keep" leaves the editor open.
    screen->ui.dialogAnswers.enqueue(QStringLiteral("keep"));
    runTask(editor->_close());
    ASSERT_EQ(screen->ui.dialogs.size(), 1);
    EXPECT_EQ(screen->ui.dialogs[0].title, QStringLiteral("Discard movement changes?"));
    EXPECT_EQ(screen->ui.dialogs[0].message,
              QStringLiteral("These inputs have not been recorded. Discard removes this draft from this device."));
    EXPECT_FALSE(editor->closePending());
    EXPECT_TRUE(screen->ui.hostedDialogs[0].open());

    runTask(editor->_save());
    // The first save already lent the copy, so the service refuses another movement and the count
    // stays at one.
    EXPECT_EQ(editor->saveError(), QStringLiteral("Only an active owned copy can be moved."));
    EXPECT_EQ(movementsOf(book).size(), 1);
}

TEST_F(MovementEditorTest, AFailedCleanUpIsRetriedWithoutRecordingAgain)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setDestination(QStringLiteral("Ana"));
    // The draft write of the line above has to end first, or it would use up the failure meant for
    // the clean-up.
    runTask(editor->writesEnded());
    // The next settings write is the clean-up's.
    fixture.secure->failWrites(1);
    runTask(editor->_save());
    EXPECT_EQ(editor->draftNotice(), kCleanupText);
    // The editor remembers that this revision is recorded. From here its save button finishes the
    // clean-up instead of recording again.
    EXPECT_TRUE(editor->hasSavedRevision());
    EXPECT_EQ(editor->saveLabel(), QStringLiteral("Finish saved movement"));
    EXPECT_TRUE(screen->ui.hostedDialogs[0].open());
    EXPECT_EQ(movementsOf(book).size(), 1);

    // Closing now removes only the recovery draft of a recorded movement.
    runTask(editor->_close());
    ASSERT_EQ(screen->ui.dialogs.size(), 1);
    EXPECT_EQ(screen->ui.dialogs[0].title, QStringLiteral("Close saved movement?"));
    EXPECT_EQ(screen->ui.dialogs[0].message, QStringLiteral("This movement is already recorded. Closing removes "
                                                            "only its recovery draft from this device."));
    EXPECT_EQ(screen->ui.dialogs[0].actions.value(1).label, QStringLiteral("Close saved movement"));
    EXPECT_EQ(screen->ui.dialogs[0].actions.value(0).label, QStringLiteral("Keep editing"));

    runTask(editor->_save());
    EXPECT_TRUE(dialogClosed());
    // Still one movement: the second save went straight to removing the draft.
    EXPECT_EQ(movementsOf(book).size(), 1);
    EXPECT_EQ(storedDraft(book), std::nullopt);
}

TEST_F(MovementEditorTest, NewerInputAfterARecordedMovementAsksToDiscardIt)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setDestination(QStringLiteral("Ana"));
    runTask(editor->writesEnded());
    // The same start as in the test above: a recorded movement whose draft could not be removed.
    fixture.secure->failWrites(1);
    runTask(editor->_save());
    ASSERT_TRUE(editor->hasSavedRevision());
    const QString saved = editor->currentRevision();

    editor->setNotes(QStringLiteral("second thoughts"));
    // The new revision is what tells the editor that its inputs are no longer the recorded ones,
    // so the question turns from closing a saved movement into discarding changes.
    EXPECT_NE(saved, editor->currentRevision());
    runTask(editor->writesEnded());
    screen->ui.dialogAnswers.enqueue(QStringLiteral("confirm"));
    runTask(editor->_close());
    ASSERT_EQ(screen->ui.dialogs.size(), 1);
    EXPECT_EQ(screen->ui.dialogs[0].title, QStringLiteral("Discard movement changes?"));
    EXPECT_EQ(screen->ui.dialogs[0].message, QStringLiteral("The earlier movement is recorded. These newer inputs "
                                                            "have not been recorded. Discard removes the recovery "
                                                            "draft."));
    EXPECT_EQ(screen->ui.dialogs[0].actions.value(1).label, QStringLiteral("Discard changes"));
    EXPECT_TRUE(dialogClosed());
    EXPECT_EQ(storedDraft(book), std::nullopt);
    // Discarding removes the draft and leaves the recorded movement in place.
    EXPECT_EQ(movementsOf(book).size(), 1);
}

TEST_F(MovementEditorTest, ConfirmedDiscardRemovesTheDraftAndAFailureKeepsTheDialog)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setNotes(QStringLiteral("unsaved"));
    runTask(editor->writesEnded());
    ASSERT_TRUE(storedDraft(book));

    // Set up after the draft write has ended, so the failure hits the removal that follows the
    // confirmation.
    fixture.secure->failWrites(1);
    screen->ui.dialogAnswers.enqueue(QStringLiteral("confirm"));
    runTask(editor->_close());
    EXPECT_EQ(editor->draftNotice(), QStringLiteral("Could not discard the draft. Please retry."));
    // Both flags have to be reset after the failure, or the editor could not be closed later.
    EXPECT_FALSE(editor->closing());
    EXPECT_FALSE(editor->closePending());
    EXPECT_TRUE(screen->ui.hostedDialogs[0].open());

    // A dismissed confirmation leaves everything as it was.
    runTask(editor->_close());
    EXPECT_TRUE(screen->ui.hostedDialogs[0].open());
    // The failed removal and the dismissed question both leave the draft stored.
    EXPECT_TRUE(storedDraft(book));

    screen->ui.dialogAnswers.enqueue(QStringLiteral("confirm"));
    runTask(editor->_close());
    EXPECT_TRUE(dialogClosed());
    EXPECT_EQ(storedDraft(book), std::nullopt);
    EXPECT_TRUE(movementsOf(book).isEmpty());
}

TEST_F(MovementEditorTest, ALibrarySwitchBeforeSavingRecordsNothing)
{
    const Book book = addCopy();
    MovementEditor *editor = openEditor(book);
    editor->setDestination(QStringLiteral("Ana"));
    // The editor was opened on the local library and stays open over the switch, so its copy does
    // not belong to the library that is active when it saves.
    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(fixture.openOn(LibraryScope::recovered().id()));
    runTask(editor->_save());
    EXPECT_EQ(editor->saveError(), QStringLiteral("The active library changed. Reopen this book."));
}

// A copy titled with a mebibyte, and a draft left behind whose borrower and
// notes are as long as a draft holds, longer than the fields lay out: the
// editor shows their start, keeps the whole draft while they are untouched,
// and refuses to record them as they are.
TEST_F(MovementEditorTest, ADraftOfLongTextsIsShownCutAndKeptWholeUntilTyped)
{
    const Book book = addCopy(test::mebibyteText(QStringLiteral("Title ")));
    MovementDraft left =
        draftWith("earlier", test::longText(QStringLiteral("Notes "), MovementDraft::kMaxNotesBytes));
    // A loan, so the borrower is among the checked inputs when this draft is saved further down.
    left.state = OwnershipState::loaned;
    // A draft may hold more than a movement: this borrower fills the draft's limit and is far over
    // the 255 bytes a movement accepts.
    left.destination = test::longText(QStringLiteral("Borrower "), MovementDraft::kMaxDestinationBytes);
    ASSERT_TRUE(runTask(handleFor(book).write(left)));
    MovementEditor *editor = openEditor(book);
    ASSERT_TRUE(editor->draftOffered());
    editor->restoreDraft();

    const test::LongestText longest = test::longestShownText(*editor);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
    EXPECT_TRUE(test::showsStartOf(editor->bookTitle(), book.title, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(editor->destination(), left.destination, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(editor->notes(), left.notes, kShownTextLength));

    // The view hands back what it shows: the draft stays whole.
    editor->setDestination(editor->destination());
    // Setting a field to the cut text it shows must count as no change; otherwise opening a long
    // draft would shorten it in the store.
    editor->setNotes(editor->notes());
    runTask(editor->writesEnded());
    // Compared inside EXPECT_TRUE, so that a failure does not print the whole text.
    EXPECT_TRUE(storedDraft(book)->destination == left.destination);
    EXPECT_TRUE(storedDraft(book)->notes == left.notes);
    runTask(editor->_save());
    // The save checks the whole borrower and not the shorter text on screen. Both texts are too
    // long, and the borrower is reported first.
    EXPECT_EQ(editor->saveError(), QStringLiteral("Borrower or destination must be at most 255 UTF-8 bytes. "
                                                  "Shorten the text."));
    EXPECT_TRUE(movementsOf(book).isEmpty());

    // Typed over, the fields hold what was typed, and it is recorded.
    editor->setDestination(QStringLiteral("Ana"));
    editor->setNotes(QStringLiteral("Back by spring"));
    // Once typed over, the field gives back the new text and nothing of the long one.
    EXPECT_EQ(editor->notes(), QStringLiteral("Back by spring"));
    runTask(editor->_save());
    ASSERT_EQ(movementsOf(book).size(), 1);
    EXPECT_EQ(movementsOf(book)[0].destination(), QStringLiteral("Ana"));
}
