/*
 * Accepts valid https URLs with a host; a relative link fails.
 */
#include "platform/openable_link.h"

#include <QString>

namespace veltrane {

bool isOpenableLink(const QUrl &url)
{
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

} // namespace veltrane
