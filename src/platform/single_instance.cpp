#include "platform/single_instance.h"

#include "platform/logging.h"

#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWindow>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace veltrane {

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Application");

// The running instance may still be loading its window (its event loop not
// yet turning) when the second start calls: give it that long to answer.
constexpr int kActivateTimeoutMs = 20000;

// The folder as one text for every way of naming it (a trailing slash, a
// link to it).
QString canonicalFolder(const QString &folder)
{
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

detail::ApplicationAdaptor::ApplicationAdaptor(SingleInstance *instance)
    : QDBusAbstractAdaptor(instance), m_instance(instance)
{
}

void detail::ApplicationAdaptor::Activate(const QVariantMap &platformData)
{
    m_instance->activate(platformData);
}

SingleInstance::SingleInstance(QString dataFolder, QString appId, QDBusConnection bus, QObject *parent)
    : QObject(parent), m_folder(std::move(dataFolder)), m_appId(std::move(appId)), m_bus(std::move(bus))
{
    new detail::ApplicationAdaptor(this);
}

SingleInstance::~SingleInstance()
{
    if (m_ownsName) {
        m_bus.unregisterService(m_name);
        m_bus.unregisterObject(objectPath(m_appId));
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SingleInstance::busName(const QString &appId, const QString &dataFolder)
{
    const QByteArray digest =
        QCryptographicHash::hash(canonicalFolder(dataFolder).toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    // An element of a bus name may not start with a digit.
    return appId + QStringLiteral(".Folder_") + QString::fromLatin1(digest);
}

QString SingleInstance::objectPath(const QString &appId)
{
    return QLatin1Char('/') + QString(appId).replace(QLatin1Char('.'), QLatin1Char('/'));
}

QString SingleInstance::lockFile(const QString &dataFolder)
{
    return QDir(dataFolder).filePath(QStringLiteral("instance.lock"));
}

QString SingleInstance::heldElsewhereMessage(const QString &dataFolder)
{
    return QStringLiteral("Veltrane is already open with this data folder (%1). Switch to its window, or close "
                          "it before starting Veltrane again.")
        .arg(QDir::toNativeSeparators(dataFolder));
}

SingleInstance::Claim SingleInstance::claim()
{
    // The folder must exist for its lock; the library store makes it anyway.
    QDir().mkpath(m_folder);
    m_name = busName(m_appId, m_folder);
    if (m_bus.isConnected()) {
        // The object first, so that a start right after ours finds it behind the name.
        m_bus.registerObject(objectPath(m_appId), this, QDBusConnection::ExportAdaptors);
        if (m_bus.registerService(m_name)) {
            m_ownsName = true;
        } else {
            m_bus.unregisterObject(objectPath(m_appId));
            if (callRunningInstance())
                return Claim::handedOver;
        }
    }
    if (!lock()) {
        if (m_ownsName) {
            m_bus.unregisterService(m_name);
            m_bus.unregisterObject(objectPath(m_appId));
            m_ownsName = false;
        }
        return Claim::heldElsewhere;
    }
    return Claim::first;
}

bool SingleInstance::callRunningInstance()
{
    QDBusMessage call = QDBusMessage::createMethodCall(m_name, objectPath(m_appId), kInterface, QStringLiteral("Activate"));
    // What the desktop handed this start to let a window take the focus.
    QVariantMap platformData;
    const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (!token.isEmpty())
        platformData.insert(QStringLiteral("activation-token"), token);
    const QString startupId = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    if (!startupId.isEmpty())
        platformData.insert(QStringLiteral("desktop-startup-id"), startupId);
    call << platformData;
    const QDBusMessage reply = m_bus.call(call, QDBus::BlockWithGui, kActivateTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        qCWarning(lcPlatform, "The running instance did not answer on the session bus: %s", qPrintable(reply.errorMessage()));
        return false;
    }
    return true;
}

bool SingleInstance::lock()
{
    const QByteArray path = QFile::encodeName(lockFile(m_folder));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A folder we cannot write to fails later, with its own message.
        qCWarning(lcPlatform, "Cannot open the lock file %s: %s", path.constData(), strerror(errno));
        return true;
    }
    // The kernel lets go of it when the process ends, however it ends.
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return false;
        qCWarning(lcPlatform, "Cannot lock %s: %s", path.constData(), strerror(error));
        return true;
    }
    m_lockFd = fd;
    return true;
}

void SingleInstance::setWindow(QWindow *window)
{
    m_window = window;
    if (m_pending && m_window)
        raise();
}

void SingleInstance::activate(const QVariantMap &platformData)
{
    // Wayland lets a window take the focus with the token of the start
    // that asked for it.
    const QString token = platformData.value(QStringLiteral("activation-token")).toString();
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    m_pending = true;
    if (m_window)
        raise();
    emit activated();
}

void SingleInstance::raise()
{
    m_pending = false;
    if (m_window->windowStates() & Qt::WindowMinimized)
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

} // namespace veltrane
