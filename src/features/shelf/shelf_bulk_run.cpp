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
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "screen/ui_host.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>

namespace veltrane {

namespace {

constexpr int kMessageMs = 4000;

const QString kLoadFailed = QStringLiteral("Selected copies could not be loaded. Review your selection and retry.");
const QString kRunFailed =
    QStringLiteral("Some selected books changed. Review your selection and retry the remaining changes.");
const QString kNoOrganizationChanges =
    QStringLiteral("No organization changes. Existing assignments and Undo history are preserved.");
const QString kUndoFailed = QStringLiteral("Organization undo could not finish. Review and retry.");
const QString kReportFailed = QStringLiteral("The inventory report could not be created. Please retry.");

QVariantMap detailsMap(const Json &details)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(details.dump())).toVariant().toMap();
}

// Whether the organization changes any of the copy's three values.
bool organizationChanges(const Organization &organization, const Json &details)
{
    const Json patch = organization.toPatch(details);
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        const Json current = details.is_object() && details.contains(it.key()) ? details[it.key()] : Json();
        if (!OrganizationUndoService::same(toQ(it.key()), it.value(), current))
            return true;
    }
    return false;
}

} // namespace

ShelfBulkRun::ShelfBulkRun(BookGridModel *grid, QObject *parent) : ScreenModel(parent), m_grid(grid) {}

ShelfBulkRun::~ShelfBulkRun() = default;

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
    ++m_generation;
    m_selection.bulkCancel = true;
    m_selection.reportCancel = true;
    emit changed();
}

void ShelfBulkRun::forgetSelection()
{
    m_selection.clear();
    selectionUpdated();
}

bool ShelfBulkRun::stillCurrent(const LibrarySession &session, quint64 generation) const
{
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
    m_selection.bulkCancel = true;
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
    const std::shared_ptr<AppDatabase> database = session().database();
    const QList<qint64> ids = m_selection.active() ? pageIds() : QList<qint64>();
    const bool samePage = ids == m_detailsPage && database == m_detailsDatabase.lock();
    if (samePage && !delivered && !m_detailsStale)
        return;
    // A run delivers the page again after every copy it writes: the details
    // are read once, when it ends.
    if (samePage && running()) {
        m_detailsStale = true;
        return;
    }
    m_detailsStale = false;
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
        BookSyncStore store(*database);
        // One copy after another, in page order: the reads stay short.
        for (const Book &book : books) {
            QString uuid = book.uuid;
            const Json copy = co_await store.details(uuid);
            if (!self || self->m_detailsToken != token)
                co_return;
            details.insert(book.id, detailsMap(copy));
        }
    } catch (const std::exception &error) {
        // The cards show no details; the selection still works.
        qWarning().noquote() << "The copy details of the page could not be read:" << error.what();
        co_return;
    }
    if (!self || self->m_detailsToken != token)
        co_return;
    self->m_visibleDetails = details;
    self->m_grid->setDetails(std::move(details));
}

// --- bulk actions ------------------------------------------------------------------

void ShelfBulkRun::runBulk(const QString &action)
{
    if (!bulk::isAction(action))
        return;
    run(_runBulk(action), QStringLiteral("The bulk run"));
}

QCoro::Task<void> ShelfBulkRun::_runBulk(QString action)
{
    const QPointer<ShelfBulkRun> self(this);
    ShelfSelection &state = m_selection;
    if (state.preparing || state.running || state.empty() || !session().scope())
        co_return;
    const quint64 generation = self->m_generation;
    state.preparing = true;
    emit self->changed();
    try {
        co_await _runBulkLoaded(action);
    } catch (...) {
        if (self && self->m_generation == generation)
            self->notify(kLoadFailed);
    }
    if (!self)
        co_return;
    self->m_selection.preparing = false;
    emit self->changed();
}

QCoro::Task<void> ShelfBulkRun::_runBulkLoaded(QString action)
{
    const QPointer<ShelfBulkRun> self(this);
    if (m_selection.running || m_selection.empty())
        co_return;
    const quint64 generation = m_generation;
    const LibrarySession session = this->session();
    const std::shared_ptr<AppDatabase> database = session.database();
    ScreenContext *const context = this->context();
    ProviderRegistry *const registry = session.registry();
    if (!database || !registry || !context)
        co_return;
    const BookList from = m_list;
    auto current = [self, session, generation] { return self && self->stillCurrent(session, generation); };

    // --- preparation: the copies as they are now --------------------------------
    const std::shared_ptr<BookRepository> repository = session.repository();
    const QList<qint64> ids(self->m_selection.ids().begin(), self->m_selection.ids().end());
    const QList<Book> books = co_await repository->getSelected(ids);
    QHash<QString, Json> details;
    if (action == QLatin1String("organize")) {
        const std::shared_ptr<BookSyncStore> store = session.syncStore();
        for (const Book &book : books) {
            QString uuid = book.uuid;
            details.insert(book.uuid, co_await store->details(uuid));
            if (!current())
                co_return;
        }
    }
    if (!current())
        co_return;

    std::optional<Organization> organization;
    if (action == QLatin1String("organize")) {
        OrganizationEditorOptions editor;
        editor.bulk = true;
        editor.selectedCount = books.size();
        organization = co_await showOrganizationEditor(context, editor);
        if (!organization || !current())
            co_return;
        qint64 changing = 0;
        try {
            for (const Book &book : books)
                changing += organizationChanges(*organization, details.value(book.uuid)) ? 1 : 0;
        } catch (const FormatError &) {
            // A limit the change would break on a copy is told in its own
            // words; any other failure is the run's own.
            self->notify(*refusalText(std::current_exception(), Refusal::format));
            co_return;
        }
        if (changing == 0) {
            self->notify(kNoOrganizationChanges);
            co_return;
        }
        DialogRequest review;
        review.title = QStringLiteral("Review organization change");
        review.message = copies(changing) + QStringLiteral(" of ") + QString::number(books.size()) +
                         QStringLiteral(" selected will change. Untouched fields are preserved. Any copy changed "
                                        "elsewhere is kept for review.");
        review.actions = {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                          {QStringLiteral("apply"), QStringLiteral("Apply changes"), false, true}};
        UiHost *ui = context->uiHost();
        if (!ui)
            co_return;
        const std::optional<QString> answer = co_await ui->showDialog(review);
        if (answer != QStringLiteral("apply") || !current())
            co_return;
    } else if (action == QLatin1String("remove")) {
        DialogRequest confirm;
        confirm.title = QStringLiteral("Remove ") + copies(books.size()) + QStringLiteral("?");
        confirm.message = QStringLiteral("These copies leave your collection. You can undo immediately afterward.");
        confirm.actions = {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                           {QStringLiteral("remove"), QStringLiteral("Remove"), true, true}};
        UiHost *ui = context->uiHost();
        if (!ui)
            co_return;
        const std::optional<QString> answer = co_await ui->showDialog(confirm);
        if (answer != QStringLiteral("remove") || !current())
            co_return;
    }

    // --- the run ---------------------------------------------------------------
    ShelfSelection &state = self->m_selection;
    state.running = true;
    state.done = 0;
    state.total = books.size();
    state.bulkCancel = false;
    self->setRunning(true);

    const std::function<bool()> mayContinue = [self, session, generation] {
        return self && !self->m_selection.bulkCancel && self->stillCurrent(session, generation);
    };
    const std::function<void(const Book &)> completed = [self, session, generation](const Book &book) {
        if (!self || !self->stillCurrent(session, generation))
            return;
        ++self->m_selection.done;
        self->m_selection.remove(book.id);
        self->selectionUpdated();
    };
    const MutationSyncTrigger trigger = mutationSyncTriggerOf(registry, "the bulk run");

    bool failed = false;
    qint64 written = 0;
    try {
        if (!current())
            throw StateError(OrganizationService::activeLibraryChangedMessage());
        if (action == QLatin1String("remove")) {
            RemovalOptions options;
            options.shouldContinue = mayContinue;
            options.onRemoved = completed;
            co_await removeBooksWithUndo(context, books, options);
        } else if (action == QLatin1String("organize")) {
            const std::shared_ptr<OrganizationUndoService> undo = session.organizationUndo();
            const OrganizationReceipt receipt = co_await undo->begin();
            OrganizationService service(*database);
            qint64 changed = 0, unchanged = 0, conflicted = 0, failures = 0;
            for (const Book &book : books) {
                if (!mayContinue())
                    break;
                OrganizationAssignOptions options;
                options.isActive = mayContinue;
                options.receiptId = receipt.id;
                QString uuid = book.uuid;
                std::optional<Json> expected = details.value(book.uuid);
                try {
                    const bool wrote = co_await service.assign(uuid, *organization, expected, options);
                    ++(wrote ? changed : unchanged);
                    written += wrote ? 1 : 0;
                    completed(book);
                } catch (const StateError &) {
                    ++conflicted;
                } catch (...) {
                    ++failures;
                }
            }
            if (self && current()) {
                SnackBarRequest result;
                result.text = bulk::organizeResult(changed, unchanged, conflicted, failures,
                                                   self->m_selection.bulkCancel);
                if (changed > 0) {
                    // Persists until Undo is pressed or it is dismissed.
                    result.actionLabel = QStringLiteral("Undo");
                    const QString receiptId = receipt.id;
                    result.onAction = [self, session, generation, receiptId] {
                        if (self && self->stillCurrent(session, generation))
                            self->undoOrganization(receiptId);
                    };
                } else {
                    result.durationMs = kMessageMs;
                }
                if (UiHost *ui = context->uiHost())
                    ui->showSnackBar(result);
                startMutationSync(trigger);
            }
        } else {
            for (const Book &book : books) {
                if (!mayContinue())
                    break;
                QString uuid = book.uuid;
                Json patch = bulk::patchFor(action, from, book, QDateTime::currentMSecsSinceEpoch());
                std::optional<Book> original = book;
                co_await repository->applyPatch(uuid, patch, original);
                ++written;
                completed(book);
            }
            startMutationSync(trigger);
        }
    } catch (...) {
        failed = true;
    }

    if (failed) {
        if (self)
            self->notify(kRunFailed);
        // What was written before the failure still goes to the server.
        if (written > 0)
            startMutationSync(trigger);
    } else if (self && self->m_selection.empty()) {
        self->m_selection.setActive(false);
        self->selectionUpdated();
    }
    if (!self)
        co_return;
    self->setRunning(false);
}

// --- organization undo ---------------------------------------------------------------

void ShelfBulkRun::undoOrganization(const QString &receiptId)
{
    run(_undoOrganization(receiptId), QStringLiteral("The organization undo"));
}

QCoro::Task<void> ShelfBulkRun::_undoOrganization(QString receiptId)
{
    const QPointer<ShelfBulkRun> self(this);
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
        if (chosen && isCurrent()) {
            const std::shared_ptr<OrganizationUndoService> undo = session.organizationUndo();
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
    auto opened = std::make_shared<std::optional<qint64>>();
    SelectedCopiesReviewOptions options;
    options.database = database;
    options.isCurrent = isCurrent;
    options.ids = self->m_selection.ids();
    options.onDeselect = [self, isCurrent](qint64 id) {
        if (!isCurrent())
            return;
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
        return self && !self->m_selection.reportCancel && self->stillCurrent(session, generation);
    };
    try {
        UiHost *ui = context ? context->uiHost() : nullptr;
        const bool offerSelected = !state.empty();
        const std::optional<InventoryReportOptions> options = co_await showInventoryReportOptions(ui, offerSelected);
        if (options && isCurrent()) {
            std::optional<QSet<qint64>> selectedIds;
            if (options->selectedOnly)
                selectedIds = self->m_selection.ids();
            const ExportService service;
            co_await service.exportDatabaseAndShare(ui, database, options->fields, isCurrent, options->html,
                                                    options->scope, origin, selectedIds);
        }
    } catch (...) {
        if (self && self->m_generation == generation && !self->m_selection.reportCancel)
            self->notify(kReportFailed);
    }
    if (!self)
        co_return;
    self->m_selection.reporting = false;
    emit self->changed();
}

} // namespace veltrane
