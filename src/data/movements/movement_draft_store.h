#pragma once

// The movement editor's recovery drafts: one per library and copy, all in
// the one secure setting "movementDraftsV1" that every library shares. Each
// read-modify-write runs through SettingsStore::updateMovementDrafts, which
// serialises it with every other settings write and refuses it once the
// account generation moved on (a sign-in, sign-out or expiry), so a handle
// opened before that change is inert.
//
// The setting is a JSON array of entries, oldest first:
//   {"scope": library id, "copy": uuid, "kind": "local"|"account"|"recovered",
//    "updated": epoch ms, "draft": MovementDraft::toJson()}
// Every operation reads it leniently (broken, foreign, expired entries are
// dropped silently), and keeps at most 20 entries younger than a day in at
// most 65,536 UTF-8 bytes of JSON text.

#include "data/models/library_scope.h"
#include "data/movements/movement_draft.h"

#include <QCoroFwd>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class SettingsStore;
class MovementDraftHandle;

// Made as a shared object (its handles share it).
class MovementDraftStore : public std::enable_shared_from_this<MovementDraftStore> {
public:
    static constexpr qsizetype kMaxEntries = 20;
    static constexpr qint64 kLifetimeMs = 86'400'000;

    using Clock = std::function<QDateTime()>;

    // `clock` stamps and ages the entries; the system's when not given.
    explicit MovementDraftStore(std::shared_ptr<SettingsStore> settings, Clock clock = {});

    // A handle on one copy's draft under the account generation of now.
    // ArgumentError "Invalid copy." unless the uuid has 1 to 100 characters;
    // StateError "The account library changed. Reopen this copy." for an
    // account library that is not the stored sign-in's.
    QCoro::Task<MovementDraftHandle> open(LibraryScope scope, QString copyUuid) const;

    // Epoch milliseconds of the store's clock.
    qint64 nowMs() const;
    const std::shared_ptr<SettingsStore> &settings() const { return m_settings; }

private:
    std::shared_ptr<SettingsStore> m_settings;
    Clock m_clock;
};

class MovementDraftHandle {
public:
    MovementDraftHandle(std::shared_ptr<const MovementDraftStore> store, LibraryScope scope, QString copyUuid,
                        qint64 generation);

    // The stored draft of this copy, or none (also once the generation moved
    // on). Cleans the setting on the way: what a read drops is written back.
    QCoro::Task<std::optional<MovementDraft>> load() const;
    // Stores the draft as this copy's entry, pushing out the oldest entries
    // of other copies as needed; false when the generation moved on. A draft
    // outside the rules fails (FormatError, TypeError) and so does one whose
    // entry alone is over the size limit (FormatError "Draft storage is
    // full. Shorten the notes."): nothing is stored then.
    QCoro::Task<bool> write(MovementDraft draft) const;
    // Removes this copy's entry when its draft carries `revision`; otherwise
    // (and once the generation moved on) changes nothing.
    QCoro::Task<void> retire(QString revision) const;

    const LibraryScope &scope() const { return m_scope; }
    const QString &copyUuid() const { return m_copy; }
    qint64 generation() const { return m_generation; }

private:
    std::shared_ptr<const MovementDraftStore> m_store;
    LibraryScope m_scope;
    QString m_copy;
    qint64 m_generation;
};

} // namespace veltrane
