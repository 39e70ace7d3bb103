/*
 * Runs an application as a child process and talks to it in JSON lines over its standard streams.
 * start() builds the arguments and environment, then waits for the ready line; after that
 * exchange() numbers a command, writes it through send() and waits for the answer with the same
 * id. readOutput() sorts incoming lines into m_ready and m_answers, and readErrors() forwards the
 * child's messages. Both are signal handlers, so they also run while waitUntil() processes events,
 * and they are called directly where output may still be left after the child's end.
 */
#include "support/device_process.h"

#include "data/settings/settings_store.h"
#include "support/async.h"
#include "support/device_keyring.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace veltrane::test {

QString deviceProgram()
{
    // A variable that is set but empty counts as unset, so the choice falls through to the path
    // compiled in, then to a bare program name.
    const QString fromEnvironment = qEnvironmentVariable("VELTRANE_DEVICE_BINARY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
#ifdef VELTRANE_DEVICE_BINARY
    return QStringLiteral(VELTRANE_DEVICE_BINARY);
#else
    return QStringLiteral("veltrane_device");
#endif
}

void DeviceProcess::seedSignIn(const QString &documents, const QString &apiBase, const QString &email,
                               const QString &token, qint64 userId)
{
    // The store must come from the same folder that start() later passes as --documents, or the
    // child finds no session.
    const SettingsStore settings(deviceSecureStore(documents));
    runTask(settings.saveSession(apiBase, email, token, userId));
}

void DeviceProcess::seedWelcomeSeen(const QString &documents)
{
    const SettingsStore settings(deviceSecureStore(documents));
    runTask(settings.setSeenWelcome());
}

DeviceProcess::DeviceProcess(DeviceOptions options, QString label)
    : m_options(std::move(options)), m_label(std::move(label))
{
    QDir().mkpath(m_options.documents);
    if (!m_options.trusted.isNull()) {
        // Beside the documents folder, not in it: the folder holds the
        // device's own files only.
        m_caFile = QDir(m_options.documents).absoluteFilePath(QStringLiteral("../%1-trusted-ca.pem").arg(m_label));
        // With documents "/t/a" and label "phone" this is /t/phone-trusted-ca.pem, so devices
        // whose folders share a parent need different labels. m_caFile stays empty without a
        // certificate, which is how start() knows to leave out --ca.
        QFile file(m_caFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(m_options.trusted.toPem());
    }
}

DeviceProcess::~DeviceProcess()
{
    // The child has to end before the members go: m_process is declared ahead of the buffers its
    // handlers write to, so it is destroyed after them.
    if (running())
        kill();
    if (!m_caFile.isEmpty())
        QFile::remove(m_caFile);
}

bool DeviceProcess::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool DeviceProcess::start(std::chrono::milliseconds limit)
{
    if (running()) {
        ADD_FAILURE() << m_label.toStdString() << " is already running";
        return false;
    }
    // A new QProcess drops the old one's connections, and cleared buffers keep a killed child's
    // half line from joining the next child's first. m_log, m_output and m_nextId carry on, so ids
    // are not reused after a restart.
    m_process = std::make_unique<QProcess>();
    m_out.clear();
    m_err.clear();
    m_answers.clear();
    m_ready = {};

    QStringList args = {QStringLiteral("--documents"), m_options.documents};
    if (!m_options.origin.isEmpty())
        args << QStringLiteral("--origin") << m_options.origin;
    if (!m_options.serverBase.isEmpty())
        args << QStringLiteral("--server") << m_options.serverBase;
    if (!m_caFile.isEmpty())
        args << QStringLiteral("--ca") << m_caFile;
    args << QStringLiteral("--lookup-host") << m_options.lookupHost;
    if (!m_options.display.isEmpty())
        args << QStringLiteral("--display") << m_options.display;
    args << QStringLiteral("--size")
         << QStringLiteral("%1x%2").arg(m_options.size.width()).arg(m_options.size.height());
    if (!m_options.theme.isEmpty())
        args << QStringLiteral("--theme") << m_options.theme;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Never a desktop session: no keyring prompt, no portal.
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "VELTRANE_PROBE"})
        environment.remove(QString::fromLatin1(name));
    // Later options win over the test run's own.
    QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // Options are joined by colons: "a=1" becomes "a=1:detect_leaks=0".
    asan += m_options.checkLeaks ? QStringLiteral(":fast_unwind_on_malloc=0") : QStringLiteral(":detect_leaks=0");
    environment.insert(QStringLiteral("ASAN_OPTIONS"), asan);
    m_process->setProcessEnvironment(environment);
    // The process is also the context object, so the connection ends with it.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(), [this] { readOutput(); });
    QObject::connect(m_process.get(), &QProcess::readyReadStandardError, m_process.get(), [this] { readErrors(); });
    m_process->start(deviceProgram(), args);
    if (!m_process->waitForStarted(10000)) {
        ADD_FAILURE() << m_label.toStdString() << " did not start: " << m_process->errorString().toStdString();
        return false;
    }
    // The child's exit ends the wait too, so a crash at startup does not use up the limit. A child
    // that is merely late is left running, and start() refuses another until it is gone.
    waitUntil([&] { return !m_ready.isEmpty() || !running(); }, limit);
    readOutput();
    if (m_ready.isEmpty() || !m_ready.value(QLatin1String("ready")).toBool()) {
        ADD_FAILURE() << m_label.toStdString() << " did not get ready: "
                      << (m_ready.isEmpty() ? std::string(running() ? "no ready line in time" : "it ended")
                                            : m_ready.value(QLatin1String("error")).toString().toStdString());
        return false;
    }
    return true;
}

void DeviceProcess::readOutput()
{
    if (!m_process)
        return;
    // A read may stop in the middle of a line. After {"id":1}\n{"i the first line is handled and
    // {"i waits in m_out for the rest.
    m_out.append(m_process->readAllStandardOutput());
    qsizetype end;
    while ((end = m_out.indexOf('\n')) >= 0) {
        const QByteArray line = m_out.left(end);
        m_out.remove(0, end + 1);
        m_output += line + '\n';
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject()) {
            qWarning().noquote() << m_label << "wrote a line that is not an answer:" << QString::fromUtf8(line);
            continue;
        }
        const QJsonObject answer = document.object();
        // The key decides, not its value: a ready line saying false must reach m_ready as well,
        // because start() takes the error text from it.
        if (answer.contains(QLatin1String("ready")))
            m_ready = answer;
        else
            m_answers.append(answer);
    }
}

void DeviceProcess::readErrors()
{
    if (!m_process)
        return;
    m_err.append(m_process->readAllStandardError());
    qsizetype end;
    while ((end = m_err.indexOf('\n')) >= 0) {
        // Decoding whole lines keeps a UTF-8 character intact when its bytes arrive in two reads.
        const QString line = QString::fromUtf8(m_err.left(end));
        m_err.remove(0, end + 1);
        m_log += line + u'\n';
        // Through this process's message handler: the test run's secrets
        // guard reads every line.
        qInfo().noquote() << QStringLiteral("[%1]").arg(m_label) << line;
    }
}

void DeviceProcess::send(const QString &command, QJsonObject args)
{
    if (!running())
        return;
    // Inserted last, so "cmd" and "id" replace arguments of the same name.
    args.insert(QStringLiteral("cmd"), command);
    args.insert(QStringLiteral("id"), m_nextId++);
    // Compact JSON holds no raw line break, so the one added here is the only one and ends the
    // command.
    m_process->write(QJsonDocument(args).toJson(QJsonDocument::Compact) + '\n');
}

QJsonObject DeviceProcess::exchange(const QString &command, QJsonObject args, std::chrono::milliseconds limit)
{
    if (!running())
        return {{"ok", false}, {"error", QStringLiteral("%1 is not running").arg(m_label)}};
    // Must be read before send(), which uses this number and moves the counter on.
    const qint64 id = m_nextId;
    send(command, std::move(args));
    const auto find = [&]() -> std::optional<QJsonObject> {
        for (qsizetype i = 0; i < m_answers.size(); ++i)
            if (m_answers[i].value(QLatin1String("id")).toInteger() == id)
                return m_answers.takeAt(i);
        return std::nullopt;
    };
    std::optional<QJsonObject> answer;
    waitUntil([&] { return (answer = find()) || !running(); }, limit);
    if (!answer) {
        // A child that answers and ends at once, as on "quit", can leave its answer unread when
        // running() turns false.
        readOutput();
        answer = find();
    }
    // Answers to commands sent without waiting are dropped once older.
    m_answers.removeIf([id](const QJsonObject &a) { return a.value(QLatin1String("id")).toInteger() < id; });
    if (answer)
        return *answer;
    return {{"ok", false},
            {"error", running() ? QStringLiteral("%1: no answer to \"%2\" within %3 ms")
                                      .arg(m_label, command)
                                      .arg(limit.count())
                                : QStringLiteral("%1 ended before it answered \"%2\"").arg(m_label, command)}};
}

QJsonObject DeviceProcess::call(const QString &command, QJsonObject args, std::chrono::milliseconds limit)
{
    QJsonObject answer = exchange(command, std::move(args), limit);
    // An answer without "ok" counts as a failure, since a missing value reads as false.
    if (!answer.value(QLatin1String("ok")).toBool())
        ADD_FAILURE() << m_label.toStdString() << " " << command.toStdString() << ": "
                      << answer.value(QLatin1String("error")).toString().toStdString();
    return answer;
}

QJsonObject DeviceProcess::tryCall(const QString &command, QJsonObject args, std::chrono::milliseconds limit)
{
    return exchange(command, std::move(args), limit);
}

void DeviceProcess::kill()
{
    if (!running())
        return;
    m_process->kill(); // SIGKILL
    waitUntil([&] { return !running(); }, std::chrono::seconds(30));
    readErrors();
}

int DeviceProcess::quit(std::chrono::milliseconds limit)
{
    if (!running())
        return -1;
    // The answer itself is ignored; what counts is the exit. The limit applies to the answer and
    // again to the exit, so the whole may take twice as long.
    exchange(QStringLiteral("quit"), {}, limit);
    if (!waitUntil([&] { return !running(); }, limit)) {
        ADD_FAILURE() << m_label.toStdString() << " did not end after quit";
        kill();
        return -1;
    }
    readErrors();
    // After a crash the exit code means nothing, hence -1.
    if (m_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process->exitCode();
}

// A child that has already ended is simply started again. A bad exit code fails the test but does
// not stop the new start.
bool DeviceProcess::restart(bool killFirst)
{
    if (killFirst) {
        kill();
    } else if (running()) {
        const int code = quit();
        if (code != 0)
            ADD_FAILURE() << m_label.toStdString() << " ended with " << code;
    }
    return start();
}

} // namespace veltrane::test
