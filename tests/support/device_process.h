#pragma once

// One device of an end-to-end test: the whole application (registry, QML
// root view, router) running in a child process of its own (the program
// veltrane_device, tests/support/device/device_main.cpp) on its own
// documents folder. The account generation is process-wide, so two devices
// on one account, a restart that must keep or drop the sign-in, or a SIGKILL
// in the middle of a pass need one process each.
//
// What persists across restarts of one folder: the real sealed settings file
// (its key in a file-backed test keyring in that folder, FileKeyring) and
// the real library files. The child trusts only the CA file it is given
// (the test's loopback fake), reaches nothing else (lookups go to
// 127.0.0.1:1 unless given), and runs offscreen unless given a display.
//
// The child is driven by JSON lines: call() writes {"id", "cmd", ...args}
// to its stdin and waits, processing this process's events (so a fake
// server on the test's event loop answers the child meanwhile), for the one
// line that answers it on stdout: {"id", "ok": true, ...} or {"id", "ok":
// false, "error", ["status", "code"]}. Its stderr (Qt's messages) is passed
// on line by line as this process's messages, so the secrets guard of the
// test run sees every line the child logs, and kept in log(). A QML warning
// in the child makes its next answer fail ("warnings" lists them, and
// "warnings" itself only reports them). There are no fixed sleeps: every
// wait ends on an answer, the child's exit or the time limit.
//
// Commands (arguments beside "cmd"; answers' keys beside "ok"):
//   ping                           {}
//   state                          library (active library id), signedIn, auth
//                                  ("loading"|"failed"|"settled"), userId,
//                                  apiBase, route, sync ("none"|"idle"|
//                                  "running"|"failed"), runCalls, passes
//                                  (started by the present controller),
//                                  sent, received, error
//   library [timeoutMs]            waits until a library is open: library,
//                                  database (its file; the ready line has both)
//   navigate route [replace]       pushes (or goes to) a route: route
//   back                           pops: popped
// Items are chosen by a selector of visible items: objectName (or
// objectNamePrefix), name (the accessible name) and/or text (the text
// property), and index (0).
//   find <selector>                items: [{objectName, text, name, x, y,
//                                  width, height, enabled}]
//   text <selector>                the item as find describes it
//   click <selector> [press]       a mouse click at its centre (press: the
//                                  accessible press action instead)
//   type text [objectName|name|index, or target: <selector>] [clear]
//                                  focuses the item when given (clear: Ctrl+A
//                                  and Backspace first), then types the
//                                  text as key presses ("text" is never a
//                                  selector here)
//   key key [modifiers]            Return, Enter, Escape, Tab, Backspace,
//                                  Delete, Up, Down, Left, Right, Space, A;
//                                  modifiers ["ctrl", "shift", "alt"]
//   wait <selector> [timeoutMs] [gone]  until an item matches (or none
//                                  does): the item
//   resize width height
//   theme mode                     "light", "dark" or "system", as the
//                                  settings screen sets it
//   screenshot path [settleMs]     after a new frame: path, width, height
//   warnings                       warnings: the QML warnings since the last answer
// Data through the registry, on the open library:
//   copies                         copies: every row (removed ones too) as
//                                  the book's JSON plus ownership (its name)
//   addCopy title                  uuid (queued whole, as an add does)
//   edit uuid patch                changed (BookRepository::applyPatch)
//   loan uuid [destination]        eventId (a loan recorded now)
//   setCover uuid file             reference (staged, committed, set)
//   cover uuid                     reference, exists, sha256 of the file
//   outbox                         rows: [{uuid, mutationId, baseRevision,
//                                  kind, frozen, blocked, patch}]
//   conflicts                      conflicts: the stored conflict records
//   movements uuid                 movements: [{id, openLoan, destination}]
//   sync                           one pass, through the sync controller
//                                  where it runs passes ("Sync now"), else
//                                  the sync service; waits for a pass under
//                                  way first: via, sent, received,
//                                  coverWarning; or ok false with the
//                                  failure's error, status and code
//   deviceId                       deviceId
//   trackCopy uuid                 opens the movement editor for the copy over
//                                  the page on show, as the book page does
//   quit                           answers, then the application ends in order
#include <QJsonObject>
#include <QProcess>
#include <QSize>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace veltrane::test {

struct DeviceOptions {
    // The device's documents folder (made when missing); it outlives restarts.
    QString documents;
    // Built-in origin and server base, normally a fake's origin().
    QString origin;
    QString serverBase;
    // The only certificate the child trusts (the fake's).
    QSslCertificate trusted;
    // Where book lookups go; nothing listens there by default.
    QString lookupHost = QStringLiteral("127.0.0.1:1");
    // An X display (":83"); empty: offscreen.
    QString display;
    QSize size{1280, 800};
    // "light", "dark" or "system"; empty: as stored.
    QString theme;
    // Under the sanitizers: the leak check at an orderly end, with whole
    // allocation stacks so the Qt Quick suppressions match (about three
    // times slower). Off: no leak check in the child, fast stacks.
    bool checkLeaks = false;
};

class DeviceProcess {
public:
    explicit DeviceProcess(DeviceOptions options, QString label = QStringLiteral("device"));
    ~DeviceProcess(); // kills a child still running
    DeviceProcess(const DeviceProcess &) = delete;
    DeviceProcess &operator=(const DeviceProcess &) = delete;

    // Before the first start, in this process: a stored sign-in in the
    // folder's sealed settings, as the account service stores one, and the
    // welcome guide marked seen (so the first start shows the shelf).
    static void seedSignIn(const QString &documents, const QString &apiBase, const QString &email,
                           const QString &token, qint64 userId);
    static void seedWelcomeSeen(const QString &documents);

    // Starts the child and waits for its ready line; false (with a test
    // failure naming why) when it did not come. The ready line (library,
    // pid) is kept in ready().
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(60));
    const QJsonObject &ready() const { return m_ready; }
    bool running() const;

    // Sends a command and waits for its answer. The answer, or {"ok": false,
    // "error"} when none came in time or the child ended. call() also fails
    // the test when ok is false; tryCall() leaves that to the caller.
    QJsonObject call(const QString &command, QJsonObject args = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
    QJsonObject tryCall(const QString &command, QJsonObject args = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Sends a command without waiting (a pass to be killed in flight, say);
    // its answer is dropped when it comes.
    void send(const QString &command, QJsonObject args = {});

    // SIGKILL, then waits for the child to be gone.
    void kill();
    // "quit", then waits for the child's end; its exit code (-1 when it
    // did not end in time or crashed; a sanitizer's report makes it non-zero).
    int quit(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // quit() or kill(), then start() on the same folder.
    bool restart(bool killFirst = false);

    // Everything the child wrote to stderr so far (across restarts).
    QString log() const { return m_log; }
    // Everything it wrote to stdout (its answers, ready lines), likewise.
    QByteArray output() const { return m_output; }
    const DeviceOptions &options() const { return m_options; }
    QString documents() const { return m_options.documents; }

private:
    QJsonObject exchange(const QString &command, QJsonObject args, std::chrono::milliseconds limit);
    void readOutput();
    void readErrors();

    DeviceOptions m_options;
    QString m_label;
    QString m_caFile;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_out;
    QByteArray m_err;
    QList<QJsonObject> m_answers;
    QJsonObject m_ready;
    QString m_log;
    QByteArray m_output;
    qint64 m_nextId = 1;
};

// The veltrane_device program: VELTRANE_DEVICE_BINARY in the environment,
// else the one this build made.
QString deviceProgram();

} // namespace veltrane::test
