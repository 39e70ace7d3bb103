/*
 * Keeps the recovery drafts of all copies in one settings text and edits it by read-modify-write.
 * open captures the account generation into a handle; load, write and retire pass that generation
 * and a transform to the settings store, which returns no text when it refuses the update. Inside
 * the transform readList parses and cleans the old text, the operation changes the entries, and
 * listText makes the new text. A load therefore rewrites the setting too.
 */
#include "data/movements/movement_draft_store.h"

#include "data/settings/settings_store.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroTask>

#include <algorithm>
#include <vector>

namespace veltrane {

namespace {

// One element of the stored list. scope and copy together are its key; updated is the store
// clock's time of the write and decides both expiry and order.
struct Entry {
    QString scope;
    QString copy;
    QString kind;
    qint64 updated = 0;
    MovementDraft draft;

    Json toJson() const
    {
        Json json = Json::object();
        json["scope"] = toStd(scope);
        json["copy"] = toStd(copy);
        json["kind"] = toStd(kind);
        json["updated"] = updated;
        json["draft"] = draft.toJson();
        return json;
    }
};

bool isKindName(const std::string &name)
{
    return name == "local" || name == "account" || name == "recovered";
}

// Points into the object, so the result must not outlive it; nullptr stands for both an absent
// member and one that is not text.
const std::string *draftTextMember(const Json &object, const char *key)
{
    const Json *value = jsonMember(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string &>() : nullptr;
}

// One stored element as an entry, or none when anything about it is off.
std::optional<Entry> readEntry(const Json &element, qint64 nowMs)
{
    if (!element.is_object())
        return std::nullopt;
    // With now at 100,000,000 a stamp of 13,600,001 is kept, while 13,600,000 has just expired,
    // its age being exactly 86,400,000. A stamp later than now is dropped as well.
    const Json *updatedValue = jsonMember(element, "updated");
    const std::optional<qint64> updated = updatedValue ? jsonInteger(*updatedValue) : std::nullopt;
    // The age as an unsigned difference: with `updated` not after now it is
    // exact, where a signed one overflows for a stamp far in the past.
    if (!updated || *updated > nowMs
        || quint64(nowMs) - quint64(*updated) >= quint64(MovementDraftStore::kLifetimeMs))
        return std::nullopt;
    const std::string *scope = draftTextMember(element, "scope");
    const std::string *copy = draftTextMember(element, "copy");
    const std::string *kind = draftTextMember(element, "kind");
    const Json *draft = jsonMember(element, "draft");
    if (!scope || !copy || !kind || !isKindName(*kind) || !draft || !draft->is_object())
        return std::nullopt;
    // parse throws for a draft outside its rules; catching that here costs the list one entry
    // instead of all of them.
    try {
        return Entry{toQ(*scope), toQ(*copy), toQ(*kind), *updated, MovementDraft::parse(*draft)};
    } catch (const VeltraneError &) {
        return std::nullopt;
    }
}

// The stored list as it reads now: every rule applied, oldest first, at most
// the newest 20.
std::vector<Entry> readList(const std::optional<QString> &stored, qint64 nowMs)
{
    std::vector<Entry> entries;
    if (!stored)
        return entries;
    // The limit is in UTF-8 bytes, hence the conversion. An oversized, unparsable or non-array
    // setting reads as an empty list.
    const QByteArray utf8 = stored->toUtf8();
    if (utf8.size() > SettingsStore::kMaxMovementDraftBytes)
        return entries;
    const std::optional<Json> json = tryParseJson(utf8.toStdString());
    if (!json || !json->is_array())
        return entries;
    for (const Json &element : *json)
        if (std::optional<Entry> entry = readEntry(element, nowMs))
            entries.push_back(std::move(*entry));
    // Stable, so entries with equal stamps keep their stored order and the one written last still
    // counts as the newest.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.updated < b.updated; });
    // Cuts from the old end: of 23 entries the first 3 go.
    if (entries.size() > std::size_t(MovementDraftStore::kMaxEntries))
        entries.erase(entries.begin(), entries.end() - MovementDraftStore::kMaxEntries);
    return entries;
}

QString listText(const std::vector<Entry> &entries)
{
    Json list = Json::array();
    for (const Entry &entry : entries)
        list.push_back(entry.toJson());
    return dumpJsonQ(list);
}

} // namespace

MovementDraftStore::MovementDraftStore(std::shared_ptr<SettingsStore> settings, Clock clock)
    : m_settings(std::move(settings)), m_clock(std::move(clock))
{
}

qint64 MovementDraftStore::nowMs() const
{
    return (m_clock ? m_clock() : QDateTime::currentDateTimeUtc()).toMSecsSinceEpoch();
}

QCoro::Task<MovementDraftHandle> MovementDraftStore::open(LibraryScope scope, QString copyUuid) const
{
    if (copyUuid.isEmpty() || copyUuid.size() > 100)
        throw ArgumentError(QStringLiteral("Invalid copy."));
    // shared_from_this needs a store owned by a shared_ptr. Taking self before the wait keeps the
    // store alive while the coroutine is suspended, even when the caller lets go of it.
    std::shared_ptr<const MovementDraftStore> self = shared_from_this();
    std::shared_ptr<SettingsStore> settings = m_settings;
    const qint64 generation = co_await settings->captureMovementDraftGeneration(scope);
    co_return MovementDraftHandle(std::move(self), std::move(scope), std::move(copyUuid), generation);
}

MovementDraftHandle::MovementDraftHandle(std::shared_ptr<const MovementDraftStore> store, LibraryScope scope,
                                         QString copyUuid, qint64 generation)
    : m_store(std::move(store)), m_scope(std::move(scope)), m_copy(std::move(copyUuid)), m_generation(generation)
{
}

QCoro::Task<std::optional<MovementDraft>> MovementDraftHandle::load() const
{
    std::shared_ptr<const MovementDraftStore> store = m_store;
    const QString scope = m_scope.id();
    const QString copy = m_copy;
    std::optional<MovementDraft> found;
    // Captures locals by reference; they live in the coroutine's frame, which lasts through the
    // co_await below. The handle's members are copied into locals first, so the transform does not
    // touch the handle.
    SettingsStore::DraftTransform transform = [&](const std::optional<QString> &stored) {
        const std::vector<Entry> entries = readList(stored, store->nowMs());
        // Cleared on entry, so the result comes from this run of the transform alone.
        found.reset();
        // No early exit: with the list oldest first, a later match replaces an earlier one and the
        // newest wins.
        for (const Entry &entry : entries)
            if (entry.scope == scope && entry.copy == copy)
                found = entry.draft;
        return listText(entries);
    };
    const std::optional<QString> written = co_await store->settings()->updateMovementDrafts(m_generation, transform);
    // A refused update reports no draft, whatever found holds by then.
    if (!written)
        co_return std::nullopt;
    co_return found;
}

QCoro::Task<bool> MovementDraftHandle::write(MovementDraft draft) const
{
    // The draft as it would read back: a draft outside the rules stores nothing.
    const MovementDraft checked = MovementDraft::parse(draft.toJson());
    std::shared_ptr<const MovementDraftStore> store = m_store;
    const QString scope = m_scope.id();
    const QString kind = kindName(m_scope.kind());
    const QString copy = m_copy;
    SettingsStore::DraftTransform transform = [&](const std::optional<QString> &stored) {
        const qint64 now = store->nowMs();
        std::vector<Entry> entries = readList(stored, now);
        std::erase_if(entries, [&](const Entry &e) { return e.scope == scope && e.copy == copy; });
        // Appending keeps the list sorted, because readList has dropped stamps later than now. As
        // the last entry, the new one is also the one that the trimming below leaves in place.
        entries.push_back(Entry{scope, copy, kind, now, checked});
        // Sizes of the entries' texts: the list's text is theirs, a comma
        // between each two and the brackets.
        std::vector<qsizetype> sizes;
        // Starts at 1 and adds size + 1 for each entry: entries of 10 and 20 bytes give 1 + 11 +
        // 21 = 33, which is 30 bytes of text, one comma and two brackets.
        qsizetype total = 1;
        for (const Entry &e : entries) {
            sizes.push_back(qsizetype(dumpJson(e.toJson()).size()));
            total += sizes.back() + 1;
        }
        std::size_t first = 0;
        // Gives up the oldest entries until both the count and the size fit, but stops at one
        // entry. Only first moves here and the erase follows once, so sizes and entries keep the
        // same indexes.
        while (entries.size() - first > 1
               && (entries.size() - first > std::size_t(MovementDraftStore::kMaxEntries)
                   || total > SettingsStore::kMaxMovementDraftBytes)) {
            total -= sizes[first] + 1;
            ++first;
        }
        entries.erase(entries.begin(), entries.begin() + qsizetype(first));
        // Even alone over the limit: the settings store refuses the text.
        return listText(entries);
    };
    const std::optional<QString> written = co_await store->settings()->updateMovementDrafts(m_generation, transform);
    co_return written.has_value();
}

// Matching the revision as well as the key spares a newer draft: if another revision has been
// written for this copy meanwhile, a late retire leaves it in place.
QCoro::Task<void> MovementDraftHandle::retire(QString revision) const
{
    std::shared_ptr<const MovementDraftStore> store = m_store;
    const QString scope = m_scope.id();
    const QString copy = m_copy;
    SettingsStore::DraftTransform transform = [&](const std::optional<QString> &stored) {
        std::vector<Entry> entries = readList(stored, store->nowMs());
        std::erase_if(entries, [&](const Entry &e) {
            return e.scope == scope && e.copy == copy && e.draft.revision == revision;
        });
        return listText(entries);
    };
    // The result is not looked at, so a caller does not learn whether the update was refused.
    co_await store->settings()->updateMovementDrafts(m_generation, transform);
}

} // namespace veltrane
