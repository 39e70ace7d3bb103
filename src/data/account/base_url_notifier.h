#pragma once

#include <QObject>
#include <QString>

#include <QCoroFwd>

#include <functional>
#include <memory>

namespace veltrane {

class AuthController;
class SettingsStore;

// The state holder of the server base address: the default base (the
// built-in origin unless a harness gave another) at once, then the stored
// override when one that is not empty is stored.
class BaseUrlNotifier : public QObject {
    Q_OBJECT
public:
    // The built-in server origin of this build (HTTPS, no path).
    static QString builtInOrigin();

    // `authController` is asked for when set() needs it; `defaultBase` is
    // the value without an override (empty: the built-in origin).
    explicit BaseUrlNotifier(std::function<AuthController *()> authController, QString defaultBase = {},
                             QObject *parent = nullptr);

    const QString &value() const { return m_value; }

    // Yields the built-in origin and starts reading the stored override from
    // `settings`, which set() then writes to; without settings (they could
    // not be opened) nothing is read and set() fails.
    void build(std::shared_ptr<SettingsStore> settings);
    // Normalises `url` (ArgumentError when it is no valid HTTPS base), clears
    // the stored sign-in, expires the signed-in state, stores the override
    // and publishes it.
    QCoro::Task<void> set(QString url);

signals:
    void valueChanged();

private:
    void publish(const QString &url);
    QCoro::Task<void> loadOverride(quint64 operation);

    std::shared_ptr<SettingsStore> m_settings;
    std::function<AuthController *()> m_authController;
    QString m_default;
    QString m_value;
    quint64 m_operation = 0;
};

} // namespace veltrane
