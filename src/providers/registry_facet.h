#pragma once

// The base of a registry facet: one area's entries (provider_registry.h tells
// how an area is added). A facet makes its entries in its constructor, after
// asking the registry for the facets it reads, and owns them: they are
// disposed newest first when the registry goes, before the facets made
// earlier (whose entries they may watch) and before any facet is deleted.

#include "data/graph/provider_node.h"
#include "providers/provider_registry.h"

#include <QDateTime>
#include <QPointer>

#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace veltrane {

template <typename T>
class PlainEntry;

// The usual kind of entry: a shared service made from its inputs.
template <typename T>
using ServiceEntry = PlainEntry<std::shared_ptr<T>>;

class RegistryFacet {
public:
    RegistryFacet(const RegistryFacet &) = delete;
    RegistryFacet &operator=(const RegistryFacet &) = delete;
    virtual ~RegistryFacet();

    // Drops the instances of the facet's families, then disposes its
    // entries, newest first. Runs once, from the registry's destructor.
    void dispose();

protected:
    explicit RegistryFacet(ProviderRegistry &registry);

    // Takes the entry made now; entries are added in the order they watch
    // each other (inputs first).
    template <typename Node>
    Node *add(Node *node)
    {
        m_owned.emplace_back(node);
        return node;
    }
    // Takes a family made now; its instances read the facet's entries, so
    // they go first.
    template <typename FamilyType>
    FamilyType *addFamily(FamilyType *family)
    {
        m_families.emplace_back(std::shared_ptr<FamilyType>(family));
        return family;
    }

    ProviderRegistry &registry() const { return *m_registry; }
    // For what an entry's value asks for later (hooks, triggers): it reads
    // the entry of the moment, and nothing once the registry is gone.
    QPointer<ProviderRegistry> registryPointer() const { return m_registry.data(); }
    ProviderGraph &graph() const { return m_registry->graph(); }
    // The registry's options, defaults filled in.
    const ProviderRegistry::Options &options() const;
    // A new HTTP client through the HTTPS-only policy, or the harness's.
    QNetworkAccessManager *httpClient() const;
    QDateTime now() const { return m_registry->now(); }

private:
    QPointer<ProviderRegistry> m_registry;
    std::vector<std::unique_ptr<ProviderNode>> m_owned;
    std::vector<std::shared_ptr<void>> m_families;
};

} // namespace veltrane
