/*
 * Turns QML warnings and leaked fixture secrets in Qt's message stream into Google Test failures.
 * A message handler sorts them into a shared log by whether a test is running, and a test listener
 * marks where a test starts and ends and reports what was gathered in between. What came outside
 * the tests is judged once, after the run, along with the exit code. The guard has to be installed
 * before runAllTests, or nothing is recorded.
 */
#include "support/test_run.h"

#include "support/secrets_guard.h"

#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace veltrane::test {

namespace {

// The mutex guards the flag and the lists, since Qt may call the handler from any thread.
// `previous` is read without it, as it is written only at installation.
struct WarningLog {
    std::mutex mutex;
    bool inTest = false;
    QStringList duringTest;
    QStringList outsideTests;
    QStringList secretsDuringTest;
    QStringList secretsOutsideTests;
    QList<QRegularExpression> expected;
    QList<QRegularExpression> tolerated;
    QtMessageHandler previous = nullptr;
};

// Never destroyed: messages can come while static objects are torn down.
WarningLog &warningLog()
{
    static auto *log = new WarningLog;
    return *log;
}

bool startsWith(const char *text, const char *prefix)
{
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// QML's own warnings carry the file's URL as their location; console
// messages come in the "qml" and "js" categories.
bool fromQml(const QMessageLogContext &context)
{
    const char *category = context.category;
    if (category && (std::strcmp(category, "qml") == 0 || std::strcmp(category, "js") == 0))
        return true;
    return startsWith(context.file, "qrc:") || startsWith(context.file, "file:");
}

void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &original)
{
    WarningLog &log = warningLog();
    // Any message, of any kind, that carries a fixture's secret fails.
    QString message = original;
    // Comes first, so the lists, the patterns and the output below see the blotted-out text. A
    // leak is recorded even when the message is also an expected warning.
    if (redactTestSecrets(message)) {
        std::lock_guard lock(log.mutex);
        (log.inTest ? log.secretsDuringTest : log.secretsOutsideTests).append(message);
    }
    if ((type == QtWarningMsg || type == QtCriticalMsg) && fromQml(context)) {
        std::lock_guard lock(log.mutex);
        if (!log.inTest) {
            log.outsideTests.append(message);
        } else {
            // One expectation covers one message: with a pattern expected twice and one such
            // warning, an entry stays and fails the test. Expected goes before tolerated, so a
            // message matching both uses up the expectation.
            const auto it = std::find_if(log.expected.begin(), log.expected.end(),
                                         [&](const QRegularExpression &e) { return e.match(message).hasMatch(); });
            if (it != log.expected.end()) {
                log.expected.erase(it);
                return; // expected: neither a failure nor noise in the output
            }
            if (std::any_of(log.tolerated.begin(), log.tolerated.end(),
                            [&](const QRegularExpression &e) { return e.match(message).hasMatch(); }))
                return;
            log.duringTest.append(message);
        }
    }
    log.previous(type, context, message);
}

// Google Test sends the start event before it constructs the fixture and the end event after it
// destroys it, so SetUp, TearDown and the destructor count as part of the test. SetUpTestSuite
// does not, and expectations set there are cleared at the start.
class QmlWarningListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        WarningLog &log = warningLog();
        std::lock_guard lock(log.mutex);
        log.inTest = true;
        log.duringTest.clear();
        log.secretsDuringTest.clear();
        log.expected.clear();
        log.tolerated.clear();
    }

    // Runs before the result printer's OnTestEnd (end events go to the
    // listeners in reverse order), so the failure shows under this test.
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        QStringList warnings;
        QStringList missing;
        QStringList leaks;
        {
            WarningLog &log = warningLog();
            std::lock_guard lock(log.mutex);
            // From here a late message counts as outside any test. The lists are emptied under the
            // lock, and the failures are raised after its release.
            log.inTest = false;
            warnings.swap(log.duringTest);
            leaks.swap(log.secretsDuringTest);
            for (const QRegularExpression &e : std::as_const(log.expected))
                missing.append(e.pattern());
            log.expected.clear();
            log.tolerated.clear();
        }
        if (!warnings.isEmpty())
            ADD_FAILURE() << "QML warnings in this test:\n  " << warnings.join(QStringLiteral("\n  ")).toStdString();
        if (!leaks.isEmpty())
            ADD_FAILURE() << "messages in this test carry a fixture's secret (shown blotted out):\n  "
                          << leaks.join(QStringLiteral("\n  ")).toStdString();
        if (!missing.isEmpty())
            ADD_FAILURE() << "expected QML warnings that did not come:\n  "
                          << missing.join(QStringLiteral("\n  ")).toStdString();
    }
};

} // namespace

void expectQmlWarning(const QString &pattern)
{
    WarningLog &log = warningLog();
    std::lock_guard lock(log.mutex);
    // The pattern is searched for anywhere in the message, so part of the text is enough, and
    // characters such as ( or . need escaping to stand for themselves.
    log.expected.append(QRegularExpression(pattern));
}

void tolerateQmlWarning(const QString &pattern)
{
    WarningLog &log = warningLog();
    std::lock_guard lock(log.mutex);
    log.tolerated.append(QRegularExpression(pattern));
}

bool listingTests()
{
    return GTEST_FLAG_GET(list_tests);
}

void installQmlWarningGuard()
{
    // A second call would store recordingHandler as its own previous handler, and each message
    // passed on would then recurse.
    warningLog().previous = qInstallMessageHandler(recordingHandler);
    ::testing::UnitTest::GetInstance()->listeners().Append(new QmlWarningListener);
}

int runAllTests()
{
    const int result = RUN_ALL_TESTS();
    if (listingTests())
        return result;
    QStringList outside;
    QStringList leaks;
    {
        WarningLog &log = warningLog();
        std::lock_guard lock(log.mutex);
        outside = log.outsideTests;
        leaks = log.secretsOutsideTests;
    }
    // Stray messages of either kind turn even a passing run into exit code 1; with both kinds,
    // only the leaks are printed.
    if (!leaks.isEmpty()) {
        std::fprintf(stderr, "FAILED: messages outside any test carry a fixture's secret:\n  %s\n",
                     qPrintable(leaks.join(QStringLiteral("\n  "))));
        return 1;
    }
    if (!outside.isEmpty()) {
        std::fprintf(stderr, "FAILED: QML warnings outside any test:\n  %s\n",
                     qPrintable(outside.join(QStringLiteral("\n  "))));
        return 1;
    }
    if (result != 0)
        return result;
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    // Has to come before the skip check: with no test selected both counts are 0, and their
    // equality would give kSkippedExit.
    if (unit.test_to_run_count() == 0) {
        std::fprintf(stderr, "FAILED: no test matched the filter\n");
        return 1;
    }
    // With 3 tests selected, 3 skipped give kSkippedExit, while 2 skipped give 0.
    if (unit.skipped_test_count() == unit.test_to_run_count())
        return kSkippedExit;
    return 0;
}

} // namespace veltrane::test
