#include "providers/guide_facet.h"

#include "data/graph/task_entry.h"
#include "data/settings/settings_store.h"
#include "providers/settings_facet.h"

#include <QCoroTask>

namespace veltrane {

namespace {

QCoro::Task<bool> readSeenWelcome(std::shared_ptr<SettingsStore> settings)
{
    co_return co_await settings->seenWelcome();
}

} // namespace

GuideFacet::GuideFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    auto *settings = registry.facet<SettingsFacet>().settingsStoreProvider();
    // Read once: the guide shows the wording it opened with until it marks
    // itself seen and invalidates this entry.
    m_returningGuide = add(new TaskEntry<bool>(
        graph(), QStringLiteral("returningGuideProvider"),
        [settings](EntryReader &r) -> std::optional<QCoro::Task<bool>> { return readSeenWelcome(r.watch(settings)); }));
}

} // namespace veltrane
