#pragma once

#include <QUrl>

namespace veltrane {

// Whether a link may leave the application: absolute HTTPS with a host.
bool isOpenableLink(const QUrl &url);

} // namespace veltrane
