/*
 * Feeds the tracking screen with one page of copies away from the shelf or of the movement
 * history, and takes a copy back. Tab, loan filter and page form the key of the followed feed:
 * setMode changes them, followFeed subscribes to the matching entry, and a feed change rebuilds
 * the row maps, which TrackingRowsModel serves by role. A restore marks its copy in m_saving,
 * waits for the movement service, then refreshes the book's entry and starts a sync, or shows an
 * error. A switch to another library resets tab, filter, page, marks and error together.
 */
#include "features/tracking/tracking_screen_model.h"

#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "data/graph/stream_entry.h"
#include "data/models/book_movement.h"
#include "data/movements/movement_service.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/loans_facet.h"
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "screen/registry_clock.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <QCoroTask>

#include <algorithm>

namespace veltrane {

const QString TrackingScreenModel::genericFailure = QStringLiteral("Could not update this copy. Please retry.");

namespace {

const QString kNoOpenLoan = QStringLiteral("Sync to recover the open loan record before returning it.");

// A copy is shown as in the history: the texts the movement service itself
// raises are worth showing, every other failure gets the plain retry text.
QString restoreFailureText(const std::exception_ptr &error)
{
    // Texts are compared whole, so a message reworded where it is raised falls back to the generic
    // text until this list is changed too. The first one is thrown by _restore itself.
    static const QStringList shown = {kNoOpenLoan, QStringLiteral("This is not the current open loan."),
                                      QStringLiteral("Only a disposed copy can be reacquired.")};
    const std::optional<QString> refused = refusalText(error, Refusal::state);
    if (refused && shown.contains(*refused))
        return *refused;
    return TrackingScreenModel::genericFailure;
}

// Server records may carry a field of another type: it reads as absent.
std::optional<qint64> timeField(const Json &record, const char *key)
{
    const auto it = record.find(key);
    // A time stored as a string or a fraction, such as 1.5, is dropped, while 0 counts as a time.
    if (it == record.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

// An empty string also reads as absent, so details() adds no blank part between its separators.
std::optional<QString> textField(const Json &record, const char *key)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return std::nullopt;
    return toQ(it->get<std::string>());
}

} // namespace

int TrackingRowsModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TrackingRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const QByteArray name = roleNames().value(role);
    return m_rows[index.row()].toMap().value(QString::fromLatin1(name));
}

// These names are also the keys data() looks up in the row maps, so a new field needs the same
// spelling here and in rows(). A role not listed yields an invalid value.
QHash<int, QByteArray> TrackingRowsModel::roleNames() const
{
    return {{KeyRole, "key"},           {AwayRole, "away"},       {TitleRole, "title"},
            {OpenableRole, "openable"}, {PillRole, "pill"},       {HighlightedRole, "highlighted"},
            {DetailsRole, "details"},   {NotesRole, "notes"},     {ButtonLabelRole, "buttonLabel"},
            {SavingRole, "saving"}};
}

// Rows with the same keys in the same order are updated in place, so a view can keep its delegates
// and scroll position. Going from keys a, b to a, b with only "saving" changed emits dataChanged
// for rows 0 to 1; going to b, a or to b alone resets the model.
void TrackingRowsModel::update(const QVariantList &rows)
{
    const auto keys = [](const QVariantList &list) {
        QStringList out;
        for (const QVariant &row : list)
            out << row.toMap().value(QStringLiteral("key")).toString();
        return out;
    };
    if (keys(rows) == keys(m_rows)) {
        m_rows = rows;
        // An empty list has no first or last index to report.
        if (!m_rows.isEmpty())
            emit dataChanged(index(0), index(int(m_rows.size()) - 1));
        return;
    }
    beginResetModel();
    m_rows = rows;
    endResetModel();
}

TrackingScreenModel::TrackingScreenModel(QObject *parent)
    : ScreenModel(parent), m_rowModel(new TrackingRowsModel(this))
{
}

TrackingScreenModel::~TrackingScreenModel() = default;

void TrackingScreenModel::onContext(ProviderRegistry *registry)
{
    // m_library must name the library the feed belongs to before reset() runs, since
    // databaseChanged compares against it. Without a registry it stays empty and reset() drops the
    // feed.
    m_library = {};
    if (registry) {
        follow(registry->facet<LibraryFacet>().databaseProvider(), [this] { databaseChanged(); });
        m_library = session();
    }
    reset();
}

void TrackingScreenModel::setCurrentLoansOnly(bool value)
{
    if (value == m_field)
        return;
    m_field = value;
    emit fieldChanged();
    // The field is taken when the screen first needs it and on every reset.
    setMode(false, m_field, 0);
}

// The marks and the mode are set before followFeed, because it builds the feed key and the rows
// from them. It follows the feed anew even when the mode stays the same, as the library behind it
// may differ.
void TrackingScreenModel::reset()
{
    m_saving.clear();
    setError({});
    m_history = false;
    m_loansOnly = m_field;
    m_page = 0;
    emit modeChanged();
    followFeed();
}

void TrackingScreenModel::databaseChanged()
{
    const LibrarySession now = session();
    // The provider can report a change while the library stays the same; the user's tab, page and
    // running saves are then kept.
    if (now.sameAs(m_library))
        return;
    m_library = now;
    reset();
}

void TrackingScreenModel::setMode(bool history, bool loansOnly, int page)
{
    // Clamping comes before the comparison, so a step back from page 0 to -1 counts as no change
    // and does not follow the feed again.
    page = std::max(page, 0);
    if (history == m_history && loansOnly == m_loansOnly && page == m_page)
        return;
    m_history = history;
    m_loansOnly = loansOnly;
    m_page = page;
    emit modeChanged();
    followFeed();
}

void TrackingScreenModel::followFeed()
{
    // The former feed is disconnected before its pointer is replaced, so a late result for another
    // tab or page cannot refresh the rows. Both notifications at the end are sent without a
    // registry too, which empties the list.
    disconnect(m_feedConnection);
    m_feed.reset();
    if (ProviderRegistry *registry = this->registry()) {
        m_feed = registry->facet<LoansFacet>().trackingPage().get({m_history, m_loansOnly, m_page});
        m_feedConnection = follow(m_feed.get(), [this] {
            emit feedChanged();
            refreshRows();
        });
        m_feed->state();
    }
    emit feedChanged();
    refreshRows();
}

void TrackingScreenModel::setPage(int page) { setMode(m_history, m_loansOnly, page); }
void TrackingScreenModel::showAway() { setMode(false, m_loansOnly, 0); }
void TrackingScreenModel::showHistory() { setMode(true, m_loansOnly, 0); }
// Only the shown filter is cleared. m_field keeps its value, so a later reset turns the filter on
// again if the screen was opened with it.
void TrackingScreenModel::clearCurrentLoans() { setMode(m_history, false, 0); }

void TrackingScreenModel::reload()
{
    if (m_feed)
        m_feed->invalidate();
}

void TrackingScreenModel::setError(const QString &text)
{
    if (text == m_error)
        return;
    m_error = text;
    emit errorChanged();
}

// Gives nothing while the feed is loading or has failed, so the getters built on it fall back to 0
// or an empty text; body() tells the two cases apart.
std::optional<TrackingPage> TrackingScreenModel::shown() const
{
    if (!m_feed)
        return std::nullopt;
    const AsyncValue<TrackingPage> &state = m_feed->state();
    if (state.state() != AsyncState::value)
        return std::nullopt;
    return state.value();
}

QString TrackingScreenModel::body() const
{
    if (!m_feed)
        return QStringLiteral("loading");
    const AsyncValue<TrackingPage> &state = m_feed->state();
    if (state.state() == AsyncState::failure)
        return QStringLiteral("failed");
    return state.state() == AsyncState::value ? QStringLiteral("loaded") : QStringLiteral("loading");
}

int TrackingScreenModel::shownPage() const
{
    const auto page = shown();
    return page ? page->page : 0;
}

int TrackingScreenModel::rowCount() const
{
    const auto page = shown();
    return page ? int(page->rows.size()) : 0;
}

qint64 TrackingScreenModel::total() const
{
    const auto page = shown();
    return page ? page->total : 0;
}

QString TrackingScreenModel::awayChip() const
{
    const auto page = shown();
    return QStringLiteral("Away from your shelf (%1)").arg(page ? page->awayCount : 0);
}

QString TrackingScreenModel::historyChip() const
{
    const auto page = shown();
    return QStringLiteral("Movement history (%1)").arg(page ? page->movementCount : 0);
}

QString TrackingScreenModel::emptyState() const
{
    const auto page = shown();
    if (!page || !page->rows.isEmpty())
        return {};
    if (m_history)
        return QStringLiteral("history");
    // With no copies away, 3 recorded movements give "away-history", but the same 3 under the loan
    // filter give "away-library". A page not yet loaded counts as not empty and returned above.
    return page->movementCount > 0 && !m_loansOnly ? QStringLiteral("away-history") : QStringLiteral("away-library");
}

QString TrackingScreenModel::label(const QString &storedName)
{
    return BookMovement::label(storedName);
}

QDateTime TrackingScreenModel::now() const
{
    const ProviderRegistry *registry = this->registry();
    return registryNow(registry);
}

QString TrackingScreenModel::details(const BookMovement &movement) const
{
    const Json &record = movement.record();
    QStringList parts;
    if (const auto at = timeField(record, "eventAt"))
        parts << friendlyDate(*at);
    if (const auto destination = textField(record, "destination"))
        parts << displayText(*destination);
    if (const auto due = timeField(record, "dueAt")) {
        const bool overdue = movement.overdue(now());
        parts << (overdue ? QStringLiteral("Overdue ") : QStringLiteral("Due ")) + friendlyDate(*due);
    }
    if (const auto returned = timeField(record, "returnedAt"))
        parts << QStringLiteral("Returned ") + friendlyDate(*returned);
    std::optional<Money> amount;
    // An amount that cannot be read must not cost the row its other details, so the failure only
    // leaves the amount out.
    try {
        amount = movement.amount();
    } catch (...) {
    }
    if (amount)
        parts << QStringLiteral("$") + amount->amount() + QLatin1Char(' ') + amount->currency();
    return parts.join(QStringLiteral(" · "));
}

QVariantList TrackingScreenModel::rows() const
{
    QVariantList out;
    const auto page = shown();
    if (!page)
        return out;
    const QDateTime now = this->now();
    for (const TrackingRow &row : page->rows) {
        QVariantMap item;
        // The key differs by tab, the movement's id in the history and the book's uuid in the away
        // list, and rowOf() has to match in the same way. A history row can do without its book;
        // an away row cannot.
        if (m_history) {
            if (!row.movement)
                continue;
            const Json &record = row.movement->record();
            item[QStringLiteral("key")] = textField(record, "id").value_or(QString());
            item[QStringLiteral("away")] = false;
            item[QStringLiteral("title")] = row.book ? displayText(row.book->title) : QStringLiteral("Removed copy");
            item[QStringLiteral("openable")] = row.book.has_value();
            item[QStringLiteral("pill")] = label(textField(record, "type").value_or(QString()));
            item[QStringLiteral("highlighted")] = row.movement->isOpenLoan();
            item[QStringLiteral("details")] = details(*row.movement);
            item[QStringLiteral("notes")] = displayText(textField(record, "notes").value_or(QString()), kShownTextLength);
            item[QStringLiteral("buttonLabel")] = QString();
            item[QStringLiteral("saving")] = false;
        } else {
            if (!row.book)
                continue;
            const Book &book = *row.book;
            const bool loaned = book.ownershipState == OwnershipState::loaned;
            const bool overdue = row.movement && row.movement->overdue(now);
            // The mark is read when the maps are built, so a change to m_saving shows only after
            // refreshRows().
            const bool saving = m_saving.contains(book.uuid);
            item[QStringLiteral("key")] = book.uuid;
            item[QStringLiteral("away")] = true;
            item[QStringLiteral("title")] = displayText(book.title);
            item[QStringLiteral("openable")] = true;
            item[QStringLiteral("pill")] = label(enumName(book.ownershipState));
            item[QStringLiteral("highlighted")] = overdue;
            item[QStringLiteral("details")] = row.movement ? details(*row.movement) : QString();
            item[QStringLiteral("notes")] = QString();
            item[QStringLiteral("buttonLabel")] = saving   ? QStringLiteral("Saving…")
                                                  : loaned ? QStringLiteral("Mark returned")
                                                           : QStringLiteral("Back on my shelf");
            item[QStringLiteral("saving")] = saving;
        }
        out.append(item);
    }
    return out;
}

void TrackingScreenModel::refreshRows() { m_rowModel->update(rows()); }

// The pointer leads into the feed's present value. It must not be kept over a wait or a change of
// feed, which is why _restore copies what it needs.
const TrackingRow *TrackingScreenModel::rowOf(const QString &key) const
{
    if (!m_feed || m_feed->state().state() != AsyncState::value)
        return nullptr;
    for (const TrackingRow &row : m_feed->state().value().rows) {
        if (m_history ? (row.movement && textField(row.movement->record(), "id") == key)
                      : (row.book && row.book->uuid == key))
            return &row;
    }
    return nullptr;
}

void TrackingScreenModel::openLibrary() const { push(QStringLiteral("/library")); }

void TrackingScreenModel::openRow(const QString &key) const
{
    const TrackingRow *row = rowOf(key);
    // The route takes the book's id, not the row key; a removed copy has no book and opens
    // nothing.
    if (row && row->book)
        push(QStringLiteral("/book/%1").arg(row->book->id));
}

void TrackingScreenModel::restore(const QString &uuid)
{
    run(_restore(uuid), QStringLiteral("Tracking restore"));
}

// The uuid is taken by value because the coroutine outlives the call that started it. History rows
// are refused, as their keys are movement ids.
QCoro::Task<void> TrackingScreenModel::_restore(QString uuid)
{
    if (m_saving.contains(uuid) || m_history)
        co_return;
    const TrackingRow *row = rowOf(uuid);
    if (!row || !row->book)
        co_return;
    const Book book = *row->book;
    const std::optional<BookMovement> loan = row->movement;
    QPointer<TrackingScreenModel> self(this);
    const LibrarySession session = this->session();
    const std::shared_ptr<MovementService> movements = session.movements();
    ProviderRegistry *registry = this->registry();
    if (!movements || !registry)
        co_return;
    const MutationSyncTrigger trigger = mutationSyncTriggerOf(registry, "the tracking screen");
    // The mark is set before the first wait, so a second tap on the same copy returns at the top,
    // while other copies can still be restored in parallel.
    m_saving.insert(uuid);
    setError({});
    refreshRows();

    std::exception_ptr failure;
    try {
        if (book.ownershipState == OwnershipState::loaned) {
            if (!loan)
                throw StateError(kNoOpenLoan);
            // The loan's id goes along with the copy, so the return names the very loan the row
            // showed when tapped.
            co_await movements->returnBook(uuid, loan->id());
        } else {
            co_await movements->reacquire(uuid);
        }
    } catch (...) {
        // Only kept here: whether it may be shown depends on the check below, which covers success
        // and failure alike.
        failure = std::current_exception();
    }
    // The screen is gone, or another library is open: its reset cleared
    // everything of this one.
    if (!self || !session.stillCurrent())
        co_return;
    if (!failure) {
        // The registry is asked for again, since the one read before the wait may have gone from
        // this screen.
        if (ProviderRegistry *now = this->registry())
            if (const auto entry = now->facet<BooksFacet>().bookById().get(book.id))
                entry->invalidate();
        startMutationSync(trigger);
    } else {
        setError(restoreFailureText(failure));
    }
    // Reached after success and failure alike, so a failed copy gets its button back for another
    // try.
    m_saving.remove(uuid);
    refreshRows();
}

} // namespace veltrane
