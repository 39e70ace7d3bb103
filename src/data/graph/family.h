#pragma once

#include "data/graph/provider_node.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

namespace veltrane {

// A reader's hold on one instance of a family entry. Readers of the same key
// share the instance; when the last handle goes, the instance is dropped
// (its disposal runs and it stops recomputing).
template <typename Entry>
using EntryHandle = std::shared_ptr<Entry>;

// A parameterised entry: one independent instance per distinct key, compared
// by the key's equality (Hash must agree with it). An instance lives while a
// reader holds a handle to it; the family keeps none of its own, so the
// queries of screens no longer shown stop re-running on every write.
template <typename Key, typename Entry, typename Hash = std::hash<Key>>
class Family {
public:
    // Makes the instance for a key, subscribed to the family's inputs.
    using Make = std::function<Entry *(const Key &key)>;

    explicit Family(Make make) : m_make(std::move(make)), m_instances(std::make_shared<Map>()) {}
    Family(const Family &) = delete;
    Family &operator=(const Family &) = delete;
    // Instances still held by readers are dropped now; their handles stay
    // valid but the instances no longer compute.
    ~Family()
    {
        for (auto &[key, weak] : *m_instances)
            if (auto instance = weak.lock())
                instance->dispose();
        m_instances->clear();
    }

    // The instance for `key`: the living one, or a new one.
    EntryHandle<Entry> get(const Key &key)
    {
        auto it = m_instances->find(key);
        if (it != m_instances->end()) {
            if (auto living = it->second.lock())
                return living;
        }
        Entry *made = m_make(key);
        std::weak_ptr<Map> instances = m_instances;
        EntryHandle<Entry> handle(made, [instances, key](Entry *entry) {
            if (auto map = instances.lock()) {
                auto found = map->find(key);
                if (found != map->end() && found->second.expired())
                    map->erase(found);
            }
            entry->dispose();
            // Readers may let go from inside the entry's own signal.
            entry->deleteLater();
        });
        (*m_instances)[key] = handle;
        return handle;
    }

    // The number of instances that readers hold.
    qsizetype size() const
    {
        qsizetype n = 0;
        for (const auto &[key, weak] : *m_instances)
            n += weak.expired() ? 0 : 1;
        return n;
    }

private:
    using Map = std::unordered_map<Key, std::weak_ptr<Entry>, Hash>;
    Make m_make;
    std::shared_ptr<Map> m_instances;
};

} // namespace veltrane
