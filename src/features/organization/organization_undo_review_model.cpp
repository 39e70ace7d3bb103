/*
 * Backs the dialog that lists past organization changes, shows one of them page by page and lets
 * the user pick it for undo. loadHistory() reads the list, settles m_selectedId and goes on to the
 * page at m_offset; choosing, paging and retrying start further loads. Each load takes a new
 * m_generation and drops its answer if a later one has begun. What the view shows is derived in
 * phase() from the error, history, selection and page. The dialog only hands back the chosen id;
 * reviewAndUndoOrganization() runs the undo after it has closed, if the library is still the same.
 */
#include "features/organization/organization_undo_review_model.h"

#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "features/organization/captured_route.h"
#include "screen/mutation_sync.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "util/async.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <algorithm>

namespace veltrane {

const QUrl &OrganizationUndoReviewModel::source()
{
    static const QUrl url(QStringLiteral(VELTRANE_QML_DIR "OrganizationUndoReview.qml"));
    return url;
}

QString OrganizationUndoReviewModel::historyFailedText()
{
    return QStringLiteral("Organization history could not be loaded. Retry.");
}

QString OrganizationUndoReviewModel::pageFailedText()
{
    return QStringLiteral("Organization inspection could not be loaded. Retry.");
}

QString OrganizationUndoReviewModel::nothingToUndoText()
{
    return QStringLiteral("No organization change is available to undo in this library.");
}

OrganizationUndoReviewModel::OrganizationUndoReviewModel(QObject *parent) : ScreenModel(parent) {}

OrganizationUndoReviewModel::OrganizationUndoReviewModel(ScreenContext *context, OrganizationUndoReviewOptions options,
                                                         QObject *parent)
    : ScreenModel(parent), m_options(std::move(options))
{
    setContext(context);
    // The database and the check are copied into the route, since later loads still read the
    // database from m_options.
    m_route = new CapturedRoute(context ? context->registry() : nullptr, m_options.database, m_options.isCurrent, this);
    connect(m_route, &CapturedRoute::lost, this, [this] {
        // Withdraws an id already picked by restore(), so losing the library before the dialog has
        // finished leaves the caller nothing to undo.
        m_result.reset();
        emit viewChanged();
        requestClose();
    });
}

OrganizationUndoReviewModel::~OrganizationUndoReviewModel() = default;

bool OrganizationUndoReviewModel::valid() const
{
    // The null test covers the default constructor, which makes no route.
    return m_route && m_route->validate();
}

// The order of the tests matters. An error wins over all else, so a failed re-read shows as Failed
// although the old history is still held. LoadingHistory lasts only until a first list has
// arrived; a re-read with a selection shows as LoadingPage. A list that was read but is empty
// leaves no selection and gives NothingToUndo.
OrganizationUndoReviewModel::Phase OrganizationUndoReviewModel::phase() const
{
    if (!m_errorText.isEmpty())
        return Failed;
    if (!m_history)
        return LoadingHistory;
    if (!m_selectedId)
        return NothingToUndo;
    return m_page ? PageShown : LoadingPage;
}

QVariantList OrganizationUndoReviewModel::choices() const
{
    QVariantList out;
    if (!m_history)
        return out;
    for (const OrganizationHistory &entry : *m_history) {
        QString text = friendlyDateTime(entry.createdAt) + QStringLiteral(" \u00b7 ")
                       + plural(entry.openCopies, QStringLiteral("copy"), QStringLiteral("copies"));
        if (m_selectedId && entry.id == *m_selectedId)
            text += QStringLiteral(" \u00b7 selected");
        out.append(QVariantMap{{QStringLiteral("id"), entry.id}, {QStringLiteral("text"), text}});
    }
    return out;
}

QString OrganizationUndoReviewModel::pageLine() const
{
    if (!m_page)
        return {};
    QStringList parts;
    if (m_page->createdAt)
        parts.append(friendlyDateTime(*m_page->createdAt));
    // Qualified because the member function copies() would otherwise hide the free function that
    // words a count.
    parts.append(veltrane::copies(m_page->copyCount));
    return parts.join(QStringLiteral(" \u00b7 "));
}

// The numbers come from previewOf() and cover the loaded page alone, while restorationText()
// speaks for the whole operation.
QString OrganizationUndoReviewModel::previewText() const
{
    return m_preview ? m_preview->description() + QStringLiteral(" This page only.") : QString();
}

QString OrganizationUndoReviewModel::restorationText() const
{
    if (!m_page)
        return {};
    const QString which = m_page->copyCount == 1
                              ? QStringLiteral("the 1 copy")
                              : QStringLiteral("all ") + count(m_page->copyCount) + QStringLiteral(" copies");
    return QStringLiteral("Restoration checks ") + which + QStringLiteral(" in this operation, including other pages.");
}

QString OrganizationUndoReviewModel::fieldLabel(const QString &key)
{
    if (key == QLatin1String("shelfName"))
        return QStringLiteral("Named shelf");
    if (key == QLatin1String("physicalLocation"))
        return QStringLiteral("Physical location");
    if (key == QLatin1String("tags"))
        return QStringLiteral("Tags");
    // An unknown key is shown as it stands, so its values still appear under some label.
    return key;
}

QString OrganizationUndoReviewModel::valueText(const Json &value)
{
    if (value.is_null())
        return QStringLiteral("Unassigned");
    // A receipt's values are stored texts: each is shown cut as a line is,
    // and a list of them only as far as a line holds.
    if (value.is_array()) {
        if (value.empty())
            return QStringLiteral("No tags");
        return displayList(value, [](const Json &entry) {
            // A string is unwrapped first, since dump() would show it with its JSON quotes.
            return entry.is_string() ? toQ(entry.get<std::string>()) : toQ(entry.dump());
        });
    }
    if (value.is_string())
        return displayText(toQ(value.get<std::string>()));
    // Numbers, booleans and objects end here as their JSON text, for example true.
    return displayText(toQ(value.dump()));
}

QVariantList OrganizationUndoReviewModel::copies() const
{
    QVariantList out;
    if (!m_page)
        return out;
    for (const OrganizationCopyInspection &copy : m_page->copies) {
        QStringList fields;
        for (const OrganizationFieldInspection &field : copy.fields) {
            // One string per field, its parts on separate lines: the label, the values before,
            // applied and current, then the status with its note.
            fields.append(fieldLabel(field.key) + QStringLiteral("\nBefore: ") + valueText(field.before)
                          + QStringLiteral("\nApplied: ") + valueText(field.applied) + QStringLiteral("\nCurrent: ")
                          + valueText(field.current) + QLatin1Char('\n') + field.status + QStringLiteral(": ")
                          + field.note);
        }
        // A copy without a number reads just "Copy", and the uuid on the next line tells it from
        // the others.
        const QString number = copy.copyNumber ? QStringLiteral("Copy %1").arg(*copy.copyNumber) : QStringLiteral("Copy");
        out.append(QVariantMap{
            {QStringLiteral("uuid"), copy.uuid},
            {QStringLiteral("title"), displayText(copy.title)},
            {QStringLiteral("copyText"), number + QLatin1Char('\n') + copy.uuid},
            {QStringLiteral("fields"), fields},
        });
    }
    return out;
}

bool OrganizationUndoReviewModel::restoreEnabled() const
{
    // The phase is tested first, so m_route is not touched on a default-constructed model, which
    // has no page.
    return phase() == PageShown && m_route->isCurrent();
}

// Counts copies, not fields, and one copy can count twice. Take two copies, the first with one
// restorable and one skipped field, the second with neither: the result is restored 1, skipped 1
// and unchanged 1, which is more than the two copies.
OrganizationUndoResult OrganizationUndoReviewModel::previewOf(const OrganizationInspectionPage &page)
{
    OrganizationUndoResult preview;
    for (const OrganizationCopyInspection &copy : page.copies) {
        const auto has = [&](const char *status) {
            return std::any_of(copy.fields.cbegin(), copy.fields.cend(),
                               [status](const OrganizationFieldInspection &f) { return f.status == QLatin1String(status); });
        };
        const bool restorable = has("restorable");
        const bool skipped = has("skipped");
        if (restorable)
            ++preview.restored;
        if (skipped)
            ++preview.skipped;
        if (!restorable && !skipped)
            ++preview.unchanged;
    }
    return preview;
}

void OrganizationUndoReviewModel::loadHistory()
{
    run(_loadHistory(), QStringLiteral("organization undo review"));
}

void OrganizationUndoReviewModel::loadPage()
{
    run(_loadPage(), QStringLiteral("organization undo review"));
}

QCoro::Task<void> OrganizationUndoReviewModel::_loadHistory()
{
    // The model may be deleted while the coroutine waits, so self is tested before any member is
    // read again.
    QPointer<OrganizationUndoReviewModel> self(this);
    // If this load is number 4 and another starts as 5 during the wait, 4 no longer matches and
    // its answer is dropped.
    const quint64 generation = ++m_generation;
    // A re-read keeps the current selection; the receipt the dialog was opened for counts only
    // while nothing is selected.
    const std::optional<QString> wanted = m_selectedId ? m_selectedId : m_options.receiptId;
    m_page.reset();
    m_preview.reset();
    m_errorText.clear();
    emit viewChanged();

    // This copy keeps the database object alive during the wait, even if the model goes away.
    const std::shared_ptr<AppDatabase> database = m_options.database;
    // Stays empty when there is no database or the service throws, and both are reported as the
    // same failure below. An empty list, by contrast, is a success.
    std::optional<QList<OrganizationHistory>> history;
    try {
        if (database) {
            OrganizationUndoService service(*database);
            history = co_await service.history();
        }
    } catch (...) {
    }
    if (!self || !m_route->isCurrent() || m_generation != generation)
        co_return;
    if (!history) {
        // Makes retry() read the list again and not just the page.
        m_historyFailed = true;
        m_errorText = historyFailedText();
        emit viewChanged();
        co_return;
    }

    const bool found = wanted && std::any_of(history->cbegin(), history->cend(),
                                             [&](const OrganizationHistory &h) { return h.id == *wanted; });
    // Moved only after the search above, which still needs the local list.
    m_history = std::move(history);
    if (found) {
        m_selectedId = wanted;
    } else {
        // Falls back on the first entry, starting at its first page. A selection that was found
        // keeps m_offset, so a re-read stays on the same page.
        m_selectedId = m_history->isEmpty() ? std::nullopt : std::optional<QString>(m_history->first().id);
        m_offset = 0;
    }
    // Opening the dialog without a receipt leaves wanted empty, so falling back on the first entry
    // then gives no notice.
    if (wanted && !found) {
        m_notice = m_selectedId ? QStringLiteral("That organization operation is no longer available. Showing the "
                                                 "newest retained operation.")
                                : QStringLiteral("That organization operation is no longer available. No retained "
                                                 "operation is available.");
    } else {
        m_notice.reset();
    }
    emit viewChanged();
    // Called without a selection too, where it only resets the page state and returns. It takes a
    // generation of its own, so nothing here may compare the old number after it.
    co_await _loadPage();
}

QCoro::Task<void> OrganizationUndoReviewModel::_loadPage()
{
    QPointer<OrganizationUndoReviewModel> self(this);
    // The counter is shared with _loadHistory(), so a page load also outdates a history read that
    // is still waiting.
    const quint64 generation = ++m_generation;
    m_page.reset();
    m_preview.reset();
    m_errorText.clear();
    // A failure from here on is the page's, so retry() repeats this load alone.
    m_historyFailed = false;
    emit viewChanged();
    if (!m_selectedId)
        co_return;

    const std::shared_ptr<AppDatabase> database = m_options.database;
    std::optional<OrganizationInspectionPage> page;
    try {
        if (database) {
            OrganizationUndoService service(*database);
            page = co_await service.inspect(*m_selectedId, m_offset);
        }
    } catch (...) {
    }
    if (!self || !m_route->isCurrent() || m_generation != generation)
        co_return;
    if (!page) {
        m_errorText = pageFailedText();
        emit viewChanged();
        co_return;
    }
    // If the id is missing from the new list, _loadHistory() selects the first entry at offset 0
    // and loads that one, so the deleted operation is not asked for again.
    if (!page->createdAt) {
        // Deleted since the history was read: read it again, and the notice says so.
        co_await _loadHistory();
        co_return;
    }
    // Counted before the page is moved into the member.
    m_preview = previewOf(*page);
    m_page = std::move(page);
    emit viewChanged();
}

void OrganizationUndoReviewModel::choose(const QString &receiptId)
{
    // Only the presence of a list is checked, not whether it holds the id; an operation deleted
    // meanwhile is dealt with by _loadPage().
    if (!m_history)
        return;
    m_selectedId = receiptId;
    // The offset belongs to the operation shown before, so a newly chosen one starts at its first
    // page.
    m_offset = 0;
    m_notice.reset();
    loadPage();
}

void OrganizationUndoReviewModel::previousPage()
{
    if (!previousEnabled())
        return;
    // Never goes below zero: were kPageSize 20, offset 40 would give 20, and offset 10 would give
    // 0.
    m_offset = std::max(0, m_offset - kPageSize);
    loadPage();
}

void OrganizationUndoReviewModel::nextPage()
{
    if (!nextEnabled())
        return;
    // No upper bound is applied here; nextEnabled() above is what stops the offset at the last
    // page.
    m_offset += kPageSize;
    loadPage();
}

void OrganizationUndoReviewModel::retry()
{
    if (m_historyFailed)
        loadHistory();
    else
        loadPage();
}

void OrganizationUndoReviewModel::cancel()
{
    m_result.reset();
    requestClose();
}

void OrganizationUndoReviewModel::restore()
{
    // Asked again at the click, as the caller's check may have changed since the view last read
    // the button's state.
    if (!restoreEnabled())
        return;
    m_result = m_selectedId;
    requestClose();
}

QCoro::Task<std::optional<QString>> showOrganizationUndoReview(ScreenContext *context,
                                                               OrganizationUndoReviewOptions options)
{
    QPointer<UiHost> ui = context ? context->uiHost() : nullptr;
    if (!ui)
        co_return std::nullopt;
    std::unique_ptr<OrganizationUndoReviewModel, void (*)(OrganizationUndoReviewModel *)> model(
        new OrganizationUndoReviewModel(context, std::move(options)),
        [](OrganizationUndoReviewModel *m) { m->deleteLater(); });
    // If the library was replaced before this point, no dialog opens and the caller gets none, as
    // after a cancel.
    if (!model->valid())
        co_return std::nullopt;
    // Not awaited, so the dialog can open while the history is still loading.
    model->loadHistory();
    co_await ui->showHostedDialog(OrganizationUndoReviewModel::source(), model.get());
    co_return model->result();
}

QCoro::Task<std::optional<OrganizationUndoResult>> reviewAndUndoOrganization(ScreenContext *context,
                                                                             OrganizationUndoReviewOptions options)
{
    if (!context)
        co_return std::nullopt;
    // The registry and the host may be gone once the dialog closes; these pointers then read as
    // null and are tested before use.
    const QPointer<ProviderRegistry> registry = context->registry();
    const QPointer<UiHost> ui = context->uiHost();
    // Copied out before options is moved into the dialog call below.
    const std::shared_ptr<AppDatabase> database = options.database;
    const std::function<bool()> isCurrent = options.isCurrent;
    // The library the review was opened for is still the one in use, and
    // the caller still shows it.
    const LibrarySession library = context->session();
    // Named, not a temporary of the awaited call: g++ 12 destroys such
    // temporaries of a co_await expression twice.
    const std::function<bool()> stillActive = [library, database, isCurrent] {
        // A missing isCurrent counts as no, so without one nothing is undone.
        return isCurrent && isCurrent() && library.stillCurrent() && library.holds(database);
    };

    const std::optional<QString> chosen = co_await showOrganizationUndoReview(context, std::move(options));
    // Asked again after the dialog, because an id picked in one library must not be processed once
    // another is in use. The service gets the same check for its own run.
    if (!chosen || !stillActive())
        co_return std::nullopt;

    std::optional<OrganizationUndoResult> result;
    QString failure;
    try {
        OrganizationUndoService service(*database);
        result = co_await service._process(*chosen, stillActive);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A refusal of the state kind is told in its own words; for other errors refusalText()
        // gives none and userError() supplies the message.
        failure = refusalText(error, Refusal::state).value_or(userError(error));
    }
    // Success and failure both arrive here, with either the result or the failure text filled in.
    if (ui)
        ui->showSnackBar({result ? result->description() : failure, {}, {}, {}});
    // A failed undo leaves result empty and starts no sync.
    if (result && registry)
        startMutationSync(mutationSyncTriggerOf(registry, "the organization undo"));
    co_return result;
}

} // namespace veltrane
