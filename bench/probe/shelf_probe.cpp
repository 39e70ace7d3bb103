/*
 * Takes commands from standard input, drives the shelf screen with them and appends one timed line
 * per event to a file. Before each frame the probe drops a hidden shelf model and looks for a
 * shown one below the window's content item. A changed view arms a mark, which moves to the
 * in-frame slot when the scene is synchronised and is written after the swap, so its time is the
 * swap's. Book pages take the same path through their own two slots. The marks cross threads under
 * m_lock; the file and the models are used on the interface thread.
 */
#include "probe/shelf_probe.h"

#include "data/graph/task_entry.h"
#include "features/book/book_detail_screen_model.h"
#include "features/settings/settings_screen_model.h"
#include "features/shelf/shelf_screen_model.h"
#include "screen/screen_context.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>

#include <chrono>

#ifdef Q_OS_LINUX
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#endif
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace veltrane {

namespace {

std::int64_t monotonicUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The monotonic time at which the process started, so that marks can say how
// long after the start they came. Linux knows the start to 10 ms (the kernel
// counts it in clock ticks since boot); elsewhere the first call stands in.
std::int64_t processStartUs()
{
    // Worked out on the first call and kept, so the times written later share one origin.
    static const std::int64_t start = [] {
        const std::int64_t now = monotonicUs();
#ifdef Q_OS_LINUX
        std::ifstream stat("/proc/self/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold blanks: fields are counted after its ')'.
        const auto close = text.rfind(')');
        timespec boot{};
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (close != std::string::npos && ticks > 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
            // Skips the ')' and the blank after it: "12 (my app) S 1" leaves "S 1". The loop then
            // passes over the 19 fields from 3 to 21, and the next read gives field 22.
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            // Field 3 (state) comes first; the start time is field 22.
            for (int i = 3; i < 22 && fields >> field; ++i) {
            }
            unsigned long long startTicks = 0;
            if (fields >> startTicks) {
                // Only the age of the process comes from the boot clock; it is then taken off the
                // monotonic time. With 100 ticks a second, 5000 start ticks are 50,000,000 us; at
                // 50,250,000 us since boot the process is 250,000 us old, so the start is now -
                // 250000.
                const std::int64_t bootUs = std::int64_t(boot.tv_sec) * 1000000 + boot.tv_nsec / 1000;
                const std::int64_t startBootUs = std::int64_t(startTicks * 1000000ULL / (unsigned long long)ticks);
                // A start later than the boot time just read would give a negative age; it falls
                // through to the first call's time, as an unreadable stat file does.
                if (startBootUs <= bootUs)
                    return now - (bootUs - startBootUs);
            }
        }
#endif
        return now;
    }();
    return start;
}

// FNV-1a over the row ids in their order: a page's content and order in
// one field, for a benchmark that checks the painted page against its own
// reading of the library.
quint64 pageDigest(const QList<Book> &books)
{
    // A page without rows gives this starting value, not 0; the mark keeps 0 for the case where
    // there is no page at all.
    quint64 hash = 14695981039346656037ull;
    for (const Book &book : books) {
        for (int i = 0; i < 8; ++i) {
            // Lowest byte first, whatever the machine's byte order: id 258 (0x102) feeds 2, then
            // 1, then six zeros.
            hash ^= quint64(book.id >> (8 * i)) & 0xff;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

QString stateName(int state)
{
    switch (state) {
    case ShelfScreenModel::Loading:
        return QStringLiteral("loading");
    case ShelfScreenModel::Failed:
        return QStringLiteral("failed");
    case ShelfScreenModel::Empty:
        return QStringLiteral("empty");
    case ShelfScreenModel::Rows:
        return QStringLiteral("rows");
    case ShelfScreenModel::NoRows:
        return QStringLiteral("no-rows");
    }
    return QStringLiteral("unknown");
}

// Whether the screen that owns the model is on display.
bool shown(const ShelfScreenModel *model)
{
    // The nearest item above the model decides, and items further up are not asked:
    // QQuickItem::isVisible() already counts hidden ancestors. An item that is in no window does
    // not count as shown.
    for (QObject *o = model->parent(); o; o = o->parent())
        if (auto *item = qobject_cast<QQuickItem *>(o))
            return item->isVisible() && item->window();
    return false;
}

// The same walk as in shown(), for the other screens' models.
template <typename Model>
bool shownModel(const Model *model)
{
    for (QObject *o = model->parent(); o; o = o->parent())
        if (auto *item = qobject_cast<QQuickItem *>(o))
            return item->isVisible() && item->window();
    return false;
}

// Two trees are involved: models hang on an item as QObject children, while the descent follows
// the visual children. A model below a plain QObject is therefore not found. An item's own models
// come before those of the items inside it, and out is appended to, not cleared.
template <typename Model>
void collectModels(QQuickItem *item, QList<Model *> &out)
{
    for (QObject *child : item->children())
        if (auto *model = qobject_cast<Model *>(child))
            out.append(model);
    for (QQuickItem *child : item->childItems())
        collectModels(child, out);
}

// The first settings model on display, in tree order. A hidden one, such as a screen covered by
// another, is passed over.
SettingsScreenModel *shownSettings(QQuickWindow *window)
{
    if (!window || !window->contentItem())
        return nullptr;
    QList<SettingsScreenModel *> found;
    collectModels(window->contentItem(), found);
    for (SettingsScreenModel *model : found)
        if (shownModel(model))
            return model;
    return nullptr;
}

} // namespace

ShelfProbe *ShelfProbe::installFromEnvironment()
{
    const QString path = qEnvironmentVariable("VELTRANE_PROBE");
    if (path.isEmpty())
        return nullptr;
    // The assignment inside the condition leaves window null when no top-level window is a Quick
    // window, because the last failed cast overwrites it.
    QQuickWindow *window = nullptr;
    for (QWindow *shown : QGuiApplication::topLevelWindows())
        if ((window = qobject_cast<QQuickWindow *>(shown)))
            break;
    // Without a Quick window the probe is still made, owned by the application, so that it can
    // write its "no window" line.
    return new ShelfProbe(path, window, window ? static_cast<QObject *>(window) : qApp);
}

namespace {

// Runs as the application object is made, before main() goes on to make
// the window: the probe is installed once the event loop starts, when the
// window main() made before it stands, as the shipped main() would have.
void installProbeOnStart()
{
    QTimer::singleShot(0, qApp, [] { ShelfProbe::installFromEnvironment(); });
}

} // namespace

// QCoreApplication's constructor calls the registered function, so linking this file in is enough
// and main() needs no call.
Q_COREAPP_STARTUP_FUNCTION(installProbeOnStart)

ShelfProbe::ShelfProbe(const QString &path, QQuickWindow *window, QObject *parent)
    : QObject(parent), m_file(path), m_window(window)
{
    // Fixes the origin before the first event is written. Where the start cannot be read from the
    // system, this call is the one that stands in for it.
    processStartUs();
    // Appending keeps the lines of earlier runs. A failed open gives only a warning, and the probe
    // carries on taking commands.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        qWarning("shelf probe: %s cannot be opened for writing", qPrintable(path));

    if (window) {
        // Discovery and change tracking run on the interface thread before
        // each frame; the two render-loop signals may come from the render
        // thread, which holds the interface thread still while it
        // synchronises.
        connect(window, &QQuickWindow::afterAnimating, this, [this] {
            // Letting go of a hidden model comes first, so that findModel() can adopt the shelf
            // now shown in the same frame.
            if (m_model && !shown(model()))
                adopt(nullptr);
            if (!m_model)
                findModel();
            if (m_awaitingSettings)
                findSettings();
            if (m_awaitingBook)
                findBookPage();
        });
        // A direct connection runs the slot inside the synchronisation, while the interface thread
        // is held; a queued one would run after it and could attach a later page to this frame.
        connect(
            window, &QQuickWindow::beforeSynchronizing, this,
            [this] {
                QMutexLocker locker(&m_lock);
                // The exchange empties the armed slot, so a mark belongs to one frame only. With
                // nothing newly armed, m_inFrame is left as it is, and a mark still waiting for
                // its swap is not lost.
                if (m_armed)
                    m_inFrame = std::exchange(m_armed, std::nullopt);
                if (m_bookArmed)
                    m_bookInFrame = std::exchange(m_bookArmed, std::nullopt);
            },
            Qt::DirectConnection);
        connect(
            window, &QQuickWindow::frameSwapped, this,
            [this] {
                // Taken before the lock and before queueing, so that a busy interface thread does
                // not add to the painted time.
                const std::int64_t now = monotonicUs();
                std::optional<PageMark> mark;
                std::optional<QString> book;
                {
                    QMutexLocker locker(&m_lock);
                    mark = std::exchange(m_inFrame, std::nullopt);
                    book = std::exchange(m_bookInFrame, std::nullopt);
                }
                // The write is queued to the interface thread, which owns the file; the time and
                // text travel by value.
                if (book) {
                    QMetaObject::invokeMethod(
                        this, [this, now, rest = *book] { write(QStringLiteral("book-page-painted"), rest, now); },
                        Qt::QueuedConnection);
                }
                if (!mark)
                    return;
                // A page of 50 rows out of 1234 whose digest is 255 gives "1234 50 rows
                // 00000000000000ff": the digest is padded to 16 digits.
                const QString rest = QStringLiteral("%1 %2 %3 %4")
                                         .arg(mark->total)
                                         .arg(mark->rows)
                                         .arg(stateName(mark->state))
                                         .arg(mark->ids, 16, 16, QLatin1Char('0'));
                const qint64 page = mark->page;
                QMetaObject::invokeMethod(
                    this,
                    [this, page, now, rest] {
                        // Built by hand because the page number stands before the times here,
                        // whereas write() puts them right after the event name.
                        const QString line = QStringLiteral("shelf-page-painted %1 %2 %3 %4")
                                                 .arg(page)
                                                 .arg((now - processStartUs()) / 1000)
                                                 .arg(now)
                                                 .arg(rest);
                        m_file.write(line.toUtf8() + '\n');
                        m_file.flush();
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    } else {
        writeNow(QStringLiteral("shelf-probe-error"), QStringLiteral("no window"));
    }

#ifdef Q_OS_UNIX
    // readInput() reads until nothing is left, which would block the interface thread on a
    // blocking descriptor. The existing flags are kept, and if they cannot be changed no notifier
    // is made and no commands are read.
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
        m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_input, &QSocketNotifier::activated, this, &ShelfProbe::readInput);
    }
#endif
    // Written last, when the signals and the input are connected, so a driver that waits for this
    // line can send commands at once.
    writeNow(QStringLiteral("shelf-probe-ready"));
}

ShelfProbe::~ShelfProbe() = default;

// The cast holds because adopt() is the only place that sets m_model, and it takes a
// ShelfScreenModel. Null once that model has been destroyed.
ShelfScreenModel *ShelfProbe::model() const
{
    return static_cast<ShelfScreenModel *>(m_model.data());
}

// The caller gives the time, since a painted frame is timed earlier and on another thread than its
// line is written. With the start at 1,000,000 us, an event at 1,250,000 reads "name 250 1250000".
// A null rest adds nothing, and the flush lets another process see the line immediately.
void ShelfProbe::write(const QString &event, const QString &rest, std::int64_t monoUs)
{
    QString line = event + QStringLiteral(" %1 %2").arg((monoUs - processStartUs()) / 1000).arg(monoUs);
    if (!rest.isNull())
        line += u' ' + rest;
    m_file.write(line.toUtf8() + '\n');
    m_file.flush();
}

void ShelfProbe::writeNow(const QString &event, const QString &rest)
{
    write(event, rest, monotonicUs());
}

// Adopts the first shelf model on display; when there is none, m_model stays as it was and the
// next frame tries again.
void ShelfProbe::findModel()
{
    if (!m_window || !m_window->contentItem())
        return;
    QList<ShelfScreenModel *> found;
    collectModels(m_window->contentItem(), found);
    for (ShelfScreenModel *model : found) {
        if (shown(model)) {
            adopt(model);
            return;
        }
    }
}

// Switches the probe to another model, or to none with nullptr. The old connections go first, and
// the forgotten m_shown makes the new model's current page count as new. The armed mark is dropped
// because it describes the old screen; m_inFrame stays, as its frame has already been
// synchronised.
void ShelfProbe::adopt(ShelfScreenModel *model)
{
    disconnect(m_modelConnection);
    disconnect(m_arrivalConnection);
    m_model = model;
    m_shown.reset();
    m_appliedSearch.reset();
    {
        QMutexLocker locker(&m_lock);
        m_armed.reset();
    }
    if (!model)
        return;
    // Search text the model already holds is the baseline and is not reported as newly applied;
    // this must be set before the viewChanged() call below.
    m_appliedSearch = model->searchText();
    m_modelConnection = connect(model, &ShelfScreenModel::viewChanged, this, &ShelfProbe::viewChanged);
    m_arrivalConnection = connect(model, &ShelfScreenModel::pageArriving, this, [this](qint64 offset) {
        // Pages count from 1: were kPageSize 50, offset 100 would be page 3.
        writeNow(QStringLiteral("shelf-page-ready"), QString::number(offset / ShelfScreenModel::kPageSize + 1));
    });
    // A page that arrived before the model was found has not been drawn yet:
    // discovery runs ahead of every frame.
    viewChanged();
}

// Polled before each frame while a "settings" command waits; an early return leaves the flag set
// for the next try. The line is written at once rather than after a swap, so it times the listing
// and not its painting.
void ShelfProbe::findSettings()
{
    SettingsScreenModel *settings = shownSettings(m_window);
    // The listing of the folders has stood once the recovered libraries show.
    if (!settings || !settings->availableLibrariesEntry()
        || settings->availableLibrariesEntry()->state().isLoading())
        return;
    m_awaitingSettings = false;
    writeNow(QStringLiteral("settings-shown"), QString::number(settings->rows().size()));
}

void ShelfProbe::findBookPage()
{
    if (!m_window || !m_window->contentItem())
        return;
    QList<BookDetailScreenModel *> found;
    collectModels(m_window->contentItem(), found);
    for (BookDetailScreenModel *model : found) {
        // Compares the id so that another book's page still in the tree is not taken for the one
        // asked for.
        if (model->bookId() != *m_awaitingBook || !shownModel(model))
            continue;
        const QString state = model->pageState();
        // Any other state ends the wait and is written in the line, so a reader must look at the
        // state too.
        if (state == QStringLiteral("loading"))
            return;
        {
            // Armed ahead of this frame's synchronisation, so the frame now being prepared carries
            // the mark. The text is built before m_awaitingBook is reset, since it reads the id
            // from it.
            QMutexLocker locker(&m_lock);
            m_bookArmed = QStringLiteral("%1 %2").arg(*m_awaitingBook).arg(state);
        }
        m_awaitingBook.reset();
        return;
    }
}

// Runs on the model's signal and once from adopt(). It reports an applied search, then arms a mark
// if the view differs from the last one seen.
void ShelfProbe::viewChanged()
{
    ShelfScreenModel *model = this->model();
    if (!model)
        return;
    // Checked ahead of the early return below, so a search that leaves the same rows is reported
    // as well.
    if (model->searchText() != m_appliedSearch) {
        m_appliedSearch = model->searchText();
        writeNow(QStringLiteral("shelf-search-applied"), model->searchText());
    }
    Shown now;
    now.state = int(model->pageState());
    const std::optional<ShelfPage> &page = model->shownPage();
    if (page) {
        // The address of the rows stands for the list's identity and is only compared, never read
        // through, which spares comparing the books. constData() does not detach the shared list.
        now.rows = page->books().constData();
        now.offset = page->offset();
        now.total = page->total();
    }
    if (m_shown == now)
        return;
    // Loading is remembered but not marked. Rows, then loading, then the same rows thus give two
    // marks; without the middle step the return would look like a repeated notice.
    m_shown = now;
    if (now.state == ShelfScreenModel::Loading)
        return;
    PageMark mark;
    mark.state = now.state;
    mark.total = page ? page->total() : 0;
    mark.rows = page ? page->books().size() : 0;
    if (page)
        mark.ids = pageDigest(page->books());
    // Without a page the model's own offset tells which page was asked for, while total, rows and
    // ids stay 0.
    mark.page = (page ? page->offset() : model->offset()) / ShelfScreenModel::kPageSize + 1;
    {
        // A mark not yet synchronised is replaced: two changes ahead of one frame give one painted
        // line, for the later.
        QMutexLocker locker(&m_lock);
        m_armed = mark;
    }
    // Nothing else may ask for a frame when the new page looks like the old.
    if (m_window)
        m_window->update();
}

void ShelfProbe::handleCommand(const QString &line)
{
    const QString command = line.trimmed();
    if (command.isEmpty())
        return;
    // Echoed before it is carried out, so its time is the starting point for measuring what the
    // command causes.
    writeNow(QStringLiteral("shelf-command"), command);
    const QString verb = command.section(u' ', 0, 0);
    if (verb == QStringLiteral("quit")) {
        QCoreApplication::quit();
        return;
    }
    // "library" and "back" come before the search for a shelf, because they act while another
    // screen covers it.
    if (verb == QStringLiteral("library")) {
        const QString id = command.section(u' ', 1).trimmed();
        SettingsScreenModel *settings = shownSettings(m_window);
        const QList<LibraryRow> rows = settings ? settings->rows() : QList<LibraryRow>();
        for (int i = 0; i < rows.size(); ++i) {
            if (rows[i].scope.id() == id) {
                settings->selectLibrary(i);
                return;
            }
        }
        writeNow(QStringLiteral("shelf-probe-error"),
                 settings ? QStringLiteral("no library %1 in the list").arg(id) : QStringLiteral("no settings screen is shown"));
        return;
    }
    if (verb == QStringLiteral("back")) {
        // Uses the context of the last "book" command. Before the first one, or once that context
        // is gone, nothing happens and no error is written.
        if (m_bookContext)
            m_bookContext->pop();
        return;
    }
    // A command can arrive between frames, before discovery has run.
    if (!m_model)
        findModel();
    ShelfScreenModel *model = this->model();
    if (verb == QStringLiteral("book")) {
        bool ok = false;
        const qint64 id = command.section(u' ', 1).trimmed().toLongLong(&ok);
        ScreenContext *context = model ? model->context() : nullptr;
        if (!ok || !context) {
            writeNow(QStringLiteral("shelf-probe-error"), QStringLiteral("no shelf screen to open the book from"));
            return;
        }
        // The wait is set before the push, and the update asks for a frame because findBookPage()
        // is polled only when frames are drawn.
        m_awaitingBook = id;
        m_bookContext = context;
        context->push(QStringLiteral("/book/%1").arg(id));
        if (m_window)
            m_window->update();
        return;
    }
    if (verb == QStringLiteral("settings")) {
        ScreenContext *context = model ? model->context() : nullptr;
        if (!context) {
            writeNow(QStringLiteral("shelf-probe-error"), QStringLiteral("no shelf screen to open the settings from"));
            return;
        }
        m_awaitingSettings = true;
        context->push(QStringLiteral("/settings"));
        if (m_window)
            m_window->update();
        return;
    }
    if (!model) {
        writeNow(QStringLiteral("shelf-probe-error"), QStringLiteral("no shelf screen is shown"));
        return;
    }
    if (verb == QStringLiteral("page")) {
        bool ok = false;
        const qint64 page = command.section(u' ', 1).trimmed().toLongLong(&ok);
        // The jump is begun before the number is checked, since it supplies the page count. Each
        // path must then finish it with its token: "page 7" of 5 finishes with an empty value and
        // reports "no page 7 of 5".
        const QVariantMap jump = model->beginPageJump();
        const int token = jump.value(QStringLiteral("token")).toInt();
        const qint64 pages = jump.value(QStringLiteral("pages")).toLongLong();
        if (!ok || page < 1 || page > pages) {
            model->finishPageJump(token, QVariant());
            writeNow(QStringLiteral("shelf-probe-error"), QStringLiteral("no page %1 of %2").arg(page).arg(pages));
            return;
        }
        model->finishPageJump(token, page);
    } else if (verb == QStringLiteral("search")) {
        // Everything after "search " is the text, blanks included.
        QString text = line;
        // Works on the raw line, as trimming would lose trailing blanks of the text; only carriage
        // returns of CRLF input are cut off.
        while (text.endsWith(u'\r'))
            text.chop(1);
        // Six is the length of "search", and one more character skips the separating blank:
        // "search a b " gives "a b ". A bare "search" has nothing after it and clears the field.
        const qsizetype start = text.indexOf(QStringLiteral("search")) + 6;
        model->setSearchFieldText(start < text.size() ? text.mid(start + 1) : QString());
    } else {
        writeNow(QStringLiteral("shelf-probe-error"), QStringLiteral("unknown command"));
    }
}

// Empties the descriptor on each notice. A negative result, as when no more data is waiting, ends
// the loop until the next notice.
void ShelfProbe::readInput()
{
#ifdef Q_OS_UNIX
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            m_pendingInput.append(buffer, n);
            continue;
        }
        // A descriptor at its end stays readable, so a notifier left enabled would fire without
        // pause.
        if (n == 0 && m_input) // end of input: nothing more will come
            m_input->setEnabled(false);
        break;
    }
    qsizetype end;
    // Only whole lines are run: "page 2\nsea" runs "page 2" and keeps "sea" until the rest
    // arrives. Decoding by line also keeps a UTF-8 character split between two reads intact. The
    // line leaves the buffer before it is handled.
    while ((end = m_pendingInput.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pendingInput.left(end));
        m_pendingInput.remove(0, end + 1);
        handleCommand(line);
    }
#endif
}

} // namespace veltrane
