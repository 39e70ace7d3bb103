#pragma once

// A probe for measuring the shelf screen of the running application from
// outside the process. It is built only into veltrane_probed, the
// benchmarks' copy of the application (the shipped main() and libraries
// with this file beside them, bench/CMakeLists.txt); the shipped binary has
// none. Off unless VELTRANE_PROBE names a file; then it appends one line per
// event to that file:
//
//   shelf-probe-ready <ms> <mono_us>
//   shelf-command <ms> <mono_us> <command as read>
//   shelf-search-applied <ms> <mono_us> <applied search text>
//   shelf-page-ready <ms> <mono_us> <page>
//   shelf-page-painted <page> <ms> <mono_us> <total> <rows> <state> <ids>
//   shelf-probe-error <ms> <mono_us> <message>
//
// <ms> counts from the start of the process, <mono_us> is the system's
// monotonic clock (steady_clock) in microseconds, comparable across
// processes. <ids> is a digest of the page's row ids in their order (16 hex
// digits, FNV-1a over each id's eight bytes, lowest first; 0 for no page).
// A page counts as painted once the frame that first carries it
// has been swapped to the screen; it is ready when it has reached the shelf
// screen, before its cards change (what lies between is the interface's).
//
// It reads commands from standard input, one a line, and hands them to the
// shelf screen on display: "page <n>" (the jump to page n), "search <text>"
// (typed into the search field; the screen's debounce then applies it) and
// "quit". Two more drive a library switch from the settings screen:
// "settings" opens it over the shelf's view and, once its list of libraries
// stands, writes
//
//   settings-shown <ms> <mono_us> <number of library rows>
//
// and "library <id>" taps that library's row on the settings screen shown.
// "book <id>" pushes the book page of that row id over the shelf's view and,
// once the frame that first shows the copy has been swapped, writes
//
//   book-page-painted <ms> <mono_us> <row id> <page state>
//
// and "back" pops the page on top.

#include <QByteArray>
#include <QFile>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>

class QQuickWindow;
class QSocketNotifier;

namespace veltrane {

class ScreenContext;
class ShelfScreenModel;

class ShelfProbe : public QObject {
    Q_OBJECT

public:
    // Installs a probe on the application's first Qt Quick window when
    // VELTRANE_PROBE is set; returns it (owned by the window), else nullptr.
    // The probed program (bench/CMakeLists.txt) does so as its event loop
    // starts.
    static ShelfProbe *installFromEnvironment();

    ShelfProbe(const QString &path, QQuickWindow *window, QObject *parent = nullptr);
    ~ShelfProbe() override;

    // Runs one command line as if read from standard input.
    void handleCommand(const QString &line);

    // The shelf screen the probe follows, if one is shown.
    ShelfScreenModel *model() const;

private:
    struct PageMark {
        qint64 page = 0;
        qint64 total = 0;
        qint64 rows = 0;
        int state = 0;
        quint64 ids = 0;
    };

    void write(const QString &event, const QString &rest, std::int64_t monoUs);
    void writeNow(const QString &event, const QString &rest = {});
    void findModel();
    void adopt(ShelfScreenModel *model);
    void viewChanged();
    void readInput();
    void findSettings();
    void findBookPage();

    QFile m_file;
    QPointer<QQuickWindow> m_window;
    // A ShelfScreenModel (kept as QObject so this header needs only its name).
    QPointer<QObject> m_model;
    QMetaObject::Connection m_modelConnection;
    QMetaObject::Connection m_arrivalConnection;
    QSocketNotifier *m_input = nullptr;
    QByteArray m_pendingInput;

    // What the model showed last, to tell a new page from a repeated notice
    // (or from the old page kept on screen while the next one loads).
    struct Shown {
        int state = -1;
        const void *rows = nullptr;
        qint64 offset = -1;
        qint64 total = -1;
        bool operator==(const Shown &) const = default;
    };
    std::optional<Shown> m_shown;
    std::optional<QString> m_appliedSearch;
    // A "settings" command waits for its screen's list of libraries.
    bool m_awaitingSettings = false;
    // A "book" command waits for its page to show the copy.
    std::optional<qint64> m_awaitingBook;
    QPointer<ScreenContext> m_bookContext;

    // Handed from the interface thread to the render thread: a page armed
    // before a synchronisation is in the frame that follows it.
    QMutex m_lock;
    std::optional<PageMark> m_armed;
    std::optional<PageMark> m_inFrame;
    // The book page's mark: its row id and state.
    std::optional<QString> m_bookArmed;
    std::optional<QString> m_bookInFrame;
};

} // namespace veltrane
