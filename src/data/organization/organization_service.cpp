#include "data/organization/organization_service.h"

#include "data/db/app_database.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

namespace veltrane {

OrganizationService::OrganizationService(AppDatabase &database) : m_db(&database) {}

QString OrganizationService::activeLibraryChangedMessage() { return QStringLiteral("The active library changed."); }
QString OrganizationService::copyRemovedMessage() { return QStringLiteral("This copy was removed."); }
QString OrganizationService::changedElsewhereMessage()
{
    return QStringLiteral("Organization changed elsewhere. Reopen the editor.");
}

bool OrganizationService::assign(Connection &, const QString &, const Organization &, const std::optional<Json> &,
                                 const OrganizationAssignOptions &)
{
    throw StateError(QStringLiteral("Not available yet."));
}

QCoro::Task<bool> OrganizationService::assign(QString, Organization, std::optional<Json>, OrganizationAssignOptions)
{
    throw StateError(QStringLiteral("Not available yet."));
    co_return false;
}

} // namespace veltrane
