#pragma once

// What every screen's view-model is handed, as one required property: the
// provider registry, the view's UiHost and its navigation. Each is reached
// through an interface, so a test builds the context from a registry fixture,
// a recording UiHost and a recording navigator, and the application view
// builds it from its own. The parts are held weakly: a view-model whose work
// outlives its view (a library switch destroys the view and its host) reads
// null after each wait instead of a dangling pointer.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace veltrane {

class LibrarySession;
class ProviderRegistry;
class UiHost;

// Where a screen sends the user: the navigation stack of its view.
class Navigator : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Navigator() override;

    // A new page for the location on top of the stack.
    virtual void push(const QString &location) = 0;
    // The stack replaced by one page for the location.
    virtual void go(const QString &location) = 0;
    // Removes the top page; false (and nothing removed) for the root page.
    virtual bool pop() = 0;
    // A screen that has no path of its own (a review page), by its class
    // name, as a new page on top of the stack.
    virtual void pushScreen(const QString &screen) = 0;

    // Called once, after the page a push made has left the stack (popped, or
    // replaced by a go); never once the view itself is gone, so it need not
    // outlive what it refers to beyond a QPointer check.
    using PageClosed = std::function<void()>;
    // push() and pushScreen() whose page reports its closing.
    virtual void pushThen(const QString &location, PageClosed closed) = 0;
    virtual void pushScreenThen(const QString &screen, PageClosed closed) = 0;

signals:
    // The top page, at `location`, is about to be removed by a pop (the back
    // key, a back button, or a screen closing itself); a refused pop gives
    // none. A screen that must react to being closed hears it while it still
    // stands.
    void aboutToPop(const QString &location);
};

class ScreenContext : public QObject {
    Q_OBJECT
public:
    ScreenContext(ProviderRegistry *registry, UiHost *uiHost, Navigator *navigator, QObject *parent = nullptr);
    ~ScreenContext() override;

    // Null once the registry, host or navigator is gone.
    ProviderRegistry *registry() const;
    UiHost *uiHost() const;
    Navigator *navigator() const;
    // The library open in the registry now (library_session.h).
    LibrarySession session() const;

    // Navigation for pages and view-models; nothing once the view is gone.
    Q_INVOKABLE void push(const QString &location) const;
    Q_INVOKABLE void go(const QString &location) const;
    // A screen without a path, by its class name.
    Q_INVOKABLE void pushScreen(const QString &screen) const;
    // The same, with `closed` once the page has left the stack (never when
    // there is no view).
    void pushThen(const QString &location, Navigator::PageClosed closed) const;
    void pushScreenThen(const QString &screen, Navigator::PageClosed closed) const;
    // False when there is no page to return to (or no view).
    Q_INVOKABLE bool pop() const;

private:
    QPointer<ProviderRegistry> m_registry;
    QPointer<UiHost> m_uiHost;
    QPointer<Navigator> m_navigator;
};

} // namespace veltrane
