/*
 * Lists the collection tools by group and starts the one that is tapped. activate() runs the
 * inventory report and the organization undo as coroutines of this model and sends the other keys
 * to a route or page from a table. Both coroutines note the library session and m_generation at
 * their start and test them again after waiting. scopeArrived() raises the generation when the
 * library changes, so work begun earlier stops being current. A running flag for each coroutine
 * disables its entry and turns away a second start.
 */
#include "features/tools/collection_tools_screen_model.h"

#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/models/library_scope.h"
#include "data/organization/organization_undo_service.h"
#include "data/reports/export_service.h"
#include "features/common/inventory_report_dialog.h"
#include "features/organization/organization_undo_review_model.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "screen/logging.h"
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"
#include "screen/ui_host.h"

#include <QCoroTask>
#include <QDebug>
#include <QPointer>

#include <functional>
#include <optional>

namespace veltrane {

namespace {

// A key must be "report", "undo" or listed in kDestinations, or a tap on the entry only logs a
// warning. The icon is a file name without its extension: "undo" becomes
// qrc:/assets/icons/undo.svg.
struct ToolEntry {
    const char *key;
    const char *icon;
    const char *title;
    const char *subtitle;
    bool accountOnly = false;
};

// The entries of each group, in the order the screen lists them.
constexpr ToolEntry kOrganizeTools[] = {
    {"series", "collections_bookmark_outlined", "Series", "Keep series in order and spot missing volumes."},
    {"tracking", "swap_horiz_outlined", "Shelf tracking & loans", "See what is loaned out, borrowed, or on the move."},
    {"undo", "undo", "Undo organization", "Review and roll back a recent shelf, location, or tag change."},
};
constexpr ToolEntry kDataTools[] = {
    {"import", "download", "Import books", "Bring in a Goodreads, StoryGraph, or CSV export."},
    {"report", "share", "Inventory report", "Export a CSV or printable list of your books."},
    {"backup", "archive_outlined", "Backup & restore", "Save a complete archive, covers included."},
    {"review-local", "library_add_outlined", "Review local books to import",
     "Move books saved on this device into your account.", true},
    {"review-conflicts", "sync_problem_outlined", "Review sync conflicts",
     "Choose which version wins when edits collide.", true},
};
constexpr ToolEntry kUpdatesTools[] = {
    {"inbox", "inbox_outlined", "Inbox", "Loan reminders and messages about your library."},
};

// Where each navigation entry leads: a route, or a page without one.
struct Destination {
    const char *key;
    const char *location;
    bool page = false;
};
constexpr Destination kDestinations[] = {
    {"series", "/series"},
    {"tracking", "/tracking"},
    {"import", "/import"},
    {"backup", "/backup"},
    {"inbox", "/inbox"},
    {"review-local", "LibraryRecoveryScreen", true},
    {"review-conflicts", "SyncConflictsScreen", true},
};

} // namespace

CollectionToolsScreenModel::CollectionToolsScreenModel(QObject *parent) : ScreenModel(parent) {}

CollectionToolsScreenModel::~CollectionToolsScreenModel() = default;

void CollectionToolsScreenModel::onContext(ProviderRegistry *registry)
{
    // The next scopeArrived() then only records the scope it finds, rather than comparing it with
    // one from an earlier registry.
    m_scopeSeen = false;
    if (registry) {
        follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { scopeArrived(); });
        scopeArrived();
    }
    emit changed();
}

void CollectionToolsScreenModel::scopeArrived()
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return;
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    const std::optional<QString> id =
        scope.hasValue() ? std::optional<QString>(scope.value().id()) : std::nullopt;
    // The state present when the screen starts is no change.
    if (m_scopeSeen && (scope.isLoading() || scope.hasError() || !id || !m_scopeId || id != m_scopeId)) {
        ++m_generation;
        // Setting this with no report running has no lasting effect, as _exportReport() clears it
        // at its start.
        m_reportCancelled = true;
    }
    m_scopeSeen = true;
    m_scopeId = id;
    emit changed();
}

bool CollectionToolsScreenModel::accountLibrary() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return false;
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    return scope.hasValue() && scope.value().kind() == LibraryKind::account;
}

QVariantList CollectionToolsScreenModel::toolsOf(Group group) const
{
    const auto list = [&]() -> std::pair<const ToolEntry *, const ToolEntry *> {
        switch (group) {
        case Group::organize: return {std::begin(kOrganizeTools), std::end(kOrganizeTools)};
        case Group::data: return {std::begin(kDataTools), std::end(kDataTools)};
        // Updates leaves the switch for the return below, which also gives the lambda a result for
        // any other value.
        case Group::updates: break;
        }
        return {std::begin(kUpdatesTools), std::end(kUpdatesTools)};
    }();
    const bool account = accountLibrary();
    QVariantList out;
    for (const ToolEntry *entry = list.first; entry != list.second; ++entry) {
        // Account tools are left out rather than disabled: the data group has five entries for an
        // account library and three otherwise, also while the scope has no value.
        if (entry->accountOnly && !account)
            continue;
        const QString key = QString::fromLatin1(entry->key);
        // Only these two keys run inside this model, so only they can be busy. The state is fixed
        // when the list is built, which is why the coroutines emit changed() at both ends.
        const bool busy = (key == QLatin1String("undo") && m_undoRunning)
                          || (key == QLatin1String("report") && m_reportRunning);
        out.append(QVariantMap{
            {QStringLiteral("key"), key},
            {QStringLiteral("icon"),
             QStringLiteral("qrc:/assets/icons/%1.svg").arg(QString::fromLatin1(entry->icon))},
            {QStringLiteral("title"), QString::fromUtf8(entry->title)},
            {QStringLiteral("subtitle"), QString::fromUtf8(entry->subtitle)},
            {QStringLiteral("enabled"), !busy},
        });
    }
    return out;
}

// Report and undo are handled first because they have no destination. The enabled state is not
// tested here; the coroutines check their own running flags.
void CollectionToolsScreenModel::activate(const QString &key, const QRectF &screenRect, const QSizeF &windowSize)
{
    if (key == QLatin1String("report")) {
        run(_exportReport(shareOrigin(screenRect, windowSize)), QStringLiteral("The inventory report"));
        return;
    }
    if (key == QLatin1String("undo")) {
        run(_undoOrganization(), QStringLiteral("The organization undo"));
        return;
    }
    for (const Destination &destination : kDestinations) {
        if (key != QLatin1String(destination.key))
            continue;
        const QString location = QString::fromLatin1(destination.location);
        if (destination.page)
            pushScreen(location);
        else
            push(location);
        return;
    }
    qCWarning(lcScreens).noquote() << "No collection tool" << key;
}

// This only raises a flag that the report's isCurrent() reads. The coroutine still has to come to
// its end, and until then m_reportRunning stays true, the entry stays disabled and no new report
// can start.
void CollectionToolsScreenModel::cancelReport()
{
    if (!m_reportRunning || m_reportCancelled)
        return;
    m_reportCancelled = true;
    emit changed();
}

// An area without width or height is replaced by a 1 by 1 rectangle at the window's centre: a 400
// by 800 window gives (200, 400, 1, 1).
QRectF CollectionToolsScreenModel::shareOrigin(const QRectF &screenRect, const QSizeF &windowSize)
{
    if (screenRect.width() > 0 && screenRect.height() > 0)
        return screenRect;
    return QRectF(windowSize.width() / 2, windowSize.height() / 2, 1, 1);
}

// The generation catches a switch from one library to another and back, which a comparison of ids
// alone would miss.
bool CollectionToolsScreenModel::_goesOn(const LibrarySession &session, quint64 generation) const
{
    return generation == m_generation && session.isOpen() && session.settled() && session.stillCurrent();
}

void CollectionToolsScreenModel::notify(const QString &text) const
{
    SnackBarRequest message;
    message.text = text;
    message.durationMs = kMessageMs;
    showMessage(message);
}

QCoro::Task<void> CollectionToolsScreenModel::_exportReport(QRectF origin)
{
    // The model can be destroyed while the coroutine waits, so after a co_await its members are
    // reached only through this pointer, once it has been tested.
    const QPointer<CollectionToolsScreenModel> self(this);
    if (m_reportRunning)
        co_return;
    ProviderRegistry *registry = this->registry();
    if (!registry || registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().state() != AsyncState::value)
        co_return;
    const quint64 generation = m_generation;
    // Set before the first wait, so a second tap finds it true and returns at the test above.
    m_reportRunning = true;
    m_reportCancelled = false;
    emit changed();

    // The session holds the database weakly while the dialog is open: a
    // library switch must be free to close it.
    const LibrarySession session = this->session();
    const QPointer<UiHost> ui = uiHost();
    // self is tested first, since the rest reads its members. The export service receives this
    // same test and can ask it during its own work.
    const std::function<bool()> isCurrent = [self, session, generation] {
        return self && !self->m_reportCancelled && self->_goesOn(session, generation);
    };
    try {
        const std::optional<InventoryReportOptions> options = co_await showInventoryReportOptions(ui, false);
        // No options means no report and no message; the coroutine goes straight on to clearing
        // its flag.
        if (options && isCurrent()) {
            const ExportService service;
            co_await service.exportDatabaseAndShare(ui, session.database(), options->fields, isCurrent, options->html,
                                                    options->scope, origin, std::nullopt);
        }
    } catch (...) {
        // Narrower than isCurrent(): the session is not asked, so a failure is still told when
        // only the session has ended. After a cancel or a library change it stays silent.
        if (self && self->m_generation == generation && !self->m_reportCancelled)
            self->notify(QString::fromLatin1(kReportFailed));
    }
    if (!self)
        co_return;
    // Success, cancel and failure all come through here; a path that skipped it would leave the
    // entry disabled for the model's lifetime.
    self->m_reportRunning = false;
    emit self->changed();
}

QCoro::Task<void> CollectionToolsScreenModel::_undoOrganization()
{
    const QPointer<CollectionToolsScreenModel> self(this);
    if (m_undoRunning)
        co_return;
    m_undoRunning = true;
    emit changed();

    ScreenContext *const context = this->context();
    OrganizationUndoReviewOptions options;
    const LibrarySession session = this->session();
    options.database = session.database();
    const quint64 generation = m_generation;
    const std::function<bool()> isCurrent = [self, session, generation] {
        return self && self->_goesOn(session, generation);
    };
    // The review gets a copy, because options is moved away below while the local test is still
    // needed after the wait.
    options.isCurrent = isCurrent;
    try {
        // Without a context or an open database no review is shown, and the running flag is still
        // cleared at the end.
        if (context && options.database) {
            const std::optional<QString> chosen = co_await showOrganizationUndoReview(context, std::move(options));
            if (chosen && isCurrent()) {
                // The service is built on a reference to the database, so this shared pointer has
                // to keep it alive until _process() has finished.
                const std::shared_ptr<AppDatabase> held = session.database();
                OrganizationUndoService service(*held);
                const OrganizationUndoResult result = co_await service._process(*chosen, isCurrent);
                // Asked again because the library may have changed during the undo; the result is
                // then neither shown nor followed by a sync.
                if (isCurrent()) {
                    self->showMessage(result.description());
                    startMutationSync(mutationSyncTriggerOf(self->registry(), "the collection tools"));
                }
            }
        }
    } catch (...) {
        // isCurrent() also proves that self still exists, which the call below needs.
        if (isCurrent())
            self->notify(QString::fromLatin1(kUndoFailed));
    }
    if (!self)
        co_return;
    self->m_undoRunning = false;
    emit self->changed();
}

} // namespace veltrane
