#pragma once

#include <QCoroFwd>
#include <QString>

#include <functional>

namespace veltrane {

// The application's version and build number as the platform reports them.
struct AppInfo {
    QString version;
    QString buildNumber;
};

// Asks the platform for the version and build number. The version is the
// application's (QCoreApplication::applicationVersion, else the one this
// binary was built as); the build number is compiled in.
QCoro::Task<AppInfo> readAppInfo();

// The request as an injectable source, so tests can make it fail or wait.
using AppInfoSource = std::function<QCoro::Task<AppInfo>()>;

// The version this binary was built as and its build number.
QString builtVersion();
QString builtBuildNumber();

} // namespace veltrane
