#include "widgets/app_version_model.h"

#include <QCoroTask>
#include <QPointer>

namespace veltrane {

AppVersionModel::AppVersionModel(QObject *parent) : AppVersionModel(&readAppInfo, parent) {}

AppVersionModel::AppVersionModel(AppInfoSource source, QObject *parent)
    : QObject(parent), m_source(std::move(source))
{
}

QString AppVersionModel::text() const
{
    switch (m_status) {
    case Loading:
        return QStringLiteral("Version information loading");
    case Failed:
        return QStringLiteral("Version information unavailable");
    case Ready:
        break;
    }
    return QStringLiteral("Version %1 (%2)").arg(m_info.version, m_info.buildNumber);
}

void AppVersionModel::start()
{
    if (m_started)
        return;
    m_started = true;
    load();
}

QCoro::Task<> AppVersionModel::load()
{
    // The model may be deleted (the line scrolled away) before the answer.
    QPointer<AppVersionModel> self(this);
    AppInfo info;
    bool ok = false;
    try {
        info = co_await m_source();
        ok = true;
    } catch (...) {
        // A failed request is shown as such and not repeated.
    }
    if (!self)
        co_return;
    if (ok)
        m_info = std::move(info);
    m_status = ok ? Ready : Failed;
    emit changed();
}

} // namespace veltrane
