#pragma once

#include "data/account/auth_controller.h"
#include "data/api/auth_session.h"
#include "data/books/book_repository.h"
#include "data/models/library_scope.h"
#include "data/db/app_database.h"
#include "data/models/book.h"
#include "platform/secure_store.h"
#include "data/graph/provider_entries.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"
#include "providers/whole_run.h"
#include "providers/sync_facet.h"
#include "support/async.h"
#include "support/temp_dir.h"

#include <QCoroTask>
#include <QNetworkAccessManager>

#include <functional>
#include <memory>

namespace veltrane::test {

// A copy added to the registry's open library as the add form adds it
// (queued for sync), then read back; `entry` brings any other fields.
inline Book addBook(const ProviderRegistry &registry, const QString &title, BookList list = BookList::library,
                    ManualBookEntry entry = {})
{
    entry.title = title;
    entry.list = list;
    const std::shared_ptr<BookRepository> books = registry.facet<BooksFacet>().bookRepository();
    const qint64 id = runTask(books->addManual(entry));
    return *runTask(books->getById(id));
}

// `count` copies titled "<prefix> 001", "<prefix> 002", … in that order.
inline QList<Book> addBooks(const ProviderRegistry &registry, int count, BookList list = BookList::library,
                            const QString &prefix = QStringLiteral("Book"))
{
    QList<Book> out;
    for (int i = 1; i <= count; ++i)
        out << addBook(registry, QStringLiteral("%1 %2").arg(prefix).arg(i, 3, 10, QLatin1Char('0')), list);
    return out;
}

// A registry on a temporary documents directory and in-memory settings, with
// HTTP clients that never leave the process.
struct RegistryFixture {
    TempDir docs;
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::unique_ptr<ProviderRegistry> registry;
    // Changes the options before the registry is made (a fake server's
    // clients and origin, say).
    std::function<void(ProviderRegistry::Options &)> configure;
    // Off: the registry starts nothing of its own (no theme, server address
    // or remote configuration), so a test makes only the facets it reads.
    bool wholeRun = true;
    // Set: the sync trigger the screens call after a change only counts here,
    // and no pass runs, so a test sees the call and waits for no pass.
    std::shared_ptr<int> syncTriggers;

    ProviderRegistry &make(std::function<QString()> documentsDirectory = {})
    {
        ProviderRegistry::Options options;
        const QString path = docs.path();
        options.documentsDirectory = documentsDirectory ? std::move(documentsDirectory)
                                                        : std::function<QString()>([path] { return path; });
        options.secureStore = secure;
        options.httpClient = [] { return new QNetworkAccessManager; };
        // A loopback origin where nothing listens: the remote configuration
        // (and any request to the default server) fails at once, on this machine.
        options.builtInOrigin = QStringLiteral("https://127.0.0.1:1");
        // Nobody listens on port 1: every lookup is offline at once.
        options.lookup.googleBooksHost = options.lookup.openLibraryHost = options.lookup.openLibraryCoversHost =
            QStringLiteral("127.0.0.1:1");
        if (syncTriggers) {
            options.replaceFacet<SyncFacet>([calls = syncTriggers](ProviderRegistry &registry) {
                return std::make_unique<SyncFacet>(registry, [calls]() -> QCoro::Task<> {
                    ++*calls;
                    return nothing();
                });
            });
        }
        if (configure)
            configure(options);
        registry = std::make_unique<ProviderRegistry>(std::move(options));
        if (wholeRun)
            startWholeRun(*registry);
        return *registry;
    }

    // Waits until library `id` is the open one, with its database and
    // repository made: beside a starting application window, up to twenty
    // seconds on a loaded machine.
    bool openOn(const QString &id) const
    {
        return waitUntil([&] {
            const auto &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
            return scope.state() == AsyncState::value && scope.value().id() == id && registry->facet<LibraryFacet>().database() &&
                   registry->facet<LibraryFacet>().database()->file().contains(id) && registry->facet<BooksFacet>().bookRepository();
        }, std::chrono::seconds(60));
    }

    // Signs account `userId` of `apiBase` in as a finished sign-in does (once
    // the stored sign-in has been read at start) and waits until that
    // account's library is the open one.
    bool signIn(const QString &apiBase, qint64 userId = 42) const
    {
        AuthController &auth = *registry->facet<AccountFacet>().authController();
        if (!waitUntil([&] { return auth.state().isSettled(); }))
            return false;
        AuthSession session;
        session.token = QStringLiteral("token-1");
        session.userId = userId;
        session.email = QStringLiteral("reader@example.com");
        session.apiBase = apiBase;
        auth.publish(AuthController::State::data(session));
        return openOn(LibraryScope::account(apiBase, userId).id());
    }

    Book addBook(const QString &title, BookList list = BookList::library, ManualBookEntry entry = {}) const
    {
        return test::addBook(*registry, title, list, std::move(entry));
    }
    QList<Book> addBooks(int count, BookList list = BookList::library, const QString &prefix = QStringLiteral("Book")) const
    {
        return test::addBooks(*registry, count, list, prefix);
    }
    // The copy as stored now.
    Book reread(qint64 id) const { return *runTask(registry->facet<BooksFacet>().bookRepository()->getById(id)); }

private:
    static QCoro::Task<> nothing() { co_return; }
};

} // namespace veltrane::test
