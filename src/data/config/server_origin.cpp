/*
 * Supplies the server origin from a constant fixed at compile time.
 */
#include "data/config/server_origin.h"

#include "server_origin_value.h"

namespace veltrane {

QString builtInServerOrigin()
{
    return QStringLiteral(VELTRANE_BUILT_IN_ORIGIN_VALUE);
}

} // namespace veltrane
