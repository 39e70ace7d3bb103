/*
 * Relays one window's frame swaps through a queued connection, so the lambda runs on the watcher's
 * own thread.
 */
#include "app/frame_watcher.h"

namespace veltrane {

FrameWatcher::FrameWatcher(QObject *parent) : QObject(parent) {}

void FrameWatcher::setWindow(QQuickWindow *window)
{
    if (window == m_window)
        return;
    disconnect(m_connection);
    m_window = window;
    if (window) {
        m_connection = connect(
            window, &QQuickWindow::frameSwapped, this,
            [this] {
                // Tested on delivery, not at the swap: a frame still queued when the watcher is
                // turned off goes unreported.
                if (m_enabled)
                    emit frameSwapped();
            },
            Qt::QueuedConnection);
    }
    emit windowChanged();
}

void FrameWatcher::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
    // A window that is idle draws no frame by itself.
    if (enabled && m_window)
        m_window->update();
}

} // namespace veltrane
