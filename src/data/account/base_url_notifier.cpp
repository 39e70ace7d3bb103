/*
 * Holds the server base address and keeps the stored override and sign-in in step with it. build()
 * publishes the default at once and reads the override in the background, while set() publishes a
 * new address after the store has taken it. Both advance one counter, by which a read overtaken
 * while waiting drops its result.
 */
#include "data/account/base_url_notifier.h"

#include "data/models/library_scope.h"
#include "data/account/auth_controller.h"
#include "data/config/server_origin.h"
#include "data/settings/settings_store.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QDebug>
#include <QPointer>

namespace veltrane {

QString BaseUrlNotifier::builtInOrigin()
{
    return builtInServerOrigin();
}

BaseUrlNotifier::BaseUrlNotifier(std::function<AuthController *()> authController, QString defaultBase,
                                 QObject *parent)
    : QObject(parent), m_authController(std::move(authController)),
      m_default(defaultBase.isEmpty() ? builtInOrigin() : std::move(defaultBase)), m_value(m_default)
{
}

void BaseUrlNotifier::build(std::shared_ptr<SettingsStore> settings)
{
    m_settings = std::move(settings);
    const quint64 operation = ++m_operation;
    publish(m_default);
    loadOverride(operation);
}

QCoro::Task<> BaseUrlNotifier::loadOverride(quint64 operation)
{
    QPointer<BaseUrlNotifier> self(this);
    const std::shared_ptr<SettingsStore> settings = m_settings;
    if (!settings)
        co_return;
    std::optional<QString> stored;
    try {
        stored = co_await settings->baseUrlOverride();
    } catch (...) {
        // An unreadable override leaves the built-in origin.
        co_return;
    }
    // The guard comes first, since a destroyed object has no counter to read; a counter that moved
    // on means a newer build() or set() owns the value.
    if (!self || operation != m_operation)
        co_return;
    if (stored && !stored->isEmpty())
        publish(*stored);
}

QCoro::Task<> BaseUrlNotifier::set(QString url)
{
    QPointer<BaseUrlNotifier> self(this);
    const QString normalized = LibraryScope::normalizeApiBase(url);
    // A later build must not put back an override read before this change.
    ++m_operation;
    const std::shared_ptr<SettingsStore> settings = m_settings;
    if (!settings)
        throw StateError(QStringLiteral("Settings are unavailable."));
    // The sign-in goes before the address: if the later write fails, the old address stays without
    // a sign-in, and no token is left beside an address it was not issued for.
    co_await settings->clearSession();
    if (!self)
        co_return;
    if (AuthController *auth = m_authController ? m_authController() : nullptr)
        auth->sessionExpired();
    co_await settings->setBaseUrl(normalized);
    if (!self)
        co_return;
    publish(normalized);
}

void BaseUrlNotifier::publish(const QString &url)
{
    // Publishing the value already held emits nothing, as when build() starts from the default.
    if (url == m_value)
        return;
    m_value = url;
    emit valueChanged();
}

} // namespace veltrane
