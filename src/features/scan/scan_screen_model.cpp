/*
 * Turns a typed or scanned code into an edition lookup or a queued batch item. submit and retry
 * hand their code to _process, which checks it and passes the canonical ISBN to _lookUp or
 * _enqueue. Those two are coroutines that may outlive the screen, so each holds a QPointer to it
 * and tests that after a wait, before touching members. m_requestNumber decides whether a lookup's
 * answer still counts, and m_busy keeps a second code out meanwhile. m_away marks the time the add
 * sheet or a pushed page covers the screen.
 */
#include "features/scan/scan_screen_model.h"

#include "app/route_table.h"
#include "data/graph/provider_entries.h"
#include "data/lookup/book_lookup_service.h"
#include "data/lookup/scan_batch_store.h"
#include "data/models/isbn.h"
#include "data/models/library_scope.h"
#include "features/scan/book_add_sheet.h"
#include "platform/app_lifecycle.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/lookup_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/startup_chain.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QTimer>

namespace veltrane {

namespace {

const QString kReady = QStringLiteral("Hold the barcode steady, or type the ISBN.");

} // namespace

ScanScreenModel::ScanScreenModel(QObject *parent) : ScreenModel(parent), m_status(kReady) {}

ScanScreenModel::~ScanScreenModel()
{
    // A running lookup's answer is dropped: its coroutine sees this object gone.
    ++m_requestNumber;
    // Cut here because ~QObject drops connections only after this class's own members are
    // destroyed.
    disconnect(m_lifecycleConnection);
}

void ScanScreenModel::onContext(ProviderRegistry *registry)
{
    if (context()) {
        followPops([this](const QString &location) { navigatorPopping(location); });
        if (registry)
            follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { scopeChanged(); });
        // The lifecycle is heard from the moment the screen is first shown.
        if (!m_lifecycle) {
            // Reached only when setLifecycle has not supplied a source; as a child of this object
            // it is deleted with it.
            m_ownLifecycle = new ApplicationLifecycle(this);
            setLifecycle(m_ownLifecycle);
        }
    }
    // The starting point for scopeChanged: without it the first notification would have no library
    // to compare with.
    m_heldScopeId = currentScopeId();
}

void ScanScreenModel::setLifecycle(AppLifecycle *lifecycle)
{
    if (lifecycle == m_lifecycle)
        return;
    disconnect(m_lifecycleConnection);
    m_lifecycle = lifecycle;
    if (lifecycle)
        m_lifecycleConnection = connect(lifecycle, &AppLifecycle::changed, this, &ScanScreenModel::lifecycleChanged);
}

QString ScanScreenModel::listName() const
{
    return shelfWord();
}

// The inverse of listName, but lenient: any name other than "wishlist", an empty one included,
// selects the library.
void ScanScreenModel::setListName(const QString &name)
{
    const BookList list = name == QStringLiteral("wishlist") ? BookList::wishlist : BookList::library;
    if (list == m_list)
        return;
    m_list = list;
    emit listChanged();
}

QString ScanScreenModel::shelfWord() const
{
    return m_list == BookList::wishlist ? QStringLiteral("wishlist") : QStringLiteral("library");
}

void ScanScreenModel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
}

void ScanScreenModel::setBatchMode(bool on)
{
    // The mode is fixed while a code is being handled; a refused change emits nothing.
    if (on == m_batchMode || m_busy)
        return;
    m_batchMode = on;
    emit batchModeChanged();
}

QString ScanScreenModel::title() const
{
    return m_batchMode ? QStringLiteral("Batch scan") : QStringLiteral("Scan");
}

QString ScanScreenModel::batchToggleTip() const
{
    return m_batchMode ? QStringLiteral("Turn batch mode off") : QStringLiteral("Turn batch mode on");
}

QString ScanScreenModel::submitLabel() const
{
    return m_batchMode ? QStringLiteral("Queue ISBN") : QStringLiteral("Look up");
}

QString ScanScreenModel::targetText() const
{
    return QStringLiteral("Adding to ") +
           (m_list == BookList::wishlist ? QStringLiteral("Wishlist") : QStringLiteral("Library"));
}

void ScanScreenModel::submit()
{
    run(_process(m_text), QStringLiteral("Processing a scanned code"));
    // Does not wait for the lookup, and is sent even when _process ignored the code.
    emit fieldSelectionRequested();
}

void ScanScreenModel::retry()
{
    // canRetry() is true only with m_lastIsbn set, so the dereference holds. The code goes through
    // _process again, so with batch mode now on it is queued instead of looked up.
    if (canRetry())
        run(_process(*m_lastIsbn), QStringLiteral("Retrying a lookup"));
}

void ScanScreenModel::cancel()
{
    _cancel();
}

void ScanScreenModel::addManually()
{
    _navigate(QStringLiteral("/add"));
}

void ScanScreenModel::searchByTitle()
{
    _navigate(QStringLiteral("/search"));
}

void ScanScreenModel::openBatchQueue()
{
    _navigate(QStringLiteral("/scan-batch"));
}

// Takes the code by value: the coroutine keeps its own copy while m_text may change under it.
QCoro::Task<void> ScanScreenModel::_process(QString raw)
{
    if (m_busy || m_paused)
        co_return;
    const std::optional<QString> isbn = canonicalIsbn13(raw);
    if (!isbn) {
        // Set before setError, so canRetry() is already false when retryChanged is heard. The
        // extra emit below covers an error that was already showing: after a failed lookup m_error
        // is true, setError(true) returns early, and yet canRetry() has just gone from true to
        // false.
        m_invalidCode = true;
        setError(true);
        emit retryChanged();
        setStatus(QStringLiteral("That is not a valid book ISBN. Check the digits; UPC and other product codes are "
                                 "not book ISBNs."));
        cue(ScanCue::error);
        co_return;
    }
    if (m_batchMode)
        co_await _enqueue(*isbn);
    else
        co_await _lookUp(*isbn);
}

// Takes no request number, so _cancel does not withdraw an ISBN that is already being stored.
QCoro::Task<void> ScanScreenModel::_enqueue(QString isbn)
{
    QPointer<ScanScreenModel> self(this);
    setBusy(true);
    try {
        ProviderRegistry *registry = this->registry();
        // A missing registry or store is raised as an error, so it ends in the same retry message
        // as a failed write.
        std::shared_ptr<ScanBatchStore> store = registry ? registry->facet<LookupFacet>().scanBatchStoreProvider()->value() : nullptr;
        if (!store)
            throw StateError(QStringLiteral("No library is open."));
        QCoro::Task<QString> queueing = store->enqueue(isbn, m_list);
        co_await std::move(queueing);
        if (!self)
            co_return;
        setStatus(QStringLiteral("ISBN queued for your ") + shelfWord() +
                  QStringLiteral(". Scan another or open the batch queue."));
        cue(ScanCue::accepted);
    } catch (...) {
        // A failed write may also come back after the screen has gone; then there is no state left
        // to update.
        if (!self)
            co_return;
        setStatus(QStringLiteral("Could not queue this ISBN. Please retry."));
    }
    setBusy(false);
}

QCoro::Task<void> ScanScreenModel::_lookUp(QString isbn)
{
    QPointer<ScanScreenModel> self(this);
    // This lookup's own number. If it is 4 and the user cancels, m_requestNumber becomes 5 and the
    // answer to 4 no longer matches.
    const quint64 request = ++m_requestNumber;
    const LibrarySession session = this->session();
    setBusy(true);
    m_invalidCode = false;
    setError(false);
    // Stored before the lookup starts, so that a failure leaves an ISBN for retry and for the
    // "/add" page.
    setLastIsbn(isbn);
    setStatus(QStringLiteral("ISBN recognized. Looking up the edition…"));
    cue(ScanCue::accepted);

    bool sheetOpen = false;
    try {
        ProviderRegistry *registry = this->registry();
        std::shared_ptr<BookLookupService> service = registry ? registry->facet<LookupFacet>().lookupServiceProvider()->value() : nullptr;
        if (!service)
            throw StateError(QStringLiteral("The lookup is not available."));
        const BookLookupOutcome outcome = co_await service->lookupOutcome(isbn);
        if (!self)
            co_return;
        // Whoever raised the number has already cleared m_busy, and a newer lookup may have set it
        // again, so a stale answer must not touch it. If only the session is out of date, the
        // number still matches and nobody else has freed the screen, so it is done here.
        if (m_requestNumber != request || !session.stillCurrent()) {
            if (m_requestNumber == request)
                setBusy(false);
            co_return;
        }
        // An outcome marked found but without a value is treated as not found, which also covers
        // the dereference further down.
        if (outcome.status() != LookupStatus::found || !outcome.value()) {
            setError(true);
            setStatus(outcome.message().isEmpty() ? QStringLiteral("No matching book was found.") : outcome.message());
            cue(ScanCue::error);
            setBusy(false);
            co_return;
        }

        setStatus(QStringLiteral("Book found. Review the details before saving."));
        // While away, lifecycleChanged leaves the request number alone, so a trip to the
        // background does not disown the open sheet. m_busy stays true as well, which keeps new
        // codes out until the sheet closes.
        setAway(true);
        sheetOpen = true;
        const std::optional<AddBookResult> added = co_await showBookAddSheet(context(), *outcome.value(), m_list);
        if (!self)
            co_return;
        sheetOpen = false;
        setAway(false);
        // The sheet is closed either way, so m_away was reset above; the status is written only by
        // the current request, which keeps a message set by a library change from being replaced.
        if (m_requestNumber == request) {
            setStatus(added && added->created()
                          ? QStringLiteral("Book saved to your ") + shelfWord() + QStringLiteral(". Ready for another.")
                          : QStringLiteral("Ready for another ISBN."));
            setBusy(false);
        }
    } catch (...) {
        if (!self)
            co_return;
        // Only an away state set for the sheet is undone. If the lookup itself failed, m_away may
        // belong to a page pushed meanwhile by _navigate.
        if (sheetOpen)
            setAway(false);
        if (m_requestNumber == request) {
            setError(true);
            setStatus(QStringLiteral("Lookup unavailable. Retry, search by title, or add manually."));
            setBusy(false);
        }
    }
}

void ScanScreenModel::_cancel()
{
    // The service goes on with its lookup; raising the number only makes _lookUp ignore the
    // answer.
    ++m_requestNumber;
    setBusy(false);
    setStatus(QStringLiteral("Lookup canceled. Ready for another ISBN."));
}

void ScanScreenModel::_navigate(const QString &path)
{
    QList<QPair<QString, QString>> query{{QStringLiteral("list"), shelfWord()}};
    // With the wishlist chosen and 9780306406157 looked up last, "/add" gets both list=wishlist
    // and that isbn; the other pages get the list alone.
    if (path == QStringLiteral("/add") && m_lastIsbn)
        query.append({QStringLiteral("isbn"), *m_lastIsbn});
    const QString location = RouteTable::location(path, query);
    if (!context() || !context()->navigator())
        return;
    // Set only once a navigator is known to exist: with no page pushed, no pop would ever clear
    // the away state.
    m_awayLocation = location;
    setAway(true);
    push(location);
}

void ScanScreenModel::navigatorPopping(const QString &location)
{
    // Pops of other pages are ignored; the location must equal the one _navigate pushed, character
    // for character.
    if (!m_awayLocation || *m_awayLocation != location)
        return;
    m_awayLocation.reset();
    setAway(false);
}

void ScanScreenModel::lifecycleChanged(bool resumed)
{
    // Paused is the opposite of resumed, so this is true only on a real change: with m_paused
    // false, resumed == false gives false != true.
    if (m_paused != !resumed) {
        m_paused = !resumed;
        emit pausedChanged();
    }
    if (resumed || m_away)
        return;
    // Must come before setBusy(false), which would hide that a lookup was under way.
    if (m_busy)
        setStatus(QStringLiteral("Lookup interrupted. Ready for another ISBN."));
    ++m_requestNumber;
    setBusy(false);
}

std::optional<QString> ScanScreenModel::currentScopeId() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return std::nullopt;
    // A scope kept while it reloads still counts as held.
    const AsyncValue<LibraryScope> &state = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    if (state.hasError() || !state.hasValue())
        return std::nullopt;
    return state.value().id();
}

void ScanScreenModel::scopeChanged()
{
    const std::optional<QString> now = currentScopeId();
    // Going from no scope to A is no change, while A to B and A to none are. After A to none
    // nothing is held, so B arriving next is not announced a second time.
    const bool changed = m_heldScopeId && now != m_heldScopeId;
    m_heldScopeId = now;
    if (!changed)
        return;
    // Disowns a lookup begun for the old library and frees the screen at once; only the message
    // waits for the event loop.
    ++m_requestNumber;
    setBusy(false);
    // After the switch has settled (the view may be rebuilt for the new library).
    QTimer::singleShot(0, this, [this] {
        setStatus(QStringLiteral("Library changed. Review the destination before scanning again."));
    });
}

void ScanScreenModel::cue(ScanCue cue) const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return;
    if (std::shared_ptr<ScanFeedback> feedback = registry->facet<LookupFacet>().scanFeedback())
        feedback->emitCue(cue);
}

void ScanScreenModel::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void ScanScreenModel::setAway(bool away)
{
    if (away == m_away)
        return;
    m_away = away;
    emit awayChanged();
    if (!away)
        emit fieldSelectionRequested();
}

void ScanScreenModel::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void ScanScreenModel::setError(bool error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged();
    // canRetry() is computed from m_error, so its signal has to go out too; setLastIsbn does the
    // same.
    emit retryChanged();
}

void ScanScreenModel::setLastIsbn(std::optional<QString> isbn)
{
    if (isbn == m_lastIsbn)
        return;
    m_lastIsbn = std::move(isbn);
    emit lastIsbnChanged();
    emit retryChanged();
}

} // namespace veltrane
