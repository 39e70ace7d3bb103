#pragma once

// Waiting in a benchmark for a model to reach a state that its signal
// announces, with the event loop running.

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <stdexcept>

namespace veltrane::bench {

// Returns once `done()` holds, checked now and after each `signal` of
// `sender`; throws when it does not hold within `limitMs`.
template <class Sender, class Signal, class Done>
void waitFor(Sender *sender, Signal signal, Done done, const char *what, int limitMs = 10'000)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    });
    limit.start(limitMs);
    loop.exec();
    if (!done())
        throw std::runtime_error(what);
}

} // namespace veltrane::bench
