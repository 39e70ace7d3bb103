#pragma once

// Types of the core library that QML files name, registered with the QML
// module without the core library depending on Qt Quick.

#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "screen/screen_model.h"

#include <QObject>
#include <QtQml/qqml.h>

namespace veltrane {

struct ScreenContextForeign {
    Q_GADGET
    QML_FOREIGN(veltrane::ScreenContext)
    QML_NAMED_ELEMENT(ScreenContext)
    QML_UNCREATABLE("The application view makes the screen context.")
};

// The base of the view-models: its context property is theirs.
struct ScreenModelForeign {
    Q_GADGET
    QML_FOREIGN(veltrane::ScreenModel)
    QML_ANONYMOUS
};

// Named in QML only to hand main's registry down to the application view.
struct ProviderRegistryForeign {
    Q_GADGET
    QML_FOREIGN(veltrane::ProviderRegistry)
    QML_NAMED_ELEMENT(ProviderRegistry)
    QML_UNCREATABLE("main makes the registry.")
};

} // namespace veltrane
