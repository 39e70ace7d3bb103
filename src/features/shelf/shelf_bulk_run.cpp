// Selection mode of the shelf screen and what it runs over the selected
// copies: the bulk actions with their confirmations and progress, the Undo
// of an organize run, the review of the selection and the report export.
// Every step after a wait checks that the screen is still shown and that
// the library it started with is still the open one.
#include "features/shelf/shelf_screen_model.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/models/library_scope.h"
#include "data/organization/organization.h"
#include "data/organization/organization_service.h"
#include "data/organization/organization_undo_service.h"
#include "data/reports/export_service.h"
#include "data/outbox/book_sync_store.h"
#include "features/organization/organization_editor_model.h"
#include "features/organization/organization_undo_review_model.h"
#include "features/organization/selected_copies_review_model.h"
#include "features/shelf/book_grid_model.h"
#include "features/shelf/removal_with_undo.h"
#include "platform/ui_host.h"
#include "providers/mutation_sync.h"
#include "providers/provider_registry.h"
#include "providers/screen_context.h"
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

void showMessage(ShelfScreenModel *screen, const QString &text, std::optional<int> durationMs = kMessageMs)
{
    ScreenContext *context = screen ? screen->context() : nullptr;
    UiHost *ui = context ? context->uiHost() : nullptr;
    if (!ui)
        return;
    SnackBarRequest message;
    message.text = text;
    message.durationMs = durationMs;
    ui->showSnackBar(message);
}

MutationSyncTrigger syncTrigger(ProviderRegistry *registry)
{
    if (!registry)
        return {};
    try {
        return registry->mutationSyncTrigger();
    } catch (const std::exception &error) {
        qWarning().noquote() << "No sync trigger for the bulk run:" << error.what();
        return {};
    }
}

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

// --- selection mode ---------------------------------------------------------------

QString ShelfScreenModel::selectMenuLabel() const
{
    return selecting() ? QStringLiteral("Clear selection") : QStringLiteral("Select books");
}

QList<qint64> ShelfScreenModel::pageIds() const
{
    QList<qint64> ids;
    if (const std::optional<ShelfPage> &page = shownPage()) {
        for (const Book &book : page->books())
            ids << book.id;
    }
    return ids;
}

void ShelfScreenModel::selectionUpdated()
{
    if (m_selection.active())
        m_grid->setSelection(m_selection.ids());
    else
        m_grid->setSelection(std::nullopt);
    followVisibleDetails();
    emit selectionChanged();
}

void ShelfScreenModel::toggleSelectionMode()
{
    m_selection.setActive(!m_selection.active());
    selectionUpdated();
}

void ShelfScreenModel::clearSelection()
{
    if (running())
        return;
    m_selection.clear();
    selectionUpdated();
}

void ShelfScreenModel::toggleSelected(qint64 id)
{
    if (!m_selection.active())
        return;
    m_selection.toggle(id);
    selectionUpdated();
}

void ShelfScreenModel::selectVisible()
{
    if (!m_selection.active() || running())
        return;
    m_selection.add(pageIds());
    selectionUpdated();
}

void ShelfScreenModel::cancelRemaining()
{
    if (!running() || m_selection.bulkCancel)
        return;
    m_selection.bulkCancel = true;
    emit selectionChanged();
}

void ShelfScreenModel::cancelReport()
{
    if (!reporting() || m_selection.reportCancel)
        return;
    m_selection.reportCancel = true;
    emit selectionChanged();
}

// --- the details of the page on screen -----------------------------------------------

void ShelfScreenModel::followVisibleDetails()
{
    const std::shared_ptr<AppDatabase> database = currentDatabase();
    const QList<qint64> ids = m_selection.active() ? pageIds() : QList<qint64>();
    if (ids == m_detailsPage && database == m_detailsDatabase.lock())
        return;
    // The details of another page (or of none) are no longer watched.
    ++m_detailsToken;
    m_detailsPage = ids;
    m_detailsDatabase = database;
    if (!m_visibleDetails.isEmpty()) {
        m_visibleDetails.clear();
        m_grid->setDetails({});
    }
    if (ids.isEmpty() || !database || !shownPage())
        return;
    loadVisibleDetails(QPointer<ShelfScreenModel>(this), m_detailsToken, database, shownPage()->books());
}

QCoro::Task<void> loadVisibleDetails(QPointer<ShelfScreenModel> self, quint64 token,
                                     std::shared_ptr<AppDatabase> database, QList<Book> books)
{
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

void ShelfScreenModel::runBulk(const QString &action)
{
    if (!bulk::isAction(action))
        return;
    runBulkAction(QPointer<ShelfScreenModel>(this), action);
}

QCoro::Task<void> runBulkAction(QPointer<ShelfScreenModel> self, QString action)
{
    ShelfSelection &state = self->m_selection;
    if (state.preparing || state.running || state.empty() || !self->activeScope())
        co_return;
    const quint64 generation = self->m_generation;
    state.preparing = true;
    emit self->selectionChanged();
    try {
        co_await runBulkLoaded(self, action);
    } catch (...) {
        if (self && self->m_generation == generation)
            showMessage(self, kLoadFailed);
    }
    if (!self)
        co_return;
    self->m_selection.preparing = false;
    emit self->selectionChanged();
}

QCoro::Task<void> runBulkLoaded(QPointer<ShelfScreenModel> self, QString action)
{
    if (self->m_selection.running || self->m_selection.empty())
        co_return;
    const quint64 generation = self->m_generation;
    const std::shared_ptr<AppDatabase> database = self->currentDatabase();
    ProviderRegistry *const registry = self->registry();
    ScreenContext *const context = self->context();
    if (!database || !registry || !context)
        co_return;
    const BookList from = self->list();
    auto current = [self, database, generation] { return self && self->databaseCurrent(database, generation); };

    // --- preparation: the copies as they are now --------------------------------
    BookRepository repository(*database);
    const QList<qint64> ids(self->m_selection.ids().begin(), self->m_selection.ids().end());
    const QList<Book> books = co_await repository.getSelected(ids);
    QHash<QString, Json> details;
    if (action == QLatin1String("organize")) {
        BookSyncStore store(*database);
        for (const Book &book : books) {
            QString uuid = book.uuid;
            details.insert(book.uuid, co_await store.details(uuid));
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
        } catch (const FormatError &error) {
            showMessage(self, error.message());
            co_return;
        }
        if (changing == 0) {
            showMessage(self, kNoOrganizationChanges);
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
    emit self->viewChanged();
    emit self->selectionChanged();

    const std::function<bool()> mayContinue = [self, database, generation] {
        return self && !self->m_selection.bulkCancel && self->databaseCurrent(database, generation);
    };
    const std::function<void(const Book &)> completed = [self, database, generation](const Book &book) {
        if (!self || !self->databaseCurrent(database, generation))
            return;
        ++self->m_selection.done;
        self->m_selection.remove(book.id);
        self->selectionUpdated();
    };
    const MutationSyncTrigger trigger = syncTrigger(registry);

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
            OrganizationUndoService undo(*database);
            const OrganizationReceipt receipt = co_await undo.begin();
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
                    result.onAction = [self, database, generation, receiptId] {
                        if (self && self->databaseCurrent(database, generation))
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
                co_await repository.applyPatch(uuid, patch, original);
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
            showMessage(self, kRunFailed);
        // What was written before the failure still goes to the server.
        if (written > 0)
            startMutationSync(trigger);
    } else if (self && self->m_selection.empty()) {
        self->m_selection.setActive(false);
        self->selectionUpdated();
    }
    if (!self)
        co_return;
    self->m_selection.running = false;
    emit self->viewChanged();
    emit self->selectionChanged();
}

// --- organization undo ---------------------------------------------------------------

void ShelfScreenModel::undoOrganization(const QString &receiptId)
{
    runUndoOrganization(QPointer<ShelfScreenModel>(this), receiptId);
}

QCoro::Task<void> runUndoOrganization(QPointer<ShelfScreenModel> self, QString receiptId)
{
    if (self->m_selection.running || self->m_selection.preparing)
        co_return;
    ScreenContext *const context = self->context();
    const std::shared_ptr<AppDatabase> database = self->currentDatabase();
    if (!context || !database)
        co_return;
    self->m_selection.preparing = true;
    emit self->selectionChanged();
    const quint64 generation = self->m_generation;
    const std::function<bool()> isCurrent = [self, database, generation] {
        return self && self->databaseCurrent(database, generation);
    };
    const MutationSyncTrigger trigger = syncTrigger(self->registry());
    try {
        OrganizationUndoReviewOptions options;
        options.database = database;
        options.isCurrent = isCurrent;
        options.receiptId = receiptId;
        const std::optional<QString> chosen = co_await showOrganizationUndoReview(context, options);
        if (chosen && isCurrent()) {
            OrganizationUndoService service(*database);
            const OrganizationUndoResult result = co_await service._process(*chosen, isCurrent);
            if (isCurrent()) {
                showMessage(self, result.description());
                startMutationSync(trigger);
            }
        }
    } catch (...) {
        if (isCurrent())
            showMessage(self, kUndoFailed);
    }
    if (!self)
        co_return;
    self->m_selection.preparing = false;
    emit self->selectionChanged();
}

// --- review of the selection -----------------------------------------------------------

void ShelfScreenModel::reviewSelected()
{
    runReviewSelected(QPointer<ShelfScreenModel>(this));
}

QCoro::Task<void> runReviewSelected(QPointer<ShelfScreenModel> self)
{
    if (self->m_selection.running || self->m_selection.preparing || self->m_selection.empty())
        co_return;
    ScreenContext *const context = self->context();
    const std::shared_ptr<AppDatabase> database = self->currentDatabase();
    const quint64 generation = self->m_generation;
    if (!context || !self->databaseCurrent(database, generation))
        co_return;
    const std::function<bool()> isCurrent = [self, database, generation] {
        return self && self->databaseCurrent(database, generation);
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
    if (self && *opened && isCurrent())
        self->push(QStringLiteral("/book/%1").arg(**opened));
}

// --- the inventory report ----------------------------------------------------------------

void ShelfScreenModel::exportReport(const QRectF &origin)
{
    runExport(QPointer<ShelfScreenModel>(this), origin);
}

QCoro::Task<void> runExport(QPointer<ShelfScreenModel> self, QRectF origin)
{
    ShelfSelection &state = self->m_selection;
    if (state.reporting || !self->activeScope())
        co_return;
    const quint64 generation = self->m_generation;
    state.reporting = true;
    state.reportCancel = false;
    emit self->selectionChanged();

    ScreenContext *const context = self->context();
    const std::shared_ptr<AppDatabase> database = self->currentDatabase();
    const std::function<bool()> isCurrent = [self, database, generation] {
        return self && !self->m_selection.reportCancel && self->databaseCurrent(database, generation);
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
            co_await service.exportDatabaseAndShare(database, options->fields, isCurrent, options->html,
                                                    options->scope, origin, selectedIds);
        }
    } catch (...) {
        if (self && self->m_generation == generation && !self->m_selection.reportCancel)
            showMessage(self, kReportFailed);
    }
    if (!self)
        co_return;
    self->m_selection.reporting = false;
    emit self->selectionChanged();
}

} // namespace veltrane
