#pragma once

// The four entries of the start-up chain: the explicit library pick, the
// library folders' store, the active library and its database file.

#include "data/models/library_scope.h"
#include "data/graph/provider_entries.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

namespace veltrane {

class AuthController;
class LibraryScopeStore;

// The library the user picked explicitly (settings screen, a restored backup),
// or none. Its entry clears it on every change of the sign-in state, loading
// included.
class LibrarySelection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const std::optional<LibraryScope> &value() const { return m_value; }
    void set(std::optional<LibraryScope> scope);
    // Back to no pick; a change only when there was one.
    void reset();

signals:
    void changed();

private:
    std::optional<LibraryScope> m_value;
};

using LibrarySelectionProvider = StateHolderEntry<LibrarySelection>;
using AuthControllerProvider = StateHolderEntry<AuthController>;

// The library folders' store on the documents directory, made once per run
// after the one-time legacy migration and local seeding had their try.
class LibraryScopeStoreProvider : public AsyncEntry<std::shared_ptr<const LibraryScopeStore>> {
    Q_OBJECT
public:
    using DirectoryFunction = std::function<QString()>;

    // documentsDirectory may raise; the entry then fails.
    LibraryScopeStoreProvider(ProviderGraph &graph, DirectoryFunction documentsDirectory,
                              QObject *parent = nullptr);

protected:
    void recompute() override;

private:
    QCoro::Task<void> make(quint64 computation);

    DirectoryFunction m_documentsDirectory;
};

// The open library: the selection when there is one, else the signed-in
// account's library, else the local library. It settles only once the
// sign-in state and the scope store have settled.
class ActiveLibraryScopeProvider : public AsyncEntry<LibraryScope> {
    Q_OBJECT
public:
    ActiveLibraryScopeProvider(ProviderGraph &graph, LibrarySelectionProvider *selection,
                               AuthControllerProvider *auth, LibraryScopeStoreProvider *store,
                               QObject *parent = nullptr);

protected:
    void recompute() override;

private:
    void evaluate(quint64 computation);

    LibrarySelectionProvider *m_selection;
    AuthControllerProvider *m_auth;
    LibraryScopeStoreProvider *m_store;
};

// The open library's database file, libraries/<id>/library.sqlite; asking for
// it creates the library folder.
class LibraryDatabaseFileProvider : public AsyncEntry<QString> {
    Q_OBJECT
public:
    LibraryDatabaseFileProvider(ProviderGraph &graph, ActiveLibraryScopeProvider *scope,
                                LibraryScopeStoreProvider *store, QObject *parent = nullptr);

protected:
    void recompute() override;

private:
    QCoro::Task<void> resolve(quint64 computation, std::shared_ptr<const LibraryScopeStore> store,
                              LibraryScope scope);

    ActiveLibraryScopeProvider *m_scope;
    LibraryScopeStoreProvider *m_store;
};

// The debug line for a failed legacy migration or seeding.
QString legacyRecoveryDeferredLine(const std::exception_ptr &error);

} // namespace veltrane
