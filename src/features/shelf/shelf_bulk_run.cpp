/*
 * Keeps the shelf's selection and carries out what is done with it: bulk moves, status changes,
 * organizing and removing, the undo of an organization, the review of the selection and the
 * inventory report. A bulk run first loads the copies and asks the user, then writes copy by copy,
 * taking each finished one out of the selection so that the rest can be retried. Patches and
 * organization are written by jobs on the database connection, which share just an atomic stop
 * flag with the interface thread. Tasks capture the session and m_generation at their start and
 * compare them after waits, since the library may change meanwhile.
 */
#include "features/shelf/shelf_bulk_run.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/models/library_scope.h"
#include "data/organization/organization.h"
#include "data/organization/organization_service.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "data/reports/export_service.h"
#include "features/common/inventory_report_dialog.h"
#include "features/common/removal_with_undo.h"
#include "features/organization/organization_editor_model.h"
#include "features/organization/organization_undo_review_model.h"
#include "features/organization/selected_copies_review_model.h"
#include "features/shelf/book_grid_model.h"
#include "screen/library_session.h"
#include "screen/logging.h"
#include "screen/registry_clock.h"
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "screen/ui_host.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text_format.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QFuture>
#include <QJsonDocument>

#include <deque>
#include <functional>
#include <vector>

namespace veltrane {

namespace {

// Milliseconds a plain message stays. An organization result that offers Undo does not use it.
constexpr int kMessageMs = 4000;
// The least time between two redraws of a run's progress.
constexpr qint64 kProgressMs = 100;

const QString kLoadFailed = QStringLiteral("Selected copies could not be loaded. Review your selection and retry.");
const QString kRunFailed =
    QStringLiteral("Some selected books changed. Review your selection and retry the remaining changes.");
const QString kNoOrganizationChanges =
    QStringLiteral("No organization changes. Existing assignments and Undo history are preserved.");
const QString kUndoFailed = QStringLiteral("Organization undo could not finish. Review and retry.");
const QString kReportFailed = QStringLiteral("The inventory report could not be created. Please retry.");

QVariantMap detailsMap(const Json &details)
{
    // Details that are not a JSON object come out as an empty map.
    return QJsonDocument::fromJson(QByteArray::fromStdString(details.dump())).toVariant().toMap();
}

// Whether the organization changes any of the copy's three values.
bool organizationChanges(const Organization &organization, const Json &details)
{
    // The patch is compared value by value with what the copy has now: "Attic" over "Attic" is no
    // change. A key the copy lacks is compared as null. toPatch may throw a FormatError, which
    // _prepare turns into a message.
    const Json patch = organization.toPatch(details);
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        const Json current = details.is_object() && details.contains(it.key()) ? details[it.key()] : Json();
        if (!OrganizationUndoService::same(toQ(it.key()), it.value(), current))
            return true;
    }
    return false;
}

} // namespace

ShelfBulkRun::ShelfBulkRun(BookGridModel *grid, QObject *parent) : ScreenModel(parent), m_grid(grid)
{
    m_progressTimer.setSingleShot(true);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] {
        // A timeout that arrives after the run has ended draws nothing.
        if (running())
            showProgress();
    });
}

ShelfBulkRun::~ShelfBulkRun()
{
    // The copies still queued of a run write nothing once the screen is gone.
    if (m_runStop)
        m_runStop->store(true);
}

// --- what the screen tells -----------------------------------------------------------

void ShelfBulkRun::setList(BookList list)
{
    if (list == m_list)
        return;
    m_list = list;
    emit listChanged();
}

void ShelfBulkRun::setPage(QList<Book> books)
{
    m_pageBooks = std::move(books);
    // The same ids delivered again follow a write: their details may have
    // changed too.
    followVisibleDetails(true);
    emit changed();
}

void ShelfBulkRun::libraryChanged()
{
    // Raising the number makes stillCurrent false for tasks that captured the old one. The three
    // flags below stop a run or report at its next check; the next run or report sets them anew.
    ++m_generation;
    m_selection.bulkCancel = true;
    m_selection.reportCancel = true;
    if (m_runStop)
        m_runStop->store(true);
    emit changed();
}

void ShelfBulkRun::forgetSelection()
{
    // Unlike clearSelection this does not wait for a run to end.
    m_selection.clear();
    selectionUpdated();
}

bool ShelfBulkRun::stillCurrent(const LibrarySession &session, quint64 generation) const
{
    // Callers pass the session and generation captured at their start, so a libraryChanged call in
    // between gives false whatever the session itself says.
    return generation == m_generation && session.isOpen() && session.settled() && session.stillCurrent();
}

void ShelfBulkRun::notify(const QString &text) const
{
    SnackBarRequest message;
    message.text = text;
    message.durationMs = kMessageMs;
    showMessage(message);
}

void ShelfBulkRun::setRunning(bool running)
{
    m_selection.running = running;
    // The run wrote the copies' details: the cards read them again.
    if (!running) {
        // The page is usually still the same here, and without this mark followVisibleDetails
        // would return early. It must also come after running was set to false, because rereading
        // the same page is put off during a run.
        m_detailsStale = true;
        followVisibleDetails();
    }
    emit runningChanged();
    emit changed();
}

// --- selection mode ---------------------------------------------------------------

QString ShelfBulkRun::selectMenuLabel() const
{
    return selecting() ? QStringLiteral("Clear selection") : QStringLiteral("Select books");
}

QList<qint64> ShelfBulkRun::pageIds() const
{
    QList<qint64> ids;
    for (const Book &book : m_pageBooks)
        ids << book.id;
    return ids;
}

void ShelfBulkRun::selectionUpdated()
{
    // An active but empty selection still hands the grid a set, which keeps it in selection mode;
    // nullopt is what ends the mode.
    if (m_selection.active())
        m_grid->setSelection(m_selection.ids());
    else
        m_grid->setSelection(std::nullopt);
    followVisibleDetails();
    emit changed();
}

void ShelfBulkRun::toggleSelectionMode()
{
    m_selection.setActive(!m_selection.active());
    selectionUpdated();
}

void ShelfBulkRun::clearSelection()
{
    // A run takes finished copies out of the selection itself, and what remains shows what was not
    // done. Clearing it midway would lose that.
    if (running())
        return;
    m_selection.clear();
    selectionUpdated();
}

void ShelfBulkRun::toggleSelected(qint64 id)
{
    if (!m_selection.active())
        return;
    m_selection.toggle(id);
    selectionUpdated();
}

void ShelfBulkRun::selectVisible()
{
    if (!m_selection.active() || running())
        return;
    m_selection.add(pageIds());
    selectionUpdated();
}

void ShelfBulkRun::cancelRemaining()
{
    if (!running() || m_selection.bulkCancel)
        return;
    // Two flags for two threads: bulkCancel is read on the interface thread, by the removal's
    // shouldContinue and the organization result, while m_runStop is atomic because the jobs on
    // the database connection read it.
    m_selection.bulkCancel = true;
    if (m_runStop)
        m_runStop->store(true);
    emit changed();
}

void ShelfBulkRun::cancelReport()
{
    if (!reporting() || m_selection.reportCancel)
        return;
    m_selection.reportCancel = true;
    emit changed();
}

// --- the details of the page on screen -----------------------------------------------

void ShelfBulkRun::followVisibleDetails(bool delivered)
{
    const LibrarySession library = session();
    const std::shared_ptr<AppDatabase> database = library.database();
    // Outside selection mode the list is empty, so nothing is read and details still on show are
    // dropped below.
    const QList<qint64> ids = m_selection.active() ? pageIds() : QList<qint64>();
    // The same page means the same ids in the same order and the same database; ids alone could
    // match between two libraries. The database is remembered weakly so that this object does not
    // keep it open.
    const bool samePage = ids == m_detailsPage && library.holds(m_detailsDatabase.lock());
    if (samePage && !delivered && !m_detailsStale)
        return;
    // A run delivers the page again after every copy it writes: the details
    // are read once, when it ends.
    if (samePage && running()) {
        m_detailsStale = true;
        return;
    }
    m_detailsStale = false;
    // A load still under way carries an older token and gives up at its next check, so a slow read
    // cannot overwrite the details of a newer page.
    ++m_detailsToken;
    m_detailsPage = ids;
    m_detailsDatabase = database;
    // The same page read again keeps the details on show until then; those
    // of another page (or of none) go at once.
    if (!samePage && !m_visibleDetails.isEmpty()) {
        m_visibleDetails.clear();
        m_grid->setDetails({});
    }
    if (ids.isEmpty() || !database)
        return;
    run(_loadVisibleDetails(m_detailsToken, database, m_pageBooks), QStringLiteral("The copy details of the page"));
}

QCoro::Task<void> ShelfBulkRun::_loadVisibleDetails(quint64 token, std::shared_ptr<AppDatabase> database,
                                                    QList<Book> books)
{
    const QPointer<ShelfBulkRun> self(this);
    QHash<qint64, QVariantMap> details;
    try {
        // The shared pointer held by this task keeps the database alive through the reads, even if
        // the session lets go of it.
        BookSyncStore store(*database);
        // One copy after another, in page order: the reads stay short.
        for (const Book &book : books) {
            QString uuid = book.uuid;
            const Json copy = co_await store.details(uuid);
            // Tested after each read rather than once at the end, so that turning pages quickly
            // does not leave long reads of pages nobody sees.
            if (!self || self->m_detailsToken != token)
                co_return;
            details.insert(book.id, detailsMap(copy));
        }
    } catch (const std::exception &error) {
        // The cards show no details; the selection still works.
        qCWarning(lcScreens).noquote() << "The copy details of the page could not be read:" << error.what();
        co_return;
    }
    if (!self || self->m_detailsToken != token)
        co_return;
    // The details reach the grid in one piece, so the cards refresh once. The copy kept here tells
    // followVisibleDetails whether there is anything to clear.
    self->m_visibleDetails = details;
    self->m_grid->setDetails(std::move(details));
}

// --- bulk actions ------------------------------------------------------------------

namespace {

// What one copy's transaction of a run came to.
enum class CopyOutcome { skipped, wrote, unchanged, conflicted, failed };

using CopyJob = std::function<CopyOutcome(Connection &, qsizetype)>;
// Takes the outcome of copy `index`, in order; false takes no more.
using CopyArrived = std::function<bool(qsizetype, CopyOutcome)>;

// So many copies wait on the connection at a time: enough that the writes go
// on while the interface thread draws a frame or answers a screen reader,
// few enough that other work of the library still gets its turn soon.
constexpr qsizetype kQueuedCopies = 128;

// Runs job(c, i) for i in [0, count) as one job each on the database's
// connection, in order, and hands each outcome to `arrived` as it comes. No
// copy waits for the interface thread: the next ones are queued before the
// first outcome is taken. The jobs read the run's stop flag themselves; once
// `arrived` takes no more, the stop flag is set and those still queued skip.
QCoro::Task<void> runQueued(std::shared_ptr<AppDatabase> database, qsizetype count, CopyJob job,
                            std::shared_ptr<std::atomic<bool>> stop, CopyArrived arrived)
{
    // Outcomes are taken in the order the jobs were queued, so the front always belongs to copy
    // `taken`.
    std::deque<QFuture<CopyOutcome>> queued;
    qsizetype next = 0;
    for (qsizetype taken = 0; taken < count; ++taken) {
        // With 300 copies the first pass queues 0 to 127; after the outcome of copy 0 is taken,
        // copy 128 joins, and so on. Once the stop flag is set nothing new is queued.
        while (next < count && qsizetype(queued.size()) < kQueuedCopies && !stop->load()) {
            queued.push_back(database->run([job](Connection &c, qsizetype index) { return job(c, index); }, next));
            ++next;
        }
        // The queue can be empty here only when the stop flag kept the loop above from filling it,
        // so there is nothing left to wait for.
        if (queued.empty())
            co_return;
        QFuture<CopyOutcome> front = std::move(queued.front());
        queued.pop_front();
        // Keeps this value when the future throws after a stop, so `arrived` sees a skipped copy
        // instead of an error.
        CopyOutcome outcome = CopyOutcome::skipped;
        try {
            outcome = co_await front;
        } catch (...) {
            // A closed database refuses what was queued after it closed: a
            // library change, which the stop flag already tells.
            if (!stop->load())
                throw;
        }
        if (!arrived(taken, outcome)) {
            // Jobs still in the queue are not waited for. They run later on the connection, read
            // the flag and write nothing.
            stop->store(true);
            co_return;
        }
    }
}

} // namespace

// What was loaded and agreed before the first write. The run works on this snapshot, so copies
// selected later are not part of it.
struct ShelfBulkRun::Prepared {
    QList<Book> books;
    // To organize: each copy's details by uuid, and the organization.
    QHash<QString, Json> details;
    // Set for the organize action alone; _writeOrganization reads it without a test.
    std::optional<Organization> organization;
};

void ShelfBulkRun::runBulk(const QString &action)
{
    const std::optional<BulkAction> chosen = bulk::actionNamed(action);
    if (!chosen)
        return;
    run(_runBulk(*chosen), QStringLiteral("The bulk run"));
}

QCoro::Task<void> ShelfBulkRun::_runBulk(BulkAction action)
{
    const QPointer<ShelfBulkRun> self(this);
    ShelfSelection &state = m_selection;
    // preparing stays true from here until the run has ended, questions included, so a second
    // press, an undo or a review is refused in the meantime.
    if (state.preparing || state.running || state.empty() || !session().scope())
        co_return;
    const quint64 generation = self->m_generation;
    state.preparing = true;
    emit self->changed();
    try {
        co_await _runBulkLoaded(action);
    } catch (...) {
        // Failures of the writes are caught inside _runBulkLoaded, so what arrives here comes from
        // loading or from the questions. After a library change nothing is said.
        if (self && self->m_generation == generation)
            self->notify(kLoadFailed);
    }
    if (!self)
        co_return;
    self->m_selection.preparing = false;
    emit self->changed();
}

QCoro::Task<std::optional<ShelfBulkRun::Prepared>> ShelfBulkRun::_prepare(BulkAction action, LibrarySession session,
                                                                         quint64 generation)
{
    const QPointer<ShelfBulkRun> self(this);
    ScreenContext *const context = this->context();
    // Tests the object before it asks it anything; each wait below is followed by this check
    // before the object is used again.
    auto current = [self, session, generation] { return self && self->stillCurrent(session, generation); };

    Prepared prepared;
    const std::shared_ptr<BookRepository> repository = session.repository();
    const QList<qint64> ids(m_selection.ids().begin(), m_selection.ids().end());
    // The counts shown to the user and the run's total come from the books read back here, not
    // from the number of selected ids.
    prepared.books = co_await repository->getSelected(ids);
    if (action == BulkAction::organize) {
        const std::shared_ptr<BookSyncStore> store = session.syncStore();
        for (const Book &book : prepared.books) {
            QString uuid = book.uuid;
            // Serves twice: to count which copies would change, and later as the values each copy
            // is expected to still have when it is written.
            prepared.details.insert(book.uuid, co_await store->details(uuid));
            if (!current())
                co_return std::nullopt;
        }
    }
    if (!current())
        co_return std::nullopt;

    UiHost *ui = context->uiHost();
    if (action == BulkAction::organize) {
        OrganizationEditorOptions editor;
        editor.bulk = true;
        editor.selectedCount = prepared.books.size();
        prepared.organization = co_await showOrganizationEditor(context, editor);
        if (!prepared.organization || !current())
            co_return std::nullopt;
        qint64 changing = 0;
        try {
            // Each copy adds 1 or 0. With 5 books of which 2 get a new value, the review speaks of
            // 2 out of 5.
            for (const Book &book : prepared.books)
                changing += organizationChanges(*prepared.organization, prepared.details.value(book.uuid)) ? 1 : 0;
        } catch (const FormatError &) {
            // A limit the change would break on a copy is told in its own
            // words; any other failure is the run's own.
            self->notify(*refusalText(std::current_exception(), Refusal::format));
            co_return std::nullopt;
        }
        // Ends before _writeOrganization begins a receipt, so the Undo of an earlier organization
        // is left alone.
        if (changing == 0) {
            self->notify(kNoOrganizationChanges);
            co_return std::nullopt;
        }
        DialogRequest review;
        review.title = QStringLiteral("Review organization change");
        review.message = copies(changing) + QStringLiteral(" of ") + QString::number(prepared.books.size()) +
                         QStringLiteral(" selected will change. Untouched fields are preserved. Any copy changed "
                                        "elsewhere is kept for review.");
        review.actions = {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                          {QStringLiteral("apply"), QStringLiteral("Apply changes"), false, true}};
        if (!ui)
            co_return std::nullopt;
        const std::optional<QString> answer = co_await ui->showDialog(review);
        // Closing the dialog without a choice gives nullopt, which is not "apply" and ends the run
        // before it starts.
        if (answer != QStringLiteral("apply") || !current())
            co_return std::nullopt;
    } else if (action == BulkAction::remove) {
        DialogRequest confirm;
        confirm.title = QStringLiteral("Remove ") + copies(prepared.books.size()) + QStringLiteral("?");
        confirm.message = QStringLiteral("These copies leave your collection. You can undo immediately afterward.");
        confirm.actions = {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                           {QStringLiteral("remove"), QStringLiteral("Remove"), true, true}};
        if (!ui)
            co_return std::nullopt;
        const std::optional<QString> answer = co_await ui->showDialog(confirm);
        if (answer != QStringLiteral("remove") || !current())
            co_return std::nullopt;
    }
    co_return prepared;
}

QCoro::Task<void> ShelfBulkRun::_runBulkLoaded(BulkAction action)
{
    const QPointer<ShelfBulkRun> self(this);
    if (m_selection.running || m_selection.empty())
        co_return;
    const quint64 generation = m_generation;
    const LibrarySession session = this->session();
    ScreenContext *const context = this->context();
    ProviderRegistry *const registry = session.registry();
    if (!session.database() || !registry || !context)
        co_return;

    const std::optional<Prepared> prepared = co_await _prepare(action, session, generation);
    if (!prepared || !self)
        co_return;

    // --- the run ---------------------------------------------------------------
    ShelfSelection &state = self->m_selection;
    // The flags and counters are set before setRunning emits its signals, so a listener already
    // reads the new run's numbers. bulkCancel may still be set from an earlier cancel or library
    // change.
    state.running = true;
    state.done = 0;
    state.total = prepared->books.size();
    state.bulkCancel = false;
    // Each run gets a flag of its own: jobs left over from an earlier run keep theirs, which stays
    // set, and cannot be revived by this one.
    self->m_runStop = std::make_shared<std::atomic<bool>>(false);
    // An invalid timer makes the first finished copy show at once.
    self->m_progressShown.invalidate();
    self->setRunning(true);

    bool failed = false;
    bool wrote = false;
    try {
        // Thrown inside the try, so a library that changed since the questions ends through the
        // same path as a failed write.
        if (!self->stillCurrent(session, generation))
            throw StateError(OrganizationService::activeLibraryChangedMessage());
        if (action == BulkAction::remove) {
            RemovalOptions options;
            options.shouldContinue = [self, session, generation] {
                // The removal has no jobs that read m_runStop, so a cancel reaches it through
                // bulkCancel, asked before each copy.
                return self && !self->m_selection.bulkCancel && self->stillCurrent(session, generation);
            };
            options.onRemoved = [self, session, generation](const Book &book) {
                if (self && self->stillCurrent(session, generation))
                    self->copyDone(book);
            };
            co_await removeBooksWithUndo(context, prepared->books, options);
        } else if (action == BulkAction::organize) {
            co_await self->_writeOrganization(session, generation, *prepared);
        } else {
            // Only this branch reports what it wrote. For the other two actions wrote stays false
            // and the sync after a failure is not started here.
            const Written written = co_await self->_writePatches(action, session, generation, *prepared);
            wrote = written.wrote;
            failed = written.failed;
        }
    } catch (...) {
        failed = true;
    }

    if (failed) {
        if (self)
            self->notify(kRunFailed);
        // What was written before the failure still goes to the server.
        if (wrote)
            startMutationSync(mutationSyncTriggerOf(registry, "the bulk run"));
    } else if (self && self->m_selection.empty()) {
        // With nothing left selected the mode ends; after a cancel or a conflict the remaining
        // copies keep it on for a retry.
        self->m_selection.setActive(false);
    }
    if (!self)
        co_return;
    // A null flag means that no run is under way; cancelRemaining, libraryChanged and the
    // destructor test for it.
    self->m_runStop.reset();
    // Shows the copies the interval had held back. It runs while running is still true, so
    // rereading the same page is put off and happens once, in setRunning(false).
    self->showProgress();
    self->setRunning(false);
}

QCoro::Task<ShelfBulkRun::Written> ShelfBulkRun::_writePatches(BulkAction action, LibrarySession session, quint64 generation,
                                              const Prepared &prepared)
{
    const QPointer<ShelfBulkRun> self(this);
    const std::shared_ptr<AppDatabase> database = session.database();
    if (!database)
        throw StateError(OrganizationService::activeLibraryChangedMessage());
    // Taken before the first wait, so the sync at the end does not have to go back to the
    // registry.
    const MutationSyncTrigger trigger = mutationSyncTriggerOf(session.registry(), "the bulk run");
    const QList<Book> books = prepared.books;
    auto patches = std::make_shared<std::vector<Json>>();
    // One time for the whole run, so its patches do not differ by how long the writes took.
    const qint64 now = registryNowMs(session.registry());
    // The patches are built here, on the interface thread, so that the jobs never read m_list;
    // switching the list during the run has no effect on it.
    for (const Book &book : books)
        patches->push_back(bulk::patchFor(action, m_list, book, now));

    const std::shared_ptr<std::atomic<bool>> stop = m_runStop;
    // Runs on the database connection, possibly after the screen is gone. It therefore holds what
    // it needs by value or shared pointer and touches no member.
    CopyJob job = [stop, books, patches](Connection &c, qsizetype i) {
        if (stop->load())
            return CopyOutcome::skipped;
        try {
            BookRepository::applyPatch(c, books[i].uuid, (*patches)[i], books[i]);
            return CopyOutcome::wrote;
        } catch (...) {
            // A move or status run ends at its first failed patch: the
            // copies queued behind it write nothing.
            stop->store(true);
            return CopyOutcome::failed;
        }
    };
    Written written;
    // written is captured by reference; that holds because runQueued is awaited below, before this
    // task can end.
    CopyArrived arrived = [self, session, generation, books, &written](qsizetype i, CopyOutcome outcome) {
        if (!self || !self->stillCurrent(session, generation))
            return false;
        if (outcome == CopyOutcome::failed)
            written.failed = true;
        // If the third of 5 copies fails, the first two are counted and leave the selection, the
        // third sets failed, and the last two are skipped and stay selected.
        if (outcome != CopyOutcome::wrote)
            return false;
        written.wrote = true;
        self->copyDone(books[i]);
        return true;
    };
    co_await runQueued(database, books.size(), job, stop, arrived);
    // After the loop, also when it stopped early, the writes go to the
    // server; a failed run leaves that to its caller.
    if (!written.failed)
        startMutationSync(trigger);
    co_return written;
}

QCoro::Task<void> ShelfBulkRun::_writeOrganization(LibrarySession session, quint64 generation,
                                                   const Prepared &prepared)
{
    const QPointer<ShelfBulkRun> self(this);
    const std::shared_ptr<AppDatabase> database = session.database();
    if (!database)
        throw StateError(OrganizationService::activeLibraryChangedMessage());
    ScreenContext *const context = this->context();
    const MutationSyncTrigger trigger = mutationSyncTriggerOf(session.registry(), "the bulk run");
    const std::shared_ptr<OrganizationUndoService> undo = session.organizationUndo();
    // Begun before the first write: the jobs pass this one id along, so the whole run can be
    // undone as a unit.
    const OrganizationReceipt receipt = co_await undo->begin();
    if (!self)
        co_return;

    const QList<Book> books = prepared.books;
    const QHash<QString, Json> details = prepared.details;
    const Organization organization = *prepared.organization;
    const QString receiptId = receipt.id;
    const std::shared_ptr<std::atomic<bool>> stop = self->m_runStop;
    CopyJob job = [stop, books, details, organization, receiptId](Connection &c, qsizetype i) {
        if (stop->load())
            return CopyOutcome::skipped;
        OrganizationAssignOptions options;
        // Asked before and after the write: a cancel while it writes rolls
        // the copy back, and it counts as conflicted.
        options.isActive = [stop] { return !stop->load(); };
        options.receiptId = receiptId;
        try {
            // The details read before the editor opened go in as the expected values, so a copy
            // edited elsewhere since then is not silently overwritten.
            const std::optional<Json> expected = details.value(books[i].uuid);
            return OrganizationService::assign(c, books[i].uuid, organization, expected, options)
                ? CopyOutcome::wrote
                : CopyOutcome::unchanged;
        } catch (const StateError &) {
            // A StateError stands for a copy that is no longer as expected or a run that was
            // cancelled; other exceptions count as failures. Neither stops the jobs behind it.
            return CopyOutcome::conflicted;
        } catch (...) {
            return CopyOutcome::failed;
        }
    };
    qint64 changed = 0, unchanged = 0, conflicted = 0, failures = 0;
    // The loop goes on after a copy's failure; such a copy stays selected.
    CopyArrived arrived = [&, self, session, generation, books](qsizetype i, CopyOutcome outcome) {
        if (!self || !self->stillCurrent(session, generation))
            return false;
        switch (outcome) {
        case CopyOutcome::skipped:
            return false;
        case CopyOutcome::wrote:
        case CopyOutcome::unchanged:
            // An unchanged copy is finished as well and leaves the selection. With 6 changed, 1
            // unchanged, 2 conflicted and 1 failed, done ends at 7 and 3 copies stay selected.
            ++(outcome == CopyOutcome::wrote ? changed : unchanged);
            self->copyDone(books[i]);
            break;
        case CopyOutcome::conflicted:
            ++conflicted;
            break;
        case CopyOutcome::failed:
            ++failures;
            break;
        }
        return true;
    };
    co_await runQueued(database, books.size(), job, stop, arrived);
    if (!self || !self->stillCurrent(session, generation))
        co_return;
    SnackBarRequest result;
    result.text = bulk::organizeResult(changed, unchanged, conflicted, failures, self->m_selection.bulkCancel);
    // Undo is offered only when a copy was really changed; otherwise the message goes away after
    // its time.
    if (changed > 0) {
        // Persists until Undo is pressed or it is dismissed.
        result.actionLabel = QStringLiteral("Undo");
        result.onAction = [self, session, generation, receiptId] {
            // The button may be pressed long after the run, when the screen is gone or another
            // library is open; it then does nothing.
            if (self && self->stillCurrent(session, generation))
                self->undoOrganization(receiptId);
        };
    } else {
        result.durationMs = kMessageMs;
    }
    if (UiHost *ui = context ? context->uiHost() : nullptr)
        ui->showSnackBar(result);
    startMutationSync(trigger);
}

void ShelfBulkRun::copyDone(const Book &book)
{
    ++m_selection.done;
    m_selection.remove(book.id);
    // With a copy finished every 5 ms, the first shows at once and the second starts the timer for
    // the remaining 95 ms; those in between are only counted. This spares the grid a refresh of
    // all its rows for each copy.
    if (!m_progressShown.isValid() || m_progressShown.elapsed() >= kProgressMs) {
        showProgress();
    } else if (!m_progressTimer.isActive()) {
        // A run that stalls (a long copy, a busy connection) still shows
        // where it stands within the interval.
        m_progressTimer.start(int(kProgressMs - m_progressShown.elapsed()));
    }
}

void ShelfBulkRun::showProgress()
{
    // Stopping the timer drops a redraw this call makes needless. The restart begins the next
    // interval and also makes an invalidated timer valid again.
    m_progressTimer.stop();
    m_progressShown.restart();
    selectionUpdated();
}

// --- organization undo ---------------------------------------------------------------

void ShelfBulkRun::undoOrganization(const QString &receiptId)
{
    run(_undoOrganization(receiptId), QStringLiteral("The organization undo"));
}

QCoro::Task<void> ShelfBulkRun::_undoOrganization(QString receiptId)
{
    const QPointer<ShelfBulkRun> self(this);
    // Refused while a run writes or prepares, as both would work on the same copies. Setting
    // preparing below blocks new runs in turn.
    if (m_selection.running || m_selection.preparing)
        co_return;
    ScreenContext *const context = this->context();
    const LibrarySession session = this->session();
    const std::shared_ptr<AppDatabase> database = session.database();
    if (!context || !database)
        co_return;
    self->m_selection.preparing = true;
    emit self->changed();
    const quint64 generation = self->m_generation;
    const std::function<bool()> isCurrent = [self, session, generation] {
        return self && self->stillCurrent(session, generation);
    };
    const MutationSyncTrigger trigger = mutationSyncTriggerOf(session.registry(), "the bulk run");
    try {
        OrganizationUndoReviewOptions options;
        options.database = database;
        options.isCurrent = isCurrent;
        options.receiptId = receiptId;
        const std::optional<QString> chosen = co_await showOrganizationUndoReview(context, options);
        // What gets undone is the receipt the review returns, not necessarily the one passed in;
        // nullopt ends without a change.
        if (chosen && isCurrent()) {
            const std::shared_ptr<OrganizationUndoService> undo = session.organizationUndo();
            // The check goes along into the undo, so it can also notice a library change while it
            // works.
            const OrganizationUndoResult result = co_await undo->_process(*chosen, isCurrent);
            if (isCurrent()) {
                self->notify(result.description());
                startMutationSync(trigger);
            }
        }
    } catch (...) {
        if (isCurrent())
            self->notify(kUndoFailed);
    }
    if (!self)
        co_return;
    self->m_selection.preparing = false;
    emit self->changed();
}

// --- review of the selection -----------------------------------------------------------

void ShelfBulkRun::reviewSelected()
{
    run(_reviewSelected(), QStringLiteral("The review of the selection"));
}

QCoro::Task<void> ShelfBulkRun::_reviewSelected()
{
    const QPointer<ShelfBulkRun> self(this);
    if (m_selection.running || m_selection.preparing || m_selection.empty())
        co_return;
    const QPointer<ScreenContext> context = this->context();
    const LibrarySession session = this->session();
    const std::shared_ptr<AppDatabase> database = session.database();
    const quint64 generation = m_generation;
    if (!context || !stillCurrent(session, generation))
        co_return;
    const std::function<bool()> isCurrent = [self, session, generation] {
        return self && self->stillCurrent(session, generation);
    };
    // Shared with the callback, which may be called while this task waits. It only notes the book;
    // the page opens after the review has closed.
    auto opened = std::make_shared<std::optional<qint64>>();
    SelectedCopiesReviewOptions options;
    options.database = database;
    options.isCurrent = isCurrent;
    options.ids = self->m_selection.ids();
    options.onDeselect = [self, isCurrent](qint64 id) {
        if (!isCurrent())
            return;
        // Takes effect on the shelf at once, while the review is still open, so closing it has
        // nothing left to apply.
        self->m_selection.remove(id);
        self->selectionUpdated();
    };
    options.onOpen = [opened, isCurrent](const Book &book) {
        if (isCurrent())
            *opened = book.id;
    };
    co_await showSelectedCopiesReview(context, options);
    if (context && *opened && isCurrent())
        context->push(QStringLiteral("/book/%1").arg(**opened));
}

// --- the inventory report ----------------------------------------------------------------

void ShelfBulkRun::exportReport(const QRectF &origin)
{
    run(_exportReport(origin), QStringLiteral("The report export"));
}

QCoro::Task<void> ShelfBulkRun::_exportReport(QRectF origin)
{
    const QPointer<ShelfBulkRun> self(this);
    ShelfSelection &state = m_selection;
    // A run does not stand in the way: the report has its own flag and its own cancel, and only a
    // second report is refused.
    if (state.reporting || !session().scope())
        co_return;
    const quint64 generation = m_generation;
    state.reporting = true;
    state.reportCancel = false;
    emit self->changed();

    ScreenContext *const context = this->context();
    const LibrarySession session = this->session();
    const std::shared_ptr<AppDatabase> database = session.database();
    const std::function<bool()> isCurrent = [self, session, generation] {
        // A cancel and a library change look the same to the export, which is handed this check
        // and asks no further.
        return self && !self->m_selection.reportCancel && self->stillCurrent(session, generation);
    };
    try {
        UiHost *ui = context ? context->uiHost() : nullptr;
        const bool offerSelected = !state.empty();
        const std::optional<InventoryReportOptions> options = co_await showInventoryReportOptions(ui, offerSelected);
        if (options && isCurrent()) {
            // nullopt puts no limit by selection on the report; a set limits it to those ids,
            // copied here after the options were chosen, so the selection counts as it is then.
            std::optional<QSet<qint64>> selectedIds;
            if (options->selectedOnly)
                selectedIds = self->m_selection.ids();
            const ExportService service;
            co_await service.exportDatabaseAndShare(ui, database, options->fields, isCurrent, options->html,
                                                    options->scope, origin, selectedIds);
        }
    } catch (...) {
        // A report that was cancelled or whose library changed ends without a message, even if the
        // stop surfaced as an exception.
        if (self && self->m_generation == generation && !self->m_selection.reportCancel)
            self->notify(kReportFailed);
    }
    if (!self)
        co_return;
    // Reached after success, failure and cancel alike; otherwise the next report would be refused.
    self->m_selection.reporting = false;
    emit self->changed();
}

} // namespace veltrane
