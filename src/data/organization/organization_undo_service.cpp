#include "data/organization/organization_undo_service.h"

#include "data/db/app_database.h"
#include "util/async.h"
#include "util/errors.h"

namespace veltrane {

QString OrganizationUndoResult::description() const
{
    return QStringLiteral("%1 copies restored; %2 unchanged; %3 with skipped fields; %4 failed.")
        .arg(restored)
        .arg(unchanged)
        .arg(skipped)
        .arg(failed);
}

OrganizationUndoService::OrganizationUndoService(AppDatabase &database, Clock nowMicros)
    : m_db(&database), m_now(std::move(nowMicros))
{
}

QString OrganizationUndoService::receiptEndedMessage()
{
    return QStringLiteral("This organization operation has ended. Create a new preview.");
}

bool OrganizationUndoService::same(const QString &, const Json &, const Json &) { return false; }
Json OrganizationUndoService::canonical(const QString &, const Json &value) { return value; }

QCoro::Task<OrganizationReceipt> OrganizationUndoService::begin() { co_return OrganizationReceipt{}; }
QCoro::Task<QList<OrganizationHistory>> OrganizationUndoService::history() { co_return {}; }
QCoro::Task<OrganizationInspectionPage> OrganizationUndoService::inspect(QString, int) { co_return {}; }
QCoro::Task<OrganizationUndoResult> OrganizationUndoService::_process(QString, ActiveCheck) { co_return {}; }

OrganizationReceipt OrganizationUndoService::begin(Connection &, qint64) { return {}; }
QList<OrganizationHistory> OrganizationUndoService::history(Connection &) { return {}; }
OrganizationInspectionPage OrganizationUndoService::inspect(Connection &, const QString &, int) { return {}; }
OrganizationUndoResult OrganizationUndoService::_process(Connection &, const QString &, const ActiveCheck &)
{
    return {};
}
bool OrganizationUndoService::alreadyCaptured(Connection &, const QString &, const QString &) { return false; }
void OrganizationUndoService::capture(Connection &, const QString &, const QString &, const Json &, const Json &) {}
void OrganizationUndoService::_ensure(Connection &) {}
std::optional<Json> OrganizationUndoService::_read(Connection &, const QString &) { return std::nullopt; }
void OrganizationUndoService::_write(Connection &, const QString &, const Json &) {}
bool OrganizationUndoService::_eligible(const Json &) { return false; }

} // namespace veltrane
