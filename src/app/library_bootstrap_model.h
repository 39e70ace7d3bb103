#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class LoanReminderHost;
class ProviderRegistry;

// What the root view shows: the holding page while the open library or its
// database file is not known, the failure page when either failed, and the
// application view of the library once both stand and agree. It also makes
// the one loan reminder host of the run, which outlives every view.
class LibraryBootstrapModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The start-up makes the bootstrap model.")
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    // The id of the library whose view is shown; empty unless status is Open.
    // It changes only when another view must be built, so a view keyed on it
    // keeps its state while the same library stays open.
    Q_PROPERTY(QString libraryId READ libraryId NOTIFY libraryIdChanged)
    Q_PROPERTY(QString databaseFile READ databaseFile NOTIFY databaseFileChanged)

public:
    enum Status { Loading, Failed, Open };
    Q_ENUM(Status)

    explicit LibraryBootstrapModel(ProviderRegistry *registry, QObject *parent = nullptr);

    Status status() const { return m_status; }
    const QString &libraryId() const { return m_libraryId; }
    const QString &databaseFile() const { return m_databaseFile; }

signals:
    void statusChanged();
    void libraryIdChanged();
    void databaseFileChanged();

private:
    void update();

    QPointer<ProviderRegistry> m_registry;
    LoanReminderHost *m_reminderHost = nullptr;
    Status m_status = Loading;
    QString m_libraryId;
    QString m_databaseFile;
};

} // namespace veltrane
