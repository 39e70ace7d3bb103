#pragma once

#include "data/graph/still_alive.h"

#include <QCoroFwd>

#include <memory>

namespace veltrane {

class AppDatabase;
class BookLookupService;

// The series back-fill: looks copies without a series up and merges what is
// found, one copy at a time, stopping once the still-alive check is false.
class EnrichmentService {
public:
    EnrichmentService(std::shared_ptr<AppDatabase> database, std::shared_ptr<BookLookupService> lookup,
                      StillAliveCheck stillAlive)
        : m_database(std::move(database)), m_lookup(std::move(lookup)), m_stillAlive(std::move(stillAlive))
    {
    }

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    const std::shared_ptr<BookLookupService> &lookupService() const { return m_lookup; }
    const StillAliveCheck &stillAlive() const { return m_stillAlive; }

private:
    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<BookLookupService> m_lookup;
    StillAliveCheck m_stillAlive;
};

} // namespace veltrane
