/*
 * Asks the user for a file or folder, through the desktop portal over D-Bus where there is one and
 * through the application's own dialog otherwise. DesktopFileChooser::choose first awaits
 * chooseThroughPortal, which turns the request into portal options, listens for the request
 * object's Response signal, sends the call and suspends until PortalResponse holds the answer.
 * PortalUnavailable is what leads on to the fallback dialog; a cancel is an empty result and ends
 * the matter. The remaining functions translate Qt name filters and find the window the dialog
 * belongs to.
 */
#include "platform/file_chooser.h"

#include "platform/desktop_settings.h"
#include "platform/file_chooser_dialog.h"
#include "util/errors.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QWindow>

#include <memory>

namespace {

// The portal's filter, a(sa(us)): a name and its patterns, each a kind
// (0 a glob, 1 a MIME type) and the pattern.
struct DBusFilterPattern {
    uint kind = 0;
    QString pattern;
};
struct DBusFilter {
    QString name;
    QList<DBusFilterPattern> patterns;
};

// The order of the fields and the structure brackets produce the D-Bus signature (us). The reading
// operator has to use the same order.
QDBusArgument &operator<<(QDBusArgument &arg, const DBusFilterPattern &p)
{
    arg.beginStructure();
    arg << p.kind << p.pattern;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusFilterPattern &p)
{
    arg.beginStructure();
    arg >> p.kind >> p.pattern;
    arg.endStructure();
    return arg;
}
// Gives (sa(us)): the pattern list is written element by element through the operator for
// DBusFilterPattern, so a change there changes this signature too.
QDBusArgument &operator<<(QDBusArgument &arg, const DBusFilter &f)
{
    arg.beginStructure();
    arg << f.name << f.patterns;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusFilter &f)
{
    arg.beginStructure();
    arg >> f.name >> f.patterns;
    arg.endStructure();
    return arg;
}

} // namespace

// These stand outside any namespace, as the macro requires, and ahead of the first use of the
// types in qDBusRegisterMetaType and QVariant::fromValue.
Q_DECLARE_METATYPE(DBusFilterPattern)
Q_DECLARE_METATYPE(DBusFilter)

namespace veltrane {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

void registerTypes()
{
    // The initialiser of the static runs once per process, so every request can call this cheaply.
    // It has to have run before a message carries the filters, because QtDBus marshals custom
    // types only once they are registered.
    static const bool done = [] {
        qDBusRegisterMetaType<DBusFilterPattern>();
        qDBusRegisterMetaType<QList<DBusFilterPattern>>();
        qDBusRegisterMetaType<DBusFilter>();
        qDBusRegisterMetaType<QList<DBusFilter>>();
        return true;
    }();
    (void)done;
}

// GTK's globs heed letter case: a camera's "IMG.JPG" must pass "*.jpg".
QString anyCase(const QString &glob)
{
    QString out;
    for (const QChar c : glob) {
        // Only characters with two distinct cases become a bracket pair: "*.jpg" turns into
        // "*.[jJ][pP][gG]", while wildcards, dots and digits pass unchanged.
        if (c.isLetter() && c.toLower() != c.toUpper())
            out += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
        else
            out += c;
    }
    return out;
}

// The portal expects a folder as a byte array ending in a zero byte, not as a D-Bus string, since
// file names need not be valid UTF-8. Hence the file system encoding and the explicit terminator.
QByteArray nulTerminated(const QString &path)
{
    QByteArray bytes = QFile::encodeName(path);
    bytes.append('\0');
    return bytes;
}

QVariantMap optionsOf(const FileChooserRequest &request, const QString &token)
{
    QVariantMap options;
    // The token forms the last part of the request object's path, so it must be the one given to
    // requestPath.
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("modal"), true);
    if (!request.acceptLabel.isEmpty())
        options.insert(QStringLiteral("accept_label"), request.acceptLabel);
    if (request.mode == FileChooserMode::openFolder)
        options.insert(QStringLiteral("directory"), true);
    // Applies to OpenFile, which serves files and folders alike; one path is all that
    // chooseThroughPortal returns.
    if (request.mode != FileChooserMode::saveFile)
        options.insert(QStringLiteral("multiple"), false);
    QList<DBusFilter> filters;
    for (const QString &nameFilter : request.nameFilters) {
        const PortalFilter filter = portalFilterOf(nameFilter);
        DBusFilter f{filter.name, {}};
        for (const QString &glob : filter.globs)
            f.patterns.append({0, anyCase(glob)});
        // Empty parentheses or a blank name filter yield no globs, and such a filter is left out.
        if (!f.patterns.isEmpty())
            filters.append(f);
    }
    if (!filters.isEmpty()) {
        options.insert(QStringLiteral("filters"), QVariant::fromValue(filters));
        // The portal wants the preselected filter to be one of those in the list, so the first
        // entry is sent again unchanged.
        options.insert(QStringLiteral("current_filter"), QVariant::fromValue(filters.first()));
    }
    if (!request.folder.isEmpty())
        options.insert(QStringLiteral("current_folder"), nulTerminated(request.folder));
    if (request.mode == FileChooserMode::saveFile && !request.fileName.isEmpty())
        options.insert(QStringLiteral("current_name"), request.fileName);
    return options;
}

// Where the portal puts the request object of `token` for the connection
// `uniqueName` (":1.42" → "1_42"): known before the call, so the answer is
// heard however soon it comes.
QString requestPath(const QString &uniqueName, const QString &token)
{
    QString sender = uniqueName;
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

} // namespace

FileChooser::~FileChooser() = default;

void detail::PortalResponse::response(uint code, const QVariantMap &results)
{
    // The first answer stands; a repeated signal neither replaces it nor wakes the waiter again.
    if (answer)
        return;
    // Stored before the signal goes out, because answered() may resume the coroutine that reads
    // it.
    answer = std::make_pair(code, results);
    emit answered();
}

// The table is searched without regard to case, but the pattern keeps the spelling passed in:
// "CSV" gives "CSV files (*.CSV)". A suffix not in the table is named after itself, so "txt" gives
// "TXT files (*.txt)".
QString nameFilterForSuffix(const QString &suffix)
{
    struct Kind {
        const char *suffix;
        const char *name;
    };
    // Every kind of file the application asks for or saves.
    static const Kind kinds[] = {
        {"csv", "CSV files"},
        {"vlt-backup", "Veltrane backups"},
        {"html", "Web pages"},
        {"png", "PNG images"},
    };
    if (suffix.isEmpty())
        return QStringLiteral("All files (*)");
    QString name;
    for (const Kind &kind : kinds) {
        if (suffix.compare(QLatin1String(kind.suffix), Qt::CaseInsensitive) == 0)
            name = QString::fromLatin1(kind.name);
    }
    if (name.isEmpty())
        name = suffix.toUpper() + QStringLiteral(" files");
    return QStringLiteral("%1 (*.%2)").arg(name, suffix);
}

QString portalParentWindow(const QString &platformName, quintptr windowId)
{
    // Window id 255, for example, becomes "x11:ff".
    if (platformName == QLatin1String("xcb") && windowId != 0)
        return QStringLiteral("x11:") + QString::number(windowId, 16);
    return QString();
}

QString portalParentWindow()
{
    QWindow *window = QGuiApplication::focusWindow();
    if (!window) {
        for (QWindow *candidate : QGuiApplication::topLevelWindows()) {
            if (!candidate->isVisible())
                continue;
            if (window)
                return QString(); // several: none is surely the one
            window = candidate;
        }
    }
    if (!window)
        return QString();
    // The focused window may be nested inside another one, while the portal needs the top-level
    // window to place its dialog over.
    while (window->parent())
        window = window->parent();
    return portalParentWindow(QGuiApplication::platformName(), window->winId());
}

PortalFilter portalFilterOf(const QString &nameFilter)
{
    // The greedy first group leaves only the last pair of parentheses for the globs: "Logs (old)
    // (*.log *.txt)" gives the name "Logs (old)" and the globs "*.log" and "*.txt".
    static const QRegularExpression form(QStringLiteral("^(.*)\\(([^()]*)\\)\\s*$"));
    const QRegularExpressionMatch match = form.match(nameFilter);
    // Text without parentheses at its end is itself the glob and the name, so "*.png" serves as
    // both. Blank text gives no glob at all.
    if (!match.hasMatch()) {
        const QString glob = nameFilter.trimmed();
        return {glob, glob.isEmpty() ? QStringList() : QStringList{glob}};
    }
    QString name = match.captured(1).trimmed();
    const QStringList globs = match.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // A filter such as "(*.a *.b)" has no name of its own and is shown as "*.a *.b".
    if (name.isEmpty())
        name = globs.join(QLatin1Char(' '));
    return {name, globs};
}

ChooserDialogShow hostedChooserOn(DialogHost *host)
{
    // The function returned here may run much later, after the portal has been tried, and the view
    // can be destroyed in between; the QPointer then reads as null.
    QPointer<DialogHost> ui(host);
    // An ordinary function that passes on the host's task, not a coroutine: StateError is raised
    // at the call itself, and the running task does not depend on this closure staying alive.
    return [ui](HostedDialog *model) -> QCoro::Task<void> {
        if (!ui)
            throw StateError(QStringLiteral("There is no view to show the file dialog in."));
        return ui->showHostedDialog(FileChooserDialogModel::source(), model);
    };
}

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions.
QCoro::Task<std::optional<QString>> chooseThroughPortal(QDBusConnection bus, FileChooserRequest request)
{
    if (!bus.isConnected())
        throw PortalUnavailable("no session bus");
    registerTypes();
    // A random token keeps the object paths of requests running side by side apart.
    const QString token = QStringLiteral("veltrane%1").arg(QRandomGenerator::global()->generate());
    QString path = requestPath(bus.baseService(), token);
    auto heard = std::make_unique<detail::PortalResponse>();
    bus.connect(kService, path, kRequestInterface, QStringLiteral("Response"), heard.get(),
                SLOT(response(uint,QVariantMap)));

    const QString method =
        request.mode == FileChooserMode::saveFile ? QStringLiteral("SaveFile") : QStringLiteral("OpenFile");
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    // The desktop's dialog then stays over our window, as a dialog of its own would.
    call << portalParentWindow() << request.title << optionsOf(request, token);
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call));
    // This reply brings only the path of the request object. The user's choice follows later in
    // the Response signal.
    co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    // A missing portal and a portal without a chooser both show up here as a D-Bus error, which
    // becomes the exception that choose answers with the fallback.
    if (reply.isError()) {
        bus.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), heard.get(),
                       SLOT(response(uint,QVariantMap)));
        throw PortalUnavailable(reply.error().message().toStdString());
    }
    // An older portal picks the object's path itself.
    const QString handle = reply.value().path();
    // With an answer already in hand there is nothing left to listen for. Otherwise the
    // subscription moves, and path moves with it, so that the disconnect below names the live one.
    if (handle != path && !heard->answer) {
        bus.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), heard.get(),
                       SLOT(response(uint,QVariantMap)));
        path = handle;
        bus.connect(kService, path, kRequestInterface, QStringLiteral("Response"), heard.get(),
                    SLOT(response(uint,QVariantMap)));
    }
    // The answer may have come while the method's reply was awaited. Since answered() is emitted
    // once, waiting for it then would never end.
    if (!heard->answer)
        co_await qCoro(heard.get(), &detail::PortalResponse::answered);
    bus.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), heard.get(),
                   SLOT(response(uint,QVariantMap)));

    const auto [code, results] = *heard->answer;
    // 0 chosen, 1 cancelled, 2 the chooser could not be shown.
    if (code == 1)
        co_return std::nullopt;
    if (code != 0)
        throw PortalUnavailable("the portal ended the request");
    const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
    if (uris.isEmpty())
        co_return std::nullopt;
    const QUrl url(uris.first());
    if (!url.isLocalFile() || url.toLocalFile().isEmpty())
        co_return std::nullopt;
    co_return url.toLocalFile();
}

DesktopFileChooser::DesktopFileChooser(QDBusConnection bus) : m_bus(std::move(bus)) {}

QDBusConnection DesktopFileChooser::sessionBus()
{
    return PortalDesktopSettings::sessionBusIfRunning();
}

QCoro::Task<std::optional<QString>> DesktopFileChooser::choose(FileChooserRequest request, ChooserDialogShow fallback)
{
    if (m_bus.isConnected()) {
        const QDBusConnection bus = m_bus;
        // Only PortalUnavailable is caught; any other exception reaches the caller and shows no
        // second dialog.
        try {
            // Passes a copy of the request, because the fallback below still needs it.
            QCoro::Task<std::optional<QString>> portal = chooseThroughPortal(bus, request);
            const std::optional<QString> chosen = co_await std::move(portal);
            co_return chosen;
        } catch (const PortalUnavailable &) {
            // No portal, or none with a chooser: our own dialog instead.
        }
    }
    // Deleted later: the dialog's QML may still hold it while it closes.
    std::unique_ptr<FileChooserDialogModel, void (*)(FileChooserDialogModel *)> model(
        new FileChooserDialogModel(std::move(request)), [](FileChooserDialogModel *m) { m->deleteLater(); });
    // The frame keeps the model alive until the dialog's task has ended, and the result is read
    // before the deleter runs.
    QCoro::Task<void> shown = fallback(model.get());
    co_await std::move(shown);
    co_return model->chosen();
}

} // namespace veltrane
