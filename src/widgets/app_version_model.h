#pragma once

#include "platform/app_info.h"

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

// The version line: asks the platform once, when the component is first
// shown, and keeps that answer (or failure) while it stays on screen.
class AppVersionModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(Status status READ status NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)

public:
    enum Status { Loading, Ready, Failed };
    Q_ENUM(Status)

    explicit AppVersionModel(QObject *parent = nullptr);
    // For tests: a source other than the platform's.
    AppVersionModel(AppInfoSource source, QObject *parent = nullptr);

    Status status() const { return m_status; }
    QString text() const;

    // Starts the one request; later calls do nothing.
    void start();

    void classBegin() override {}
    void componentComplete() override { start(); }

signals:
    void changed();

private:
    QCoro::Task<void> load();

    AppInfoSource m_source;
    bool m_started = false;
    Status m_status = Loading;
    AppInfo m_info;
};

} // namespace veltrane
