#include "providers/startup_chain.h"

#include "data/account/auth_controller.h"
#include "data/backup/backup_service.h"
#include "data/libraries/library_scope_store.h"
#include "platform/documents_dir.h"
#include "providers/logging.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QDebug>
#include <QMetaObject>

#include <typeinfo>
#if defined(__GNUG__)
#include <cxxabi.h>
#include <cstdlib>
#endif

namespace veltrane {

namespace {

QString typeName(const std::type_info &type)
{
#if defined(__GNUG__)
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        QString name = QString::fromUtf8(demangled);
        std::free(demangled);
        return name;
    }
    std::free(demangled);
#endif
    return QString::fromUtf8(type.name());
}

// C++ keeps no stack trace with an exception; the dynamic type is the most
// that can be told about where it came from.
QString exceptionTrace(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QStringLiteral("exception type: ") + typeName(typeid(e));
    } catch (...) {
        return QStringLiteral("exception type: unknown");
    }
}

} // namespace

QString legacyRecoveryDeferredLine(const std::exception_ptr &error)
{
    return QStringLiteral("Legacy library recovery deferred: ") + errorText(error) + QLatin1Char('\n')
           + exceptionTrace(error);
}

// --- LibrarySelection -------------------------------------------------------

void LibrarySelection::set(std::optional<LibraryScope> scope)
{
    m_value = std::move(scope);
    emit changed();
}

void LibrarySelection::reset()
{
    if (!m_value)
        return;
    m_value.reset();
    emit changed();
}

// --- LibraryScopeStoreProvider ------------------------------------------------

LibraryScopeStoreProvider::LibraryScopeStoreProvider(ProviderGraph &graph, DirectoryFunction documentsDirectory,
                                                     QObject *parent)
    : AsyncEntry(graph, QStringLiteral("libraryScopeStoreProvider"), parent),
      m_documentsDirectory(std::move(documentsDirectory))
{
}

void LibraryScopeStoreProvider::recompute()
{
    // No inputs: computed once per run.
    make(beginComputation());
}

QCoro::Task<void> LibraryScopeStoreProvider::make(quint64 computation)
{
    QPointer<LibraryScopeStoreProvider> self(this);
    std::shared_ptr<const LibraryScopeStore> store;
    try {
        store = std::make_shared<const LibraryScopeStore>(m_documentsDirectory());
    } catch (...) {
        publishFailure(std::current_exception());
        co_return;
    }
    // The migration and the seeding must not keep the library from opening:
    // a failure is noted and the next start tries again.
    try {
        co_await store->recoverLegacy();
        co_await store->seedLocalFromRecovered();
    } catch (...) {
        qCDebug(lcProviders).noquote() << legacyRecoveryDeferredLine(std::current_exception());
    }
    // What a killed backup or restore left (partial archives, staging
    // folders) goes before anything lists libraries or archives.
    try {
        BackupService::removeLeftovers(*store, temporaryDirectory());
    } catch (...) {
        qCDebug(lcProviders).noquote() << "Backup leftovers stay until the next start:" << errorText(std::current_exception());
    }
    if (!self || !isCurrent(computation))
        co_return;
    publishValue(std::move(store));
}

// --- ActiveLibraryScopeProvider -----------------------------------------------

ActiveLibraryScopeProvider::ActiveLibraryScopeProvider(ProviderGraph &graph, LibrarySelectionProvider *selection,
                                                       AuthControllerProvider *auth,
                                                       LibraryScopeStoreProvider *store, QObject *parent)
    : AsyncEntry(graph, QStringLiteral("activeLibraryScopeProvider"), parent), m_selection(selection), m_auth(auth),
      m_store(store)
{
}

void ActiveLibraryScopeProvider::recompute()
{
    const quint64 computation = beginComputation();
    // Watching builds the inputs now, so their own start is under way; what
    // they hold is read once they settle.
    EntryReader r = reader();
    r.watch(m_selection);
    r.watch(m_auth);
    r.watch(m_store);
    publishLoading();
    // Settled on a later turn, as any asynchronous value: whoever reacts to
    // the change still sees this entry loading with the old library.
    QMetaObject::invokeMethod(
        this, [this, computation] { evaluate(computation); }, Qt::QueuedConnection);
}

void ActiveLibraryScopeProvider::evaluate(quint64 computation)
{
    if (!isCurrent(computation))
        return;
    const AuthController::State &auth = m_auth->holder()->state();
    const auto &store = m_store->state();
    // Both are awaited even when a selection exists, so the migration is
    // over before any library is chosen; their next change recomputes this.
    if (!auth.isSettled() || !store.isSettled())
        return;
    if (store.hasError()) {
        publishFailure(store.error());
        return;
    }
    if (const auto &picked = m_selection->holder()->value()) {
        publishValue(*picked);
        return;
    }
    // A sign-in that could not be read counts as signed out.
    const std::optional<AuthSession> session = auth.hasError() ? std::nullopt : auth.value();
    if (!session) {
        publishValue(LibraryScope::local());
        return;
    }
    try {
        publishValue(LibraryScope::account(session->apiBase, session->userId));
    } catch (...) {
        publishFailure(std::current_exception());
    }
}

// --- LibraryDatabaseFileProvider ----------------------------------------------

LibraryDatabaseFileProvider::LibraryDatabaseFileProvider(ProviderGraph &graph, ActiveLibraryScopeProvider *scope,
                                                         LibraryScopeStoreProvider *store, QObject *parent)
    : AsyncEntry(graph, QStringLiteral("libraryDatabaseFileProvider"), parent), m_scope(scope), m_store(store)
{
}

void LibraryDatabaseFileProvider::recompute()
{
    // Whatever is under way belongs to an older scope now.
    const quint64 computation = beginComputation();
    EntryReader r = reader();
    const AsyncValue<LibraryScope> &scope = r.watch(m_scope);
    if (scope.isLoading()) {
        publishLoading();
        return;
    }
    if (scope.hasError()) {
        publishFailure(scope.error());
        return;
    }
    // The scope settles only after the store did, so this is its value.
    const auto &store = r.watch(m_store);
    if (store.state() != AsyncState::value) {
        publishFailure(store.hasError() ? store.error()
                                        : std::make_exception_ptr(StateError(
                                              QStringLiteral("The library folders are not ready."))));
        return;
    }
    publishLoading();
    // Resolved on a later turn: whoever reacts to the new scope still sees
    // this entry recomputing with the old file.
    QMetaObject::invokeMethod(
        this,
        [this, computation, store = store.value(), scope = scope.value()] { resolve(computation, store, scope); },
        Qt::QueuedConnection);
}

QCoro::Task<void> LibraryDatabaseFileProvider::resolve(quint64 computation,
                                                       std::shared_ptr<const LibraryScopeStore> store,
                                                       LibraryScope scope)
{
    QPointer<LibraryDatabaseFileProvider> self(this);
    if (!isCurrent(computation))
        co_return;
    std::optional<QString> file;
    std::exception_ptr error;
    try {
        file = co_await store->databaseFile(scope);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !isCurrent(computation))
        co_return;
    if (error)
        publishFailure(error);
    else
        publishValue(std::move(*file));
}

} // namespace veltrane
