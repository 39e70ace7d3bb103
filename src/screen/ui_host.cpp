/*
 * Defines UiHost's destructor and turns a notice into a text-only snack bar.
 */
#include "screen/ui_host.h"

namespace veltrane {

UiHost::~UiHost() = default;

void UiHost::showNotice(const QString &text)
{
    showSnackBar(SnackBarRequest{text, {}, {}, {}});
}

} // namespace veltrane
