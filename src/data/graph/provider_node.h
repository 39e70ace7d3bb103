#pragma once

#include "data/graph/still_alive.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <vector>

namespace veltrane {

class ProviderNode;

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

    // True while a wave of recomputations runs.
    bool propagating() const { return m_propagating; }

private:
    friend class ProviderNode;
    quint64 enrol(ProviderNode *node);
    void forget(ProviderNode *node);
    void published(ProviderNode *node);
    void build(ProviderNode *node);
    void drain();

    quint64 m_next = 0;
    bool m_propagating = false;
    std::map<quint64, ProviderNode *> m_pending;
    std::vector<ProviderNode *> m_notify;
    std::vector<ProviderNode *> m_nodes;
};

// One entry of the registry. It computes its value on first use (build), is
// recomputed when a subscribed input publishes, and runs its disposal step
// when it is recomputed or dropped. Each computation has its own still-alive
// check.
class ProviderNode : public QObject {
    Q_OBJECT
public:
    // Decides, when an input published, whether this entry must recompute
    // (for example only when the part of the input it uses changed).
    using Filter = std::function<bool()>;

    ProviderNode(ProviderGraph &graph, QString name, QObject *parent = nullptr);
    ~ProviderNode() override;

    const QString &name() const { return m_name; }

    // Subscribes this entry to `input`: when input publishes (and `filter`,
    // when given, answers true) this entry recomputes. Inputs that are only
    // read are not subscribed.
    void subscribe(ProviderNode *input, Filter filter = {});

    // Computes the value now if nobody asked for it yet.
    void ensureBuilt() const;
    bool isBuilt() const { return m_built; }

    // The number of the current computation: 0 before the first, then one
    // more for each build or recomputation.
    quint64 computation() const { return m_computation; }
    // The still-alive check of the current computation.
    StillAliveCheck stillAlive() const;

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
    // A subscribed input published.
    virtual void recompute() = 0;
    // The disposal step of the current value (before a recomputation and
    // when dropped). Nothing by default.
    virtual void disposeValue() {}

    // Ends the current computation (its checks turn false) and starts the
    // next; returns the new computation's number.
    quint64 beginComputation();
    bool isCurrent(quint64 computation) const { return !m_disposed && computation == m_computation; }

    // Announces a new value: subscribed entries recompute and then readers
    // hear changed(), all before this returns (or within the wave under way).
    void publish();

private:
    friend class ProviderGraph;
    struct Edge {
        ProviderNode *dependent;
        Filter filter;
    };
    void detach();

    ProviderGraph *m_graph;
    QString m_name;
    quint64 m_order = 0;
    quint64 m_computation = 0;
    mutable bool m_built = false;
    bool m_building = false;
    bool m_disposed = false;
    Liveness m_liveness;
    std::vector<Edge> m_dependents;
    std::vector<ProviderNode *> m_inputs;
};

} // namespace veltrane
