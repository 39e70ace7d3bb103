#pragma once

#include "data/db/watch.h"
#include "data/models/book_value_state.h"
#include "data/models/library_scope.h"
#include "data/graph/still_alive.h"

#include <QCoroFwd>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace veltrane {

class ApiClient;
class AppDatabase;
class SettingsStore;

// The value situation of the open library's copies and their valuation
// requests.
class ValuationService {
public:
    // Copies per valuation request.
    static constexpr qsizetype kBatchSize = 50;

    ValuationService(std::shared_ptr<AppDatabase> database, std::shared_ptr<ApiClient> api,
                     std::shared_ptr<SettingsStore> settings, LibraryScope scope, StillAliveCheck stillAlive);

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    const LibraryScope &scope() const { return m_scope; }
    const StillAliveCheck &stillAlive() const { return m_stillAlive; }

    // The copy's value state over its merged details.
    QCoro::Task<BookValueState> get(QString uuid) const;
    // The copy's value state, anew after every change of books.
    WatchStream<BookValueState> watch(const QString &uuid) const;

    // Stores the copy's edition binding (when given; one of the seven keys of
    // editionFormats(), else FormatError "Unsupported binding.") and asks for
    // its valuation in US dollars, as one patch of the extension record that
    // is queued for sync. StateError when the copy does not exist.
    QCoro::Task<void> setEdition(QString uuid, std::optional<QString> format) const;

    // Asks the server to value the copies (repeats dropped, first seen first,
    // 50 to a request) and gives how many it accepted. Only for the signed-in
    // account's own library: otherwise ApiException "Sign in and select your
    // account library to refresh values.". A library switch or a sign-out
    // before or after any request fails it with ApiException "The library
    // changed."; a failed request fails it with the client's error. The
    // values themselves arrive with a later sync.
    QCoro::Task<int> refresh(QStringList uuids) const;

private:
    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SettingsStore> m_settings;
    LibraryScope m_scope;
    StillAliveCheck m_stillAlive;
};

} // namespace veltrane
