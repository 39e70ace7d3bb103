/*
 * Plays the desktop portal's file chooser on a D-Bus connection. Each OpenFile or SaveFile call is
 * recorded and gets a request handle at once; the outcome follows later as a Response signal on
 * that handle. Both calls meet in received(), which schedules the next queued answer or, while
 * hold is set, leaves the request open for answer(). start() has to come first, because respond()
 * sends over the connection it stores.
 */
#include "support/fake_file_chooser_portal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QTimer>

namespace veltrane::test {

FakeFileChooserPortal::FakeFileChooserPortal(QObject *parent) : QDBusAbstractAdaptor(parent) {}

// The adaptor's parent matters: start() registers parent() on the bus, and received() asks it for
// the caller.
FakeFileChooserPortalHost::FakeFileChooserPortalHost() : m_portal(new FakeFileChooserPortal(&m_object)) {}

bool FakeFileChooserPortal::start(QDBusConnection bus)
{
    m_bus = std::move(bus);
    // The object is registered before the name, so a client that sees the service appear already
    // finds the object there. The first step that fails stops the rest and gives false.
    return m_bus.isConnected()
           && m_bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), parent())
           && m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

QDBusObjectPath FakeFileChooserPortal::OpenFile(const QString &parentWindow, const QString &title,
                                                const QVariantMap &options)
{
    return received(QStringLiteral("OpenFile"), parentWindow, title, options);
}

QDBusObjectPath FakeFileChooserPortal::SaveFile(const QString &parentWindow, const QString &title,
                                                const QVariantMap &options)
{
    return received(QStringLiteral("SaveFile"), parentWindow, title, options);
}

QDBusObjectPath FakeFileChooserPortal::received(const QString &method, const QString &parentWindow,
                                                const QString &title, const QVariantMap &options)
{
    // The portal's own rule for the request object's path.
    QString sender = static_cast<FakeFileChooserPortalObject *>(parent())->caller();
    // Object paths allow neither colons nor dots. Caller ":1.42" with token "t1" gives a handle
    // ending in "/request/1_42/t1", which the caller can work out itself and listen on before the
    // call returns.
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString token = options.value(QStringLiteral("handle_token")).toString();
    Request request{method, parentWindow, title, options,
                    QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token)};
    requests.append(request);
    if (!hold) {
        // The timer keeps an index, not a reference, since another call may grow the list and move
        // its entries first.
        const int index = int(requests.size()) - 1;
        // Taken now rather than in the timer, so answers follow call order. With none queued, code
        // 1 without uris reports a cancelled dialog.
        const Answer next = answers.isEmpty() ? Answer{1, {}} : answers.dequeue();
        // After the reply, as the portal answers once the user is done.
        QTimer::singleShot(0, this, [this, index, next] { respond(index, next); });
    }
    return QDBusObjectPath(request.handle);
}

int FakeFileChooserPortal::open() const
{
    int n = 0;
    for (const Request &r : requests)
        n += r.answered ? 0 : 1;
    return n;
}

bool FakeFileChooserPortal::answer(const Answer &answer)
{
    // The oldest open request is answered first; false means none was open.
    for (int i = 0; i < requests.size(); ++i) {
        if (!requests[i].answered) {
            respond(i, answer);
            return true;
        }
    }
    return false;
}

void FakeFileChooserPortal::respond(int index, const Answer &answer)
{
    Request &request = requests[index];
    request.answered = true;
    QVariantMap results;
    if (!answer.uris.isEmpty())
        results.insert(QStringLiteral("uris"), answer.uris);
    QDBusMessage signal = QDBusMessage::createSignal(request.handle, QStringLiteral("org.freedesktop.portal.Request"),
                                                     QStringLiteral("Response"));
    signal << answer.code << results;
    m_bus.send(signal);
}

QList<std::pair<QString, QList<std::pair<uint, QString>>>> FakeFileChooserPortal::Request::filters() const
{
    QList<std::pair<QString, QList<std::pair<uint, QString>>>> out;
    const QVariant value = options.value(QStringLiteral("filters"));
    // Qt leaves a nested D-Bus type such as this one as a QDBusArgument to be unpacked by hand; a
    // missing option gives an empty list.
    if (!value.canConvert<QDBusArgument>())
        return out;
    const QDBusArgument arg = value.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        // Each filter is a name and an array of (kind, pattern) pairs, such as "Images" with (0,
        // "*.png"), where 0 marks a glob and 1 a MIME type. Every begin needs its matching end, as
        // atEnd() looks at the innermost open container.
        std::pair<QString, QList<std::pair<uint, QString>>> filter;
        arg.beginStructure();
        arg >> filter.first;
        arg.beginArray();
        while (!arg.atEnd()) {
            std::pair<uint, QString> pattern;
            arg.beginStructure();
            arg >> pattern.first >> pattern.second;
            arg.endStructure();
            filter.second.append(pattern);
        }
        arg.endArray();
        arg.endStructure();
        out.append(filter);
    }
    arg.endArray();
    return out;
}

QStringList FakeFileChooserPortal::Request::filterNames() const
{
    QStringList names;
    for (const auto &filter : filters())
        names.append(filter.first);
    return names;
}

QString FakeFileChooserPortal::Request::currentFolder() const
{
    QByteArray bytes = options.value(QStringLiteral("current_folder")).toByteArray();
    // The portal passes paths as null-terminated bytes: the five bytes of "/tmp" and its
    // terminator become the four characters "/tmp".
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

} // namespace veltrane::test
