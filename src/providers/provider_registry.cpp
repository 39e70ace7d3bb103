#include "providers/provider_registry.h"

// The registry's construction, the making of its facets and their disposal.
// The accessors that read a facet live above the facets, in
// registry_accessors.cpp.

#include "data/account/auth_controller.h"
#include "data/config/server_origin.h"
#include "data/db/app_database.h"
#include "data/graph/family.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/models/book_info.h"
#include "data/models/book_value_state.h"
#include "data/feeds/inbox_page.h"
#include "data/books/shelf_query.h"
#include "data/sync/sync_controller.h"
#include "platform/cover_picker.h"
#include "platform/file_picker.h"
#include "platform/documents_dir.h"
#include "platform/https_policy.h"
#include "util/async.h"

#include <QTimer>
#include <algorithm>
#include <stdexcept>

namespace veltrane {

struct ProviderRegistry::State {
    Options options;
    struct Made {
        std::type_index type;
        std::unique_ptr<RegistryFacet> facet;
    };
    // In creation order: every facet after the facets it reads.
    std::vector<Made> facets;
    // The facets whose construction runs now, innermost last.
    std::vector<std::type_index> making;
    // Work waiting for the window's first frame, while `holding`.
    bool holding = false;
    std::vector<std::function<void()>> held;
};

// --- Facets -------------------------------------------------------------------------

RegistryFacet::RegistryFacet(ProviderRegistry &registry) : m_registry(&registry) {}

RegistryFacet::~RegistryFacet() = default;

void RegistryFacet::dispose()
{
    while (!m_families.empty())
        m_families.pop_back();
    for (auto it = m_owned.rbegin(); it != m_owned.rend(); ++it)
        (*it)->dispose();
}

const ProviderRegistry::Options &RegistryFacet::options() const
{
    return m_registry->m_state->options;
}

QNetworkAccessManager *RegistryFacet::httpClient() const
{
    const ProviderRegistry::Options &o = options();
    return o.httpClient ? o.httpClient() : newHttpClient();
}

RegistryFacet *ProviderRegistry::madeFacetOf(std::type_index type) const
{
    for (const State::Made &made : m_state->facets) {
        if (made.type == type)
            return made.facet.get();
    }
    return nullptr;
}

RegistryFacet &ProviderRegistry::facetOf(std::type_index type, Options::FacetMaker make) const
{
    if (RegistryFacet *made = madeFacetOf(type))
        return *made;
    State &s = *m_state;
    if (std::find(s.making.begin(), s.making.end(), type) != s.making.end())
        throw std::logic_error(std::string("Registry facets read each other: ") + type.name());
    for (const auto &[replaced, maker] : s.options.facetMakers) {
        if (replaced == type)
            make = maker;
    }
    s.making.push_back(type);
    std::unique_ptr<RegistryFacet> facet;
    try {
        // The facets it reads are made inside, before it.
        facet = make(*const_cast<ProviderRegistry *>(this));
    } catch (...) {
        s.making.pop_back();
        throw;
    }
    s.making.pop_back();
    RegistryFacet &out = *facet;
    s.facets.push_back({type, std::move(facet)});
    return out;
}

// --- Construction and disposal ------------------------------------------------------

ProviderRegistry::ProviderRegistry(QObject *parent) : ProviderRegistry(Options{}, parent) {}

ProviderRegistry::ProviderRegistry(Options options, QObject *parent)
    : QObject(parent), m_graph(std::make_unique<ProviderGraph>()), m_state(std::make_unique<State>())
{
    Options &o = m_state->options;
    o = std::move(options);
    if (!o.documentsDirectory)
        o.documentsDirectory = [] { return documentsDirectory(); };
    if (o.builtInOrigin.isEmpty())
        o.builtInOrigin = builtInServerOrigin();
    if (o.serverBase.isEmpty())
        o.serverBase = o.builtInOrigin;
    if (!o.clock)
        o.clock = [] { return QDateTime::currentDateTimeUtc(); };
    // The lookup and the back-fill keep the registry's clock unless given their own.
    if (!o.lookup.clock)
        o.lookup.clock = o.clock;
    if (!o.coverPicker)
        o.coverPicker = std::make_shared<DesktopCoverPicker>();
    if (!o.filePicker)
        o.filePicker = std::make_shared<DesktopFilePicker>();

    if (o.holdRequestsUntilShown) {
        m_state->holding = true;
        // A window that never paints (minimised at start) still gets its
        // configuration, a little later.
        QTimer::singleShot(o.requestHoldLimit, this, &ProviderRegistry::windowShown);
    }
}

ProviderRegistry::~ProviderRegistry()
{
    // Every entry is disposed before any is deleted: the newest facet first,
    // so each entry goes before its inputs (the database closes after its
    // readers).
    // By index: a disposal step that asks for a facet must not invalidate the walk.
    std::vector<State::Made> &facets = m_state->facets;
    for (std::size_t i = facets.size(); i-- > 0;)
        facets[i].facet->dispose();
    while (!facets.empty())
        facets.pop_back();
    m_graph.reset();
}

ProviderGraph &ProviderRegistry::graph() const
{
    return *m_graph;
}

std::shared_ptr<CoverPicker> ProviderRegistry::coverPicker() const
{
    return m_state->options.coverPicker;
}

void ProviderRegistry::afterWindowShown(std::function<void()> work)
{
    if (m_state->holding)
        m_state->held.push_back(std::move(work));
    else
        work();
}

void ProviderRegistry::windowShown()
{
    if (!m_state->holding)
        return;
    m_state->holding = false;
    std::vector<std::function<void()>> held = std::move(m_state->held);
    for (std::function<void()> &work : held)
        work();
}

std::shared_ptr<FilePicker> ProviderRegistry::filePicker() const
{
    return m_state->options.filePicker;
}

QString ProviderRegistry::builtInOrigin() const
{
    return m_state->options.builtInOrigin;
}

QDateTime ProviderRegistry::now() const
{
    return m_state->options.clock();
}

} // namespace veltrane
