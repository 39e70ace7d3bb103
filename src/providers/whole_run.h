#pragma once

namespace veltrane {

class ProviderRegistry;

// Starts the whole run's state holders (theme mode, server address, remote
// configuration) of a new registry, which otherwise makes nothing until
// asked: a test that builds only what it reads leaves this out.
void startWholeRun(ProviderRegistry &registry);

} // namespace veltrane
