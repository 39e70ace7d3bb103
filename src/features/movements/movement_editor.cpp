#include "features/movements/movement_editor.h"

#include <QCoroTask>

namespace veltrane {

QCoro::Task<void> showMovementEditor(ScreenContext *context, Book book)
{
    Q_UNUSED(context);
    Q_UNUSED(book);
    co_return;
}

} // namespace veltrane
