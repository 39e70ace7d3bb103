#pragma once

// Tells the changes of the active library that end work begun for the
// library before: another library id, or a reload that starts now (the
// state turns loading while it was absent or settled before).

#include "data/graph/async_value.h"
#include "data/models/library_scope.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"

#include <QString>

#include <optional>

namespace veltrane {

class LibraryChangeWatch {
public:
    // True when `scope` is such a change from the state seen last; the first
    // state seen is none.
    bool observe(const AsyncValue<LibraryScope> &scope)
    {
        const std::optional<QString> id =
            scope.hasValue() ? std::optional<QString>(scope.value().id()) : std::nullopt;
        const bool loading = scope.isLoading();
        const bool changed = m_seen && (id != m_id || (loading && !m_loading));
        m_seen = true;
        m_id = id;
        m_loading = loading;
        return changed;
    }
    bool seen() const { return m_seen; }
    void reset() { m_seen = false; }

private:
    bool m_seen = false;
    std::optional<QString> m_id;
    bool m_loading = false;
};

// The active library's id while its scope holds a settled value: work for a
// library goes on only while this still names it.
inline std::optional<QString> settledLibraryId(const ProviderRegistry *registry)
{
    if (!registry)
        return std::nullopt;
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    if (scope.state() != AsyncState::value)
        return std::nullopt;
    return scope.value().id();
}

} // namespace veltrane
