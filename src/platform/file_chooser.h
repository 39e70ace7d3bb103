#pragma once

// The desktop's file and folder chooser. Where an XDG desktop portal runs,
// the desktop's own dialog through org.freedesktop.portal.FileChooser
// (OpenFile, OpenFile with directory set, SaveFile); elsewhere our own
// dialog (FileChooserDialog.qml of the shared widgets, over
// FileChooserDialogModel), which keys and screen readers reach.

#include "platform/dialog_host.h"
#include "platform/file_chooser_request.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QCoroFwd>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace veltrane {

// Shows the fallback dialog of `model` and completes once it has closed.
using ChooserDialogShow = std::function<QCoro::Task<void>(HostedDialog *model)>;

// The fallback shown through `host` as a hosted dialog; StateError when the
// host is gone by then.
ChooserDialogShow hostedChooserOn(DialogHost *host);

class FileChooser {
public:
    virtual ~FileChooser();
    // The chosen path; none when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> choose(FileChooserRequest request, ChooserDialogShow fallback) = 0;
};

// The filter of files with `suffix` ("csv", "vlt-backup") in Qt's form,
// named as people read it: "CSV files (*.csv)", "Veltrane backups
// (*.vlt-backup)"; "All files (*)" without a suffix.
QString nameFilterForSuffix(const QString &suffix);

// The portal's handle of `window` on the platform `platformName`: X11's
// "x11:" and the window id in hex; "" elsewhere (Wayland hands a handle
// out only through xdg-foreign, which Qt does not offer) and without one.
QString portalParentWindow(const QString &platformName, quintptr windowId);
// The window a chooser opens over: the one with the focus, else the only
// visible one; its portal handle, "" when there is none.
QString portalParentWindow();

// Raised when the portal cannot show a chooser (no bus, no portal, no
// chooser behind it): the fallback shows instead.
class PortalUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One chooser request to the portal on `bus`: the request object's Response
// signal carries the answer. None when the user cancelled.
QCoro::Task<std::optional<QString>> chooseThroughPortal(QDBusConnection bus, FileChooserRequest request);

// The portal where it answers, else the fallback dialog.
class DesktopFileChooser : public FileChooser {
public:
    explicit DesktopFileChooser(QDBusConnection bus = sessionBus());

    // PortalDesktopSettings::sessionBusIfRunning: never launches a bus.
    static QDBusConnection sessionBus();

    QCoro::Task<std::optional<QString>> choose(FileChooserRequest request, ChooserDialogShow fallback) override;

private:
    QDBusConnection m_bus;
};

namespace detail {

// Hears one portal request's Response signal (QtDBus connects slots only).
class PortalResponse : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::optional<std::pair<uint, QVariantMap>> answer;

public slots:
    void response(uint code, const QVariantMap &results);

signals:
    void answered();
};

} // namespace detail

} // namespace veltrane
