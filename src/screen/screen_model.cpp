#include "screen/screen_model.h"

#include "data/errors/user_errors.h"
#include "data/graph/provider_node.h"
#include "screen/library_session.h"
#include "screen/logging.h"
#include "screen/screen_context.h"
#include "util/async.h"
#include "util/errors.h"

#include <QDebug>
#include <QUrl>

namespace veltrane {

namespace {

// Logs the failure; shows it while the model (and so its view) stands.
ErrorReporter reportTo(QPointer<ScreenModel> model, QPointer<UiHost> host, QString what)
{
    return [model, host, what = std::move(what)](std::exception_ptr error) {
        qCWarning(lcScreens).noquote() << what + QLatin1Char(':') << errorText(error);
        if (model && host)
            host->showSnackBar({userError(error), {}, {}, {}});
    };
}

// Adds `connection` to the follows. Connections whose end died or that
// ended early are dropped here, so a model that follows anew (page after
// page) keeps a short list.
QMetaObject::Connection kept(QList<QMetaObject::Connection> &follows, QMetaObject::Connection connection)
{
    follows.removeIf([](const QMetaObject::Connection &c) { return !c; });
    follows.append(connection);
    return connection;
}

} // namespace

ScreenModel::ScreenModel(QObject *parent) : HostedDialog(parent) {}

ScreenModel::~ScreenModel()
{
    unfollowAll();
}

ScreenContext *ScreenModel::context() const
{
    return m_context.data();
}

void ScreenModel::setContext(ScreenContext *context)
{
    if (context == m_context)
        return;
    m_context = context;
    emit contextChanged();
    if (m_complete)
        attach();
}

ProviderRegistry *ScreenModel::registry() const
{
    return m_context ? m_context->registry() : nullptr;
}

UiHost *ScreenModel::uiHost() const
{
    return m_context ? m_context->uiHost() : nullptr;
}

LibrarySession ScreenModel::session() const
{
    return LibrarySession(registry());
}

void ScreenModel::classBegin()
{
    m_complete = false;
}

void ScreenModel::componentComplete()
{
    m_complete = true;
    attach();
}

void ScreenModel::attach()
{
    // Once per context: a test that sets the context and then completes the
    // model gets one start.
    if (m_attachedOnce && m_attached == m_context)
        return;
    unfollowAll();
    m_attached = m_context;
    m_attachedOnce = true;
    onContext(registry());
}

void ScreenModel::onContext(ProviderRegistry *) {}

QMetaObject::Connection ScreenModel::follow(const ProviderNode *entry, std::function<void()> fn)
{
    if (!entry)
        return {};
    return kept(m_follows, connect(entry, &ProviderNode::changed, this, std::move(fn)));
}

QMetaObject::Connection ScreenModel::followPops(std::function<void(const QString &)> fn)
{
    Navigator *navigator = m_context ? m_context->navigator() : nullptr;
    if (!navigator)
        return {};
    return kept(m_follows, connect(navigator, &Navigator::aboutToPop, this, std::move(fn)));
}

void ScreenModel::unfollowAll()
{
    for (const QMetaObject::Connection &c : std::as_const(m_follows))
        disconnect(c);
    m_follows.clear();
}

void ScreenModel::showMessage(const QString &text) const
{
    showMessage(SnackBarRequest{text, {}, {}, {}});
}

void ScreenModel::showMessage(const SnackBarRequest &request) const
{
    if (UiHost *host = uiHost())
        host->showSnackBar(request);
}

void ScreenModel::run(QCoro::Task<void> task, QString what)
{
    detach(std::move(task), reportTo(this, uiHost(), std::move(what)));
}

void ScreenModel::run(QCoro::Task<bool> task, QString what)
{
    detach(std::move(task), reportTo(this, uiHost(), std::move(what)));
}

void ScreenModel::run(std::function<QCoro::Task<void>()> start, QString what)
{
    detach(std::move(start), reportTo(this, uiHost(), std::move(what)));
}

void ScreenModel::push(const QString &location) const
{
    if (m_context)
        m_context->push(location);
}

void ScreenModel::pushThen(const QString &location, std::function<void()> closed) const
{
    if (m_context)
        m_context->pushThen(location, std::move(closed));
}

void ScreenModel::pushScreenThen(const QString &screen, std::function<void()> closed) const
{
    if (m_context)
        m_context->pushScreenThen(screen, std::move(closed));
}

void ScreenModel::pushScreen(const QString &screen) const
{
    if (m_context)
        m_context->pushScreen(screen);
}

void ScreenModel::openLink(const QUrl &url) const
{
    UiHost *host = uiHost();
    if (!host)
        return;
    // Only values in the starter: the host answers once the link is handed
    // over, and a page that does not open is not reported.
    detach([host, url] { return host->openUrl(url); }, {});
}

} // namespace veltrane
