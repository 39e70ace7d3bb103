/*
 * Judges a link by its parsed parts, so "https:page" fails for its empty host.
 */
#include "platform/ui_host.h"

namespace veltrane {

UiHost::~UiHost() = default;
HostedDialog::~HostedDialog() = default;

bool isOpenableLink(const QUrl &url)
{
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

} // namespace veltrane
