#pragma once

#include "data/db/watch.h"
#include "data/models/book_value_state.h"
#include "data/models/library_scope.h"
#include "data/graph/still_alive.h"

#include <QCoroFwd>
#include <QString>

#include <memory>

namespace veltrane {

class ApiClient;
class AppDatabase;
class SettingsStore;

// The value situation of the open library's copies and their valuation
// requests.
class ValuationService {
public:
    ValuationService(std::shared_ptr<AppDatabase> database, std::shared_ptr<ApiClient> api,
                     std::shared_ptr<SettingsStore> settings, LibraryScope scope, StillAliveCheck stillAlive);

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    const LibraryScope &scope() const { return m_scope; }
    const StillAliveCheck &stillAlive() const { return m_stillAlive; }

    // The copy's value state over its merged details.
    QCoro::Task<BookValueState> get(QString uuid) const;
    // The copy's value state, anew after every change of books.
    WatchStream<BookValueState> watch(const QString &uuid) const;

private:
    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SettingsStore> m_settings;
    LibraryScope m_scope;
    StillAliveCheck m_stillAlive;
};

} // namespace veltrane
