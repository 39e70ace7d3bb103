#pragma once

// The run of a Google Test program, with three rules of this project:
// - a QML warning (from a QML file, the QML engine or console.warn/error)
//   fails the test in which it came, and the whole run when it came outside
//   any test (at start-up, between suites, while objects are torn down);
// - a Qt message that carries a fixture's secret (secrets_guard.h) fails the
//   same way, and is passed on with the secret blotted out;
// - when every test that ran was skipped, the run exits with kSkippedExit,
//   which ctest shows as skipped rather than passed.
#include <QString>

namespace veltrane::test {

inline constexpr int kSkippedExit = 77;

// Call once, before the QGuiApplication, after InitGoogleMock.
void installQmlWarningGuard();

// The running test expects one QML warning matching `pattern` (a regular
// expression): it does not fail the test, and the test fails when it does not come.
void expectQmlWarning(const QString &pattern);

// The running test may see QML warnings matching `pattern` any number of
// times, none included: for a fixture that is broken on purpose and that a
// view shows or not depending on what it draws when.
void tolerateQmlWarning(const QString &pattern);

// RUN_ALL_TESTS with the rules above.
int runAllTests();

// True when the program only lists its tests (--gtest_list_tests).
bool listingTests();

} // namespace veltrane::test
