#include "features/settings/settings_screen_model.h"

#include "data/account/auth_controller.h"
#include "data/account/base_url_notifier.h"
#include "data/graph/task_entry.h"
#include "data/libraries/library_scope_store.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "providers/theme_facet.h"
#include "data/settings/theme_mode_notifier.h"
#include "util/async.h"

#include <QCoroTask>
#include <QDebug>
#include <QPointer>
#include <QVariantMap>

namespace veltrane {

namespace {

QUrl icon(const QString &name)
{
    return QUrl(QStringLiteral("qrc:/assets/icons/") + name + QStringLiteral(".svg"));
}

// The store is held by the task, so the listing outlives a rebuild of its entry.
QCoro::Task<QList<LibraryScope>> listLibraries(std::shared_ptr<const LibraryScopeStore> store)
{
    co_return co_await store->available();
}

} // namespace

SettingsScreenModel::SettingsScreenModel(QObject *parent) : ScreenModel(parent) {}

SettingsScreenModel::~SettingsScreenModel()
{
    // Before the entry goes: its follow would otherwise hear the disposal.
    unfollowAll();
    dropAvailable();
}

void SettingsScreenModel::dropAvailable()
{
    if (m_available)
        m_available->dispose();
    m_available.reset();
}

void SettingsScreenModel::onContext(ProviderRegistry *registry)
{
    dropAvailable();
    if (!registry) {
        emit changed();
        return;
    }

    ActiveLibraryScopeProvider *active = registry->facet<LibraryFacet>().activeLibraryScopeProvider();
    LibraryScopeStoreProvider *store = registry->facet<SettingsFacet>().libraryScopeStoreProvider();
    // Read again whenever the open library changes, so a library made by a
    // restore or a deleted account shows up after the switch it comes with.
    m_available = std::make_unique<TaskEntry<QList<LibraryScope>>>(
        registry->graph(), QStringLiteral("settingsAvailableLibrariesProvider"),
        [active, store](EntryReader &reader) -> std::optional<QCoro::Task<QList<LibraryScope>>> {
            reader.watch(active);
            const AsyncValue<std::shared_ptr<const LibraryScopeStore>> &folders = reader.watch(store);
            if (folders.state() != AsyncState::value)
                return std::nullopt;
            return listLibraries(folders.value());
        });

    const auto relay = [this] { emit changed(); };
    follow(m_available.get(), relay);
    follow(active, relay);
    follow(registry->facet<AccountFacet>().authControllerProvider(), relay);
    follow(registry->facet<ThemeFacet>().themeModeProvider(), relay);
    m_available->ensureBuilt();
    emit changed();
}

QString SettingsScreenModel::settingsNotice() const
{
    // Nothing else tells that the settings are out of reach: without their
    // key the application looks freshly installed and signed out. The theme
    // mode is read at every start and written by this screen, so its holder
    // knows.
    ProviderRegistry *registry = this->registry();
    if (!registry || !registry->facet<ThemeFacet>().themeModeNotifier()->keyringKeyUnavailable())
        return {};
    return QString::fromUtf8(kKeyringNotice);
}

QList<LibraryRow> SettingsScreenModel::rows() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry || !m_available)
        return {};

    // Until the listing stands, the local library alone. A failed listing
    // keeps whatever it offered before, else the local library too: it is
    // always there, and the other rows come back with the next read.
    QList<LibraryScope> scopes;
    const AsyncValue<QList<LibraryScope>> &listed = m_available->state();
    if (listed.hasValue())
        scopes = listed.value();
    else
        scopes = {LibraryScope::local()};

    const std::optional<AuthSession> session = registry->facet<AccountFacet>().authController()->session();
    if (session) {
        try {
            scopes.append(LibraryScope::account(session->apiBase, session->userId));
        } catch (const std::exception &) {
            // A stored sign-in that names no library offers none.
        }
    }

    const AsyncValue<LibraryScope> &active = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    const std::optional<QString> activeId =
        active.hasValue() ? std::optional<QString>(active.value().id()) : std::nullopt;

    QList<LibraryRow> rows;
    rows.reserve(scopes.size());
    for (const LibraryScope &scope : std::as_const(scopes)) {
        LibraryRow row{scope, {}, {}, QStringLiteral("folder_outlined"), activeId == scope.id()};
        switch (scope.kind()) {
        case LibraryKind::local:
            row.title = QStringLiteral("Local library");
            row.subtitle = QStringLiteral("Stays on this device");
            break;
        case LibraryKind::recovered:
            row.title = QStringLiteral("Recovered library");
            row.subtitle = QStringLiteral("Stays on this device");
            break;
        case LibraryKind::account:
            row.title = QStringLiteral("Account library");
            row.subtitle = session ? session->email : QString();
            row.icon = QStringLiteral("cloud_outlined");
            break;
        }
        rows.append(std::move(row));
    }
    return rows;
}

QVariantList SettingsScreenModel::libraryList() const
{
    QVariantList out;
    for (const LibraryRow &row : rows()) {
        out.append(QVariantMap{
            {QStringLiteral("id"), row.scope.id()},
            {QStringLiteral("kind"), kindName(row.scope.kind())},
            {QStringLiteral("title"), row.title},
            {QStringLiteral("subtitle"), row.subtitle},
            {QStringLiteral("icon"), icon(row.icon)},
            {QStringLiteral("current"), row.current},
        });
    }
    return out;
}

bool SettingsScreenModel::reviewRowsShown() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return false;
    const AsyncValue<LibraryScope> &active = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    return active.hasValue() && active.value().kind() == LibraryKind::account;
}

int SettingsScreenModel::themeModeIndex() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return int(ThemeMode::system);
    return int(registry->facet<ThemeFacet>().themeMode());
}

bool SettingsScreenModel::signedIn() const
{
    ProviderRegistry *registry = this->registry();
    return registry && registry->facet<AccountFacet>().authController()->session().has_value();
}

QString SettingsScreenModel::accountTitle() const
{
    return signedIn() ? QStringLiteral("Account & sync") : QStringLiteral("Sign in to sync");
}

QString SettingsScreenModel::accountSubtitle() const
{
    if (!signedIn())
        return QStringLiteral("Back up and sync your library");
    return registry()->facet<AccountFacet>().authController()->session()->email;
}

QUrl SettingsScreenModel::accountIcon() const
{
    return icon(signedIn() ? QStringLiteral("account_circle_outlined") : QStringLiteral("cloud_outlined"));
}

void SettingsScreenModel::selectLibrary(int row)
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return;
    const QList<LibraryRow> all = rows();
    if (row < 0 || row >= all.size())
        return;
    // The start-up chain follows the pick and builds the view anew on that
    // library; this screen goes with the old view.
    registry->facet<LibraryFacet>().librarySelection()->set(all[row].scope);
}

void SettingsScreenModel::chooseThemeMode(int mode)
{
    ProviderRegistry *registry = this->registry();
    if (!registry || mode < int(ThemeMode::system) || mode > int(ThemeMode::dark))
        return;
    run(_chooseThemeMode(ThemeMode(mode)), QStringLiteral("The theme mode could not be stored"));
}

QCoro::Task<void> SettingsScreenModel::_chooseThemeMode(ThemeMode mode)
{
    QPointer<SettingsScreenModel> self(this);
    ProviderRegistry *registry = this->registry();
    if (!registry)
        co_return;
    std::exception_ptr failure;
    try {
        // Shown at once; a mode that cannot be stored goes back.
        co_await registry->facet<ThemeFacet>().themeModeNotifier()->set(mode);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !failure)
        co_return;
    warnOnFailure(QStringLiteral("The theme mode was not stored"))(failure);
    self->showMessage(QString::fromUtf8(kThemeNotSaved));
}

void SettingsScreenModel::openAccount() const
{
    push(QStringLiteral("/account"));
}

void SettingsScreenModel::openInbox() const
{
    push(QStringLiteral("/inbox"));
}

void SettingsScreenModel::openTools() const
{
    push(QStringLiteral("/tools"));
}

void SettingsScreenModel::openBackup() const
{
    push(QStringLiteral("/backup"));
}

void SettingsScreenModel::openWelcome() const
{
    push(QStringLiteral("/welcome"));
}

void SettingsScreenModel::openLibraryRecovery() const
{
    pushScreen(QStringLiteral("LibraryRecoveryScreen"));
}

void SettingsScreenModel::openSyncConflicts() const
{
    pushScreen(QStringLiteral("SyncConflictsScreen"));
}

QUrl SettingsScreenModel::helpUrl()
{
    return QUrl(BaseUrlNotifier::builtInOrigin() + QStringLiteral("/support.html"));
}

QUrl SettingsScreenModel::privacyUrl()
{
    return QUrl(BaseUrlNotifier::builtInOrigin() + QStringLiteral("/privacy.html"));
}

void SettingsScreenModel::openHelp() const
{
    openLink(helpUrl());
}

void SettingsScreenModel::openPrivacy() const
{
    openLink(privacyUrl());
}

} // namespace veltrane
