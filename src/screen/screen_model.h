#pragma once

// The base of every screen's view-model. It holds the screen context (the
// one required property every screen's QML sets) and the plumbing that goes
// with it, so that a view-model states only its own behaviour:
// - onContext(): the model is complete and has a context (or a new one):
//   follow what the screen shows. The follows of the last context were let
//   go before it runs.
// - follow(entry, fn): fn on every publication of the entry, for as long as
//   both the model and the entry live and the context stays the same;
//   followPops(fn) the same for the pops of the screen's view.
// - session(): the open library as a value (library_session.h), taken when
//   an action starts and asked stillCurrent() after every wait.
// - showMessage(...): a snack bar through the view's host; nothing once the
//   view is gone.
// - run(task, what): fire-and-forget work. A failure that escapes the task
//   is logged as "<what>: <error>" and, while the model stands, shown as a
//   snack bar with its user-readable text. No coroutine is started bare.
//
// An action's coroutine is named after its action with a leading
// underscore: the invokable `save()` runs `_save()`. It is public, so tests
// await the whole action, and it takes its inputs by value (it outlives the
// caller's arguments). After every co_await it checks a QPointer to the
// model taken before the first one, then session.stillCurrent() where the
// library matters.
//
// Made from QML, the context arrives before componentComplete and
// onContext runs there; made in C++ (tests, parts made by another model),
// onContext runs when the context is set.
//
// A model may also be the state of a dialog the host shows for it
// (UiHost::showHostedDialog): it is a HostedDialog, and closes itself with
// requestClose().

#include "screen/ui_host.h"

#include <QCoroFwd>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlparserstatus.h>

#include <functional>

class QUrl;

namespace veltrane {

class LibrarySession;
class ProviderNode;
class ProviderRegistry;
class ScreenContext;

class ScreenModel : public HostedDialog, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_MOC_INCLUDE("screen/screen_context.h")

    Q_PROPERTY(veltrane::ScreenContext *context READ context WRITE setContext NOTIFY contextChanged REQUIRED)

public:
    explicit ScreenModel(QObject *parent = nullptr);
    ~ScreenModel() override;

    ScreenContext *context() const;
    void setContext(ScreenContext *context);

    // Null without a context, or once its part is gone.
    ProviderRegistry *registry() const;
    UiHost *uiHost() const;
    // The library open now; a session that is never current without a
    // registry.
    LibrarySession session() const;

    void classBegin() override;
    void componentComplete() override;

signals:
    void contextChanged();

protected:
    // See above; `registry` may be null (no context, or its registry is
    // gone): the model shows nothing of a library then.
    virtual void onContext(ProviderRegistry *registry);

    // Returns the connection, for a follow that ends earlier (a page that
    // is no longer shown).
    QMetaObject::Connection follow(const ProviderNode *entry, std::function<void()> fn);
    // fn(location) when the top page of the screen's view, at `location`,
    // is about to be popped (Navigator::aboutToPop); ends like a follow.
    QMetaObject::Connection followPops(std::function<void(const QString &)> fn);
    // Ends every follow (the base does it on a change of context).
    void unfollowAll();

    void showMessage(const QString &text) const;
    void showMessage(const SnackBarRequest &request) const;

    void run(QCoro::Task<void> task, QString what);
    // An action whose coroutine tells its callers an outcome: dropped here.
    void run(QCoro::Task<bool> task, QString what);
    // `start` raising before it returns a task is reported the same way.
    void run(std::function<QCoro::Task<void>()> start, QString what);

    // Navigation of the screen's view; nothing once it is gone.
    void push(const QString &location) const;
    void pushScreen(const QString &screen) const;
    // The same; `closed` runs once that page has left the stack (check the
    // model is still there: it may run after the model's own page went).
    void pushThen(const QString &location, std::function<void()> closed) const;
    void pushScreenThen(const QString &screen, std::function<void()> closed) const;
    // Hands an HTTPS link to the browser through the view's host; whether
    // it opened is not reported.
    void openLink(const QUrl &url) const;

private:
    void attach();

    QPointer<ScreenContext> m_context;
    QPointer<ScreenContext> m_attached;
    bool m_complete = true;
    bool m_attachedOnce = false;
    QList<QMetaObject::Connection> m_follows;
};

} // namespace veltrane
