#pragma once

// The application's window as main() opens it, for the end-to-end tests:
// signed out, on the local library of a registry fixture whose welcome guide
// was seen (so the first start shows the shelf, not the guide; a test of the
// guide sets welcomeSeen to false). A test fills the fixture's documents
// folder first, then opens.

#include "app/library_bootstrap_model.h"
#include "app/qml_engine_setup.h"
#include "data/account/auth_controller.h"
#include "providers/provider_registry.h"
#include "providers/registry_fixture.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <memory>

namespace veltrane::test {

struct SignedOutAppWindow {
    RegistryFixture fixture;
    ProviderRegistry *registry = nullptr;
    std::unique_ptr<LibraryBootstrapModel> bootstrap;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    // Whether the start is one after the guide was seen.
    bool welcomeSeen = true;

    // The window, or null when the root view did not load.
    QQuickWindow *openAppWindow()
    {
        if (welcomeSeen)
            fixture.secure->values().insert(QStringLiteral("seenWelcome"), QStringLiteral("1"));
        registry = &fixture.make();
        registry->authController()->sessionExpired();
        bootstrap = std::make_unique<LibraryBootstrapModel>(registry);
        prepareQmlEngine(engine);
        window = loadRootView(engine, bootstrap.get(), registry);
        return window;
    }
};

} // namespace veltrane::test
