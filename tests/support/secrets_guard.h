#pragma once

// The secrets of the test fixtures (tokens, e-mail addresses, passwords):
// any Qt message that carries one fails the test it came in (and the run,
// outside any test), and the message is shown with the secret blotted out.
// Fixtures add theirs; the list lasts for the whole run.
#include <QString>

namespace veltrane::test {

// Text shorter than four characters is ignored (it would match anywhere).
void addTestSecret(const QString &secret);

// Replaces every registered secret in `message` with "<secret>"; true when
// there was one.
bool redactTestSecrets(QString &message);

} // namespace veltrane::test
