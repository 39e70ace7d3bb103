#pragma once

// The registry's start-up chain and the open library's database.

#include "providers/provider_registry.h"

#include <QString>

#include <optional>

namespace veltrane {

class AccountFacet;
class ActiveLibraryScopeProvider;
class AppDatabase;
class LibraryDatabaseFileProvider;
class LibraryScope;
template <typename T>
class AsyncValue;
class LibrarySelection;
class SettingsFacet;
template <typename Holder>
class StateHolderEntry;

class LibraryFacet : public RegistryFacet {
public:
    explicit LibraryFacet(ProviderRegistry &registry);

    // Reset on every change of the sign-in state.
    StateHolderEntry<LibrarySelection> *librarySelectionProvider() const { return m_librarySelection; }
    ActiveLibraryScopeProvider *activeLibraryScopeProvider() const { return m_activeLibraryScope; }
    LibraryDatabaseFileProvider *libraryDatabaseFileProvider() const { return m_libraryDatabaseFile; }
    // One per path of the database file (null while there is none); closed
    // on disposal.
    ServiceEntry<AppDatabase> *databaseProvider() const { return m_database; }
    // The current values: null while no library database is open.
    std::shared_ptr<AppDatabase> database() const;
    LibrarySelection *librarySelection() const;

private:
    StateHolderEntry<LibrarySelection> *m_librarySelection = nullptr;
    ActiveLibraryScopeProvider *m_activeLibraryScope = nullptr;
    LibraryDatabaseFileProvider *m_libraryDatabaseFile = nullptr;
    ServiceEntry<AppDatabase> *m_database = nullptr;
    // The path the open database was made for.
    std::optional<QString> m_databasePath;
};

// The scope a library-bound service is made for, from the active scope's
// state: its value, or the one it offered before it started recomputing;
// raises its failure, or StateError while it has neither.
LibraryScope requireScope(const AsyncValue<LibraryScope> &state);

} // namespace veltrane
