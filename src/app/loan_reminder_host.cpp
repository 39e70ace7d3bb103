/*
 * Turns provider changes into hand-overs to the loan reminder service. Changes of the scope, the
 * database file and the watched candidates all end in rebuild(), which compares the outcome with
 * the last hand-over and calls the service only when it differs. The loader passed along lets the
 * service read the candidates again by itself. A return to the foreground bypasses rebuild() and
 * only asks for a retry.
 */
#include "app/loan_reminder_host.h"

#include "data/feeds/native_feed_service.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/loans/loan_reminder_service.h"
#include "data/models/library_scope.h"
#include "platform/app_lifecycle.h"
#include "providers/feeds_facet.h"
#include "providers/library_facet.h"
#include "providers/loans_facet.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"
#include "screen/registry_clock.h"
#include "util/async.h"
#include "util/errors.h"

#include <QCoroFuture>
#include <QCoroTask>

namespace veltrane {

namespace {

// The arguments are taken by value so that they live in the coroutine's frame across the await. A
// missing feed service reaches the awaiting caller as a StateError.
QCoro::Task<ReminderCandidates> loadReminderCandidates(std::shared_ptr<NativeFeedService> feeds, QString libraryId,
                                                       QDateTime now)
{
    if (!feeds)
        throw StateError(QStringLiteral("The library is closed."));
    QFuture<ReminderCandidates> read = feeds->reminders(std::move(libraryId), std::move(now));
    co_return co_await read;
}

} // namespace

LoanReminderHost::LoanReminderHost(ProviderRegistry *registry, AppLifecycle *lifecycle, QObject *parent)
    : QObject(parent), m_registry(registry), m_lifecycle(lifecycle)
{
    if (!m_lifecycle)
        m_lifecycle = new ApplicationLifecycle(this);
    connect(m_lifecycle, &AppLifecycle::changed, this, &LoanReminderHost::resumed);
    LibraryFacet &library = registry->facet<LibraryFacet>();
    connect(library.activeLibraryScopeProvider(), &ProviderNode::changed, this, &LoanReminderHost::rebuild);
    connect(library.libraryDatabaseFileProvider(), &ProviderNode::changed, this, &LoanReminderHost::rebuild);
    // The providers may already hold their values, in which case no change signal would announce
    // them.
    rebuild();
}

LoanReminderHost::~LoanReminderHost() = default;

std::shared_ptr<LoanReminderService> LoanReminderHost::service() const
{
    if (!m_registry)
        return nullptr;
    return m_registry->facet<LoansFacet>().loanReminderServiceProvider()->value();
}

void LoanReminderHost::rebuild()
{
    if (!m_registry)
        return;
    // Leaving here records nothing, so a later rebuild still makes the hand-over.
    const std::shared_ptr<LoanReminderService> reminders = service();
    if (!reminders)
        return;
    LibraryFacet &library = m_registry->facet<LibraryFacet>();
    const auto &scope = library.activeLibraryScopeProvider()->state();
    const auto &file = library.libraryDatabaseFileProvider()->state();
    // Loading or failure of either provider counts as no open library, and the id is then handed
    // over as none.
    const bool ready = scope.state() == AsyncState::value && file.state() == AsyncState::value;
    const std::optional<QString> libraryId = ready ? std::optional<QString>(scope.value().id()) : std::nullopt;
    const bool supported = reminders->state().supported;

    std::shared_ptr<const ReminderCandidates> candidates;
    if (ready && supported) {
        // The entry is kept while the library stays the same, since its own changes lead back here
        // and connecting again each time would multiply the calls.
        if (!m_candidatesEntry || m_candidatesLibrary != *libraryId) {
            disconnect(m_candidatesConnection);
            m_candidatesLibrary = *libraryId;
            m_candidatesEntry = m_registry->facet<LoansFacet>().reminderCandidates().get(*libraryId);
            m_candidatesConnection =
                connect(m_candidatesEntry.get(), &ProviderNode::changed, this, &LoanReminderHost::rebuild);
        }
        // Until the candidates have arrived, or if they failed, the pointer stays null and the
        // library is named without loans.
        const auto &state = m_candidatesEntry->state();
        if (state.state() == AsyncState::value)
            candidates = state.value();
    } else if (m_candidatesEntry) {
        disconnect(m_candidatesConnection);
        m_candidatesEntry.reset();
        m_candidatesLibrary.clear();
    }

    // The flag lets the very first pass through, although none and null equal the initial members.
    // With reminders supported, a start while the library loads gives hand-over 1 with no id, 2
    // with the id while candidates load, and 3 with the candidates; another rebuild with the same
    // pointer stops here.
    if (m_handedOver && libraryId == m_libraryId && candidates == m_candidates)
        return;
    // Recorded before update() is called, so a rebuild set off during that call compares with the
    // new values.
    m_handedOver = true;
    m_libraryId = libraryId;
    m_candidates = candidates;
    ++m_handOvers;

    LoanReminderService::Loader loader;
    if (ready && supported) {
        // The service may call the loader later, so it captures the id and a guarded registry
        // pointer rather than this host. If the registry has gone, the feed service stays null.
        QPointer<ProviderRegistry> registry = m_registry;
        const QString id = *libraryId;
        loader = [registry, id]() {
            std::shared_ptr<NativeFeedService> feeds;
            if (registry)
                feeds = registry->facet<FeedsFacet>().nativeFeedServiceProvider()->value();
            return loadReminderCandidates(std::move(feeds), id, registryNow(registry));
        };
    }
    std::optional<QList<LoanReminderLoan>> loans;
    std::optional<qint64> eligible;
    if (candidates) {
        loans = candidates->loans;
        eligible = candidates->eligibleCount;
    }
    detach(reminders->update(libraryId, std::move(loans), eligible, std::move(loader)),
           warnOnFailure(QStringLiteral("Loan reminders")));
}

void LoanReminderHost::resumed(bool resumed)
{
    if (!resumed)
        return;
    if (const std::shared_ptr<LoanReminderService> reminders = service())
        detach(reminders->retry(false), warnOnFailure(QStringLiteral("Loan reminders")));
}

} // namespace veltrane
