#pragma once

// The state of the settings screen: the list of libraries to open with the
// current one marked, the switch between them, the theme mode, the account
// row and the rows that lead elsewhere. The screen itself keeps nothing of
// its own: every value is read from the registry and re-read when the entry
// it comes from publishes. The one entry it owns is the list of libraries on
// disk, which lives as long as the screen.

#include "data/models/library_scope.h"
#include "data/settings/theme_mode.h"
#include "screen/screen_model.h"

#include <QCoroFwd>
#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace veltrane {

template <typename T>
class TaskEntry;

// One row of the library list.
struct LibraryRow {
    LibraryScope scope;
    QString title;
    QString subtitle;
    // "folder" or "cloud".
    QString icon;
    bool current = false;
};

class SettingsScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // [{id, kind ("local", "recovered", "account"), title, subtitle, icon
    // (a resource URL), current}] in display order.
    Q_PROPERTY(QVariantList libraries READ libraryList NOTIFY changed)
    // Only while the open library is an account library.
    Q_PROPERTY(bool reviewRowsShown READ reviewRowsShown NOTIFY changed)
    // 0 System, 1 Light, 2 Dark.
    Q_PROPERTY(int themeMode READ themeModeIndex NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString accountTitle READ accountTitle NOTIFY changed)
    Q_PROPERTY(QString accountSubtitle READ accountSubtitle NOTIFY changed)
    Q_PROPERTY(QUrl accountIcon READ accountIcon NOTIFY changed)
    // Empty, or why settings can be neither read nor saved (their key is
    // out of the keyring's reach); shown above the list while it holds.
    Q_PROPERTY(QString settingsNotice READ settingsNotice NOTIFY changed)

public:
    explicit SettingsScreenModel(QObject *parent = nullptr);
    ~SettingsScreenModel() override;

    // The rows in order: local first, then the recovered libraries in the
    // order of the folder listing, then the signed-in account's library.
    QList<LibraryRow> rows() const;
    QVariantList libraryList() const;
    bool reviewRowsShown() const;
    int themeModeIndex() const;
    bool signedIn() const;
    QString accountTitle() const;
    QString accountSubtitle() const;
    QUrl accountIcon() const;
    QString settingsNotice() const;

    static constexpr const char *kKeyringNotice =
        "The key of the secure settings is missing from the system keyring. Settings cannot be read or "
        "saved until the keyring is unlocked; your books are safe.";
    static constexpr const char *kThemeNotSaved = "The theme could not be saved. Please retry.";

    // The list of libraries on disk as the screen holds it (for tests).
    TaskEntry<QList<LibraryScope>> *availableLibrariesEntry() const { return m_available.get(); }

    // Makes the library of that row the open one (also when it already is);
    // the whole view is then built anew on it.
    Q_INVOKABLE void selectLibrary(int row);
    // 0 System, 1 Light, 2 Dark: applied at once and stored.
    Q_INVOKABLE void chooseThemeMode(int mode);

    Q_INVOKABLE void openAccount() const;
    Q_INVOKABLE void openInbox() const;
    Q_INVOKABLE void openTools() const;
    Q_INVOKABLE void openBackup() const;
    Q_INVOKABLE void openWelcome() const;
    Q_INVOKABLE void openLibraryRecovery() const;
    Q_INVOKABLE void openSyncConflicts() const;
    Q_INVOKABLE void openHelp() const;
    Q_INVOKABLE void openPrivacy() const;

    // The help and privacy pages: on the product's own web site, whatever
    // server address the user set.
    static QUrl helpUrl();
    static QUrl privacyUrl();

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

    QCoro::Task<void> _chooseThemeMode(ThemeMode mode);

private:
    void dropAvailable();

    std::unique_ptr<TaskEntry<QList<LibraryScope>>> m_available;
};

} // namespace veltrane
