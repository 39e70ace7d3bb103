#pragma once

// The desktop portal's file chooser, faked on a test's own bus: it records
// every OpenFile and SaveFile request as the portal receives it and answers
// through the request object's Response signal, as the portal does: at once
// with the scripted answer, or when the test answers (`hold`), so a test can
// see the chooser "on show" (an open request) before it answers.
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <utility>

namespace veltrane::test {

class FakeFileChooserPortal : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
public:
    struct Request {
        QString method;  // "OpenFile" or "SaveFile"
        // The window the chooser is to stay over ("x11:<hex id>", or "").
        QString parentWindow;
        QString title;
        QVariantMap options;
        QString handle;
        bool answered = false;
        // The options' "filters", read out: each name and its (kind, pattern) pairs.
        QList<std::pair<QString, QList<std::pair<uint, QString>>>> filters() const;
        // Only the filters' names, as the chooser lists them.
        QStringList filterNames() const;
        // The options' "current_folder" without its closing NUL.
        QString currentFolder() const;
    };
    struct Answer {
        uint code = 0;  // 0 chosen, 1 cancelled, 2 failed
        QStringList uris;
    };

    // Registers on `bus` as org.freedesktop.portal.Desktop; false when it could not.
    bool start(QDBusConnection bus);

    QList<Request> requests;
    // The answers of the next requests, in order; with none left a request
    // is cancelled. `hold` keeps requests open until answer().
    QQueue<Answer> answers;
    bool hold = false;

    // Requests not yet answered.
    int open() const;
    // Answers the oldest open request.
    bool answer(const Answer &answer);

public slots:
    QDBusObjectPath OpenFile(const QString &parentWindow, const QString &title, const QVariantMap &options);
    QDBusObjectPath SaveFile(const QString &parentWindow, const QString &title, const QVariantMap &options);

private:
    explicit FakeFileChooserPortal(QObject *parent);
    QDBusObjectPath received(const QString &method, const QString &parentWindow, const QString &title,
                             const QVariantMap &options);
    void respond(int index, const Answer &answer);

    friend class FakeFileChooserPortalHost;
    QDBusConnection m_bus{QString()};
};

// The exported object the fake's interface hangs on: QtDBus tells the
// registered object, not its adaptor, who is calling.
class FakeFileChooserPortalObject : public QObject, public QDBusContext {
    Q_OBJECT
public:
    using QObject::QObject;
    QString caller() const { return calledFromDBus() ? message().service() : QString(); }
};

class FakeFileChooserPortalHost {
public:
    FakeFileChooserPortalHost();
    FakeFileChooserPortal &portal() { return *m_portal; }
    bool start(QDBusConnection bus) { return m_portal->start(std::move(bus)); }

private:
    FakeFileChooserPortalObject m_object;
    FakeFileChooserPortal *m_portal;
};

} // namespace veltrane::test
