/*
 * Gives the dialog interfaces their out-of-line virtual destructors, both defaulted.
 */
#include "platform/dialog_host.h"

namespace veltrane {

DialogHost::~DialogHost() = default;
HostedDialog::~HostedDialog() = default;

} // namespace veltrane
