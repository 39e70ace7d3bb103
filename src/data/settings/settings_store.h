#pragma once

#include "data/api/auth_session.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class LibraryScope;
class SecureStore;

// The one gateway to what the application keeps outside the library
// databases, all of it in the platform's secure key-value store. The object
// caches nothing: every getter reads the store again.
//
// Two pieces of state belong to the class as a whole and live as long as the
// process: the record lock, through which every read-modify-write of a stored
// record runs one after another in call order (each queued action starts from
// the event loop, and a failure reaches only its own caller), and the account
// generation, which tells work begun under one sign-in from work begun under
// the next.
class SettingsStore {
public:
    // Limit of the stored movement drafts, in UTF-8 bytes.
    static constexpr qsizetype kMaxMovementDraftBytes = 65536;

    explicit SettingsStore(std::shared_ptr<SecureStore> store);

    // The process-wide account generation (0 at start; only grows).
    static qint64 accountGeneration();

    // --- Session and account
    // A damaged stored envelope makes these reads fail (the account service
    // treats a failed read as signed out).
    QCoro::Task<std::optional<AuthSession>> session() const;
    QCoro::Task<std::optional<QString>> token() const;
    QCoro::Task<bool> isCurrent(AuthSession session) const;
    // Raises the generation by one before a sign-in request; returns it.
    QCoro::Task<qint64> beginSessionChange() const;
    // Serialized. Fails with ApiException "The sign-in request was
    // superseded." when expectedGeneration is given and no longer current.
    QCoro::Task<void> saveSession(QString apiBase, QString email, QString token, qint64 userId,
                              std::optional<qint64> expectedGeneration = std::nullopt) const;
    // Raises the generation at the call, then clears the sign-in (serialized).
    QCoro::Task<void> clearSession() const;
    // Serialized. True when the stored sign-in carried this token (and, when
    // given, this generation) and was forgotten.
    QCoro::Task<bool> expireToken(QString token, std::optional<qint64> generation = std::nullopt) const;
    QCoro::Task<void> migrateLegacySession(QString apiBase) const;
    QCoro::Task<QString> deviceId() const;
    QCoro::Task<std::optional<QString>> baseUrlOverride() const;
    // `url` is already normalized by the caller.
    QCoro::Task<void> setBaseUrl(QString url) const;

    // --- Preferences
    QCoro::Task<QString> themeMode() const;
    // "light", "dark" or "system"; anything else is an ArgumentError.
    QCoro::Task<void> setThemeMode(QString mode) const;
    QCoro::Task<bool> scanSound() const;
    QCoro::Task<void> setScanSound(bool on) const;
    QCoro::Task<bool> scanHaptics() const;
    QCoro::Task<void> setScanHaptics(bool on) const;
    QCoro::Task<bool> seenWelcome() const;
    QCoro::Task<void> setSeenWelcome() const;
    // The saved view as stored; an empty object when missing or not JSON.
    // A stored JSON value that is not an object raises TypeError.
    QCoro::Task<Json> getShelfView(QString libraryId, QString listName) const;
    // Serialized; replaces the saved view whole. `view` must be an object.
    QCoro::Task<void> setShelfView(QString libraryId, QString listName, Json view) const;

    // --- Movement drafts
    // Serialized. StateError "The account library changed. Reopen this copy."
    // for an account library that is not the stored session's.
    QCoro::Task<qint64> captureMovementDraftGeneration(LibraryScope scope) const;
    // Serialized. nullopt (nothing written) when `generation` is stale;
    // FormatError "Draft storage is full. Shorten the notes." above the limit.
    using DraftTransform = std::function<QString(const std::optional<QString> &)>;
    QCoro::Task<std::optional<QString>> updateMovementDrafts(qint64 generation,
                                                             DraftTransform transform) const;

    // --- Library protection
    // `isCurrent` answers whether the caller's work still belongs to the
    // active library and folder.
    using CurrentCheck = std::function<bool()>;
    // The record; an empty object when missing or unreadable.
    QCoro::Task<Json> libraryProtection(QString libraryId) const;
    // The writers below are serialized; fields must be a JSON object and a
    // field given as null is stored as null.
    QCoro::Task<void> setLibraryProtection(QString libraryId, Json fields) const;
    QCoro::Task<void> chooseBackupDestination(QString libraryId, QString destinationId,
                                          QString destinationLabel) const;
    QCoro::Task<bool> recordCreatedArchive(QString libraryId, Json fields, CurrentCheck isCurrent) const;
    QCoro::Task<bool> recordBackupState(QString libraryId, QString destinationId,
                                        QString destinationRevision, Json fields,
                                        CurrentCheck isCurrent = {}) const;
    QCoro::Task<bool> recordInspectedSavedArchive(QString libraryId, QString destinationId,
                                                  QString destinationRevision, Json receipt,
                                                  CurrentCheck isCurrent) const;
    QCoro::Task<bool> recordSyncSuccess(QString libraryId, AuthSession session, qint64 atMs) const;

    // --- Loan reminders
    // The raw stored text of any key.
    QCoro::Task<std::optional<QString>> read(QString key) const;
    // Serialized. The key must be "loanReminderReceiptsV1" or
    // "loanRemindersV1." with 64 lower-case hex digits, else ArgumentError
    // "Invalid device reminder setting." before anything is queued.
    QCoro::Task<void> writeLocalReminderSetting(QString key, QString value) const;

private:
    std::shared_ptr<SecureStore> m_store;
};

} // namespace veltrane
