/*
 * Builds the tile's title, subtitle and icon flag from the protection status of the open library.
 * Once a registry is set, a change of the status or of the active library scope runs refresh(),
 * which fetches the map through statusFor(), words it with describe() and emits changed(). The
 * current time is passed in as an argument, read from m_clock, so the age rules can be tried at
 * any moment.
 */
#include "widgets/local_protection_tile_model.h"

#include "data/graph/task_entry.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/registry_clock.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "util/json.h"
#include "util/text_format.h"

#include <QDateTime>

namespace veltrane {

namespace {

// Seven days in milliseconds: 7 * 24 * 3600 * 1000.
constexpr qint64 weekMs = 604800000;


// False for a missing key and for a value of another type, null included, so checkedBackup() can
// index the key with [] once this has passed.
bool isObjectAt(const Json &object, const char *key)
{
    const Json *v = jsonMember(object, key);
    return v && v->is_object();
}

} // namespace

LocalProtectionTileModel::LocalProtectionTileModel(QObject *parent)
    : ScreenModel(parent), m_clock([this] { return registryNowMs(registry()); })
{
    // An empty status gives the tile wording before any context arrives: "Time for a backup" with
    // "No backup saved for this library yet."
    m_text = describe(Json::object(), false, m_clock());
}

std::optional<QString> LocalProtectionTileModel::textField(const Json &record, const char *key)
{
    const Json *v = jsonMember(record, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return toQ(v->get<std::string>());
}

bool LocalProtectionTileModel::checkedBackup(const Json &status)
{
    if (!isObjectAt(status, "savedReceipt") || !isObjectAt(status, "inspectedReceipt"))
        return false;
    const Json &saved = status["savedReceipt"];
    const Json &inspected = status["inspectedReceipt"];
    for (const char *key : {"scopeId", "destination", "name", "sha256"}) {
        // The saved side must hold a text. Without the !a test, a field missing from both receipts
        // would compare as equal and count as checked.
        const std::optional<QString> a = textField(saved, key);
        if (!a || textField(inspected, key) != a)
            return false;
    }
    return true;
}

bool LocalProtectionTileModel::backupDue(const Json &status, qint64 nowMs)
{
    const Json *last = jsonMember(status, "lastArchive");
    const std::optional<qint64> lastMs = last ? jsonInteger(*last) : std::nullopt;
    // A missing or non-integer time counts as due. The limit is inclusive: 604800000 ms after the
    // last archive is due, 604799999 ms is not.
    return !lastMs || nowMs - *lastMs >= weekMs;
}

LocalProtectionTileModel::Text LocalProtectionTileModel::describe(const Json &status, bool failed, qint64 nowMs)
{
    Text t;
    const bool checked = checkedBackup(status);
    const bool due = backupDue(status, nowMs);
    // The order decides which title wins. Failure comes first because statusFor() then hands over
    // an empty map, which would read as due. Receipts that disagree come before age, so a
    // ten-day-old backup with a mismatch asks for a check, not for a new backup.
    if (failed)
        t.title = QStringLiteral("Backup status unavailable");
    else if (isObjectAt(status, "savedReceipt") && !checked)
        t.title = QStringLiteral("Check your latest backup");
    else if (due)
        t.title = QStringLiteral("Time for a backup");
    else if (checked)
        t.title = QStringLiteral("Backed up and checked");
    else
        t.title = QStringLiteral("Backed up recently");

    const Json *last = jsonMember(status, "lastArchive");
    const std::optional<qint64> lastMs = last ? jsonInteger(*last) : std::nullopt;
    // A reported issue takes the place of the date line even when a last archive is known; the
    // title does not depend on it.
    if (const std::optional<QString> issue = textField(status, "archiveIssue"))
        t.subtitle = *issue;
    else if (!lastMs)
        t.subtitle = QStringLiteral("No backup saved for this library yet.");
    else
        t.subtitle = (isObjectAt(status, "inspectedReceipt") ? QStringLiteral("Last checked backup")
                                                             : QStringLiteral("Last backup"))
            + QStringLiteral(": ") + friendlyDateTime(*lastMs);
    // Picks the icon: a matching backup that is eight days old still shows "backup", not
    // "verified".
    t.checkedAndCurrent = checked && !due && !failed;
    return t;
}

Json LocalProtectionTileModel::statusFor(ProviderRegistry *registry, bool *failed)
{
    if (failed)
        *failed = false;
    if (!registry)
        return Json::object();
    const AsyncValue<Json> &status = registry->facet<SyncFacet>().protectionStatusProvider()->state();
    if (status.hasError()) {
        if (failed)
            *failed = true;
        return Json::object();
    }
    if (status.state() != AsyncState::value)
        return Json::object();
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    // A status without a text under _scopeId yields nullopt, which equals no id, so it is dropped
    // just like one of another library.
    if (!scope.hasValue() || textField(status.value(), "_scopeId") != scope.value().id())
        return Json::object();
    return status.value();
}

void LocalProtectionTileModel::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
    refresh();
}

void LocalProtectionTileModel::onContext(ProviderRegistry *registry)
{
    // Both providers are followed because statusFor() compares the two: a new scope alone can turn
    // a matching status into an empty one.
    if (registry) {
        follow(registry->facet<SyncFacet>().protectionStatusProvider(), [this] { refresh(); });
        follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { refresh(); });
    }
    refresh();
}

void LocalProtectionTileModel::refresh()
{
    bool failed = false;
    const Json status = statusFor(registry(), &failed);
    m_text = describe(status, failed, m_clock());
    emit changed();
}

} // namespace veltrane
