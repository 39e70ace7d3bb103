#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

namespace veltrane {

class ProviderRegistry;

// The registry as QML and view-models reach it: the theme mode, the mutation
// sync trigger and the registry itself. main makes one over the process's
// registry and hands it to the QML engine (as a singleton instance or an
// initial property); a view-model made by QML finds it through instance().
class AppRegistry : public QObject {
    Q_OBJECT
    // "system", "light" or "dark".
    Q_PROPERTY(QString themeMode READ themeMode WRITE setThemeMode NOTIFY themeModeChanged)

public:
    explicit AppRegistry(ProviderRegistry *registry, QObject *parent = nullptr);
    ~AppRegistry() override;

    // The one made last that still lives (the process has one); null when none.
    static AppRegistry *instance();

    ProviderRegistry *registry() const;

    QString themeMode() const;
    // Publishes at once, then stores the mode. An unknown text selects the
    // system's mode.
    Q_INVOKABLE void setThemeMode(const QString &mode);

    // Starts a sync pass after a local change that queued a mutation (the
    // mutation sync trigger); returns at once.
    Q_INVOKABLE void syncAfterChange() const;

signals:
    void themeModeChanged();

private:
    QPointer<ProviderRegistry> m_registry;
};

} // namespace veltrane
