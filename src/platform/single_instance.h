#pragma once

// One running application per data folder. The first start claims a name
// on the session bus made from the folder and holds a lock file inside it;
// a second start on the same folder calls Activate on the first (the
// desktop's org.freedesktop.Application interface), which brings its window
// to the front, and ends. Where no bus answers, the lock file alone tells
// the second start that the folder is in use.
//
// Two instances on one folder would each rewrite the settings file from
// their own copy and undo each other's changes, so the lock file is the
// last word: a bus of another session, or none, still finds it held.

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

class QWindow;

namespace veltrane {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        // This process runs the folder.
        first,
        // The running instance took the start over and shows its window.
        handedOver,
        // Another process holds the folder and did not answer on the bus.
        heldElsewhere,
    };

    // `appId` is the desktop entry's id ("app.veltrane.Veltrane").
    SingleInstance(QString dataFolder, QString appId, QDBusConnection bus, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Decides once; the lock and the name stay held while this object lives
    // when the answer is `first`.
    Claim claim();

    // The window an activation raises; an activation that came before it
    // raises it when it is set.
    void setWindow(QWindow *window);

    // The bus name and object path an instance of `dataFolder` answers on.
    static QString busName(const QString &appId, const QString &dataFolder);
    static QString objectPath(const QString &appId);
    // The lock file inside the data folder.
    static QString lockFile(const QString &dataFolder);

    // What the second start tells the user.
    static QString heldElsewhereMessage(const QString &dataFolder);

    // Another start asked for the window (the bus call's platform data).
    void activate(const QVariantMap &platformData);

signals:
    void activated();

private:
    bool callRunningInstance();
    bool lock();
    void raise();

    QString m_folder;
    QString m_appId;
    QDBusConnection m_bus;
    QString m_name;
    bool m_ownsName = false;
    int m_lockFd = -1;
    QPointer<QWindow> m_window;
    bool m_pending = false;
};

namespace detail {

// org.freedesktop.Application as far as a second start uses it.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationAdaptor(SingleInstance *instance);

public slots:
    void Activate(const QVariantMap &platformData);

private:
    SingleInstance *m_instance;
};

} // namespace detail

} // namespace veltrane
