#pragma once

// When a change reached the screen: armed on the interface thread, the next
// frame synchronised takes it, and that frame's swap on the render thread is
// the paint. It counts every frame swapped besides.

#include "probed_app.h"

#include <QObject>
#include <QQuickWindow>

#include <atomic>
#include <cstdint>

namespace veltrane::bench {

class FramePaintProbe {
public:
    void attach(QQuickWindow *window)
    {
        QObject::connect(
            window, &QQuickWindow::beforeSynchronizing, window,
            [this] {
                if (m_armed.exchange(false))
                    m_inFrame = true;
            },
            Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [this] {
                ++m_frames;
                if (m_inFrame.exchange(false))
                    m_paintedUs = monotonicUs();
            },
            Qt::DirectConnection);
    }

    // Forgets the last paint; the next one is stamped only once armed.
    void reset() { m_paintedUs = -1; }
    void arm() { m_armed = true; }
    bool painted() const { return m_paintedUs.load() >= 0; }
    std::int64_t paintedUs() const { return m_paintedUs.load(); }
    int frames() const { return m_frames.load(); }

private:
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_inFrame{false};
    std::atomic<std::int64_t> m_paintedUs{-1};
    std::atomic<int> m_frames{0};
};

} // namespace veltrane::bench
