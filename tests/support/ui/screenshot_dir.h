#pragma once

#include <QDir>
#include <QString>

namespace veltrane::test {

// Where UI tests save their pictures (made when missing): the environment's
// VELTRANE_SCREENSHOT_DIR, else the build's default.
inline QString screenshotDir()
{
    QString dir = qEnvironmentVariable("VELTRANE_SCREENSHOT_DIR");
#ifdef VELTRANE_SCREENSHOT_DIR
    if (dir.isEmpty())
        dir = QStringLiteral(VELTRANE_SCREENSHOT_DIR);
#endif
    QDir().mkpath(dir);
    return dir;
}

} // namespace veltrane::test
