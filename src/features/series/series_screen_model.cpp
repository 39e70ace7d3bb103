/*
 * Shows the books of the open library grouped into series cards, each with its own nested model of
 * tiles. A change in the book stream reaches booksArrived(), which groups the books, reuses the
 * cards whose inputs are unchanged and lets SeriesCardsModel::update() edit the rows in place. The
 * watched series travel apart from the cards: they are loaded once, changed after a successful
 * toggle and passed on through setWatched(). The metadata back-fill starts with the first frame or
 * on request, and reports through the status message.
 */
#include "features/series/series_screen_model.h"

#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/lookup/enrichment_service.h"
#include "data/api/api_exception.h"
#include "data/series/collection_service.h"
#include "providers/lookup_facet.h"
#include "providers/provider_registry.h"
#include "providers/series_facet.h"
#include "screen/logging.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QDebug>
#include <QPointer>

#include <utility>

namespace veltrane {

// --- tiles -----------------------------------------------------------------

QVariant SeriesTilesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Tile &tile = m_rows.at(index.row());
    switch (role) {
    case BookIdRole:
        return tile.bookId;
    case TitleRole:
        return displayText(tile.title);
    case LabelRole:
        return tile.label;
    case CoverUrlRole:
        return tile.coverUrl;
    case LocalCoverPathRole:
        return tile.localCoverPath;
    default:
        return {};
    }
}

QHash<int, QByteArray> SeriesTilesModel::roleNames() const
{
    return {{BookIdRole, "bookId"},
            {TitleRole, "title"},
            {LabelRole, "label"},
            {CoverUrlRole, "coverUrl"},
            {LocalCoverPathRole, "localCoverPath"}};
}

void SeriesTilesModel::update(QList<Tile> tiles)
{
    // Tiles are matched by book id alone, so a new title, label or cover still belongs to the same
    // book's tile.
    replaceRows(std::move(tiles), [](const Tile &a, const Tile &b) { return a.bookId == b.bookId; });
}

// --- cards -----------------------------------------------------------------

int SeriesCardsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SeriesCardsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case SeriesRole:
        // This may differ from the stored name, so a name coming back from the view goes through
        // seriesShownAs() before it is used as a key.
        return displayText(row.card.series);
    case SubtitleRole:
        return row.card.subtitle;
    case WatchedRole:
        // The watched state is looked up by the whole series name and is not part of the card, so
        // replacing a card cannot lose it.
        return m_watched.contains(row.card.series);
    case TilesRole:
        // The view gets the row's own tile model. The pointer stays the same while the row exists,
        // and changes to the tiles are reported by that model.
        return QVariant::fromValue(static_cast<QObject *>(row.tiles));
    case PillsRole:
        return row.card.pills;
    default:
        return {};
    }
}

QHash<int, QByteArray> SeriesCardsModel::roleNames() const
{
    return {{SeriesRole, "series"},
            {SubtitleRole, "subtitle"},
            {WatchedRole, "watched"},
            {TilesRole, "tiles"},
            {PillsRole, "pills"}};
}

SeriesCardsModel::Card SeriesCardsModel::cardOf(const SeriesGroup &group)
{
    Card card;
    card.series = group.series;
    card.subtitle = SeriesGroups::subtitle(group);
    card.pills = SeriesGroups::missingPills(group);
    card.tiles.reserve(group.copies.size());
    for (const Book &copy : group.copies)
        card.tiles.append({copy.id, copy.title, SeriesGroups::tileLabel(copy), copy.coverUrl.value_or(QString()),
                           copy.localCoverPath.value_or(QString())});
    return card;
}

// Turns a name as the view shows it back into the stored one. An exact match wins; otherwise the
// first row whose displayText() equals it is taken, and a name that matches no row is returned
// unchanged. Names shorter than the shown text are skipped, which relies on displayText() not
// making a text longer.
QString SeriesCardsModel::seriesShownAs(const QString &shown) const
{
    if (indexOf(shown) >= 0)
        return shown;
    for (const Row &row : m_rows)
        if (row.card.series.size() >= shown.size() && displayText(row.card.series) == shown)
            return row.card.series;
    return shown;
}

int SeriesCardsModel::indexOf(const QString &series) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].card.series == series)
            return int(i);
    return -1;
}

// Brings the rows to `cards` by removing, then inserting or changing, so rows that stay keep their
// tile models. Rows A, B, D with cards A, C, D first lose B; then A matches, C is inserted before
// D, and D matches at index 2. This needs each series name to occur once and both lists to share
// one order.
void SeriesCardsModel::update(const QList<Card> &cards)
{
    QSet<QString> kept;
    kept.reserve(cards.size());
    for (const Card &card : cards)
        kept.insert(card.series);
    // Going from the back keeps the indexes of the rows still to be checked valid after a removal.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (kept.contains(m_rows[i].card.series))
            continue;
        beginRemoveRows({}, i, i);
        m_rows[i].tiles->deleteLater(); // its strip may still hold it this turn
        m_rows.removeAt(i);
        endRemoveRows();
    }
    // What is left is in the same order as `cards` (both in group order), so
    // one walk inserts the new series between them.
    for (int i = 0; i < int(cards.size()); ++i) {
        if (i < m_rows.size() && m_rows[i].card.series == cards[i].series) {
            changeRow(i, cards[i]);
            continue;
        }
        beginInsertRows({}, i, i);
        Row row{cards[i], new SeriesTilesModel(this)};
        // The tiles are filled in before endInsertRows() announces the row, so the view finds a
        // complete strip.
        row.tiles->update(cards[i].tiles);
        m_rows.insert(i, std::move(row));
        endInsertRows();
    }
}

// Called only for a row whose series name already matches, so the name is not compared. Changed
// tiles are passed to the nested model and need no role here.
void SeriesCardsModel::changeRow(int row, const Card &card)
{
    Row &current = m_rows[row];
    // A card handed back as it is shown (its lists shared) has nothing new.
    if (current.card.tiles.isSharedWith(card.tiles) && current.card.pills.isSharedWith(card.pills)
        && current.card.subtitle == card.subtitle)
        return;
    // The roles are collected before the assignment below overwrites the old card they are
    // compared with.
    QList<int> roles;
    if (current.card.subtitle != card.subtitle)
        roles << SubtitleRole;
    if (current.card.pills != card.pills)
        roles << PillsRole;
    current.card = card;
    current.tiles->update(card.tiles);
    if (!roles.isEmpty())
        emit dataChanged(index(row), index(row), roles);
}

// Emits a change only for rows whose membership differs: from {A, B} to {B, C}, the rows of A and
// C are reported and B is not. Names without a row are kept, and a row inserted later finds its
// state through data().
void SeriesCardsModel::setWatched(const QSet<QString> &watched)
{
    const QSet<QString> before = std::exchange(m_watched, watched);
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const QString &series = m_rows[i].card.series;
        if (before.contains(series) != m_watched.contains(series))
            emit dataChanged(index(int(i)), index(int(i)), {WatchedRole});
    }
}

// --- the screen ------------------------------------------------------------

SeriesScreenModel::SeriesScreenModel(QObject *parent) : ScreenModel(parent), m_cards(new SeriesCardsModel(this)) {}

SeriesScreenModel::~SeriesScreenModel() = default;

void SeriesScreenModel::onContext(ProviderRegistry *registry)
{
    if (registry) {
        StreamEntry<QList<Book>> *books = registry->facet<SeriesFacet>().seriesBooksProvider();
        follow(books, [this] { booksArrived(); });
        books->state(); // builds the watch; its list arrives later
        // The watched series are asked for once per model, even when the context is set again.
        if (!m_watchedAsked) {
            m_watchedAsked = true;
            run(_loadWatched(), QStringLiteral("Loading the watched series"));
        }
    }
    // Also runs without a registry, so that booksChanged makes the view read body() again.
    booksArrived();
}

void SeriesScreenModel::booksArrived()
{
    ProviderRegistry *registry = this->registry();
    if (registry) {
        const AsyncValue<QList<Book>> &state = registry->facet<SeriesFacet>().seriesBooksProvider()->state();
        // While the stream has no value, the cards stay as they are; the signal below still
        // announces the loading or failed state.
        if (state.hasValue()) {
            const QList<SeriesGroup> groups = SeriesGroups::group(state.value());
            QList<SeriesCardsModel::Card> cards;
            QList<QList<CopyInputs>> inputs;
            cards.reserve(groups.size());
            inputs.reserve(groups.size());
            // Both lists are in group order, so one walk pairs each group with
            // its shown card. After a write most cards are as they were:
            // making and comparing all of them again was a third of the time
            // a write took to show.
            qsizetype shown = 0;
            for (const SeriesGroup &group : groups) {
                // Skips shown cards that sort before this group. With A and C shown and groups B
                // and C, A is passed, B is built anew and C is paired. The names are compared for
                // equality below as well, so a missed pairing costs only a rebuilt card, not a
                // wrong one.
                while (shown < m_shownInputs.size() && m_cards->card(int(shown)).series < group.series)
                    ++shown;
                QList<CopyInputs> made = inputsOf(group);
                if (shown < m_shownInputs.size() && m_cards->card(int(shown)).series == group.series
                    && m_shownInputs[shown] == made)
                    cards.append(m_cards->card(int(shown)));
                else
                    cards.append(SeriesCardsModel::cardOf(group));
                inputs.append(std::move(made));
            }
            // The loop reads the old cards by index, so they are replaced only after it. Storing
            // the inputs next keeps m_shownInputs[i] describing the card in row i, which the next
            // call depends on.
            m_cards->update(cards);
            m_shownInputs = std::move(inputs);
        }
    }
    emit booksChanged();
}

// Collects the book fields that decide whether a card can be reused. A further field that comes to
// affect cardOf() must be added here too, or booksArrived() would keep showing the old card when
// only that field changes.
QList<SeriesScreenModel::CopyInputs> SeriesScreenModel::inputsOf(const SeriesGroup &group)
{
    QList<CopyInputs> out;
    out.reserve(group.copies.size());
    for (const Book &copy : group.copies)
        out.append({copy.id, copy.title, copy.coverUrl, copy.localCoverPath, copy.seriesIndex, copy.list,
                    copy.ownershipState, copy.status});
    return out;
}

QString SeriesScreenModel::body() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return QStringLiteral("loading");
    const AsyncValue<QList<Book>> &state = registry->facet<SeriesFacet>().seriesBooksProvider()->state();
    // A value outranks an error, so the cards stay visible when the state holds both.
    if (state.hasValue())
        return m_cards->rowCount() == 0 ? QStringLiteral("empty") : QStringLiteral("cards");
    return state.hasError() ? QStringLiteral("failed") : QStringLiteral("loading");
}

QString SeriesScreenModel::failureText() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return {};
    const AsyncValue<QList<Book>> &state = registry->facet<SeriesFacet>().seriesBooksProvider()->state();
    // Holds text under the same condition that makes body() give "failed", so the two agree.
    return !state.hasValue() && state.hasError() ? userError(state.error()) : QString();
}

void SeriesScreenModel::setEnriching(bool enriching)
{
    if (m_enriching == enriching)
        return;
    m_enriching = enriching;
    emit enrichingChanged();
}

void SeriesScreenModel::setStatusMessage(const QString &message)
{
    if (m_statusMessage == message)
        return;
    m_statusMessage = message;
    emit statusMessageChanged();
}

void SeriesScreenModel::firstFrameShown()
{
    // Only the first call starts the back-fill; later ones come through refreshMetadata().
    if (m_firstFrameDone)
        return;
    m_firstFrameDone = true;
    emit firstFrameDoneChanged();
    refreshMetadata();
}

void SeriesScreenModel::refreshMetadata()
{
    run(_refreshMetadata(), QStringLiteral("The series back-fill"));
}

QCoro::Task<void> SeriesScreenModel::_refreshMetadata()
{
    // The flag is set before the first wait, so a second request made during a running back-fill
    // ends here.
    if (m_enriching)
        co_return;
    QPointer<SeriesScreenModel> self(this);
    setEnriching(true);
    setStatusMessage({});
    // Built in a local because the model may be destroyed during the wait; members are written
    // only after the check of self.
    QString message;
    try {
        ProviderRegistry *registry = this->registry();
        // This local pointer shares ownership of the service, keeping it alive until the awaited
        // call has ended.
        std::shared_ptr<EnrichmentService> service =
            registry ? registry->facet<LookupFacet>().enrichmentServiceProvider()->value() : nullptr;
        // Thrown so that a missing service ends in the same handler as a failed call and shows
        // kCheckFailed.
        if (!service)
            throw StateError(QStringLiteral("No library is open."));
        const int updated = co_await service->enrichMissingSeries();
        message = updated != 0 ? QStringLiteral("Updated ") + plural(updated, QStringLiteral("book"))
                + QStringLiteral(" with series metadata.")
                               : QString::fromUtf8(kUpToDate);
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "The series back-fill failed:" << error.what();
        message = QString::fromUtf8(kCheckFailed);
    }
    if (!self)
        co_return;
    // The message is set before the flag drops, so a listener to enrichingChanged already finds
    // the result.
    setStatusMessage(message);
    setEnriching(false);
}

void SeriesScreenModel::toggleWatching(const QString &series)
{
    // The server knows the series by its whole name.
    run(_toggleWatching(m_cards->seriesShownAs(series)), QStringLiteral("Watching a series"));
}

QCoro::Task<void> SeriesScreenModel::_toggleWatching(QString series)
{
    QPointer<SeriesScreenModel> self(this);
    // The direction is fixed before the request. The set and the bell change only once the service
    // has accepted it, so a failure needs no undoing.
    const bool watching = !m_watched.contains(series);
    try {
        ProviderRegistry *registry = this->registry();
        std::shared_ptr<CollectionService> service =
            registry ? registry->facet<SeriesFacet>().collectionServiceProvider()->value() : nullptr;
        if (!service)
            co_return;
        co_await service->setSeriesWatching(series, watching);
    } catch (const ApiException &) {
        // An API error is shown to the user, while other exceptions are only logged.
        // std::current_exception() has to be called inside the handler, where the exception is
        // still current.
        if (self)
            showMessage(userError(std::current_exception()));
        co_return;
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "Watching a series failed:" << error.what();
        co_return;
    }
    if (!self)
        co_return;
    // Applies the direction that was sent instead of flipping the current state, since m_watched
    // may have been replaced during the wait. Inserting a name already there or removing an absent
    // one does no harm.
    if (watching)
        m_watched.insert(series);
    else
        m_watched.remove(series);
    m_cards->setWatched(m_watched);
}

// Fetches into a local set and replaces m_watched as a whole on success. With no service, or after
// a failure, the set stays as it was.
QCoro::Task<void> SeriesScreenModel::_loadWatched()
{
    QPointer<SeriesScreenModel> self(this);
    QSet<QString> watched;
    try {
        ProviderRegistry *registry = this->registry();
        std::shared_ptr<CollectionService> service =
            registry ? registry->facet<SeriesFacet>().collectionServiceProvider()->value() : nullptr;
        if (!service)
            co_return;
        watched = co_await service->watchedSeries();
    } catch (const std::exception &error) {
        // Every bell then shows its series as not watched.
        qCInfo(lcScreens).noquote() << "The watched series were not loaded:" << error.what();
        co_return;
    }
    if (!self)
        co_return;
    m_watched = std::move(watched);
    m_cards->setWatched(m_watched);
}

void SeriesScreenModel::openBook(qint64 id) const
{
    // Book 42 opens as "/book/42".
    push(QStringLiteral("/book/") + QString::number(id));
}

} // namespace veltrane
