/*
 * Shows the cover photo problems of the open library page by page and lets the user retry a
 * transfer, replace a photo or start a sync. Changes in the registry come in through onContext():
 * a new scope starts again at the first page, a new count can lower the page, and a new service or
 * sync state reads it again. The slow work runs in coroutines. m_pageRequest lets only the latest
 * page read deliver its answer, and m_generation shows a retry or replacement that the scope has
 * changed since it began.
 */
#include "features/sync/cover_recovery_screen_model.h"

#include "data/account/auth_controller.h"
#include "data/api/api_client.h"
#include "data/covers/cover_asset_store.h"
#include "data/covers/cover_recovery_service.h"
#include "data/db/app_database.h"
#include "data/graph/task_entry.h"
#include "data/models/book.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "data/sync/cover_sync_service.h"
#include "data/sync/sync_controller.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "screen/registry_clock.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "screen/logging.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QDebug>

namespace veltrane {

namespace {

std::optional<LibraryScope> loadedScope(ProviderRegistry *registry)
{
    // No registry, a scope still loading and a failed one all give the same empty answer. A caller
    // that must tell failure from loading reads the state itself, as body() does.
    if (!registry)
        return std::nullopt;
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    if (scope.state() != AsyncState::value)
        return std::nullopt;
    return scope.value();
}

// The sign-in state loaded without failure and holding a session.
std::optional<AuthSession> loadedSession(ProviderRegistry *registry)
{
    AuthController *auth = registry ? registry->facet<AccountFacet>().authController() : nullptr;
    if (!auth || auth->state().state() != AsyncState::value)
        return std::nullopt;
    return auth->session();
}

// The still-current check of one retry: the screen, the stored sign-in, the
// library generation, the active scope and the signed-in session as they
// were when the retry began.
QCoro::Task<bool> retryStillCurrent(QPointer<CoverRecoveryScreenModel> screen, std::shared_ptr<SettingsStore> settings,
                                    quint64 generation, LibrarySession library, AuthSession session)
{
    if (!screen)
        co_return false;
    // The screen can be deleted during this wait, so it is tested again before its generation is
    // read. The arguments are taken by value because the coroutine needs them after the wait.
    const bool stored = co_await settings->isCurrent(session);
    if (!screen || !stored || screen->libraryGeneration() != generation)
        co_return false;
    // The same library, and the same sign-in of it.
    const std::optional<AuthSession> now = loadedSession(screen->registry());
    // Token and generation of the session must both match; a difference in either ends the retry's
    // claim to be current.
    co_return library.settled() && library.stillCurrent() && now && now->token == session.token &&
        now->generation == session.generation;
}

std::optional<qint64> integerAt(const Json &object, const char *key)
{
    // A missing member and one that is no integer look the same to the caller, which chooses its
    // own fallback.
    const Json *value = jsonMember(object, key);
    return value ? jsonInteger(*value) : std::nullopt;
}

QString reasonOf(const Json &issue)
{
    const Json *reason = jsonMember(issue, "reason");
    // A reason that is missing or not a string goes to knownReason() as empty text, so cards()
    // need not handle broken entries itself.
    return CoverRecoveryService::knownReason(reason && reason->is_string() ? toQ(reason->get<std::string>())
                                                                           : QString());
}

} // namespace

CoverRecoveryScreenModel::CoverRecoveryScreenModel(QObject *parent) : ScreenModel(parent) {}

CoverRecoveryScreenModel::~CoverRecoveryScreenModel() = default;

QString CoverRecoveryScreenModel::retriedMessage()
{
    return QStringLiteral("Retry complete. Book metadata will sync on your next library sync.");
}

QString CoverRecoveryScreenModel::stillFailingMessage()
{
    return QStringLiteral("This cover still needs attention. Follow the recovery guidance below.");
}

QString CoverRecoveryScreenModel::attemptsLine(const Json &issue)
{
    // Without a count the line speaks of 0 attempts, and without a time the "Last tried" part is
    // left out. Only exactly 1 takes the singular.
    const qint64 attempts = integerAt(issue, "attempts").value_or(0);
    QString line = veltrane::count(attempts) + (attempts == 1 ? QStringLiteral(" attempt") : QStringLiteral(" attempts"));
    if (const std::optional<qint64> at = integerAt(issue, "atMs"))
        line += QStringLiteral(" \u00b7 Last tried ") + friendlyDateTime(*at);
    return line;
}

void CoverRecoveryScreenModel::onContext(ProviderRegistry *registry)
{
    if (registry) {
        follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { scopeChanged(); });
        // Every start and end of a sync, and every new database, reads the page again.
        follow(registry->facet<SyncFacet>().syncControllerProvider(), [this] {
            reloadPage();
            emit changed();
        });
        follow(registry->facet<BooksFacet>().coverRecoveryServiceProvider(), [this] { reloadPage(); });
        follow(registry->facet<BooksFacet>().coverIssueCountProvider(), [this] { countChanged(); });
        follow(registry->facet<AccountFacet>().authControllerProvider(), [this] { emit changed(); });
    }
    // Takes in what the registry already holds instead of waiting for the first change. Without a
    // registry the two later calls do no loading, but refresh() still signals, so body() is read
    // again as "loading".
    refresh();
    countChanged();
    reloadPage();
}

void CoverRecoveryScreenModel::scopeChanged()
{
    // Raised first, so that a retry or replacement still waiting finds itself outdated. The loaded
    // page becomes -1, which matches no page: the next read then shows loading and not the issues
    // of the previous library.
    ++m_generation;
    m_page = 0;
    m_loadedPage = -1;
    m_message.reset();
    refresh();
    reloadPage();
}

void CoverRecoveryScreenModel::refresh()
{
    // Page and message are reset only for a library with another id. A scope that is still
    // loading, or the same library in a new context, keeps them.
    if (const std::optional<LibraryScope> scope = loadedScope(registry()); scope && scope->id() != m_shownLibrary) {
        m_shownLibrary = scope->id();
        m_page = 0;
        m_message.reset();
    }
    emit changed();
}

void CoverRecoveryScreenModel::countChanged()
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return;
    const AsyncValue<qint64> &state = registry->facet<BooksFacet>().coverIssueCountProvider()->state();
    if (state.state() == AsyncState::value) {
        // A count that is loading or has failed leaves the last number in place. Pages count from
        // 0; with a page size of 20, for example, 40 issues give 39 / 20 = 1 as the last page and
        // 41 give 40 / 20 = 2.
        m_count = state.value();
        // Only a fresh count lowers the page.
        const int last = m_count > 0 ? int((m_count - 1) / pageSize) : 0;
        // When the last issue of the last page is gone, that page no longer exists; the screen
        // steps back and reads the page it lands on.
        if (m_page > last) {
            m_page = last;
            reloadPage();
        }
    }
    emit changed();
}

QString CoverRecoveryScreenModel::body() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return QStringLiteral("loading");
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    if (scope.state() == AsyncState::failure)
        return QStringLiteral("failed");
    return scope.state() == AsyncState::value ? QStringLiteral("ready") : QStringLiteral("loading");
}

QString CoverRecoveryScreenModel::issuesState() const
{
    // Loading comes before the other answers, so the list left from another page is not presented
    // as the current one.
    if (m_pageLoading)
        return QStringLiteral("loading");
    if (m_pageFailed)
        return QStringLiteral("failed");
    return m_issues.isEmpty() ? QStringLiteral("empty") : QStringLiteral("items");
}

QString CoverRecoveryScreenModel::emptyTitle() const
{
    ProviderRegistry *registry = this->registry();
    // m_count keeps its old number while a new count is loading, so a zero alone does not prove
    // that all is well; the count must also be loaded right now.
    const bool freshZero = registry &&
        registry->facet<BooksFacet>().coverIssueCountProvider()->state().state() == AsyncState::value && m_count == 0;
    return freshZero ? QStringLiteral("All covers are fine") : QStringLiteral("Nothing on this page");
}

QString CoverRecoveryScreenModel::emptyMessage() const
{
    // Asks emptyTitle() instead of repeating its test, so title and message agree. The compared
    // text must stay the same in both methods.
    return emptyTitle() == QLatin1String("All covers are fine")
        ? QStringLiteral("No cover photo issues recorded for this library.")
        : QStringLiteral("No issues on this page. Refreshing the count\u2026");
}

QVariantList CoverRecoveryScreenModel::cards() const
{
    QVariantList out;
    for (const CoverRecoveryIssue &issue : m_issues) {
        // One reason settles both the guidance and the restore offer, which is made for
        // "local_missing" alone.
        const QString reason = reasonOf(issue.issue);
        out.append(QVariantMap{
            {QStringLiteral("uuid"), issue.uuid},
            {QStringLiteral("title"), issue.title},
            {QStringLiteral("guidance"), CoverRecoveryService::guidance(reason)},
            {QStringLiteral("attempts"), attemptsLine(issue.issue)},
            {QStringLiteral("restore"), reason == QLatin1String("local_missing")},
        });
    }
    return out;
}

QString CoverRecoveryScreenModel::pagerText() const
{
    return QStringLiteral("Page ") + QString::number(m_page + 1) + QStringLiteral(" \u00b7 ") + QString::number(m_count) +
           QStringLiteral(" affected copies");
}

bool CoverRecoveryScreenModel::accountLibrary() const
{
    const std::optional<LibraryScope> scope = loadedScope(registry());
    return scope && scope->kind() == LibraryKind::account;
}

bool CoverRecoveryScreenModel::syncRunning() const
{
    ProviderRegistry *registry = this->registry();
    SyncController *controller = registry ? registry->facet<SyncFacet>().syncController() : nullptr;
    return controller && controller->state().isLoading();
}

bool CoverRecoveryScreenModel::syncPossible() const
{
    return accountLibrary() && loadedSession(registry()).has_value();
}

void CoverRecoveryScreenModel::setPage(int page)
{
    if (page == m_page)
        return;
    // The number is not checked here. The two step methods ask their enabled tests first, and
    // countChanged() pulls back a page beyond the end.
    m_page = page;
    reloadPage();
}

void CoverRecoveryScreenModel::previousPage()
{
    if (previousEnabled())
        setPage(m_page - 1);
}

void CoverRecoveryScreenModel::nextPage()
{
    if (nextEnabled())
        setPage(m_page + 1);
}

void CoverRecoveryScreenModel::reloadPage()
{
    if (!registry())
        return;
    run(_loadPage(), QStringLiteral("Cover photo recovery"));
}

void CoverRecoveryScreenModel::reloadAll()
{
    // A retry or a new photo can change how many issues there are as well as which ones, so the
    // count is thrown away along with the page.
    if (ProviderRegistry *registry = this->registry())
        registry->facet<BooksFacet>().coverIssueCountProvider()->invalidate();
    reloadPage();
}

QCoro::Task<void> CoverRecoveryScreenModel::_loadPage()
{
    QPointer<CoverRecoveryScreenModel> self(this);
    // Each read takes a new number. If read 1 for page 0 answers after read 2 for page 1 has
    // begun, 1 no longer equals 2 and the late answer is dropped.
    const quint64 request = ++m_pageRequest;
    ProviderRegistry *registry = this->registry();
    std::shared_ptr<CoverRecoveryService> service;
    // An exception here leaves the service null, which is then treated like a library that is not
    // open yet.
    try {
        if (registry)
            service = registry->facet<BooksFacet>().coverRecoveryServiceProvider()->value();
    } catch (...) {
    }
    const int page = m_page;
    // A read of the page already shown keeps it in view until the answer.
    if (m_loadedPage != page) {
        // This also happens after a failed read or a new scope, since both leave -1 as the loaded
        // page.
        m_pageLoading = true;
        m_pageFailed = false;
        emit changed();
    }
    if (!service)
        co_return; // no library open: loading until the service comes
    QList<CoverRecoveryIssue> issues;
    bool failed = false;
    try {
        // The page is widened before the multiplication, so the offset is worked out in 64 bits;
        // with a page size of 20, page 2 starts at 40. The local shared pointer keeps the service
        // alive during the wait.
        issues = co_await service->issues(qint64(page) * pageSize);
    } catch (...) {
        qCWarning(lcScreens).noquote() << "Cover photo recovery: the page could not be read:"
                             << errorText(std::current_exception());
        failed = true;
    }
    // Must come before any member is touched: the screen may be gone, or a newer read may own the
    // page by now.
    if (!self || request != m_pageRequest)
        co_return;
    // A failure also empties the list and forgets the loaded page, so the next attempt shows
    // loading again.
    m_issues = failed ? QList<CoverRecoveryIssue>() : std::move(issues);
    m_loadedPage = failed ? -1 : page;
    m_pageLoading = false;
    m_pageFailed = failed;
    emit changed();
}

void CoverRecoveryScreenModel::syncLibrary()
{
    if (busy() || syncRunning() || !accountLibrary())
        return;
    if (ProviderRegistry *registry = this->registry())
        if (SyncController *controller = registry->facet<SyncFacet>().syncController())
            run(controller->run(), QStringLiteral("Sync"));
}

void CoverRecoveryScreenModel::retry(const QString &uuid)
{
    if (!retryEnabled())
        return;
    run(_retry(uuid), QStringLiteral("Cover retry"));
}

QCoro::Task<void> CoverRecoveryScreenModel::_retry(QString uuid)
{
    QPointer<CoverRecoveryScreenModel> self(this);
    ProviderRegistry *registry = this->registry();
    const std::optional<LibraryScope> scope = loadedScope(registry);
    const std::optional<AuthSession> signedIn = loadedSession(registry);
    // The open library must be the one of the signed-in user at that API base. An account library
    // of another user ends the retry here, before anything is marked busy.
    if (!scope || scope->kind() != LibraryKind::account || !signedIn ||
        scope->id() != LibraryScope::account(signedIn->apiBase, signedIn->userId).id())
        co_return;

    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<CoverAssetStore> covers;
    std::shared_ptr<ApiClient> api;
    try {
        settings = registry->facet<SettingsFacet>().settingsStore();
        covers = registry->facet<BooksFacet>().coverAssetStore();
        api = registry->facet<AccountFacet>().apiClientProvider()->value();
    } catch (...) {
        // Whatever was not obtained stays null, and the test below then ends the retry without a
        // message.
        qCWarning(lcScreens).noquote() << "Cover retry: the library is not open:" << errorText(std::current_exception());
    }
    const LibrarySession library = session();
    std::shared_ptr<AppDatabase> database = library.database();
    if (!settings || !database || !covers || !api)
        co_return;
    // Remembered before the first wait, so that any later change of scope shows up as a
    // difference.
    const quint64 generation = m_generation;
    const CoverSyncService service(database, *covers, api, CoverSyncService::prepareOnWorker,
                                   [r = QPointer<ProviderRegistry>(registry)] { return registryNowMs(r); });
    const AuthSession started = *signedIn;
    // Can be called repeatedly: each call starts a new comparison with the values remembered here.
    // The service gets it for the transfer, and this method calls it once more at the end. It
    // holds the screen by guarded pointer and so does not keep it alive.
    const CoverSyncService::PassCheck check = [self, settings, generation, library, started] {
        return retryStillCurrent(self, settings, generation, library, started);
    };

    // Marks the copy while its transfer runs and removes the message of an earlier retry, which
    // would otherwise seem to be about this one.
    m_busyCopy = uuid;
    m_message.reset();
    emit changed();

    bool succeeded = true;
    try {
        QCoro::Task<void> transfer = service.retryCopy(started, uuid, check);
        co_await std::move(transfer);
    } catch (...) {
        qCWarning(lcScreens).noquote() << "Cover retry failed:" << errorText(std::current_exception());
        // The failure is only noted, because the screen has to be checked before any member is
        // set.
        succeeded = false;
    }
    if (!self)
        co_return;
    // The transfer may have taken long enough for the library or sign-in to change. A result from
    // the old one must not appear as a message on the new one.
    QCoro::Task<bool> stillCurrent = check();
    const bool current = co_await std::move(stillCurrent);
    if (!self)
        co_return;
    if (current)
        m_message = succeeded ? retriedMessage() : stillFailingMessage();
    // Cleared even when the retry is no longer current; otherwise the copy would stay marked after
    // its work has ended.
    m_busyCopy.reset();
    emit changed();
    reloadAll();
}

void CoverRecoveryScreenModel::replacePhoto(const QString &uuid)
{
    if (busy())
        return;
    run(_replacePhoto(uuid), QStringLiteral("Replace photo"));
}

QCoro::Task<void> CoverRecoveryScreenModel::_replacePhoto(QString uuid)
{
    QPointer<CoverRecoveryScreenModel> self(this);
    // Scope and generation are noted before the database is asked, to be compared with those after
    // the wait.
    const quint64 generation = m_generation;
    const std::optional<LibraryScope> scope = loadedScope(registry());
    if (!scope)
        co_return;
    std::shared_ptr<AppDatabase> database = session().database();
    if (!database)
        co_return;
    const std::optional<Book> book = co_await toTask(database->getByUuid(uuid));
    // The book may have been deleted, or the library changed, while the database answered. The id
    // belongs to the database it was read from and could name a different book in another library.
    if (!self || !book || m_generation != generation)
        co_return;
    const std::optional<LibraryScope> now = loadedScope(registry());
    if (!now || now->id() != scope->id())
        co_return;
    // The callback may come after this screen is gone, hence the guarded pointer. It reads count
    // and page again because the photo may have been replaced.
    pushThen(QStringLiteral("/book/") + QString::number(book->id), [self] {
        if (self)
            self->reloadAll();
    });
}

void CoverRecoveryScreenModel::restoreBackup()
{
    if (!busy())
        push(QStringLiteral("/backup"));
}

} // namespace veltrane
