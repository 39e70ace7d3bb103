// veltrane_device: the whole application, as main() runs it (registry, root
// view, router), in a process of its own, driven by a test through JSON
// lines on stdin and stdout. One process is one device: the account
// generation is process-wide, and a restart or a SIGKILL must be real.
//
// Its stores persist in the documents folder across restarts: the real
// sealed settings file with its key in a file-backed test keyring, and the
// real library files. The commands and their answers are described in
// tests/support/device_process.h; stdout carries nothing but the answers
// (one line each), stderr carries Qt's messages.
#include "app/library_bootstrap_model.h"
#include "app/qml_engine_setup.h"
#include "app/router.h"
#include "app/veltrane_app_model.h"
#include "data/account/auth_controller.h"
#include "data/books/book_repository.h"
#include "data/covers/cover_asset_store.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/graph/provider_entries.h"
#include "data/api/api_exception.h"
#include "data/models/book.h"
#include "data/movements/movement_service.h"
#include "data/settings/settings_store.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_controller.h"
#include "data/sync/sync_service.h"
#include "features/feature_routes.h"
#include "features/movements/movement_editor.h"
#include "platform/https_policy.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "providers/whole_run.h"
#include "providers/sync_facet.h"
#include "providers/theme_facet.h"
#include "support/device_keyring.h"
#include "support/outbox.h"
#include "support/ui/accessibility_probe.h"
#include "theme/app_theme.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCommandLineParser>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unistd.h>

using namespace std::chrono_literals;

namespace veltrane::device {

namespace {

// --- QML warnings -------------------------------------------------------------

struct WarningLog {
    // Guards pending, because Qt calls a message handler on whichever thread logs the message.
    QMutex mutex;
    // The QML warnings since the last answer. recordingHandler adds to them and takeWarnings
    // empties them.
    QStringList pending;
    // The handler that was in place before main installed recordingHandler. Each message is passed
    // on to it, so recording a warning does not keep it from stderr.
    QtMessageHandler previous = nullptr;
};

WarningLog &warningLog()
{
    static auto *log = new WarningLog; // messages can come while statics go
    return *log;
}

bool startsWith(const char *text, const char *prefix)
{
    // The text may be null: a message logged without context has no file name.
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Counts a message as QML's when its category is qml or js, or when its source file is a qrc: or
// file: URL, the form in which the engine names a QML file. Warnings and criticals among these are
// kept for the next answer; debug output is not.
void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const char *category = context.category;
    const bool qml = (category && (std::strcmp(category, "qml") == 0 || std::strcmp(category, "js") == 0)) ||
                     startsWith(context.file, "qrc:") || startsWith(context.file, "file:");
    if (qml && (type == QtWarningMsg || type == QtCriticalMsg)) {
        WarningLog &log = warningLog();
        QMutexLocker lock(&log.mutex);
        log.pending.append(message);
    }
    // Outside the block above, so the lock is released before the other handler runs.
    warningLog().previous(type, context, message);
}

QStringList takeWarnings()
{
    WarningLog &log = warningLog();
    QMutexLocker lock(&log.mutex);
    QStringList out;
    // Swapping under the lock hands each warning out once, so it fails one answer and not the ones
    // after it.
    out.swap(log.pending);
    return out;
}

// --- helpers ------------------------------------------------------------------

QJsonObject toQJson(const Json &json)
{
    // Goes through text, since the two JSON types share no other form. A value that is not an
    // object comes out as an empty object.
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object();
}

// Converts through compact text. QJsonDocument carries only an object or an array at its top, so
// any other value needs the detour at the end: 5 becomes the text [5], is parsed as an array, and
// element 0 gives 5 back.
Json fromQJson(const QJsonValue &value)
{
    if (value.isObject())
        return Json::parse(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString());
    if (value.isArray())
        return Json::parse(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString());
    // A scalar: wrapped so QJsonDocument can carry it.
    QJsonArray wrapped{value};
    return Json::parse(QJsonDocument(wrapped).toJson(QJsonDocument::Compact).toStdString())[0];
}

// Raised for a request that cannot be carried out. runOne catches it and answers with ok false and
// this message, so the process goes on to the next command.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Treats an empty string and a value of another type like a missing member, because toString()
// gives an empty string for all three: {"key": 5} fails just as {} does.
QString requiredString(const QJsonObject &args, const char *key)
{
    const QString value = args.value(QLatin1String(key)).toString();
    if (value.isEmpty())
        throw CommandError(QStringLiteral("missing \"%1\"").arg(QLatin1String(key)));
    return value;
}

// --- the device ---------------------------------------------------------------

struct Device {
    QString documents;
    // Borrowed: main's inner block owns the registry and clears this pointer when the event loop
    // has ended.
    ProviderRegistry *registry = nullptr;
    QQmlApplicationEngine *engine = nullptr;
    // The window loadRootView returned. mainWindow falls back on it when none of the engine's root
    // objects is a window.
    QQuickWindow *window = nullptr;
    // Commands that were read but not started yet, in the order they came.
    std::deque<QJsonObject> queue;
    // True from the moment pump starts a command until its answer is written. It keeps commands
    // from overlapping while one is suspended or runs a nested event loop.
    bool busy = false;
    // Bytes read so far without their newline: a command split over two reads waits here for its
    // rest.
    QByteArray input;
    // Set by the quit command or by the end of stdin; from then on pump starts nothing more.
    bool quitting = false;
};

void writeLine(const QJsonObject &answer)
{
    // Compact JSON contains no raw newline, since one inside a string is escaped, so the newline
    // added here marks the end of the answer.
    const QByteArray line = QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // stdout to a pipe is buffered in blocks; without the flush the answer would stay here while
    // the test waits for it.
    std::fflush(stdout);
}

// The window the user sees: the root view's (the bootstrap may replace it).
QQuickWindow *mainWindow(Device &d)
{
    for (QObject *root : d.engine->rootObjects())
        if (auto *window = qobject_cast<QQuickWindow *>(root))
            return window;
    return d.window;
}

// Depth first, each item before its children. This order is what the "index" of a selector counts
// in, and it decides which match is the first.
void collect(QQuickItem *item, QList<QQuickItem *> &out)
{
    out.append(item);
    for (QQuickItem *child : item->childItems())
        collect(child, out);
}

// isVisible() already takes hidden parents into account, while opacity() and the size are the
// item's own. An item of no width or height counts as hidden, as it could not be clicked.
bool shown(QQuickItem *item)
{
    return item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
}

// A user scrolls to what they click: each scrolling page around the item
// moves until the item's centre shows in it.
void scrollIntoView(QQuickItem *item)
{
    // From the inside out, so that with nested pages the inner one has moved before the item's
    // place in the outer one is worked out.
    for (QQuickItem *view = item->parentItem(); view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable"))
            continue;
        auto *content = view->property("contentItem").value<QQuickItem *>();
        if (!content)
            continue;
        // In the content's coordinates, the same ones contentY is given in, so the two can be
        // compared directly.
        const QPointF centre = item->mapToItem(content, QPointF(item->width() / 2, item->height() / 2));
        // The furthest a page scrolls. With 2000 of content in a view 800 high it is 1200: a
        // centre at 1500 moves contentY to 1500 - 400 = 1100, and one at 1900 would give 1500 and
        // is held at 1200. Content shorter than the view gives 0.
        const qreal maxY = std::max<qreal>(0, view->property("contentHeight").toReal() - view->height());
        const qreal contentY = view->property("contentY").toReal();
        if (centre.y() < contentY || centre.y() > contentY + view->height())
            view->setProperty("contentY", std::clamp<qreal>(centre.y() - view->height() / 2, 0, maxY));
    }
    // Lets the move take effect before the caller works out where to click. Input may be read in
    // here as well; busy keeps pump from starting another command meanwhile.
    if (item->window())
        QCoreApplication::processEvents();
}

// An item without a text property gives an empty string, so a text selector, which is tested only
// when it is not empty, does not match it.
QString textOf(QQuickItem *item)
{
    const QVariant text = item->property("text");
    return text.isValid() ? text.toString() : QString();
}

// The visible items that match a selector: {"objectName"} (or the start of
// one, {"objectNamePrefix"}), {"name"} (the accessible name) or {"text"} (the
// text property), any of them together.
QList<QQuickItem *> matching(Device &d, const QJsonObject &args)
{
    QQuickWindow *window = mainWindow(d);
    if (!window)
        throw CommandError(QStringLiteral("no window"));
    // A selector that is absent, or empty, reads as an empty string and its test below is skipped.
    // With none of the four given every shown item would match, which is why that is refused.
    const QString objectName = args.value(QLatin1String("objectName")).toString();
    const QString name = args.value(QLatin1String("name")).toString();
    const QString text = args.value(QLatin1String("text")).toString();
    const QString prefix = args.value(QLatin1String("objectNamePrefix")).toString();
    if (objectName.isEmpty() && name.isEmpty() && text.isEmpty() && prefix.isEmpty())
        throw CommandError(QStringLiteral("give objectName, objectNamePrefix, name or text"));
    QList<QQuickItem *> all;
    collect(window->contentItem(), all);
    QList<QQuickItem *> out;
    for (QQuickItem *item : std::as_const(all)) {
        if (!shown(item))
            continue;
        if (!objectName.isEmpty() && item->objectName() != objectName)
            continue;
        if (!prefix.isEmpty() && !item->objectName().startsWith(prefix))
            continue;
        if (!text.isEmpty() && textOf(item) != text)
            continue;
        if (!name.isEmpty() && test::AccessibilityProbe::name(item) != name)
            continue;
        out.append(item);
    }
    return out;
}

// Takes the first match unless "index" names another, so several matches are no error. The message
// carries the selector and the count: index 2 with two matches fails and says 2 found.
QQuickItem *oneItem(Device &d, const QJsonObject &args)
{
    const QList<QQuickItem *> items = matching(d, args);
    const int index = args.value(QLatin1String("index")).toInt(0);
    if (index < 0 || index >= items.size())
        throw CommandError(QStringLiteral("no visible item matches %1 (%2 found)")
                               .arg(QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)))
                               .arg(items.size()));
    return items[index];
}

QJsonObject describe(QQuickItem *item)
{
    // Scene coordinates, which are those of the window's content, so boxes of items under
    // different parents can be compared.
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return {{"objectName", item->objectName()},
            {"text", textOf(item)},
            {"name", test::AccessibilityProbe::name(item)},
            {"x", box.x()},
            {"y", box.y()},
            {"width", box.width()},
            {"height", box.height()},
            {"enabled", item->isEnabled()}};
}

// Finds the model through the visible item named veltrane-app. The result is null while there is
// no such item, for instance when another view is on show, so callers have to test it.
VeltraneAppModel *appModel(Device &d)
{
    QQuickWindow *window = mainWindow(d);
    if (!window)
        return nullptr;
    QList<QQuickItem *> all;
    collect(window->contentItem(), all);
    for (QQuickItem *item : std::as_const(all))
        if (item->objectName() == QLatin1String("veltrane-app") && item->isVisible())
            if (auto *model = item->property("model").value<VeltraneAppModel *>())
                return model;
    return nullptr;
}

// Throws when no library is open, so callers need no null test. They keep the returned pointer in
// their coroutine's frame, which keeps the database alive while they wait for its job, even if the
// library is switched meanwhile.
std::shared_ptr<AppDatabase> database(Device &d)
{
    std::shared_ptr<AppDatabase> db = d.registry->facet<LibraryFacet>().database();
    if (!db)
        throw CommandError(QStringLiteral("no library is open"));
    return db;
}

// An empty string stands for no library: the scope has no value yet or has failed without one.
QString scopeId(Device &d)
{
    const auto &scope = d.registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    return scope.hasValue() ? scope.value().id() : QString();
}

QJsonObject bookJson(const Book &book)
{
    QJsonObject out = toQJson(book.toJson());
    out.insert(QStringLiteral("ownership"), enumName(book.ownershipState));
    return out;
}

QJsonObject failureJson(const std::exception_ptr &error)
{
    QJsonObject out{{"ok", false}, {"error", errorText(error)}};
    try {
        // Throwing the error again is the way to learn its type from an exception_ptr. An
        // ApiException adds its status and code where it has them; any other type ends in the
        // empty catch, as ok and error are already filled in.
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        if (e.statusCode())
            out.insert(QStringLiteral("status"), *e.statusCode());
        if (e.error())
            out.insert(QStringLiteral("code"), *e.error());
    } catch (...) {
    }
    return out;
}

// Answers "none" where there is no controller. Loading is tested before the error, so a state that
// is loading reads as running whatever else it holds; sent and received appear only once there is
// a result.
QJsonObject syncStateJson(Device &d)
{
    SyncController *controller = d.registry->facet<SyncFacet>().syncController();
    if (!controller)
        return {{"sync", "none"}};
    const SyncController::State &state = controller->state();
    QJsonObject out{{"sync", state.isLoading() ? "running" : state.hasError() ? "failed" : "idle"},
                    {"runCalls", qint64(controller->runCalls())},
                    {"passes", qint64(controller->passesStarted())}};
    if (state.hasError())
        out.insert(QStringLiteral("error"), errorText(state.error()));
    if (state.hasValue() && state.value()) {
        out.insert(QStringLiteral("sent"), state.value()->sent);
        out.insert(QStringLiteral("received"), state.value()->received);
    }
    return out;
}

// Each character as one key press and release carrying its text, which is
// what a text field inserts (QTest has no keyClicks for a QWindow).
void typeText(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text) {
        // Qt's key codes for letters and digits equal the ASCII code of the upper-case character,
        // so 'a' becomes 'A' and thus Key_A, and '7' is Key_7. Anything else, such as an accented
        // letter, goes as Key_unknown; its text still carries the character.
        const Qt::Key key = c.isLetterOrNumber() && c.unicode() < 128 ? Qt::Key(c.toUpper().unicode())
                            : c == u' '                               ? Qt::Key_Space
                                                                      : Qt::Key_unknown;
        const Qt::KeyboardModifiers modifiers = c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier;
        QKeyEvent press(QEvent::KeyPress, key, modifiers, QString(c));
        // sendEvent delivers before it returns, so each character is handled before the next one
        // is made.
        QGuiApplication::sendEvent(window, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, QString(c));
        QGuiApplication::sendEvent(window, &release);
    }
}

// --- commands -----------------------------------------------------------------

QCoro::Task<QJsonObject> waitFor(Device *d, QJsonObject args)
{
    const auto limit = std::chrono::milliseconds(args.value(QLatin1String("timeoutMs")).toInt(10000));
    const bool gone = args.value(QLatin1String("gone")).toBool(false);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looks before it tests the deadline, so an item that is already there is answered at
        // once, and even a timeoutMs of 0 gets one look.
        const QList<QQuickItem *> items = matching(*d, args);
        if (gone ? items.isEmpty() : !items.isEmpty())
            co_return gone ? QJsonObject{} : describe(items.first());
        if (std::chrono::steady_clock::now() > deadline)
            throw CommandError(QStringLiteral("timed out after %1 ms waiting for %2%3")
                                   .arg(limit.count())
                                   .arg(gone ? QStringLiteral("the end of ") : QString())
                                   .arg(QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))));
        // Suspends instead of blocking: the interface needs the event loop to reach the state that
        // is waited for.
        co_await QCoro::sleepFor(20ms);
    }
}

QCoro::Task<QJsonObject> waitForLibrary(Device *d, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto &scope = d->registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        // All three are needed: a settled scope alone does not mean that the database and the
        // repository on it can be used yet.
        if (scope.isSettled() && d->registry->facet<LibraryFacet>().database() && d->registry->facet<BooksFacet>().bookRepository())
            co_return QJsonObject{{"library", scopeId(*d)}, {"database", d->registry->facet<LibraryFacet>().database()->file()}};
        // Giving up is an answer and not an error: library is null, and runOne still adds ok true.
        // A scope that has failed ends the wait early.
        if (scope.hasError() || std::chrono::steady_clock::now() > deadline)
            co_return QJsonObject{{"library", QJsonValue()}};
        co_await QCoro::sleepFor(10ms);
    }
}

// One pass: through the sync controller, as "Sync now" runs it, where the
// controller runs passes; otherwise through the library's sync service.
QCoro::Task<QJsonObject> runSync(Device *d)
{
    // A QPointer, because the controller can be destroyed while this coroutine sleeps. It then
    // reads as null, and so it is tested again after each wait.
    QPointer<SyncController> controller = d->registry->facet<SyncFacet>().syncController();
    if (controller) {
        // The application's own pass goes first; one pass at a time.
        while (controller && controller->state().isLoading())
            co_await QCoro::sleepFor(10ms);
        // Tells whether run() really began a pass. It turns true when the state is seen loading;
        // if that does not happen, the code goes on to the service below.
        bool ran = false;
        // Ends the connection when this block is left. It is declared after ran and so destroyed
        // before it, which keeps the lambda from writing to a variable that is gone.
        QObject guard;
        QObject::connect(controller.data(), &SyncController::stateChanged, &guard, [&ran, controller] {
            if (controller && controller->state().isLoading())
                ran = true;
        });
        co_await controller->run();
        // run() may return while a pass is still going, so the result is read only when the state
        // has stopped loading.
        while (controller && controller->state().isLoading())
            co_await QCoro::sleepFor(10ms);
        if (ran && controller) {
            const SyncController::State &state = controller->state();
            if (state.hasError())
                co_return failureJson(state.error());
            QJsonObject out{{"via", "controller"}};
            if (state.hasValue() && state.value()) {
                out.insert(QStringLiteral("sent"), state.value()->sent);
                out.insert(QStringLiteral("received"), state.value()->received);
                if (state.value()->coverWarning)
                    out.insert(QStringLiteral("coverWarning"), *state.value()->coverWarning);
            }
            co_return out;
        }
    }
    const std::shared_ptr<SyncService> service = d->registry->facet<SyncFacet>().syncServiceProvider()->value();
    if (!service)
        throw CommandError(QStringLiteral("no library is open"));
    try {
        auto pass = service->sync();
        const SyncResult result = co_await std::move(pass);
        QJsonObject out{{"via", "service"}, {"sent", result.sent}, {"received", result.received}};
        if (result.coverWarning)
            out.insert(QStringLiteral("coverWarning"), *result.coverWarning);
        co_return out;
    } catch (...) {
        // A failed pass answers with the server's status and code, like one that failed through
        // the controller.
        co_return failureJson(std::current_exception());
    }
}

// Tries the commands in turn. A branch returns just its own members, and runOne adds ok and id; a
// branch that cannot do its work throws. The command is taken by value, because it must live in
// the coroutine's frame while the branch waits.
QCoro::Task<QJsonObject> handle(Device *d, QJsonObject command)
{
    const QString cmd = command.value(QLatin1String("cmd")).toString();
    const QJsonObject args = command;

    if (cmd == QLatin1String("ping"))
        co_return QJsonObject{};

    if (cmd == QLatin1String("state")) {
        QJsonObject out{{"library", scopeId(*d)}};
        // Being signed in takes a value that holds an account. A settled state without one is
        // signed out: auth says settled and signedIn is false.
        const AuthController::State &auth = d->registry->facet<AccountFacet>().authController()->state();
        out.insert(QStringLiteral("signedIn"), auth.hasValue() && auth.value().has_value());
        out.insert(QStringLiteral("auth"),
                   auth.isLoading() ? "loading" : auth.hasError() ? "failed" : "settled");
        if (auth.hasValue() && auth.value()) {
            out.insert(QStringLiteral("userId"), auth.value()->userId);
            out.insert(QStringLiteral("apiBase"), auth.value()->apiBase);
        }
        if (VeltraneAppModel *model = appModel(*d))
            out.insert(QStringLiteral("route"), model->router()->currentLocation());
        // Merged into the same flat answer. A failed pass therefore adds an error member although
        // ok is still true, since the state command itself succeeded.
        const QJsonObject sync = syncStateJson(*d);
        for (auto it = sync.begin(); it != sync.end(); ++it)
            out.insert(it.key(), it.value());
        co_return out;
    }

    if (cmd == QLatin1String("library")) {
        auto waiting = waitForLibrary(d, std::chrono::milliseconds(args.value(QLatin1String("timeoutMs")).toInt(20000)));
        co_return co_await std::move(waiting);
    }

    if (cmd == QLatin1String("navigate")) {
        VeltraneAppModel *model = appModel(*d);
        if (!model)
            throw CommandError(QStringLiteral("no application view is shown"));
        const QString route = requiredString(args, "route");
        if (args.value(QLatin1String("replace")).toBool(false))
            model->router()->go(route);
        else
            model->router()->push(route);
        // Read back from the router, so the answer tells where the application is and not what was
        // asked for.
        co_return QJsonObject{{"route", model->router()->currentLocation()}};
    }

    if (cmd == QLatin1String("back")) {
        VeltraneAppModel *model = appModel(*d);
        // Without an application view this answers popped false, where navigate fails.
        co_return QJsonObject{{"popped", model && model->router()->pop()}};
    }

    if (cmd == QLatin1String("find")) {
        // No match gives an empty list here, while text and click fail on it through oneItem.
        QJsonArray items;
        for (QQuickItem *item : matching(*d, args))
            items.append(describe(item));
        co_return QJsonObject{{"items", items}};
    }

    if (cmd == QLatin1String("text"))
        co_return describe(oneItem(*d, args));

    if (cmd == QLatin1String("click")) {
        QQuickItem *item = oneItem(*d, args);
        // With "press" the item's accessibility action is used, which needs no position on screen.
        // Otherwise a mouse click goes to the window at the item's centre, so whatever lies on top
        // there receives it.
        if (args.value(QLatin1String("press")).toBool(false)) {
            if (!test::AccessibilityProbe::press(item))
                throw CommandError(QStringLiteral("the item offers no press action"));
        } else {
            // Must come before the centre is mapped, since scrolling moves the item within the
            // window.
            scrollIntoView(item);
            const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            QTest::mouseClick(item->window(), Qt::LeftButton, {}, centre.toPoint());
        }
        co_return QJsonObject{};
    }

    if (cmd == QLatin1String("type")) {
        QQuickWindow *window = mainWindow(*d);
        // Without any selector the keys go to whatever has the focus already.
        if (args.contains(QLatin1String("objectName")) || args.contains(QLatin1String("name")) ||
            args.contains(QLatin1String("target"))) {
            // "text" is what to type here, never a selector.
            QJsonObject selector = args.value(QLatin1String("target")).toObject();
            // A "target" object is used as it stands, so it can also select by text. Without it
            // just these three members are copied; passing all the arguments on would make the
            // text to type a condition the item had to meet.
            if (selector.isEmpty()) {
                for (const char *key : {"objectName", "name", "index"})
                    if (args.contains(QLatin1String(key)))
                        selector.insert(QLatin1String(key), args.value(QLatin1String(key)));
            }
            QQuickItem *item = oneItem(*d, selector);
            item->forceActiveFocus(Qt::OtherFocusReason);
            if (args.value(QLatin1String("clear")).toBool(false)) {
                // As a user would: select everything, then delete it.
                QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClick(window, Qt::Key_Backspace);
            }
        }
        // An empty text counts as missing and is an error, also after "clear".
        typeText(window, requiredString(args, "text"));
        co_return QJsonObject{};
    }

    if (cmd == QLatin1String("key")) {
        static const QHash<QString, Qt::Key> keys = {
            {QStringLiteral("Return"), Qt::Key_Return}, {QStringLiteral("Enter"), Qt::Key_Enter},
            {QStringLiteral("Escape"), Qt::Key_Escape}, {QStringLiteral("Tab"), Qt::Key_Tab},
            {QStringLiteral("Backspace"), Qt::Key_Backspace}, {QStringLiteral("Delete"), Qt::Key_Delete},
            {QStringLiteral("Up"), Qt::Key_Up}, {QStringLiteral("Down"), Qt::Key_Down},
            {QStringLiteral("Left"), Qt::Key_Left}, {QStringLiteral("Right"), Qt::Key_Right},
            {QStringLiteral("Space"), Qt::Key_Space}, {QStringLiteral("A"), Qt::Key_A},
        };
        const QString name = requiredString(args, "key");
        // Tested before the look-up below, because value() on a QHash gives a default key for an
        // unknown name instead of failing.
        if (!keys.contains(name))
            throw CommandError(QStringLiteral("unknown key ") + name);
        Qt::KeyboardModifiers modifiers;
        // Other modifier names are passed over without an error.
        for (const QJsonValue &m : args.value(QLatin1String("modifiers")).toArray()) {
            if (m.toString() == QLatin1String("ctrl"))
                modifiers |= Qt::ControlModifier;
            else if (m.toString() == QLatin1String("shift"))
                modifiers |= Qt::ShiftModifier;
            else if (m.toString() == QLatin1String("alt"))
                modifiers |= Qt::AltModifier;
        }
        QTest::keyClick(mainWindow(*d), keys.value(name), modifiers);
        co_return QJsonObject{};
    }

    if (cmd == QLatin1String("wait")) {
        auto waiting = waitFor(d, args);
        co_return co_await std::move(waiting);
    }

    if (cmd == QLatin1String("theme")) {
        // Published at once; the view cross-fades to it (a screenshot's
        // settle time covers the fade).
        d->registry->facet<ThemeFacet>().setThemeMode(themeModeFromName(requiredString(args, "mode")));
        co_return QJsonObject{};
    }

    if (cmd == QLatin1String("resize")) {
        QQuickWindow *window = mainWindow(*d);
        window->resize(args.value(QLatin1String("width")).toInt(1280), args.value(QLatin1String("height")).toInt(800));
        co_return QJsonObject{};
    }

    if (cmd == QLatin1String("screenshot")) {
        QQuickWindow *window = mainWindow(*d);
        // A new frame first, and what animates settles.
        bool swapped = false;
        // Lives on this thread, so a frameSwapped emitted by a render thread is queued to it and
        // the flag is written and read on one thread. Destroyed before the flag, it also ends the
        // connection in time.
        QObject guard;
        QObject::connect(window, &QQuickWindow::frameSwapped, &guard, [&swapped] { swapped = true; });
        window->update();
        // A window that draws no frame does not hold the command up: after ten seconds the picture
        // is taken anyway.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!swapped && std::chrono::steady_clock::now() < deadline)
            co_await QCoro::sleepFor(10ms);
        co_await QCoro::sleepFor(std::chrono::milliseconds(args.value(QLatin1String("settleMs")).toInt(400)));
        const QString path = requiredString(args, "path");
        const QImage image = window->grabWindow();
        if (image.isNull() || !image.save(path))
            throw CommandError(QStringLiteral("could not save the window's picture to ") + path);
        co_return QJsonObject{{"path", path}, {"width", image.width()}, {"height", image.height()}};
    }

    if (cmd == QLatin1String("warnings")) {
        // Answered with what came; the dispatcher takes them first.
        co_return QJsonObject{};
    }

    // --- data through the registry
    if (cmd == QLatin1String("copies")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        // The statement belongs to the connection, so its rows are read within the job; what comes
        // back is a plain list of books.
        auto job = db->run([](Connection &c) {
            Statement s = c.query("SELECT * FROM books ORDER BY id");
            return BooksTable::readAll(s);
        });
        const QList<Book> books = co_await toTask(std::move(job));
        QJsonArray list;
        for (const Book &book : books)
            list.append(bookJson(book));
        co_return QJsonObject{{"copies", list}};
    }

    if (cmd == QLatin1String("addCopy")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        const QString title = requiredString(args, "title");
        // Insert and read-back share one transaction, so the new row is certain to be there when
        // its uuid is asked for. The title is captured by value, because the job runs apart from
        // this coroutine.
        auto job = db->transaction([title](Connection &c) {
            const qint64 id = BookRepository::insertCopy(c, BooksCompanion::insert(title, BookList::library, true));
            return BooksTable::getById(c, id)->uuid;
        });
        const QString uuid = co_await toTask(std::move(job));
        co_return QJsonObject{{"uuid", uuid}};
    }

    if (cmd == QLatin1String("edit")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        const QString uuid = requiredString(args, "uuid");
        const Json patch = fromQJson(args.value(QLatin1String("patch")));
        // The answer's "changed" is applyPatch's own result, so a test can tell an edit that did
        // something from one that did not.
        auto job = db->transaction([uuid, patch](Connection &c) { return BookRepository::applyPatch(c, uuid, patch); });
        const bool changed = co_await toTask(std::move(job));
        co_return QJsonObject{{"changed", changed}};
    }

    if (cmd == QLatin1String("loan")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        const QString uuid = requiredString(args, "uuid");
        MovementDetails details;
        details.eventAt = QDateTime::currentDateTime();
        details.destination = args.value(QLatin1String("destination")).toString(QStringLiteral("a friend"));
        auto job = db->transaction([uuid, details](Connection &c) {
            return MovementService::recordMovement(c, uuid, OwnershipState::loaned, details);
        });
        const QString eventId = co_await toTask(std::move(job));
        co_return QJsonObject{{"eventId", eventId}};
    }

    // The movement editor for a copy, over the page on show, as the book
    // page opens it ("Track"); answers once the dialog is up.
    if (cmd == QLatin1String("trackCopy")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        const QString uuid = requiredString(args, "uuid");
        auto job = db->run([uuid](Connection &c) { return BooksTable::getByUuid(c, uuid); });
        const std::optional<Book> book = co_await toTask(std::move(job));
        if (!book)
            throw CommandError(QStringLiteral("no copy %1").arg(uuid));
        // Takes the context of the first shown item whose "context" property holds one. Items
        // without that property, or with one of another type, convert to null and the search goes
        // on; if nothing fits, it stays null.
        ScreenContext *context = nullptr;
        if (QQuickWindow *window = mainWindow(*d)) {
            QList<QQuickItem *> items;
            collect(window->contentItem(), items);
            for (QQuickItem *item : items)
                if (shown(item) && (context = item->property("context").value<ScreenContext *>()))
                    break;
        }
        if (!context)
            throw CommandError(QStringLiteral("no page with a screen context is shown"));
        // Not awaited: the command answers without waiting for the editor's task to end, and a
        // failure in that task becomes a logged warning.
        detach(showMovementEditor(context, *book), warnOnFailure(QStringLiteral("Movement editor")));
        co_return QJsonObject{};
    }

    if (cmd == QLatin1String("setCover")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        const std::shared_ptr<CoverAssetStore> covers = d->registry->facet<BooksFacet>().coverAssetStore();
        if (!covers)
            throw CommandError(QStringLiteral("no cover folder"));
        const QString uuid = requiredString(args, "uuid");
        // Three steps in a fixed order: the file is staged as a draft, the draft is committed, and
        // then the copy's row is pointed at the committed reference. The row is written last so
        // that it does not name a cover that is still a draft.
        auto staging = covers->stageFile(requiredString(args, "file"));
        const QString draft = co_await std::move(staging);
        auto committing = covers->commitDraft(draft);
        const QString reference = co_await std::move(committing);
        const Json patch = {{"localCoverPath", toStd(reference)}};
        auto job = db->transaction([uuid, patch](Connection &c) { return BookRepository::applyPatch(c, uuid, patch); });
        co_await toTask(std::move(job));
        co_return QJsonObject{{"reference", reference}};
    }

    if (cmd == QLatin1String("cover")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        const std::shared_ptr<CoverAssetStore> covers = d->registry->facet<BooksFacet>().coverAssetStore();
        const QString uuid = requiredString(args, "uuid");
        // A copy that does not exist and a copy without a cover both give no reference, which is
        // answered as null and not as an error.
        auto job = db->run([uuid](Connection &c) {
            const auto book = BooksTable::getByUuid(c, uuid);
            return book ? book->localCoverPath : std::nullopt;
        });
        const std::optional<QString> reference = co_await toTask(std::move(job));
        QJsonObject out{{"reference", reference ? QJsonValue(*reference) : QJsonValue()}};
        if (reference && covers) {
            // Looks at the file itself and not just at the row: a reference whose file is missing
            // shows as exists false with no sha256.
            QFile file(covers->resolvePath(*reference));
            out.insert(QStringLiteral("exists"), file.exists());
            if (file.open(QIODevice::ReadOnly))
                out.insert(QStringLiteral("sha256"), sha256Hex(file.readAll()));
        }
        co_return out;
    }

    if (cmd == QLatin1String("outbox")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        // The uuids and their rows are read in one job, so no other job of this database comes
        // between the two queries.
        auto job = db->run([](Connection &c) {
            QList<std::pair<QString, test::OutboxRow>> rows;
            const auto uuids = c.queryList("SELECT DISTINCT uuid FROM sync_outbox ORDER BY uuid",
                                           [](Statement &s) { return s.text(0); });
            for (const QString &uuid : uuids)
                for (const test::OutboxRow &row : test::readOutbox(c, uuid))
                    rows.append({uuid, row});
            return rows;
        });
        const auto rows = co_await toTask(std::move(job));
        // A row whose patch is not a JSON object is listed with an empty one, so the member is
        // there for every row.
        QJsonArray list;
        for (const auto &[uuid, row] : rows)
            list.append(QJsonObject{{"uuid", uuid},
                                    {"mutationId", row.mutationId},
                                    {"baseRevision", row.baseRevision},
                                    {"kind", row.kind},
                                    {"frozen", row.frozen},
                                    {"blocked", row.blocked},
                                    {"patch", toQJson(row.patch.is_object() ? row.patch : Json::object())}});
        co_return QJsonObject{{"rows", list}};
    }

    if (cmd == QLatin1String("conflicts")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        auto job = db->run([](Connection &c) { return BookSyncStore::conflicts(c); });
        const QList<Json> conflicts = co_await toTask(std::move(job));
        QJsonArray list;
        for (const Json &conflict : conflicts)
            list.append(toQJson(conflict));
        co_return QJsonObject{{"conflicts", list}};
    }

    if (cmd == QLatin1String("movements")) {
        const std::shared_ptr<AppDatabase> db = database(*d);
        const QString uuid = requiredString(args, "uuid");
        auto job = db->run([uuid](Connection &c) { return MovementService::forBook(c, uuid); });
        const auto events = co_await toTask(std::move(job));
        // A movement without a destination is listed with an empty string.
        QJsonArray list;
        for (const auto &event : events)
            list.append(QJsonObject{{"id", event.id()},
                                    {"openLoan", event.isOpenLoan()},
                                    {"destination", event.destination().value_or(QString())}});
        co_return QJsonObject{{"movements", list}};
    }

    if (cmd == QLatin1String("sync")) {
        auto pass = runSync(d);
        co_return co_await std::move(pass);
    }

    if (cmd == QLatin1String("deviceId")) {
        const std::shared_ptr<SettingsStore> settings = d->registry->facet<SettingsFacet>().settingsStore();
        auto reading = settings->deviceId();
        const QString id = co_await std::move(reading);
        co_return QJsonObject{{"deviceId", id}};
    }

    if (cmd == QLatin1String("quit")) {
        // Sets the flag and no more: runOne still has to write this command's answer before it
        // ends the event loop.
        d->quitting = true;
        co_return QJsonObject{};
    }

    throw CommandError(QStringLiteral("unknown command \"%1\"").arg(cmd));
}

// Declared ahead, because runOne and pump call each other.
void pump(Device *d);

// Carries one command from start to answer: runs handle, turns whatever it throws into a failure,
// adds the warnings and the id, writes the line, and then lets pump start the next. Since handle's
// errors are caught, a failing command still gets its answer.
QCoro::Task<> runOne(Device *d, QJsonObject command)
{
    const QJsonValue id = command.value(QLatin1String("id"));
    const bool listWarnings = command.value(QLatin1String("cmd")).toString() == QLatin1String("warnings");
    QJsonObject answer;
    try {
        auto task = handle(d, command);
        answer = co_await std::move(task);
        // An ok that is already there stays: a failed sync returns its own with the value false
        // instead of throwing.
        if (!answer.contains(QLatin1String("ok")))
            answer.insert(QStringLiteral("ok"), true);
    } catch (...) {
        answer = failureJson(std::current_exception());
    }
    // A QML warning since the last answer fails this one (the command itself ran).
    const QStringList warnings = takeWarnings();
    if (!warnings.isEmpty()) {
        answer.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(warnings));
        // The warnings command exists to fetch them, so they do not make it fail.
        if (!listWarnings) {
            answer.insert(QStringLiteral("ok"), false);
            answer.insert(QStringLiteral("error"), QStringLiteral("QML warnings: ") + warnings.join(QStringLiteral("; ")));
        }
    } else if (listWarnings) {
        answer.insert(QStringLiteral("warnings"), QJsonArray());
    }
    // For a command without an id the value is undefined, and inserting that into a QJsonObject
    // adds no member, so the answer has none either.
    answer.insert(QStringLiteral("id"), id);
    writeLine(answer);
    // Cleared after the answer is written, so answers leave in the order in which their commands
    // ran.
    d->busy = false;
    if (d->quitting) {
        QCoreApplication::quit();
        co_return;
    }
    pump(d);
}

void pump(Device *d)
{
    // Called after each read and after each answer, so it often finds nothing to do; the next call
    // then makes up for it.
    if (d->busy || d->queue.empty() || d->quitting)
        return;
    // Must be set before runOne is called. The coroutine starts running inside the call and may
    // end there, clearing busy again; set afterwards, the flag would stay true and no further
    // command would start. The command leaves the queue first for the same reason.
    d->busy = true;
    QJsonObject command = d->queue.front();
    d->queue.pop_front();
    detach(runOne(d, std::move(command)), warnOnFailure(QStringLiteral("A device command")));
}

void readInput(Device *d)
{
    char buffer[65536];
    // The notifier has reported input, so this returns with what is there instead of waiting for a
    // full buffer. If more is left, the notifier fires again.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Both the end of the input (0) and an error (-1) end the process, so it does not outlive its
    // test.
    if (n <= 0) {
        // The test that drives this device is gone.
        d->quitting = true;
        QCoreApplication::quit();
        return;
    }
    d->input.append(buffer, qsizetype(n));
    qsizetype end;
    // One read can bring several commands or part of one. After {"cmd":"ping"}, a newline and {"cm
    // the ping is queued, while {"cm stays in input until its rest arrives.
    while ((end = d->input.indexOf('\n')) >= 0) {
        const QByteArray line = d->input.left(end).trimmed();
        d->input.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // True for text that does not parse and for valid JSON such as an array. The answer has no
        // id, as none could be read, and it goes out at once, ahead of the answers to commands
        // still queued.
        if (!document.isObject()) {
            writeLine({{"ok", false}, {"error", QStringLiteral("not a JSON object: ") + error.errorString()}});
            continue;
        }
        d->queue.push_back(document.object());
    }
    pump(d);
}

} // namespace
} // namespace veltrane::device

// The QML module is linked in statically, and its plugin must be named once for the linker to keep
// it and Qt to register it. The macro has to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(VeltranePlugin)


int main(int argc, char *argv[])
{
    using namespace veltrane;
    using namespace veltrane::device;

    // Qt's messages go to stderr; stdout is the answers' alone.
    warningLog().previous = qInstallMessageHandler(recordingHandler);
    installNativeHttpsPolicy();

    // The platform is chosen before the application exists.
    QString platform = QStringLiteral("offscreen");
    // Read by hand, because the parser below works on the application, and the application's
    // constructor already uses the platform. The bound leaves room for the value after the option;
    // an empty value keeps offscreen.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--display") == 0 && argv[i + 1][0] != '\0') {
            qputenv("DISPLAY", argv[i + 1]);
            platform = QStringLiteral("xcb");
        }
    }
    qputenv("QT_QPA_PLATFORM", platform.toUtf8());

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    // Fixed, so that texts formatted with the default locale do not depend on the machine the test
    // runs on.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Has to come before any QML that uses Qt Quick Controls is loaded; a later call has no effect
    // on it.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    AppTheme::loadFonts();
    QFont font = QGuiApplication::font();
    font.setFamilies({AppTheme::bodyFamily()});
    QGuiApplication::setFont(font);

    QCommandLineParser parser;
    const QCommandLineOption documents(QStringLiteral("documents"), QStringLiteral("documents folder"), QStringLiteral("dir"));
    const QCommandLineOption origin(QStringLiteral("origin"), QStringLiteral("built-in origin"), QStringLiteral("url"));
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("server base"), QStringLiteral("url"));
    const QCommandLineOption ca(QStringLiteral("ca"), QStringLiteral("the only CA certificate trusted (PEM)"),
                                QStringLiteral("file"));
    const QCommandLineOption lookup(QStringLiteral("lookup-host"), QStringLiteral("book lookup host"),
                                    QStringLiteral("host"), QStringLiteral("127.0.0.1:1"));
    const QCommandLineOption display(QStringLiteral("display"), QStringLiteral("X display (else offscreen)"),
                                     QStringLiteral("display"));
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("window size WxH"), QStringLiteral("size"),
                                  QStringLiteral("1280x800"));
    const QCommandLineOption theme(QStringLiteral("theme"), QStringLiteral("light, dark or system"),
                                   QStringLiteral("mode"));
    parser.addOptions({documents, origin, server, ca, lookup, display, size, theme});
    parser.process(app);
    const QString documentsPath = parser.value(documents);
    if (documentsPath.isEmpty()) {
        // A start that fails is reported as a line on stdout too, with ready false, so a test
        // waiting for the ready line learns the reason.
        writeLine({{"ready", false}, {"error", "--documents is required"}});
        return 2;
    }

    std::optional<QSslConfiguration> tls;
    if (parser.isSet(ca)) {
        QFile file(parser.value(ca));
        if (!file.open(QIODevice::ReadOnly)) {
            writeLine({{"ready", false}, {"error", "the CA file cannot be read"}});
            return 2;
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Replaces the default list and does not add to it, so with --ca the system's certificates
        // no longer count. Without the option tls stays empty and clients keep their default
        // configuration.
        configuration.setCaCertificates(QSslCertificate::fromData(file.readAll(), QSsl::Pem));
        tls = configuration;
    }

    registerFeatureRoutes();

    ProviderRegistry::Options options;
    options.documentsDirectory = [documentsPath] { return documentsPath; };
    options.secureStore = test::deviceSecureStore(documentsPath);
    options.httpClient = [tls]() -> QNetworkAccessManager * {
        auto *client = new HttpsOnlyNetworkAccessManager;
        if (tls)
            client->setTlsConfiguration(*tls);
        return client;
    };
    options.builtInOrigin = parser.value(origin);
    options.serverBase = parser.value(server);
    options.lookup.googleBooksHost = options.lookup.openLibraryHost = parser.value(lookup);

    Device device;
    device.documents = documentsPath;
    int result = 0;
    {
        // The block makes everything in it end before the device and the application do. Within
        // it, objects go in reverse order: the notifier, the engine with its views, the bootstrap
        // model, and last the registry they work on.
        ProviderRegistry registry(std::move(options));
        startWholeRun(registry);
        device.registry = &registry;
        // Set before the root view is loaded, so the view is built with this theme instead of
        // fading to it.
        if (parser.isSet(theme))
            registry.facet<ThemeFacet>().setThemeMode(themeModeFromName(parser.value(theme)));
        LibraryBootstrapModel bootstrap(&registry);
        QQmlApplicationEngine engine;
        device.engine = &engine;
        prepareQmlEngine(engine);
        device.window = loadRootView(engine, &bootstrap, &registry);
        if (!device.window) {
            writeLine({{"ready", false}, {"error", "the root view did not load"}});
            return 1;
        }
        const QStringList dimensions = parser.value(size).split(u'x');
        // 1280x800 splits into 1280 and 800; a text that does not give two parts leaves the window
        // as the root view made it.
        if (dimensions.size() == 2)
            device.window->resize(dimensions[0].toInt(), dimensions[1].toInt());

        // Commands are read by the event loop, so none is handled before exec() runs.
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &input, [&device] { readInput(&device); });

        // Ready once the start-up chain settled on a library (or gave up).
        detach(
            [](Device *d) -> QCoro::Task<> {
                // The device comes in as a parameter and not as a capture: the lambda is a
                // temporary, and its captures would be gone when the coroutine resumes, while
                // parameters are copied into its frame.
                auto waiting = waitForLibrary(d, 30s);
                QJsonObject ready = co_await std::move(waiting);
                // True also when no library was found; library is null then. Commands are not held
                // back for this line, so one sent early can be answered before it.
                ready.insert(QStringLiteral("ready"), true);
                ready.insert(QStringLiteral("pid"), qint64(QCoreApplication::applicationPid()));
                writeLine(ready);
            }(&device),
            warnOnFailure(QStringLiteral("The device's start")));

        result = app.exec();
        // The device lives on after this block, but the registry does not.
        device.registry = nullptr;
    }
    return result;
}
