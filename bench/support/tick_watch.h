#pragma once

// A repeating timer on the interface thread that keeps the interval between
// each of its ticks and the one before: the longest is the longest time the
// event loop did not come round while it ran.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace veltrane::bench {

class TickWatch {
public:
    explicit TickWatch(int intervalMs) : m_intervalMs(intervalMs)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_gaps.push_back(double(now - m_last) / 1e6);
            m_last = now;
        });
    }

    // From now: the first gap runs from here to the first tick, so a stall
    // that starts at once is counted too.
    void start()
    {
        m_gaps.clear();
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    // Up to now: the time since the last tick is a gap as well, which the
    // watched work may have ended inside.
    void stop()
    {
        m_gaps.push_back(double(m_clock.nsecsElapsed() - m_last) / 1e6);
        m_timer.stop();
    }

    int intervalMs() const { return m_intervalMs; }
    double longestGapMs() const { return m_gaps.empty() ? 0 : *std::max_element(m_gaps.begin(), m_gaps.end()); }
    double gapQuantileMs(double q) const
    {
        if (m_gaps.empty())
            return 0;
        std::vector<double> sorted = m_gaps;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
    }
    size_t ticks() const { return m_gaps.size(); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    int m_intervalMs;
    std::vector<double> m_gaps;
};

} // namespace veltrane::bench
