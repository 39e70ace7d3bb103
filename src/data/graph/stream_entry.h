#pragma once

#include "data/db/watch.h"
#include "data/graph/provider_entries.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace veltrane {

// An entry whose value follows a watch stream, observed like an asynchronous
// value. Each computation makes the stream anew from the inputs and listens
// to it; the previous subscription is cancelled, so only the newest
// computation publishes, and the previous value stays offered until the new
// stream delivers. With nothing to follow (no library open) the entry stays
// loading; a stream that cannot be made fails the entry.
template <typename T>
class StreamEntry : public AsyncEntry<T> {
public:
    // The stream to follow and the object that must outlive its subscription
    // (the database or the service that made the stream).
    struct Followed {
        WatchStream<T> stream;
        std::shared_ptr<const void> owner;
    };
    // Watches its inputs through the reader.
    using MakeStream = std::function<std::optional<Followed>(EntryReader &reader)>;

    StreamEntry(ProviderGraph &graph, QString name, MakeStream make, QObject *parent = nullptr)
        : AsyncEntry<T>(graph, std::move(name), parent), m_make(std::move(make))
    {
    }

protected:
    void recompute() override
    {
        disposeValue();
        const quint64 computation = this->beginComputation();
        this->publishLoading();
        if (!this->isCurrent(computation))
            return;
        std::optional<Followed> followed;
        try {
            EntryReader r = this->reader();
            followed = m_make(r);
        } catch (...) {
            this->publishFailure(std::current_exception());
            return;
        }
        if (!followed)
            return;
        m_owner = std::move(followed->owner);
        m_subscription = followed->stream.listen(
            this,
            [this, computation](const T &value) {
                if (this->isCurrent(computation))
                    this->publishValue(value);
            },
            [this, computation](std::exception_ptr error) {
                if (this->isCurrent(computation))
                    this->publishFailure(std::move(error));
            });
    }
    void disposeValue() override
    {
        if (m_subscription)
            m_subscription->cancel();
        m_subscription = nullptr;
        m_owner.reset();
    }

private:
    MakeStream m_make;
    QPointer<WatchSubscription> m_subscription;
    std::shared_ptr<const void> m_owner;
};

} // namespace veltrane
