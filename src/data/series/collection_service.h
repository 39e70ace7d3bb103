#pragma once

// The signed-in account's collection requests on the server: which series
// the account watches, and watching or unwatching one. They work only for
// the account's own library, and a reply that arrives after the account or
// the library changed is not taken.

#include "data/models/library_scope.h"
#include "data/graph/still_alive.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QSet>
#include <QString>

#include <memory>

namespace veltrane {

class ApiClient;
class SettingsStore;

class CollectionService {
public:
    CollectionService(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings, LibraryScope scope,
                      StillAliveCheck stillAlive);

    const std::shared_ptr<ApiClient> &apiClient() const { return m_api; }
    const LibraryScope &scope() const { return m_scope; }
    const StillAliveCheck &stillAlive() const { return m_stillAlive; }

    // The series texts the account watches. Without a stored sign-in the
    // empty set, and nothing is sent. A reply whose "series" is present and
    // not a list fails with ApiException; a missing or null one is empty.
    QCoro::Task<QSet<QString>> watchedSeries() const;
    // Sets the watch state of one series text (sent exactly as given).
    // Without a stored sign-in: ApiException "Sign in to watch a series.".
    QCoro::Task<void> setSeriesWatching(QString series, bool watching) const;

    // The guarded request behind both: only for the stored sign-in's own
    // library, with this client on the sign-in's server, and while the
    // registry still holds this service, else ApiException "Select your
    // account library for this action.". `body` goes with the sign-in's
    // `token` as its first key. When the service was rebuilt or the
    // sign-in changed while the request ran: ApiException "The account
    // changed. Reload this library.". Otherwise the reply object.
    QCoro::Task<Json> guardedPost(Json body) const;

private:
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SettingsStore> m_settings;
    LibraryScope m_scope;
    StillAliveCheck m_stillAlive;
};

} // namespace veltrane
