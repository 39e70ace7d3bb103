#include "data/graph/provider_node.h"

#include <algorithm>
#include <stdexcept>

namespace veltrane {

namespace {
// Marks a wave under way for as long as it lives, exceptions included.
struct WaveGuard {
    explicit WaveGuard(bool &flag) : flag(flag) { flag = true; }
    ~WaveGuard() { flag = false; }
    bool &flag;
};

// Marks an entry's computation under way (its first build or a recomputation)
// for as long as it lives, exceptions included.
struct Computing {
    Computing(std::vector<const ProviderNode *> &stack, bool &flag, const ProviderNode *node)
        : stack(stack), flag(flag)
    {
        stack.push_back(node);
        flag = true;
    }
    ~Computing()
    {
        flag = false;
        stack.pop_back();
    }
    std::vector<const ProviderNode *> &stack;
    bool &flag;
};
} // namespace

// --- ProviderGraph ------------------------------------------------------------

ProviderGraph::~ProviderGraph()
{
    // Newest first, so an entry goes before its inputs; entries that outlive
    // the graph (family instances a reader still holds) no longer reach it.
    const std::vector<ProviderNode *> nodes = m_nodes;
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        (*it)->dispose();
}

quint64 ProviderGraph::enrol(ProviderNode *node)
{
    m_nodes.push_back(node);
    return ++m_next;
}

void ProviderGraph::forget(ProviderNode *node)
{
    m_pending.erase(node->m_order);
    m_notify.erase(std::remove(m_notify.begin(), m_notify.end(), node), m_notify.end());
    m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), node), m_nodes.end());
}

void ProviderGraph::published(ProviderNode *node)
{
    // A copy: a filter may read an entry and so change the edges.
    const std::vector<ProviderNode::Edge> dependents = node->m_dependents;
    for (const ProviderNode::Edge &edge : dependents) {
        // An entry nobody read yet computes fresh when it is first read; one
        // computing now reads its inputs as they stand when it reads them.
        if (!edge.dependent->m_built || edge.dependent->m_computing || edge.dependent->m_disposed)
            continue;
        if (edge.filter && !edge.filter())
            continue;
        m_pending.emplace(edge.dependent->m_order, edge.dependent);
    }
    if (std::find(m_notify.begin(), m_notify.end(), node) == m_notify.end())
        m_notify.push_back(node);
    drain();
}

void ProviderGraph::build(ProviderNode *node)
{
    // What a build publishes waits until the build is over: an entry never
    // recomputes in the middle of its own build.
    if (m_propagating) {
        Computing computing(m_computing, node->m_computing, node);
        node->build();
        return;
    }
    {
        WaveGuard wave(m_propagating);
        Computing computing(m_computing, node->m_computing, node);
        node->build();
    }
    drain();
}

void ProviderGraph::drain()
{
    if (m_propagating)
        return;
    WaveGuard wave(m_propagating);
    for (;;) {
        // Lowest creation number first: every input of an entry was made
        // before it, so an entry recomputes after all its changed inputs.
        while (!m_pending.empty()) {
            ProviderNode *next = m_pending.begin()->second;
            m_pending.erase(m_pending.begin());
            if (next->m_disposed)
                continue;
            Computing computing(m_computing, next->m_computing, next);
            next->recompute();
        }
        if (m_notify.empty())
            break;
        // A reader that publishes from its slot adds work to this same loop
        // rather than starting a nested wave.
        ProviderNode *announced = m_notify.front();
        m_notify.erase(m_notify.begin());
        emit announced->changed();
    }
}

void ProviderGraph::noteRead(const ProviderNode *input)
{
    if (m_computing.empty())
        return;
    const ProviderNode *reader = m_computing.back();
    if (reader == input || reader->reads(input))
        return;
    const QString line = reader->name() + QStringLiteral(" read ") + input->name();
    if (!m_unwatched.contains(line))
        m_unwatched << line;
}

// --- ProviderNode -------------------------------------------------------------

ProviderNode::ProviderNode(ProviderGraph &graph, QString name, QObject *parent)
    : QObject(parent), m_graph(&graph), m_name(std::move(name))
{
    m_order = graph.enrol(this);
    setObjectName(m_name);
}

ProviderNode::~ProviderNode()
{
    detach();
}

void ProviderNode::subscribe(ProviderNode *input, Filter filter)
{
    if (input->m_order >= m_order)
        throw std::logic_error(m_name.toStdString() + " watches " + input->m_name.toStdString()
                               + ", which was made after it");
    for (Edge &edge : input->m_dependents) {
        if (edge.dependent == this) {
            edge.filter = std::move(filter);
            return;
        }
    }
    input->m_dependents.push_back(Edge{this, std::move(filter)});
    m_inputs.push_back(input);
}

void ProviderNode::readOnce(ProviderNode *input)
{
    if (std::find(m_readOnce.begin(), m_readOnce.end(), input) == m_readOnce.end())
        m_readOnce.push_back(input);
}

bool ProviderNode::reads(const ProviderNode *input) const
{
    return std::find(m_inputs.begin(), m_inputs.end(), input) != m_inputs.end()
           || std::find(m_readOnce.begin(), m_readOnce.end(), input) != m_readOnce.end();
}

QStringList ProviderNode::inputNames() const
{
    QStringList names;
    for (const ProviderNode *input : m_inputs)
        names << input->name();
    return names;
}

void ProviderNode::ensureBuilt() const
{
    if (m_graph)
        m_graph->noteRead(this);
    if (m_built || m_disposed)
        return;
    m_built = true;
    // Building is part of the value's life, not of the reader's constness.
    auto *self = const_cast<ProviderNode *>(this);
    if (m_graph)
        m_graph->build(self);
    else
        self->build();
}

StillAliveCheck ProviderNode::stillAlive() const
{
    return m_liveness.check();
}

quint64 ProviderNode::beginComputation()
{
    m_liveness.end();
    m_liveness = Liveness();
    dropInputs();
    return ++m_computation;
}

EntryReader ProviderNode::reader()
{
    return EntryReader(*this);
}

void ProviderNode::publish()
{
    if (m_disposed || !m_graph)
        return;
    m_graph->published(this);
}

void ProviderNode::invalidate()
{
    if (!m_built || m_disposed || !m_graph || m_computing)
        return;
    m_graph->m_pending.emplace(m_order, this);
    m_graph->drain();
}

void ProviderNode::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_liveness.end();
    if (m_built)
        disposeValue();
    detach();
}

void ProviderNode::dropInputs()
{
    for (ProviderNode *input : m_inputs) {
        auto &edges = input->m_dependents;
        edges.erase(std::remove_if(edges.begin(), edges.end(), [this](const Edge &e) { return e.dependent == this; }),
                    edges.end());
    }
    m_inputs.clear();
    m_readOnce.clear();
}

void ProviderNode::detach()
{
    dropInputs();
    for (const Edge &edge : m_dependents) {
        auto &inputs = edge.dependent->m_inputs;
        inputs.erase(std::remove(inputs.begin(), inputs.end(), this), inputs.end());
    }

    m_dependents.clear();
    if (m_graph) {
        m_graph->forget(this);
        m_graph = nullptr;
    }
}

} // namespace veltrane
