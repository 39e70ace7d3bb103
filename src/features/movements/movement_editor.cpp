/*
 * Takes a movement form from its first input to one recorded movement, with a recovery draft kept
 * alongside until the record is made or the input is given up. Opening loads a stored draft and
 * obtains the handle that later draft writes and retirements go through. Setters change a field
 * and then call editStep(), which compares signatures, makes a new revision and queues a write.
 * Saving and closing first wait for the load and the queued writes, then retire revisions through
 * the same handle. The saving, close-pending and closing flags keep the two apart, and coroutines
 * that use members after a wait first check that the editor still exists.
 */
#include "features/movements/movement_editor.h"

#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/models/book_movement.h"
#include "data/models/library_scope.h"
#include "data/models/money.h"
#include "data/movements/movement_service.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "screen/registry_clock.h"
#include "screen/screen_context.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <QPromise>
#include <QQmlEngine>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace veltrane {

namespace {

const QString kRecoveryUnavailable =
    QStringLiteral("Draft recovery is unavailable. Keep this editor open until you save.");
const QString kSessionChanged = QStringLiteral("Your library session changed. Reopen this copy before saving.");
const QString kWriteFailed = QStringLiteral("Could not protect this draft. Keep this editor open and retry saving.");
const QString kDiscardFailed = QStringLiteral("Could not discard the draft. Please retry.");
const QString kCleanupFailed = QStringLiteral(
    "Movement saved, but the recovery draft could not be removed. Choose Finish saved movement to retry cleanup.");
const QString kLibraryChanged = QStringLiteral("The active library changed. Reopen this book.");
const QString kSaveFailed = QStringLiteral("Could not save this movement. Please retry.");
const QString kNewerInput =
    QStringLiteral("Movement saved. Your newer input is still here; review it before closing.");

// Both bounds are themselves allowed: chooseDate() refuses only days before the first or after the
// second. A restored draft's dates are not held to them, which is why beginDatePick() clamps.
const QDate kFirstDay(1900, 1, 1);
const QDate kLastDay(2200, 1, 1);

// Waits for the next publication of `node`, or for `owner` to change its
// flags or go away, whichever comes first.
QCoro::Task<void> nextChange(ProviderNode *node, MovementEditor *owner)
{
    // Shared by the four handlers below, of which several may fire before the waiting coroutine
    // goes on, so the handler finishes the promise only if that has not happened yet.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto finish = [promise] {
        if (!promise->future().isFinished())
            promise->finish();
    };
    // Context object of all four connections. It lives in the coroutine's frame, so they are cut
    // when the wait is over and no handler stays behind on the node.
    QObject guard;
    QObject::connect(node, &ProviderNode::changed, &guard, finish);
    QObject::connect(node, &QObject::destroyed, &guard, finish);
    QObject::connect(owner, &MovementEditor::flagsChanged, &guard, finish);
    QObject::connect(owner, &QObject::destroyed, &guard, finish);
    QFuture<void> future = promise->future();
    co_await toTask(std::move(future));
}

qsizetype utf8Bytes(const QString &text)
{
    // The size of a QString counts UTF-16 units, while the limits in checkedDetails() are in
    // bytes: "é" is one unit but two bytes.
    return text.toUtf8().size();
}

// The message a refused save shows: the failure's own for the checks of the
// editor, Money and the movement service, else the general one.
QString saveFailureText(const std::exception_ptr &error)
{
    return refusalText(error, Refusal::format | Refusal::state | Refusal::argument).value_or(kSaveFailed);
}

} // namespace

// Coroutines waiting for a point of the editor's work: released once the
// count of finished steps reaches theirs, or when the editor goes.
struct MovementEditor::Waiters {
    struct Waiter {
        quint64 target;
        std::shared_ptr<QPromise<void>> promise;
    };
    std::vector<Waiter> list;

    QFuture<void> add(quint64 target)
    {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        list.push_back({target, promise});
        return promise->future();
    }
    void release(quint64 reached)
    {
        // Waiters leave the list before any promise is finished, because finishing one may resume
        // a coroutine that adds to the list again. With targets 2 and 5 waiting, release(3) frees
        // the first and keeps the second.
        std::vector<Waiter> due;
        std::erase_if(list, [&](const Waiter &w) {
            if (w.target > reached)
                return false;
            due.push_back(w);
            return true;
        });
        for (Waiter &w : due)
            w.promise->finish();
    }
    // The largest value reaches every target, so no coroutine is left hanging when the editor
    // goes. Those woken this way must check their QPointer before they touch a member.
    ~Waiters() { release(std::numeric_limits<quint64>::max()); }
};

const QUrl &MovementEditor::source()
{
    static const QUrl url(QStringLiteral(VELTRANE_QML_DIR "MovementEditorDialog.qml"));
    return url;
}

MovementEditor::MovementEditor(QObject *parent)
    : ScreenModel(parent), m_loadWaiters(std::make_unique<Waiters>()), m_writeWaiters(std::make_unique<Waiters>())
{
    // There is a revision from the start, so a save without any edit also has one to retire.
    m_revision = uuidV4();
}

MovementEditor::MovementEditor(ScreenContext *context, Book book, QObject *parent) : MovementEditor(parent)
{
    m_book = std::move(book);
    setContext(context);
}

// Defined here because the unique_ptr members need the complete Waiters type to delete it.
MovementEditor::~MovementEditor() = default;

void MovementEditor::onContext(ProviderRegistry *registry)
{
    // The event defaults to the registry's present time. Once opened, the date may have been
    // chosen or restored, so a later context must not overwrite it.
    if (!m_opened)
        m_event = registryNow(registry).toLocalTime();
}

// --- Inputs -------------------------------------------------------------------------

QString MovementEditor::bookTitle() const
{
    return displayText(m_book.title);
}

// While a held text is set, the field shows that shorter form and m_destination keeps the whole.
// Only a text that differs from the shown one counts as typing; it then replaces the whole text,
// including the part that was not shown.
void MovementEditor::setDestination(const QString &text)
{
    if (m_heldDestination) {
        // The view writes back what it shows: the restored text stays.
        if (text == *m_heldDestination)
            return;
        m_heldDestination.reset();
    } else if (m_destination == text) {
        return;
    }
    m_destination = text;
    emit inputsChanged();
    editStep();
}

void MovementEditor::setNotes(const QString &text)
{
    if (m_heldNotes) {
        if (text == *m_heldNotes)
            return;
        m_heldNotes.reset();
    } else if (m_notes == text) {
        return;
    }
    m_notes = text;
    emit inputsChanged();
    editStep();
}

void MovementEditor::setAmount(const QString &text)
{
    // The text is stored as typed and judged only by checkedDetails(), so an unfinished amount can
    // be held and drafted.
    if (m_amount == text)
        return;
    m_amount = text;
    emit inputsChanged();
    editStep();
}

void MovementEditor::setMovementType(OwnershipState type)
{
    // An active copy is no movement, so that value is refused. The type also stays fixed during a
    // save or close, unlike the text fields, which go on taking input.
    if (type == OwnershipState::active || m_saving || m_closing)
        return;
    if (m_type != type) {
        m_type = type;
        emit inputsChanged();
    }
    // Runs for an unchanged type too; editStep() then finds the same signature and returns.
    editStep();
}

void MovementEditor::setMovementTypeIndex(int index)
{
    if (index < 0 || index >= movementTypeNames().size())
        return;
    // The list leaves out the enum's first entry, so index 0 stands for enum value 1 and the last
    // index for the last value. movementTypeIndex() takes the one off again.
    setMovementType(OwnershipState(index + 1));
}

QStringList MovementEditor::movementTypeNames()
{
    QStringList names;
    const auto &all = EnumInfo<OwnershipState>::names;
    for (std::size_t i = 1; i < all.size(); ++i)
        names.append(QString::fromLatin1(all[i]));
    return names;
}

QStringList MovementEditor::movementTypeLabels()
{
    QStringList labels;
    for (const QString &name : movementTypeNames())
        labels.append(BookMovement::label(name));
    return labels;
}

QString MovementEditor::personLabel() const
{
    return isLoan() ? QStringLiteral("Borrower") : QStringLiteral("Person or destination");
}

QString MovementEditor::eventDateText() const
{
    return QStringLiteral("Date: ") + friendlyDate(m_event);
}

QString MovementEditor::dueDateText() const
{
    if (!m_due)
        return QStringLiteral("Add due date");
    return QStringLiteral("Due: ") + friendlyDate(m_due->startOfDay());
}

bool MovementEditor::dueBeforeEvent() const
{
    // Compares calendar days, not times: an event at 18:00 on the 14th with a due date of the 14th
    // is not late.
    return isLoan() && m_due && *m_due < m_event.date();
}

QString MovementEditor::saveLabel() const
{
    if (m_saving)
        return QStringLiteral("Saving…");
    return m_savedRevision ? QStringLiteral("Finish saved movement") : QStringLiteral("Save movement");
}

bool MovementEditor::mayDismiss() const
{
    // m_closed is tested first because a finished close leaves m_closing and m_closePending set,
    // and often m_dirty, which would otherwise refuse the dismissal.
    return m_closed || (!m_saving && !m_dirty && !m_closing && !m_closePending);
}

QString MovementEditor::pickerFirst()
{
    return kFirstDay.toString(Qt::ISODate);
}

QString MovementEditor::pickerLast()
{
    return kLastDay.toString(Qt::ISODate);
}

MovementDraft MovementEditor::snapshot() const
{
    MovementDraft draft;
    draft.revision = m_revision;
    draft.state = m_type;
    draft.event = m_event;
    // The due date goes into the draft for every type, though only a loan records it. Switching
    // from loan to sold and back therefore keeps it.
    if (m_due)
        draft.due = m_due->startOfDay();
    draft.destination = m_destination;
    draft.notes = m_notes;
    draft.amount = m_amount;
    return draft;
}

QString MovementEditor::inputSignature() const
{
    Json json = snapshot().toJson();
    // editStep() makes a new revision after taking the signature. If the revision were part of it,
    // the next call would see a change even with equal inputs.
    json.erase("revision");
    return dumpJsonQ(json);
}

// --- Opening, the still-current check -------------------------------------------------

void MovementEditor::open()
{
    if (m_opened)
        return;
    m_opened = true;
    // The baseline for editStep(): calls that leave the inputs equal to this make no revision and
    // no draft.
    m_signature = inputSignature();
    m_session = session();
    if (m_session.settled())
        m_scope = m_session.scope();
    run(_loadDraft(), QStringLiteral("Movement draft load"));
}

void MovementEditor::markGone()
{
    if (!m_shown)
        return;
    m_shown = false;
    // Besides telling the view, this signal wakes nextChange(), so a draft load still waiting for
    // the scope sees that the editor is gone and ends.
    emit flagsChanged();
}

bool MovementEditor::stillCurrent() const
{
    // The drafts' scope is the session's once known: the session ends when
    // the active scope settles on another library.
    return m_shown && m_scope && m_session.stillCurrent() && m_session.settled();
}

// --- Drafts ---------------------------------------------------------------------------

QCoro::Task<void> MovementEditor::_loadDraft()
{
    QPointer<MovementEditor> self(this);
    // Compared after the load to tell whether the user typed in the meantime.
    const QString revisionAtStart = m_revision;
    try {
        std::optional<LibraryScope> scope = m_scope;
        while (!scope && m_shown) {
            ProviderRegistry *registry = this->registry();
            if (!registry)
                break;
            // Looked up anew on each turn, since the wait below also ends when the node is
            // destroyed. A wake does not mean a value has arrived, so the state is read again as
            // well.
            ActiveLibraryScopeProvider *entry = registry->facet<LibraryFacet>().activeLibraryScopeProvider();
            const AsyncValue<LibraryScope> &state = entry->state();
            if (state.state() == AsyncState::value) {
                scope = state.value();
                break;
            }
            if (state.hasError())
                std::rethrow_exception(state.error());
            co_await nextChange(entry, this);
            if (!self)
                co_return;
        }
        if (scope && m_shown && m_session.stillCurrent()) {
            // stillCurrent() is false without a scope, so until here no draft write can be queued.
            m_scope = scope;
            const std::shared_ptr<MovementDraftStore> store = registry()->facet<SettingsFacet>().movementDraftStoreProvider()->value();
            if (!store)
                throw StateError(QStringLiteral("The drafts are unavailable."));
            const QString copy = m_book.uuid;
            LibraryScope opened = *scope;
            MovementDraftHandle handle = co_await store->open(std::move(opened), copy);
            if (!self)
                co_return;
            if (stillCurrent()) {
                // From here on edits queue their own writes, even while load() is still running.
                m_handle = handle;
                std::optional<MovementDraft> found = co_await handle.load();
                if (!self)
                    co_return;
                if (stillCurrent()) {
                    // Edits made before the handle existed were not queued, as persist() returns
                    // without one. The call in the other branch makes up for that, and the loaded
                    // draft is then not offered.
                    if (m_revision == revisionAtStart && !m_dirty) {
                        m_offered = std::move(found);
                        emit draftChanged();
                    } else {
                        // Typed while loading: that input is the draft now.
                        persist();
                    }
                }
            }
        }
    } catch (...) {
        if (!self)
            co_return;
        if (m_shown)
            setDraftNotice(kRecoveryUnavailable);
    }
    // Reached after a failed load as well, so that a save or close waiting for it can go on. The
    // load is a single step, hence the target of 1 here and in draftLoadEnded().
    m_loadEnded = true;
    m_loadWaiters->release(1);
}

void MovementEditor::editStep()
{
    // m_restoring silences the setters that restoreDraft() calls. m_saving is deliberately absent
    // from the test: input typed during a save gets its own revision, which is how _save() notices
    // it.
    if (m_restoring || m_closing || !m_shown || !m_opened)
        return;
    const QString signature = inputSignature();
    if (signature == m_signature)
        return;
    m_signature = signature;
    m_revision = uuidV4();
    const bool wasDirty = m_dirty;
    // Typing a letter and deleting it again leaves the editor dirty: only a completed save clears
    // the flag.
    m_dirty = true;
    withdrawOffer();
    if (!wasDirty)
        emit flagsChanged();
    persist();
}

void MovementEditor::persist()
{
    if (!m_handle || !stillCurrent())
        return;
    // The snapshot is taken at the edit, so each queued write keeps the inputs and revision of its
    // moment. If a writer is already running, its loop picks this one up, which keeps writes one
    // at a time and in order.
    m_queuedWrites.push_back(snapshot());
    ++m_writesQueued;
    if (!m_writing)
        run(_writeDrafts(), QStringLiteral("Movement draft write"));
}

QCoro::Task<void> MovementEditor::_writeDrafts()
{
    QPointer<MovementEditor> self(this);
    m_writing = true;
    while (!m_queuedWrites.empty()) {
        const MovementDraft draft = std::move(m_queuedWrites.front());
        m_queuedWrites.pop_front();
        // A copy in the coroutine's frame, so the write does not depend on a member of an editor
        // that may be deleted during the wait.
        const MovementDraftHandle handle = *m_handle;
        // Has three outcomes: empty after an exception, true when stored, false when the store did
        // not take the draft.
        std::optional<bool> stored;
        try {
            stored = co_await handle.write(draft);
        } catch (...) {
            // One failed write does not stop the ones behind it.
        }
        if (!self)
            co_return;
        // Failed writes count too; otherwise writesEnded() would wait forever after one.
        ++m_writesEnded;
        // Only the result for the newest input is shown. If A fails while B is already queued,
        // nothing is said about A, and the outcome of B sets the notice.
        if (stillCurrent() && draft.revision == m_revision) {
            if (!stored)
                setDraftNotice(kWriteFailed);
            else if (*stored)
                setDraftNotice(QString());
            else
                setDraftNotice(kSessionChanged);
        }
        m_writeWaiters->release(m_writesEnded);
    }
    m_writing = false;
}

QCoro::Task<void> MovementEditor::draftLoadEnded()
{
    if (m_loadEnded)
        co_return;
    QFuture<void> future = m_loadWaiters->add(1);
    co_await toTask(std::move(future));
}

QCoro::Task<void> MovementEditor::writesEnded()
{
    // The target is the number queued at the time of the call. With 5 queued and 3 ended it waits
    // for the fifth; a sixth queued meanwhile does not prolong the wait.
    if (m_writesEnded >= m_writesQueued)
        co_return;
    QFuture<void> future = m_writeWaiters->add(m_writesQueued);
    co_await toTask(std::move(future));
}

QCoro::Task<void> MovementEditor::waitForDraftWork()
{
    QPointer<MovementEditor> self(this);
    // The load has to come first, because its end can queue a write through persist(), and
    // writesEnded() counts only what is queued when it is called.
    co_await draftLoadEnded();
    if (!self)
        co_return;
    co_await writesEnded();
}

void MovementEditor::withdrawOffer()
{
    if (!m_offered)
        return;
    m_offered.reset();
    emit draftChanged();
}

void MovementEditor::restoreDraft()
{
    if (m_closing || m_closePending || !m_offered || !stillCurrent())
        return;
    const MovementDraft draft = *m_offered;
    m_restoring = true;
    // Gives the shortened text when displayText() changes the length, and nothing when the field
    // can show the text as it is.
    const auto held = [](const QString &text, qsizetype limit) {
        QString shown = displayText(text, limit);
        return shown.size() == text.size() ? std::nullopt : std::optional<QString>(std::move(shown));
    };
    // Cleared before the setters run, or a restored text equal to the one shown would be taken for
    // the view writing back. Set again only after them, as a setter drops the held text.
    m_heldDestination.reset();
    m_heldNotes.reset();
    setDestination(draft.destination);
    setNotes(draft.notes);
    m_heldDestination = held(draft.destination, kShownLineLength);
    m_heldNotes = held(draft.notes, kShownTextLength);
    setAmount(draft.amount);
    m_type = draft.state;
    m_event = draft.event;
    m_due = draft.due ? std::optional<QDate>(draft.due->date()) : std::nullopt;
    m_restoring = false;
    emit inputsChanged();
    // With m_restoring off again, one call covers all the restored fields, so the restoration
    // makes one revision and one write rather than one for each field.
    editStep();
}

void MovementEditor::discardDraft()
{
    run(_discard(), QStringLiteral("Movement draft discard"));
}

QCoro::Task<void> MovementEditor::_discard()
{
    if (m_closing || m_closePending || !m_offered || !m_handle)
        co_return;
    QPointer<MovementEditor> self(this);
    const MovementDraft offered = *m_offered;
    const MovementDraftHandle handle = *m_handle;
    try {
        // The draft is retired before the offer is withdrawn, so after a failure the offer is
        // still there for another try.
        co_await handle.retire(offered.revision);
        if (!self)
            co_return;
        // An edit during the wait may already have withdrawn the offer, so it is compared again
        // with the one that was retired.
        if (stillCurrent() && m_offered && *m_offered == offered)
            withdrawOffer();
    } catch (...) {
        if (self)
            setDraftNotice(kDiscardFailed);
    }
}

// --- Dates ----------------------------------------------------------------------------

bool MovementEditor::beginDatePick(bool due)
{
    if (m_saving || m_closing || m_closePending)
        return false;
    // A due date not yet set starts the picker at the event's day. A restored day in 1875 would
    // open at 1900-01-01.
    const QDate start = due && m_due ? *m_due : m_event.date();
    m_pickerStart = std::clamp(start, kFirstDay, kLastDay).toString(Qt::ISODate);
    emit pickerChanged();
    return true;
}

void MovementEditor::chooseDate(bool due, const QString &day)
{
    const QDate date = QDate::fromString(day, Qt::ISODate);
    // Text that is not an ISO date gives an invalid QDate and is dropped. A day reported during a
    // save is accepted and counts as newer input.
    if (!date.isValid() || date < kFirstDay || date > kLastDay || !m_shown || m_closing)
        return;
    // A picked event day replaces the time of day as well: the event becomes the start of that
    // day.
    if (due)
        m_due = date;
    else
        m_event = date.startOfDay();
    emit inputsChanged();
    editStep();
}

void MovementEditor::clearDueDate()
{
    if (m_saving || m_closing || !m_due)
        return;
    m_due.reset();
    emit inputsChanged();
    editStep();
}

void MovementEditor::useMovementDate()
{
    if (m_saving || m_closing)
        return;
    // Copies the day once; changing the event date later does not move the due date.
    m_due = m_event.date();
    emit inputsChanged();
    editStep();
}

// --- Save -----------------------------------------------------------------------------

void MovementEditor::save()
{
    run(_save(), QStringLiteral("Movement save"));
}

MovementDetails MovementEditor::checkedDetails() const
{
    // While the scope is unknown only the session is checked, so recording does not depend on the
    // drafts being available.
    if (!m_session.stillCurrent() || (m_scope && !stillCurrent()))
        throw StateError(kLibraryChanged);
    // Trimmed before it is measured, so surrounding spaces do not count. Under the 255-byte limit
    // named in the message, 128 letters "é" are refused, being 256 bytes.
    const QString person = trimText(m_destination);
    if (utf8Bytes(person) > MovementService::maxDestinationBytes)
        throw FormatError(QStringLiteral("Borrower or destination must be at most 255 UTF-8 bytes. Shorten the text."));
    const QString notes = trimText(m_notes);
    if (utf8Bytes(notes) > MovementService::maxNotesBytes)
        throw FormatError(QStringLiteral("Movement notes must be at most 8000 UTF-8 bytes. Shorten the text."));
    const std::optional<Money> amount =
        Money::parseTyped(m_amount, QStringLiteral("Enter a nonnegative amount with up to two decimals."));
    if (isLoan() && person.isEmpty())
        throw FormatError(QStringLiteral("Add the borrower so you know who has this copy."));
    MovementDetails details;
    details.amount = amount;
    details.destination = person;
    if (isLoan() && m_due)
        details.dueAt = m_due->startOfDay();
    details.eventAt = m_event;
    details.notes = notes;
    return details;
}

QCoro::Task<void> MovementEditor::_save()
{
    if (m_saving || m_closing || m_closePending)
        co_return;
    QPointer<MovementEditor> self(this);
    // After a failed clean-up this is the revision already recorded, even if newer input has since
    // changed m_revision, so the retry retires the right draft.
    const QString revision = m_savedRevision.value_or(m_revision);
    m_saving = true;
    setSaveError(QString());
    emit flagsChanged();

    auto endSaving = [this] {
        m_saving = false;
        emit flagsChanged();
    };

    try {
        if (!m_savedRevision) {
            // Built before the first wait, so text typed while the service is recording does not
            // get into this movement.
            MovementDetails details = checkedDetails();
            const std::shared_ptr<MovementService> service = m_session.movements();
            if (!service)
                throw StateError(kLibraryChanged);
            const QString uuid = m_book.uuid;
            co_await service->recordMovement(uuid, m_type, std::move(details));
            if (!self)
                co_return;
            // Set directly after the record succeeds and before anything else can fail. A retry
            // then skips this block and cannot record the movement twice.
            m_savedRevision = revision;
            emit flagsChanged();
        }
        // Writes already queued must end first; one for this revision could otherwise reach the
        // store after its retirement.
        co_await waitForDraftWork();
        if (!self)
            co_return;
        if (stillCurrent()) {
            ProviderRegistry *registry = this->registry();
            if (const auto row = registry->facet<BooksFacet>().bookById().get(m_book.id))
                row->invalidate();
            startMutationSync(mutationSyncTriggerOf(registry, "the movement editor"));
        }
    } catch (...) {
        if (!self)
            co_return;
        setSaveError(saveFailureText(std::current_exception()));
        endSaving();
        co_return;
    }

    // Kept apart from the block above because the movement is recorded by now. A failure here is
    // told as a draft notice, and m_savedRevision stays set so that the button offers to finish.
    try {
        if (m_handle) {
            const MovementDraftHandle handle = *m_handle;
            co_await handle.retire(revision);
            if (!self)
                co_return;
        }
        // Cleared only once the draft is retired. If A was saved while typing made B, the editor
        // stays open and dirty, and the next save records B as a movement of its own.
        m_savedRevision.reset();
        setDraftNotice(QString());
        emit flagsChanged();
    } catch (...) {
        if (!self)
            co_return;
        if (stillCurrent())
            setDraftNotice(kCleanupFailed);
        endSaving();
        co_return;
    }

    if (!stillCurrent()) {
        endSaving();
        co_return;
    }
    if (m_revision != revision) {
        // Typed while saving: the newer input and its draft stay.
        setSaveError(kNewerInput);
        endSaving();
        co_return;
    }
    m_dirty = false;
    // No signal here: finishClosed() sends one for both changes, so the view does not see an idle,
    // still open editor in between.
    m_saving = false;
    finishClosed();
}

// --- Close ----------------------------------------------------------------------------

void MovementEditor::cancel()
{
    run(_close(), QStringLiteral("Movement editor close"));
}

QCoro::Task<void> MovementEditor::_close()
{
    if (m_saving || m_closePending || m_closing || m_closed)
        co_return;
    QPointer<MovementEditor> self(this);
    // Blocks a save, a second close, the date picker and the draft buttons while the question is
    // open.
    m_closePending = true;
    emit flagsChanged();

    if (m_dirty) {
        DialogRequest request;
        QString confirm = QStringLiteral("Discard changes");
        // Three cases: the recorded revision is the current one, so only its draft remains;
        // nothing was recorded; or A was recorded and the inputs have since moved on to B.
        if (m_savedRevision && *m_savedRevision == m_revision) {
            request.title = QStringLiteral("Close saved movement?");
            request.message = QStringLiteral(
                "This movement is already recorded. Closing removes only its recovery draft from this device.");
            confirm = QStringLiteral("Close saved movement");
        } else if (!m_savedRevision) {
            request.title = QStringLiteral("Discard movement changes?");
            request.message = QStringLiteral(
                "These inputs have not been recorded. Discard removes this draft from this device.");
        } else {
            request.title = QStringLiteral("Discard movement changes?");
            request.message = QStringLiteral("The earlier movement is recorded. These newer inputs have not been "
                                             "recorded. Discard removes the recovery draft.");
        }
        request.actions = {DialogAction{QStringLiteral("keep"), QStringLiteral("Keep editing")},
                           DialogAction{QStringLiteral("confirm"), confirm, false, true}};
        QPointer<UiHost> ui = uiHost();
        std::optional<QString> answer;
        if (ui)
            answer = co_await ui->showDialog(std::move(request));
        if (!self)
            co_return;
        // Without a UI host the answer stays empty and counts as "keep", so changed inputs are
        // discarded only after an explicit confirmation.
        if (answer != QStringLiteral("confirm")) {
            m_closePending = false;
            emit flagsChanged();
            co_return;
        }
    }

    try {
        // Set before the focus is released, so a field that commits its text on losing focus makes
        // no new revision through editStep().
        m_closing = true;
        emit flagsChanged();
        emit releaseFocus();
        // An editor without changes retires nothing, so a stored draft that was offered but
        // neither restored nor discarded stays for the next opening.
        if (m_dirty) {
            co_await waitForDraftWork();
            if (!self)
                co_return;
            if (m_handle) {
                const MovementDraftHandle handle = *m_handle;
                // Read after the waits, so it covers edits made while the question was open.
                const QString current = m_revision;
                // The stored draft may still carry the recorded revision if writing the newer one
                // failed, so both are retired.
                if (m_savedRevision) {
                    const QString saved = *m_savedRevision;
                    co_await handle.retire(saved);
                    if (!self)
                        co_return;
                }
                co_await handle.retire(current);
                if (!self)
                    co_return;
            }
        }
        finishClosed();
    } catch (...) {
        if (!self)
            co_return;
        // Both flags are cleared again so the editor can be used and the close retried.
        setDraftNotice(kDiscardFailed);
        m_closing = false;
        m_closePending = false;
        emit flagsChanged();
    }
}

void MovementEditor::finishClosed()
{
    m_closed = true;
    emit flagsChanged();
    // Pops once the frame that shows the final state has been drawn.
    QTimer::singleShot(0, this, [this] { requestClose(); });
}

// --- Notices --------------------------------------------------------------------------

void MovementEditor::setDraftNotice(const QString &text)
{
    if (m_draftNotice == text)
        return;
    m_draftNotice = text;
    emit draftChanged();
}

void MovementEditor::setSaveError(const QString &text)
{
    if (m_saveError == text)
        return;
    m_saveError = text;
    emit saveErrorChanged();
}

QCoro::Task<void> showMovementEditor(ScreenContext *context, Book book)
{
    QPointer<UiHost> ui = context ? context->uiHost() : nullptr;
    if (!ui)
        co_return;
    // Deleted later: the view's popup may still be bound to it while it closes.
    std::unique_ptr<MovementEditor, void (*)(MovementEditor *)> editor(
        new MovementEditor(context, std::move(book)), [](MovementEditor *e) { e->deleteLater(); });
    // Ownership stays with the unique_ptr; without this the QML engine could delete an object
    // handed to it.
    QQmlEngine::setObjectOwnership(editor.get(), QQmlEngine::CppOwnership);
    editor->open();
    const QUrl source = MovementEditor::source();
    co_await ui->showHostedDialog(source, editor.get());
    // The editor lives on until its deferred deletion runs. Marking it gone makes stillCurrent()
    // false, so coroutines still under way queue no more drafts.
    editor->markGone();
}

} // namespace veltrane
