#pragma once

class QQmlEngine;

namespace veltrane {

// Prepares a QML engine of the application: the module's import path and the
// HTTPS-only policy for everything QML loads over the network (images too).
// Every engine the application or a test makes goes through here.
void prepareQmlEngine(QQmlEngine &engine);

} // namespace veltrane
