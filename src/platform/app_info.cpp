#include "platform/app_info.h"

#include <QCoroTask>
#include <QCoreApplication>

namespace veltrane {

namespace {
// Kept in step with project(VERSION) in the top-level CMakeLists.txt; the
// build number counts releases of the same version.
constexpr auto kBuiltVersion = "1.0.0";
constexpr auto kBuiltBuildNumber = "1";
} // namespace

QString builtVersion()
{
    return QString::fromLatin1(kBuiltVersion);
}

QString builtBuildNumber()
{
    return QString::fromLatin1(kBuiltBuildNumber);
}

QCoro::Task<AppInfo> readAppInfo()
{
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = builtVersion();
    co_return AppInfo{version, builtBuildNumber()};
}

} // namespace veltrane
