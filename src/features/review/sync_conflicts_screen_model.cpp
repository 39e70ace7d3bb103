/*
 * Reads the stored sync conflicts of one library, turns each into a card and passes the reader's
 * choice back to the store. onContext() starts the first _load(), which fills m_cards through
 * cardOf() and gives m_cardModel the same rows in the same order, so a row number from the view
 * also indexes m_cards. resolve() takes the id and revision from a card and runs _resolve(), which
 * settles the conflict, reloads the list and then asks for a sync. The page can be destroyed
 * during a wait, so both coroutines check a QPointer before they use their members again.
 */
#include "features/review/sync_conflicts_screen_model.h"

#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "data/outbox/book_sync_store.h"
#include "features/review/variant_rows_model.h"
#include "providers/provider_registry.h"
#include "screen/mutation_sync.h"
#include "util/errors.h"
#include "util/text.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace veltrane {

namespace {

const QHash<QString, QString> &labels()
{
    // Built on the first call and kept. Several fields share a label, such as coverUrl and
    // remoteCover for "Cover", so a label cannot be turned back into its field.
    static const QHash<QString, QString> table{
        {QStringLiteral("title"), QStringLiteral("Title")},
        {QStringLiteral("authors"), QStringLiteral("Author")},
        {QStringLiteral("isbn"), QStringLiteral("ISBN")},
        {QStringLiteral("description"), QStringLiteral("Description")},
        {QStringLiteral("publisher"), QStringLiteral("Publisher")},
        {QStringLiteral("publishedDate"), QStringLiteral("Published date")},
        {QStringLiteral("pageCount"), QStringLiteral("Pages")},
        {QStringLiteral("categories"), QStringLiteral("Genres")},
        {QStringLiteral("coverUrl"), QStringLiteral("Cover")},
        {QStringLiteral("remoteCover"), QStringLiteral("Cover")},
        {QStringLiteral("series"), QStringLiteral("Series")},
        {QStringLiteral("seriesIndex"), QStringLiteral("Series number")},
        {QStringLiteral("targetPrice"), QStringLiteral("Price alert")},
        {QStringLiteral("targetCurrency"), QStringLiteral("Price alert")},
        {QStringLiteral("estimatedValue"), QStringLiteral("Your value")},
        {QStringLiteral("manualValue"), QStringLiteral("Your value")},
        {QStringLiteral("ownershipState"), QStringLiteral("Where the book is")},
        {QStringLiteral("acquiredAt"), QStringLiteral("Date acquired")},
        {QStringLiteral("readingStartedAt"), QStringLiteral("Started reading")},
        {QStringLiteral("readingFinishedAt"), QStringLiteral("Finished reading")},
        {QStringLiteral("list"), QStringLiteral("Library or wishlist")},
        {QStringLiteral("status"), QStringLiteral("Reading status")},
        {QStringLiteral("rating"), QStringLiteral("Rating")},
        {QStringLiteral("notes"), QStringLiteral("Your notes")},
        {QStringLiteral("personalNotes"), QStringLiteral("Your notes")},
        {QStringLiteral("deleted"), QStringLiteral("Removed")},
        {QStringLiteral("format"), QStringLiteral("Edition format")},
        {QStringLiteral("shelfName"), QStringLiteral("Shelf")},
        {QStringLiteral("physicalLocation"), QStringLiteral("Location")},
        {QStringLiteral("tags"), QStringLiteral("Tags")},
    };
    return table;
}

// The member's text form, or none when it is absent or null.
std::optional<QString> memberText(const Json *object, const QString &key)
{
    // cardOf() passes a null pointer where the conflict has no such member, and the member itself
    // may be JSON null; both count as absent here.
    if (!object || !object->is_object())
        return std::nullopt;
    // The UTF-8 bytes are a temporary that lives until the end of this statement, long enough for
    // the call but not to be kept.
    const Json *value = jsonNonNullMember(*object, key.toUtf8().constData());
    if (!value)
        return std::nullopt;
    return SyncConflictsScreenModel::textForm(*value);
}

} // namespace

// The four names serve both as roles and as the keys of the maps built in _load(), so the two
// lists must agree. The mutationId tells which row is which across reloads.
SyncConflictsScreenModel::SyncConflictsScreenModel(QObject *parent)
    : ScreenModel(parent),
      m_cardModel(new VariantRowsModel({"mutationId", "heading", "summary", "fieldLines"},
                                       QStringLiteral("mutationId"), this))
{
}

SyncConflictsScreenModel::~SyncConflictsScreenModel() = default;

void SyncConflictsScreenModel::onContext(ProviderRegistry *registry)
{
    // The library is taken once: a later call finds m_library set and neither changes it nor
    // starts another load.
    if (!registry || m_library)
        return;
    m_library = session();
    run(_load(), QStringLiteral("Sync conflicts"));
}

QString SyncConflictsScreenModel::body() const
{
    // m_loading starts true and is not set again for a reload, so the old cards stay visible
    // meanwhile. The failure is tested before the cards because a failed read leaves them empty
    // and would otherwise show as "empty".
    if (m_loading)
        return QStringLiteral("loading");
    if (m_failure)
        return QStringLiteral("failed");
    return m_cards.isEmpty() ? QStringLiteral("empty") : QStringLiteral("items");
}

QString SyncConflictsScreenModel::errorText() const
{
    return m_failure ? userError(m_failure) : QString();
}

QString SyncConflictsScreenModel::fieldLabel(const QString &field)
{
    // A field missing from the table is shown under its own name.
    return labels().value(field, field);
}

QString SyncConflictsScreenModel::textForm(const Json &value)
{
    // Dumping a string would add JSON quotes and escapes, so text is taken directly; the number
    // 320 becomes "320" through the dump.
    if (value.is_string())
        return toQ(value.get<std::string>());
    return dumpJsonQ(value);
}

// Accepts a payload of any shape. One that is not an object still gives a card, with the general
// heading, no field lines, an empty mutationId and revision 0.
ConflictCard SyncConflictsScreenModel::cardOf(const Json &conflict)
{
    ConflictCard card;
    const Json *record = conflict.is_object() ? jsonMember(conflict, "record") : nullptr;
    const Json *patch = conflict.is_object() ? jsonMember(conflict, "localPatch") : nullptr;

    const std::optional<QString> title = memberText(record, QStringLiteral("title"));
    // Only a missing title takes the general heading: a blank one is the
    // account's text and shows as it is.
    card.heading = title ? displayText(*title) : QStringLiteral("Book conflict");

    QStringList fields;
    if (const Json *listed = conflict.is_object() ? jsonMember(conflict, "conflictingFields") : nullptr;
        listed && listed->is_array()) {
        // An entry that is not a string still gets a text, so no listed field is dropped.
        for (const Json &field : *listed)
            fields.append(textForm(field));
    }
    QStringList fieldLabels;
    // The raw names stay in fields for the lookups in record and patch. Each gets exactly one
    // label at the same index, which the loop over fieldLines relies on.
    for (const QString &field : std::as_const(fields))
        fieldLabels.append(displayText(fieldLabel(field)));

    const std::optional<QString> message = memberText(&conflict, QStringLiteral("message"));
    // A message from the conflict replaces the list of fields. Without one, the fields title and
    // rating give "Edited in two places: Title, Rating".
    card.summary = displayText(message ? QStringLiteral("Your account could not accept this change: ") + *message
                                       : QStringLiteral("Edited in two places: ") + fieldLabels.join(QStringLiteral(", ")),
                               kShownTextLength);

    // With the title "Dune" in the record and none in localPatch, the line reads: Title: account
    // has “Dune”, this device has “empty”. A null value reads the same as a missing one.
    for (qsizetype i = 0; i < fields.size(); ++i) {
        // Each side by its start: enough to tell them apart.
        card.fieldLines.append(fieldLabels[i] + QStringLiteral(": account has \u201c") +
                               displayText(memberText(record, fields[i]).value_or(QStringLiteral("empty"))) +
                               QStringLiteral("\u201d, this device has \u201c") +
                               displayText(memberText(patch, fields[i]).value_or(QStringLiteral("empty"))) +
                               QStringLiteral("\u201d"));
    }

    if (const std::optional<QString> id = memberText(&conflict, QStringLiteral("mutationId")))
        card.mutationId = *id;
    if (conflict.is_object()) {
        // A revision that is missing or has no integer form leaves the card at 0.
        if (const Json *revision = jsonMember(conflict, "revision"))
            card.revision = jsonInteger(*revision).value_or(0);
    }
    return card;
}

void SyncConflictsScreenModel::resolve(int card, bool keepLocal)
{
    // The number comes from the view, and a reload may have shortened the list since the view took
    // it.
    if (card < 0 || card >= m_cards.size())
        return;
    // The id and revision go in by value, since the reload inside _resolve() clears m_cards while
    // that coroutine is still running.
    run(_resolve(m_cards[card].mutationId, m_cards[card].revision, keepLocal),
        QStringLiteral("Sync conflict resolution"));
}

QCoro::Task<void> SyncConflictsScreenModel::_load()
{
    if (!m_library)
        co_return;
    const QPointer<SyncConflictsScreenModel> self(this);
    // If read 1 is still waiting when read 2 starts, m_reads is 2 by the time read 1 returns, so
    // it leaves without replacing the newer list.
    const quint64 read = ++m_reads;
    std::shared_ptr<BookSyncStore> store = m_library->syncStore();
    std::exception_ptr failure;
    QList<Json> conflicts;
    try {
        if (!store)
            throw StateError(AppDatabase::closedMessage());
        QCoro::Task<QList<Json>> reading = store->conflicts();
        conflicts = co_await std::move(reading);
    } catch (...) {
        // Kept for later so that success and failure both release the store and pass the same
        // checks before the page changes.
        failure = std::current_exception();
    }
    // A switch may be closing the database: let go of it first.
    store.reset();
    // The order matters: m_reads belongs to the model and may be read only once self is known to
    // be alive.
    if (!self || read != m_reads)
        co_return;
    m_loading = false;
    m_failure = failure;
    // After a failure conflicts is empty, so the old cards go and body() reports "failed".
    m_cards.clear();
    QVariantList rows;
    for (const Json &conflict : std::as_const(conflicts)) {
        ConflictCard card = cardOf(conflict);
        rows.append(QVariantMap{{QStringLiteral("mutationId"), card.mutationId},
                                {QStringLiteral("heading"), card.heading},
                                {QStringLiteral("summary"), card.summary},
                                {QStringLiteral("fieldLines"), card.fieldLines}});
        // Moved only after the row has copied its values, as the move may empty the card.
        m_cards.append(std::move(card));
    }
    // m_cards is complete before the view hears of new rows, so a row it shows already has its
    // card.
    m_cardModel->update(rows);
    emit changed();
}

QCoro::Task<void> SyncConflictsScreenModel::_resolve(QString mutationId, qint64 revision, bool keepLocal)
{
    if (!m_library)
        co_return;
    const QPointer<SyncConflictsScreenModel> self(this);
    std::shared_ptr<BookSyncStore> store = m_library->syncStore();
    std::exception_ptr failure;
    try {
        // A closed library takes the same path as a failed write and ends in a message.
        if (!store)
            throw StateError(AppDatabase::closedMessage());
        QCoro::Task<void> resolving = store->resolveConflict(mutationId, revision, keepLocal);
        co_await std::move(resolving);
    } catch (...) {
        failure = std::current_exception();
    }
    // Let go of before the message or the reload, for the same reason as in _load().
    store.reset();
    if (!self)
        co_return;
    // The cards stay as they were, so the choice can be made again; there is no reload and no
    // sync.
    if (failure) {
        showMessage(userError(failure));
        co_return;
    }
    // The list is read again before the sync, so the cards do not wait for it to finish.
    QCoro::Task<void> reloading = _load();
    co_await std::move(reloading);
    if (!self)
        co_return;
    try {
        // An empty trigger means there is nothing to run. The model is not used after this last
        // wait, so no further check of self is needed.
        if (const MutationSyncTrigger trigger = mutationSyncTriggerOf(this->registry(), "the sync conflicts")) {
            QCoro::Task<void> syncing = trigger();
            co_await std::move(syncing);
        }
    } catch (...) {
        // The sync controller reports its own failures.
    }
}

} // namespace veltrane
