#pragma once

#include "data/db/app_database.h"
#include "platform/secure_store.h"
#include "data/graph/provider_entries.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/temp_dir.h"

#include <QNetworkAccessManager>

#include <functional>
#include <memory>

namespace veltrane::test {

// A registry on a temporary documents directory and in-memory settings, with
// HTTP clients that never leave the process.
struct RegistryFixture {
    TempDir docs;
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::unique_ptr<ProviderRegistry> registry;
    // Changes the options before the registry is made (a fake server's
    // clients and origin, say).
    std::function<void(ProviderRegistry::Options &)> configure;

    ProviderRegistry &make(std::function<QString()> documentsDirectory = {})
    {
        ProviderRegistry::Options options;
        const QString path = docs.path();
        options.documentsDirectory = documentsDirectory ? std::move(documentsDirectory)
                                                        : std::function<QString()>([path] { return path; });
        options.secureStore = secure;
        options.httpClient = [] { return new QNetworkAccessManager; };
        // A loopback origin where nothing listens: the remote configuration
        // (and any request to the default server) fails at once, on this machine.
        options.builtInOrigin = QStringLiteral("https://127.0.0.1:1");
        // Nobody listens on port 1: every lookup is offline at once.
        options.lookup.googleBooksHost = options.lookup.openLibraryHost = QStringLiteral("127.0.0.1:1");
        if (configure)
            configure(options);
        registry = std::make_unique<ProviderRegistry>(std::move(options));
        return *registry;
    }

    // Waits until library `id` is the open one, with its database and
    // repository made.
    bool openOn(const QString &id) const
    {
        return waitUntil([&] {
            const auto &scope = registry->activeLibraryScopeProvider()->state();
            return scope.state() == AsyncState::value && scope.value().id() == id && registry->database() &&
                   registry->database()->file().contains(id) && registry->bookRepository();
        });
    }
};

} // namespace veltrane::test
