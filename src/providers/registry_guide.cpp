// The welcome guide's returning flag.

#include "data/settings/settings_store.h"
#include "providers/registry_entries.h"

#include <QCoroTask>

namespace veltrane {

namespace {

QCoro::Task<bool> readSeenWelcome(std::shared_ptr<SettingsStore> settings)
{
    co_return co_await settings->seenWelcome();
}

} // namespace

void ProviderRegistry::Entries::addGuide()
{
    // Read once: the guide shows the wording it opened with until it marks
    // itself seen and invalidates this entry.
    returningGuide = add(new TaskEntry<bool>(
        *graph, QStringLiteral("returningGuideProvider"), [this](EntryReader &r) -> std::optional<QCoro::Task<bool>> {
            return readSeenWelcome(r.watch(settingsStore));
        }));
}

TaskEntry<bool> *ProviderRegistry::returningGuideProvider() const
{
    return m_entries->returningGuide;
}

} // namespace veltrane
