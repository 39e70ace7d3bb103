/*
 * Presents the batch queue as display rows and works through its open items one at a time: each is
 * looked up, added to its shelf, and its outcome written to the store. The rows are read from the
 * items provider, so they follow what it reports and are not edited here. m_generation stops a
 * run: a new run, a pause, a library change and destruction raise it, and _process compares it
 * with its own number between steps. m_running keeps a second run out and blocks retry, remove and
 * clearCompleted meanwhile.
 */
#include "features/scan_batch/scan_batch_screen_model.h"

#include "data/books/book_repository.h"
#include "data/graph/stream_entry.h"
#include "data/lookup/book_lookup_service.h"
#include "data/lookup/scan_feedback.h"
#include "providers/library_facet.h"
#include "providers/lookup_facet.h"
#include "screen/mutation_sync.h"
#include "screen/library_change.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QVariantMap>

namespace veltrane {

namespace {

Q_LOGGING_CATEGORY(lcBatch, "veltrane.batch")

const QString kLookingUp = QStringLiteral("Looking up edition");
const QString kPausedBeforeSave = QStringLiteral("Paused before save");
const QString kCouldNotSave = QStringLiteral("Could not save. Retry this item.");

} // namespace

ScanBatchScreenModel::ScanBatchScreenModel(QObject *parent) : ScreenModel(parent) {}

ScanBatchScreenModel::~ScanBatchScreenModel()
{
    // A run still under way belongs to the old generation and stops.
    ++m_generation;
}

void ScanBatchScreenModel::onContext(ProviderRegistry *registry)
{
    if (registry) {
        follow(registry->facet<LookupFacet>().scanBatchItemsProvider(), [this] { emit itemsChanged(); });
        follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { scopeChanged(); });
        // Builds the stream now; its first list arrives later.
        registry->facet<LookupFacet>().scanBatchItemsProvider()->state();
        // Forgets the scope watched so far, so that the call below starts the watch afresh with
        // the present one.
        m_libraryWatch.reset();
        scopeChanged();
    }
    // Sent without a registry too, because items() is then empty and the view must drop its old
    // rows.
    emit itemsChanged();
}

void ScanBatchScreenModel::scopeChanged()
{
    // A scope that reloads is still the same library until it says otherwise.
    ProviderRegistry *registry = this->registry();
    if (registry && registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().state() == AsyncState::loading)
        return;
    if (registry && m_libraryWatch.observe(registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state())) {
        // The run notices the new number at its next check. The flag is cleared at once, so a run
        // for the new library can start while the old one is still waiting for an answer.
        ++m_generation;
        setRunning(false);
    }
}

// No registry counts as loading, and failed() is then false, so the view shows no error before the
// context arrives.
bool ScanBatchScreenModel::loading() const
{
    ProviderRegistry *registry = this->registry();
    return !registry || registry->facet<LookupFacet>().scanBatchItemsProvider()->state().state() == AsyncState::loading;
}

bool ScanBatchScreenModel::failed() const
{
    ProviderRegistry *registry = this->registry();
    return registry && registry->facet<LookupFacet>().scanBatchItemsProvider()->state().state() == AsyncState::failure;
}

QList<ScanBatchItem> ScanBatchScreenModel::items() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return {};
    const AsyncValue<QList<ScanBatchItem>> &state = registry->facet<LookupFacet>().scanBatchItemsProvider()->state();
    // Loading and failure both give an empty list; loading() and failed() tell these apart from an
    // empty queue.
    return state.state() == AsyncState::value ? state.value() : QList<ScanBatchItem>();
}

QString ScanBatchScreenModel::pillLabel(const QString &status)
{
    if (status == ScanBatchItem::pending)
        return QStringLiteral("Waiting");
    if (status == ScanBatchItem::looking)
        return QStringLiteral("Looking up");
    if (status == ScanBatchItem::error)
        return QStringLiteral("Needs a retry");
    if (status == ScanBatchItem::duplicate)
        return QStringLiteral("Already saved");
    if (status == ScanBatchItem::cancelled)
        return QStringLiteral("Removed");
    // Any status not named above ends here, the saved one included.
    return QStringLiteral("Added");
}

QString ScanBatchScreenModel::pillTone(const QString &status)
{
    if (status == ScanBatchItem::pending || status == ScanBatchItem::cancelled)
        return QStringLiteral("muted");
    if (status == ScanBatchItem::looking)
        return QStringLiteral("secondary");
    if (status == ScanBatchItem::error)
        return QStringLiteral("error");
    // Saved and duplicate items share this tone, since in both cases the book is in the
    // collection.
    return QStringLiteral("primary");
}

QVariantList ScanBatchScreenModel::itemList() const
{
    QVariantList out;
    for (const ScanBatchItem &item : items()) {
        const QString status = item.status();
        const std::optional<QString> message = item.message();
        const std::optional<qint64> bookId = item.bookId();
        // "Cancelled" is the message remove() writes; it is blanked because the pill already says
        // "Removed", so the two strings must stay equal. An item without a book gets -1, which
        // openBook ignores.
        out.append(QVariantMap{
            {QStringLiteral("id"), item.id()},
            {QStringLiteral("isbnLine"), QStringLiteral("ISBN ") + item.isbn()},
            {QStringLiteral("pill"), pillLabel(status)},
            {QStringLiteral("tone"), pillTone(status)},
            {QStringLiteral("listLine"), item.list() == BookList::wishlist ? QStringLiteral("Going to Wishlist")
                                                                            : QStringLiteral("Going to Library")},
            {QStringLiteral("message"),
             message && *message != QStringLiteral("Cancelled") ? *message : QString()},
            {QStringLiteral("bookId"), bookId ? *bookId : qint64(-1)},
            {QStringLiteral("canRetry"), status == ScanBatchItem::error},
            {QStringLiteral("canRemove"), item.isOpen()},
        });
    }
    return out;
}

void ScanBatchScreenModel::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    emit runningChanged();
}

void ScanBatchScreenModel::setNotice(const QString &notice)
{
    if (m_notice == notice)
        return;
    m_notice = notice;
    emit noticeChanged();
}

void ScanBatchScreenModel::processPending()
{
    // Hands over the list as it stands now: _process skips items that are not open, and an ISBN
    // queued later waits for the next run.
    run(_process(items()), QStringLiteral("Batch processing"));
}

void ScanBatchScreenModel::retry(const QString &id)
{
    if (m_running)
        return;
    for (const ScanBatchItem &item : items()) {
        // The item is looked up again in the current list, so an id whose item has gone or is no
        // longer in error does nothing.
        if (item.id() == id && item.status() == ScanBatchItem::error) {
            run(_process({item}), QStringLiteral("Batch retry"));
            return;
        }
    }
}

void ScanBatchScreenModel::remove(const QString &id)
{
    ProviderRegistry *registry = this->registry();
    // Refused during a run because the run works on copies taken at its start: it would not see
    // the removal and would write its own status over it.
    if (m_running || !registry)
        return;
    std::shared_ptr<ScanBatchStore> store = registry->facet<LookupFacet>().scanBatchStoreProvider()->value();
    if (!store)
        return;
    // The item is marked, not deleted here, and then shows as "Removed".
    run(store->update(id, QStringLiteral("Cancelled"), ScanBatchItem::cancelled),
        QStringLiteral("Removing a queued ISBN"));
}

void ScanBatchScreenModel::clearCompleted()
{
    ProviderRegistry *registry = this->registry();
    if (m_running || !registry)
        return;
    std::shared_ptr<ScanBatchStore> store = registry->facet<LookupFacet>().scanBatchStoreProvider()->value();
    if (!store)
        return;
    run(store->clearCompleted(), QStringLiteral("Clearing the batch queue"));
}

void ScanBatchScreenModel::openBook(qint64 bookId) const
{
    if (bookId > 0)
        push(QStringLiteral("/book/") + QString::number(bookId));
}

void ScanBatchScreenModel::_pause()
{
    // Leaves m_running set: the run clears it when it reaches its next check and ends, so no
    // second run can start before that. An item already being saved is still finished.
    ++m_generation;
    setNotice(QStringLiteral("Batch paused. Unfinished items stay in this library."));
}

QCoro::Task<void> ScanBatchScreenModel::_process(QList<ScanBatchItem> items)
{
    if (m_running)
        co_return;
    ProviderRegistry *registry = this->registry();
    if (!registry)
        co_return;
    const quint64 generation = ++m_generation;
    const LibrarySession session = this->session();
    // Taken once: a run works on the store and repository it began with. The
    // lookup service is taken per item: a new configuration replaces it, and
    // the one replaced takes no new lookups.
    std::shared_ptr<ScanBatchStore> store = registry->facet<LookupFacet>().scanBatchStoreProvider()->value();
    std::shared_ptr<BookRepository> repository = session.repository();
    std::shared_ptr<ScanFeedback> cues = registry->facet<LookupFacet>().scanFeedback();
    QPointer<ScanBatchScreenModel> self(this);
    // A reload of the same library's scope keeps the session.
    const auto current = [&self, generation, &session] {
        // Asked after waits, so self comes first: the short circuit keeps a destroyed screen from
        // being read.
        return self && self->m_generation == generation && session.stillCurrent();
    };
    // The feedback object is held by the run, but a cue is given only while the screen exists.
    const auto cue = [&self, &cues](ScanCue which) {
        if (self && cues)
            cues->emitCue(which);
    };

    // Records which run owns m_running. Say run 5 is waiting when the library changes: the
    // generation becomes 6 and the flag is cleared. A new run takes 7, and when run 5 ends it
    // finds 7 here and leaves the flag alone. After a mere pause this is still 5, so run 5 clears
    // the flag itself.
    m_runGeneration = generation;
    setRunning(true);
    setNotice(QString());

    if (store && repository) {
        try {
            for (const ScanBatchItem &item : items) {
                if (!item.isOpen())
                    continue;
                // Stopping here leaves this item and those after it with the status they had. It
                // also vouches for the use of self below, as nothing is awaited in between.
                if (!current())
                    break;
                const QString id = item.id();
                const QString isbn = item.isbn();
                const BookList list = item.list();

                ProviderRegistry *now = self->registry();
                const std::shared_ptr<BookLookupService> lookup =
                    now ? now->facet<LookupFacet>().lookupServiceProvider()->value() : nullptr;
                // Without a service the run ends before the item is marked, so it does not stay in
                // the looking state.
                if (!lookup)
                    break;
                // The screen may vanish during this wait or the next, so up to the next check only
                // locals held by the coroutine are used. A stop that comes while marking is
                // noticed after the lookup.
                QCoro::Task<void> marking = store->update(id, kLookingUp, ScanBatchItem::looking);
                co_await std::move(marking);

                QCoro::Task<BookLookupOutcome> looking = lookup->lookupOutcome(isbn);
                const BookLookupOutcome outcome = co_await std::move(looking);
                // The last check before saving. A stopped item goes back to pending instead of
                // staying "Looking up", and it goes back through the store the run began with, so
                // after a library switch the right queue is written. Past this point the save and
                // its record are completed even if the user pauses.
                if (!current()) {
                    QCoro::Task<void> pausing = store->update(id, kPausedBeforeSave, ScanBatchItem::pending);
                    co_await std::move(pausing);
                    break;
                }

                // C++ does not allow co_await inside a catch handler, so the handler only sets
                // this flag and the error is written after it.
                bool saveFailed = false;
                try {
                    if (outcome.status() != LookupStatus::found || !outcome.value()) {
                        const QString message =
                            outcome.message().isEmpty() ? QStringLiteral("No edition found") : outcome.message();
                        QCoro::Task<void> recording = store->update(id, message, ScanBatchItem::error);
                        co_await std::move(recording);
                        cue(ScanCue::error);
                    } else {
                        const BookInfo edition = *outcome.value();
                        QCoro::Task<AddBookResult> adding = repository->addFromInfoResult(edition, list, false);
                        const AddBookResult added = co_await std::move(adding);
                        // Not created means that a copy was already there. Both branches store
                        // added.id(), which itemList passes on as bookId so the row can open the
                        // book.
                        if (added.created()) {
                            const QString message = QStringLiteral("Saved to ") +
                                                    (list == BookList::wishlist ? QStringLiteral("wishlist")
                                                                                : QStringLiteral("library"));
                            QCoro::Task<void> recording =
                                store->update(id, message, ScanBatchItem::saved, added.id());
                            co_await std::move(recording);
                        } else {
                            QCoro::Task<void> recording = store->update(
                                id, QStringLiteral("Already in your collection"), ScanBatchItem::duplicate, added.id());
                            co_await std::move(recording);
                        }
                        // Comes after the record is written, so the sound stands for a stored
                        // outcome.
                        cue(added.created() ? ScanCue::saved : ScanCue::duplicate);
                    }
                } catch (const std::exception &e) {
                    qCWarning(lcBatch) << "Saving a queued ISBN failed:" << e.what();
                    saveFailed = true;
                }
                if (saveFailed) {
                    // Only this item is marked and the loop goes on to the next. If this write
                    // fails too, the outer handler ends the run.
                    QCoro::Task<void> recording = store->update(id, kCouldNotSave, ScanBatchItem::error);
                    co_await std::move(recording);
                }
            }
        } catch (const std::exception &e) {
            // A store write failed: the run ends here, as after a stop.
            qCWarning(lcBatch) << "The batch queue could not be written:" << e.what();
        }
    }

    if (!self)
        co_return;
    // A newer run (after a library switch cleared this one) keeps its flag.
    if (m_runGeneration == generation)
        setRunning(false);
    // Also reached after a pause, since items handled before it may have added books; after a
    // library change it is skipped.
    if (session.stillCurrent())
        startMutationSync(mutationSyncTriggerOf(session.registry(), "the batch scan"));
}

} // namespace veltrane
