#pragma once

#include "data/graph/still_alive.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <vector>

namespace veltrane {

class ProviderNode;
class EntryReader;
template <typename T>
class AsyncValue;
template <typename T>
class AsyncEntry;
template <typename T>
class PlainEntry;
template <typename Holder>
class StateHolderEntry;

// The dependency graph of the registry's entries. When an entry publishes,
// the entries subscribed to it recompute synchronously, in dependency order
// (an entry is always made after its inputs, so creation order is a
// topological order), each at most once per wave however many of its inputs
// changed. Readers hear changed() once the wave is over, so whatever they read
// then is already consistent. Interface thread only.
class ProviderGraph {
public:
    ProviderGraph() = default;
    ProviderGraph(const ProviderGraph &) = delete;
    ProviderGraph &operator=(const ProviderGraph &) = delete;
    ~ProviderGraph();

    // Reads made by an entry's computation past its reader ("apiClientProvider
    // read settingsStoreProvider"): an entry that reads what it does not watch
    // keeps a stale value when that input is rebuilt. Each pair once, in the
    // order first seen; empty in a sound graph.
    const QStringList &unwatchedReads() const { return m_unwatched; }

private:
    friend class ProviderNode;
    quint64 enrol(ProviderNode *node);
    void forget(ProviderNode *node);
    void published(ProviderNode *node);
    void build(ProviderNode *node);
    void drain();
    void noteRead(const ProviderNode *input);

    quint64 m_next = 0;
    bool m_propagating = false;
    std::map<quint64, ProviderNode *> m_pending;
    std::vector<ProviderNode *> m_notify;
    std::vector<ProviderNode *> m_nodes;
    // The entries whose computation runs now, innermost last (an entry's
    // first read of an input builds that input inside its own computation).
    std::vector<const ProviderNode *> m_computing;
    QStringList m_unwatched;
};

// One entry of the registry. It computes its value on first use (build), is
// recomputed when an input it watched publishes, and runs its disposal step
// when it is recomputed or dropped. Each computation has its own still-alive
// check, and its own inputs: the ones it watched through its reader.
class ProviderNode : public QObject {
    Q_OBJECT
public:
    // Decides, when an input published, whether this entry must recompute
    // (for example only when the part of the input it uses changed).
    using Filter = std::function<bool()>;

    ProviderNode(ProviderGraph &graph, QString name, QObject *parent = nullptr);
    ~ProviderNode() override;

    const QString &name() const { return m_name; }

    // Computes the value now if nobody asked for it yet.
    void ensureBuilt() const;

    // The number of the current computation: 0 before the first, then one
    // more for each build or recomputation.
    quint64 computation() const { return m_computation; }
    // The still-alive check of the current computation.
    StillAliveCheck stillAlive() const;

    // The names of the entries the current computation watched, in the order
    // it first watched them.
    QStringList inputNames() const;

    // Recomputes the entry now, as if an input had published (the disposal
    // step of the old value runs first): for a value read once that must be
    // read again. Nothing for an entry not built yet, which computes fresh
    // when first read, or a disposed one; inside a wave it joins the wave.
    void invalidate();

    // Drops the entry: its disposal step runs, its checks turn false for good
    // and it no longer recomputes. Happens once; the registry does it on
    // shutdown, a family when its last reader lets go of an instance.
    void dispose();
    bool isDisposed() const { return m_disposed; }

signals:
    // The entry published a new value or state.
    void changed();

protected:
    // The first computation; by default the same as a recomputation.
    virtual void build() { recompute(); }
    // An input the last computation watched published.
    virtual void recompute() = 0;
    // The disposal step of the current value (before a recomputation and
    // when dropped). Nothing by default.
    virtual void disposeValue() {}

    // Ends the current computation (its checks turn false, its inputs are
    // let go) and starts the next; returns the new computation's number.
    quint64 beginComputation();
    bool isCurrent(quint64 computation) const { return !m_disposed && computation == m_computation; }
    // The reader of the current computation.
    EntryReader reader();

    // Announces a new value: subscribed entries recompute and then readers
    // hear changed(), all before this returns (or within the wave under way).
    void publish();

private:
    friend class ProviderGraph;
    friend class EntryReader;
    struct Edge {
        ProviderNode *dependent;
        Filter filter;
    };
    // Subscribes this entry to `input` until its next computation; a second
    // watch of the same input replaces the filter.
    void subscribe(ProviderNode *input, Filter filter);
    void readOnce(ProviderNode *input);
    bool reads(const ProviderNode *input) const;
    void dropInputs();
    void detach();

    ProviderGraph *m_graph;
    QString m_name;
    quint64 m_order = 0;
    quint64 m_computation = 0;
    mutable bool m_built = false;
    bool m_computing = false;
    bool m_disposed = false;
    Liveness m_liveness;
    std::vector<Edge> m_dependents;
    std::vector<ProviderNode *> m_inputs;
    std::vector<const ProviderNode *> m_readOnce;
};

// What an entry's computation reads its inputs through. watch() reads an
// input and subscribes the entry to it in one call, so what a value was made
// from and what rebuilds it cannot disagree. Each computation subscribes
// anew: an input it no longer watches no longer rebuilds it. An input must
// have been made before the entry that watches it (creation order is the
// order of recomputation).
class EntryReader {
public:
    // The input's value (a plain entry's value, raising the error its build
    // failed with; an asynchronous entry's state; a state holder); the entry
    // recomputes whenever the input publishes, or, with `onlyWhen`, whenever
    // it publishes and onlyWhen() answers true.
    template <typename Entry>
    decltype(auto) watch(Entry *input, ProviderNode::Filter onlyWhen = {})
    {
        m_reader->subscribe(input, std::move(onlyWhen));
        return valueOf(input);
    }
    // The input's value, read once without subscribing: for a state that
    // must live on unchanged through its input's rebuilds.
    template <typename Entry>
    decltype(auto) readOnce(Entry *input)
    {
        m_reader->readOnce(input);
        return valueOf(input);
    }

    // The still-alive check of this computation, for the service it makes.
    StillAliveCheck stillAlive() const { return m_reader->stillAlive(); }

private:
    friend class ProviderNode;
    explicit EntryReader(ProviderNode &reader) : m_reader(&reader) {}

    template <typename T>
    static const T &valueOf(PlainEntry<T> *input)
    {
        return input->value();
    }
    template <typename T>
    static const AsyncValue<T> &valueOf(AsyncEntry<T> *input)
    {
        return input->state();
    }
    template <typename Holder>
    static Holder *valueOf(StateHolderEntry<Holder> *input)
    {
        return input->holder();
    }

    ProviderNode *m_reader;
};

} // namespace veltrane
