#pragma once

// The application's lifecycle as screens hear it: resumed (in the foreground
// with the input focus) or any other state. Losing the window's focus counts
// as not resumed. Screens take it injected, so a test drives the changes; the
// application's own source follows QGuiApplication.
//
// Only changes are reported: a screen starts as if resumed, since a window
// that never gets the focus (a headless X server without a window manager)
// never becomes active.

#include <QObject>

namespace veltrane {

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AppLifecycle() override;

signals:
    // The application moved to another state; `resumed` when it is now in
    // the foreground and active.
    void changed(bool resumed);
};

// Follows QGuiApplication::applicationStateChanged: active is resumed, every
// other state (inactive, hidden, suspended) is not.
class ApplicationLifecycle final : public AppLifecycle {
    Q_OBJECT
public:
    explicit ApplicationLifecycle(QObject *parent = nullptr);
    ~ApplicationLifecycle() override;
};

} // namespace veltrane
