#pragma once

// Types of the core library that QML files name, registered with the QML
// module without the core library depending on Qt Quick.

#include "providers/screen_context.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

struct ScreenContextForeign {
    Q_GADGET
    QML_FOREIGN(veltrane::ScreenContext)
    QML_NAMED_ELEMENT(ScreenContext)
    QML_UNCREATABLE("The application view makes the screen context.")
};

} // namespace veltrane
