/*
 * Turns the registry's state into the tile's title, subtitle, icon and tap action. inputsFrom()
 * gathers the library scope, the sync pass, the queue, the protection record and the cover issue
 * count into one plain struct, and describe() puts that struct through four ordered rule tables. A
 * change in a followed provider runs both again through refresh(), which stores and signals the
 * view only if it differs. The tables depend on row order, since later rows assume that the tests
 * above them failed.
 */
#include "features/sync/sync_status_tile_model.h"

#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/models/library_scope.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_controller.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "util/json.h"
#include "util/text_format.h"
#include "widgets/local_protection_tile_model.h"

#include <QCoroTask>

#include <array>

namespace veltrane {

namespace {

using In = SyncTileInputs;

// One row of a rule table: the first row whose test holds gives the answer;
// the last row holds always.
template <typename Out>
struct Rule {
    bool (*applies)(const In &);
    Out (*give)(const In &);
};

template <typename Out, std::size_t N>
Out firstRule(const std::array<Rule<Out>, N> &rules, const In &in)
{
    for (const Rule<Out> &rule : rules)
        if (rule.applies(in))
            return rule.give(in);
    // Not reached while a table ends in an `always` row; it gives the function a result on every
    // path. An empty table would make back() undefined.
    return rules.back().give(in);
}

bool always(const In &) { return true; }
bool accountLibrary(const In &in) { return in.scope == In::Scope::account; }
// A warning with a count of 0 is trouble too; the subtitle then speaks of uploads instead of a
// number.
bool coverTrouble(const In &in) { return in.coverWarning || in.coverIssues > 0; }

QString coverIssueText(const In &in)
{
    return plural(in.coverIssues, QStringLiteral("cover photo")) +
           (in.coverIssues == 1 ? QStringLiteral(" needs") : QStringLiteral(" need")) +
           QStringLiteral(" a look. Tap to review.");
}

// The loading row must stay first: accountLibrary() is false for a loading scope as well, so the
// second row would otherwise claim it. With conflicts = 2, failed set and pending = 3, the
// conflict row wins. The seventh row takes the quiet case without cover trouble, which leaves
// exactly the troubled case to the last.
const std::array<Rule<QString>, 8> kTitles{{
    {[](const In &in) { return in.scope == In::Scope::loading; },
     [](const In &) { return QStringLiteral("Switching library"); }},
    {[](const In &in) { return !accountLibrary(in); }, [](const In &) { return QStringLiteral("Saved on this device"); }},
    {[](const In &in) { return in.running; }, [](const In &) { return QStringLiteral("Syncing your library"); }},
    {[](const In &in) { return in.conflicts >= 1; },
     [](const In &in) { return plural(in.conflicts, QStringLiteral("sync conflict")) + QStringLiteral(" to review"); }},
    {[](const In &in) { return in.failed; }, [](const In &) { return QStringLiteral("Sync needs attention"); }},
    {[](const In &in) { return in.pending >= 1; },
     [](const In &in) { return plural(in.pending, QStringLiteral("change")) + QStringLiteral(" waiting to sync"); }},
    {[](const In &in) { return !coverTrouble(in); },
     [](const In &in) { return in.lastSyncSuccess ? QStringLiteral("Up to date") : QStringLiteral("Ready to sync"); }},
    {always, [](const In &) { return QStringLiteral("Books synced; cover photos pending"); }},
}};

// A loading or failed scope gets the folder as well, because only an account library passes the
// first row. A running pass has no row, so conflicts keep the problem icon during a sync.
const std::array<Rule<SyncTileIcon>, 3> kIcons{{
    {[](const In &in) { return !accountLibrary(in); }, [](const In &) { return SyncTileIcon::folder; }},
    {[](const In &in) { return in.conflicts >= 1 || in.failed; }, [](const In &) { return SyncTileIcon::syncProblem; }},
    {always, [](const In &) { return SyncTileIcon::cloud; }},
}};

// The third and fourth rows together take every remaining case without a last sync, so the last
// row may dereference lastSyncSuccess. Moving or dropping the fourth would let an empty optional
// through. The tests ask whether a time is present, so a stored 0 counts as synced.
const std::array<Rule<QString>, 5> kSubtitles{{
    {[](const In &in) { return !accountLibrary(in); },
     [](const In &) { return QStringLiteral("Books in this library stay on this device."); }},
    {[](const In &in) { return in.failed; },
     [](const In &) { return QStringLiteral("Your changes are safe here. Tap to try again."); }},
    {[](const In &in) { return in.coverIssues > 0 && !in.lastSyncSuccess; }, coverIssueText},
    {[](const In &in) { return !in.lastSyncSuccess; },
     [](const In &) { return QStringLiteral("This library hasn\u2019t synced yet. Tap to sync now."); }},
    {always,
     [](const In &in) {
         const QString last = QStringLiteral("Last synced ") + friendlyDateTime(*in.lastSyncSuccess);
         if (!coverTrouble(in))
             return last;
         // A count of 0 here means that only the last pass's warning raised the trouble, so there
         // is no number to show.
         const QString first = in.coverIssues > 0
             ? coverIssueText(in)
             : QStringLiteral("Cover photos are still uploading. Tap to continue.");
         return first + QLatin1Char('\n') + last;
     }},
}};

// The running row stands before the sync row, so a tap during a pass does not start another.
// Pending changes need no row: without conflicts or cover trouble an idle account library gets a
// sync either way.
const std::array<Rule<SyncTileTap>, 5> kTaps{{
    {[](const In &in) { return !accountLibrary(in); }, [](const In &) { return SyncTileTap::nothing; }},
    {[](const In &in) { return in.conflicts >= 1; }, [](const In &) { return SyncTileTap::openConflicts; }},
    {[](const In &in) { return in.running; }, [](const In &) { return SyncTileTap::nothing; }},
    {[](const In &in) { return !coverTrouble(in); }, [](const In &) { return SyncTileTap::sync; }},
    {always, [](const In &) { return SyncTileTap::openRecovery; }},
}};

} // namespace

SyncStatusTileModel::SyncStatusTileModel(QObject *parent) : ScreenModel(parent)
{
    // Default inputs mean a loading scope, so the tile reads "Switching library" with a folder and
    // takes no tap until a registry arrives.
    m_view = describe({});
}

SyncStatusTileModel::~SyncStatusTileModel() = default;

// Each table is asked on its own. An account library with running set, conflicts = 2, a last sync
// and no cover trouble gets "Syncing your library", the last sync time, the problem icon and a tap
// that opens the conflicts.
SyncTileView SyncStatusTileModel::describe(const SyncTileInputs &in)
{
    return {firstRule(kTitles, in), firstRule(kSubtitles, in), firstRule(kIcons, in), firstRule(kTaps, in)};
}

SyncTileInputs SyncStatusTileModel::inputsFrom(ProviderRegistry *registry)
{
    SyncTileInputs in;
    if (!registry)
        return in;
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    if (scope.state() == AsyncState::loading)
        in.scope = In::Scope::loading;
    else if (scope.state() != AsyncState::value)
        in.scope = In::Scope::none;
    else
        in.scope = scope.value().kind() == LibraryKind::account ? In::Scope::account : In::Scope::local;

    // Without a controller the three sync flags stay false, which reads as an idle pass with no
    // warning.
    if (SyncController *controller = registry->facet<SyncFacet>().syncController()) {
        const SyncController::State &sync = controller->state();
        in.running = sync.state() == AsyncState::loading;
        in.failed = sync.state() == AsyncState::failure;
        // The tests run left to right: the result is read only in the value state, and it may
        // itself be empty. A running or failed pass therefore shows no cover warning.
        in.coverWarning = sync.state() == AsyncState::value && sync.value() && sync.value()->coverWarning;
    }

    // Both counts are 0 while the query loads.
    const AsyncValue<SyncQueueState> &queue = registry->facet<SyncFacet>().queueStateProvider()->state();
    if (queue.state() == AsyncState::value) {
        in.pending = queue.value().pending;
        in.conflicts = queue.value().conflicts;
    }

    // Another library's record (a switch not yet re-read) reads as empty.
    const Json status = LocalProtectionTileModel::statusFor(registry);
    if (const Json *last = jsonMember(status, "lastSyncSuccess"))
        in.lastSyncSuccess = jsonInteger(*last);

    const AsyncValue<qint64> &issues = registry->facet<BooksFacet>().coverIssueCountProvider()->state();
    if (issues.hasValue())
        in.coverIssues = issues.value();
    return in;
}

QString SyncStatusTileModel::icon() const
{
    // There is no default case, so a compiler can point out a new icon that lacks one; cloud
    // leaves the switch for the final return.
    switch (m_view.icon) {
    case SyncTileIcon::folder:
        return QStringLiteral("folder");
    case SyncTileIcon::syncProblem:
        return QStringLiteral("sync_problem");
    case SyncTileIcon::cloud:
        break;
    }
    return QStringLiteral("cloud");
}

// An input added to inputsFrom() needs its provider followed here, or the tile keeps its old view
// until another followed provider changes. A null registry still refreshes, which puts the tile
// back to the loading view.
void SyncStatusTileModel::onContext(ProviderRegistry *registry)
{
    if (registry) {
        const auto redraw = [this] { refresh(); };
        follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), redraw);
        follow(registry->facet<SyncFacet>().syncControllerProvider(), redraw);
        follow(registry->facet<SyncFacet>().queueStateProvider(), redraw);
        follow(registry->facet<SyncFacet>().protectionStatusProvider(), redraw);
        follow(registry->facet<BooksFacet>().coverIssueCountProvider(), redraw);
    }
    refresh();
}

void SyncStatusTileModel::refresh()
{
    SyncTileView view = describe(inputsFrom(registry()));
    // Several providers can fire for one event; without this test each would make the bindings
    // read again for an unchanged view.
    if (view == m_view)
        return;
    m_view = std::move(view);
    emit changed();
}

void SyncStatusTileModel::tap()
{
    // The rule of the moment, not of the last drawing.
    switch (describe(inputsFrom(registry())).tap) {
    case SyncTileTap::nothing:
        return;
    case SyncTileTap::openConflicts:
        pushScreen(QStringLiteral("SyncConflictsScreen"));
        return;
    case SyncTileTap::openRecovery:
        pushScreen(QStringLiteral("CoverRecoveryScreen"));
        return;
    case SyncTileTap::sync:
        // The controller can be null even here: inputsFrom() then leaves running and failed false,
        // and an account library without conflicts or cover trouble still gets the sync tap. Such
        // a tap does nothing.
        if (ProviderRegistry *r = registry())
            if (SyncController *controller = r->facet<SyncFacet>().syncController())
                run(controller->run(), QStringLiteral("Sync"));
        return;
    }
}

} // namespace veltrane
