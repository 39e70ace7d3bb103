/*
 * Turns the view state, the active library and the followed page into what the screen shows, and
 * carries user actions back. Filter, sort, search and paging actions change m_view and call
 * rebuild(), which follows or releases the page and ends in rebuildPage(), where page state, grid
 * and bulk run are brought in line. Work that waits notes a library session or id beforehand and
 * compares it on return, so a late result for another library is dropped. Before start() the
 * setters record values without building; componentComplete() triggers the first build, and the
 * saved view is read after it.
 */
#include "features/shelf/shelf_screen_model.h"

#include "data/api/api_client.h"
#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/libraries/library_scope_store.h"
#include "data/models/library_scope.h"
#include "data/errors/user_errors.h"
#include "data/settings/settings_store.h"
#include "features/shelf/book_grid_model.h"
#include "features/shelf/shelf_bulk_run.h"
#include "features/shelf/shelf_filter_draft.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "screen/logging.h"
#include "screen/screen_context.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "screen/ui_host.h"
#include "util/json.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QDebug>

#include <algorithm>

namespace veltrane {

namespace {

// The write is not awaited; a failure is only logged.
QCoro::Task<void> storeShelfView(std::shared_ptr<SettingsStore> store, QString libraryId, QString listName,
                                 Json view)
{
    // The parameters are taken by value because the coroutine frame must own them across the wait;
    // persist() has returned by the time the write ends.
    try {
        co_await store->setShelfView(libraryId, listName, view);
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "The shelf view could not be saved:" << error.what();
    }
}

} // namespace

// The wishlist's share: the stored token, the link from the server, the
// share sheet. The screen may go at any wait: once it is gone nothing more
// is shown.
QCoro::Task<void> ShelfScreenModel::_shareWishlist(QRectF origin)
{
    // Taken before the first wait, since `this`, the registry and the UI host can each be
    // destroyed during one. After a wait the code goes through these pointers and touches no
    // member directly.
    const QPointer<ShelfScreenModel> screen(this);
    const QPointer<ProviderRegistry> registry(this->registry());
    const QPointer<UiHost> ui(uiHost());
    std::exception_ptr failure;
    try {
        if (!registry)
            co_return;
        const std::shared_ptr<SettingsStore> settings = registry->facet<SettingsFacet>().settingsStore();
        const std::optional<QString> token = co_await settings->token();
        if (!screen || !registry)
            co_return;
        if (!token || token->isEmpty()) {
            if (ui) {
                SnackBarRequest message;
                message.text = QStringLiteral("Sign in (Account) to share your wishlist");
                ui->showSnackBar(message);
            }
            co_return;
        }
        // The token shares the account's own wishlist: from any other
        // library it would publish a list the screen does not show.
        const std::optional<AuthSession> session = co_await settings->session();
        if (!screen || !registry)
            co_return;
        const auto &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        // The stored session must carry the very token read above, and the active library's id
        // must equal the id built from that session's server and user. A scope without a value
        // counts as a mismatch.
        const bool accountLibrary = session && session->token == *token && scope.hasValue() &&
                                    scope.value().id() == LibraryScope::account(session->apiBase, session->userId).id();
        if (!accountLibrary) {
            if (ui) {
                SnackBarRequest message;
                message.text = QStringLiteral("Select your account library for this action.");
                ui->showSnackBar(message);
            }
            co_return;
        }
        std::shared_ptr<const ApiClient> client = registry->facet<AccountFacet>().apiClientProvider()->value();
        const QString url = co_await requestWishlistLink(std::move(client), *token);
        // The registry is no longer needed from here on, so its loss does not stop the share; the
        // screen and the UI host are still required.
        if (!screen || !ui)
            co_return;
        ShareRequest share;
        share.text = QStringLiteral("Check out my wishlist on Veltrane: ") + url;
        share.subject = QStringLiteral("Velt wishlist");
        share.origin = origin;
        co_await ui->share(std::move(share));
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure from any step above ends up here and is shown as user text, provided there is
    // still a screen to show it on.
    if (failure && screen && ui) {
        SnackBarRequest message;
        message.text = userError(failure);
        ui->showSnackBar(message);
    }
}

// Reads the saved view and applies it while the screen still shows the same
// library; a failed read keeps the screen's values.
QCoro::Task<void> ShelfScreenModel::_loadView(QString libraryId, QString listName)
{
    const QPointer<ShelfScreenModel> self(this);
    const QPointer<ProviderRegistry> guard(registry());
    ProviderRegistry *const registry = guard.data();
    if (!registry)
        co_return;
    Json view;
    try {
        std::shared_ptr<SettingsStore> store = registry->facet<SettingsFacet>().settingsStore();
        if (!store)
            co_return;
        view = co_await store->getShelfView(libraryId, listName);
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "The shelf view could not be read:" << error.what();
        co_return;
    }
    // The saved view belongs to the library, not to its database: a database
    // opened anew for the same library still takes it.
    if (!self || !guard || self->activeLibraryId() != libraryId)
        co_return;
    self->applySavedView(view);
}

QString ShelfScreenModel::searchLabel()
{
    return QStringLiteral("Search a title, author, or ISBN");
}

QVariantList ShelfScreenModel::dialogFilters()
{
    QVariantList out;
    for (const ShelfFilter &filter : shelfFilters()) {
        if (!filter.inDialog())
            continue;
        out << QVariantMap{
            {QStringLiteral("key"), QString::fromLatin1(filter.key)},
            {QStringLiteral("kind"), filter.kind == ShelfFilter::Text ? QStringLiteral("text") : QStringLiteral("switch")},
            {QStringLiteral("label"), QString::fromUtf8(filter.dialogLabel)},
            {QStringLiteral("subtitle"), QString::fromUtf8(filter.dialogHint)},
            {QStringLiteral("objectName"), QString::fromLatin1(filter.dialogKey)},
        };
    }
    return out;
}

ShelfScreenModel::ShelfScreenModel(QObject *parent)
    : ScreenModel(parent), m_grid(new BookGridModel(this)), m_bulk(new ShelfBulkRun(m_grid, this))
{
    // A run's start and end open and close paging.
    connect(m_bulk, &ShelfBulkRun::runningChanged, this, &ShelfScreenModel::viewChanged);
    connect(&m_page, &ShelfPageFollower::pageChanged, this, &ShelfScreenModel::rebuildPage);
    m_searchTimer.setSingleShot(true);
    m_searchTimer.setInterval(kSearchDebounceMs);
    connect(&m_searchTimer, &QTimer::timeout, this, &ShelfScreenModel::searchTimerFired);
    connect(m_grid, &BookGridModel::openBookPageRequested, this,
            [this](qint64 id, const QString &) { openBook(id); });
    connect(m_grid, &BookGridModel::toggleRequested, m_bulk, &ShelfBulkRun::toggleSelected);
    // countElsewhereWhenEmpty() answers with emptyChanged, not viewChanged, so this connection to
    // itself does not loop.
    connect(this, &ShelfScreenModel::viewChanged, this, &ShelfScreenModel::countElsewhereWhenEmpty);
}

ShelfScreenModel::~ShelfScreenModel()
{
    m_searchTimer.stop();
}

void ShelfScreenModel::componentComplete()
{
    ScreenModel::componentComplete();
    // QML calls componentComplete() once the initial property values are set, so list, filter and
    // display state are known before the first query is made.
    start();
}

void ShelfScreenModel::onContext(ProviderRegistry *)
{
    m_bulk->setContext(context());
}

QString ShelfScreenModel::listName() const
{
    return enumName(list());
}

void ShelfScreenModel::setListName(const QString &name)
{
    // An unknown name falls back to the library list.
    const BookList list = enumFromName<BookList>(name).value_or(BookList::library);
    if (list == m_view.list())
        return;
    m_view.setList(list);
    m_bulk->setList(list);
    emit listChanged();
    if (m_started)
        rebuild();
}

QVariant ShelfScreenModel::filter() const
{
    const QString &text = m_view.insightsFilter();
    return text.isEmpty() ? QVariant() : QVariant(text);
}

void ShelfScreenModel::setFilter(const QVariant &filter)
{
    const QString text = filter.isNull() ? QString() : filter.toString();
    if (text == m_view.insightsFilter())
        return;
    // The text is stored without a rebuild; start() is where the insights filters are applied to
    // the view.
    m_view.setInsightsFilter(text);
    emit filterChanged();
}

QString ShelfScreenModel::eyebrow() const
{
    return isLibrary() ? QStringLiteral("THE LIVING LIBRARY") : QStringLiteral("GIFTS, SOLVED");
}

// --- start and the active library ---------------------------------------------

void ShelfScreenModel::start()
{
    // A second call would follow the providers twice and apply the insights filters again.
    if (m_started)
        return;
    m_started = true;
    m_view.applyInsightsFilters();

    if (ProviderRegistry *r = registry()) {
        const auto &scope = r->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        // Noted before the providers are followed, so that scopeChanged() can tell a real switch
        // from a repeated notice about the same library.
        m_lastScopeId = scope.hasValue() ? std::optional<QString>(scope.value().id()) : std::nullopt;
        follow(r->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { scopeChanged(); });
        follow(r->facet<LibraryFacet>().databaseProvider(), [this] { rebuildPage(); });
    }
    rebuild();
    // The saved view is asked for after the first frame.
    QTimer::singleShot(0, this, &ShelfScreenModel::loadView);
}

std::optional<LibraryScope> ShelfScreenModel::activeScope() const
{
    return session().scope();
}

std::optional<QString> ShelfScreenModel::activeLibraryId() const
{
    const std::optional<LibraryScope> scope = activeScope();
    return scope ? std::optional<QString>(scope->id()) : std::nullopt;
}

void ShelfScreenModel::scopeChanged()
{
    ProviderRegistry *r = registry();
    if (!r)
        return;
    const auto &next = r->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    const std::optional<QString> nextId =
        next.hasValue() ? std::optional<QString>(next.value().id()) : std::nullopt;
    const std::optional<QString> previousId = m_lastScopeId;
    m_lastScopeId = nextId;

    // A scope that is loading or failed also counts as a break, even with an unchanged id. Raising
    // the generation makes keyCurrent() refuse pages shown earlier until rebuildPage() stores them
    // under the new key.
    if (!next.isSettled() || next.hasError() || previousId != nextId) {
        // Every wait started before this compares the generation.
        ++m_generation;
        m_bulk->libraryChanged();
    }
    // Compared with the library whose view was last asked for, not with the previous id. Going
    // from A to no library and back to A therefore keeps the selection and the current filters,
    // while going from A to B forgets the selection and reads B's view.
    if (nextId && nextId != m_loadedScopeId) {
        m_bulk->forgetSelection();
        loadView();
    }
    rebuildPage();
}

bool ShelfScreenModel::keyCurrent(const ShelfPageFollower::Key &key) const
{
    // The generation catches changes within this model, and the session checks catch a database
    // that was closed, is still settling or has been replaced.
    return key.generation == m_generation && key.session.isOpen() && key.session.settled() &&
           key.session.stillCurrent();
}

// --- the saved view ---------------------------------------------------------------

void ShelfScreenModel::loadView()
{
    const std::optional<QString> id = activeLibraryId();
    ProviderRegistry *r = registry();
    if (!id || !r)
        return;
    // Set before the read finishes, so further scope notices for the same library do not start a
    // second read. A failed read leaves it set too, so scopeChanged() does not retry for that
    // library.
    m_loadedScopeId = id;
    run(_loadView(*id, listName()), QStringLiteral("Reading the shelf view"));
}

void ShelfScreenModel::applySavedView(const Json &view)
{
    // Comes first because it also stops the search timer; a pending timeout would otherwise put
    // the old library's search text onto the view just loaded.
    clearSearch();
    m_view.applySavedView(view);
    rebuild();
}

void ShelfScreenModel::persist()
{
    // Happens ahead of the early returns: a changed filter or sort goes back to the first page
    // even when the view is not saved, since the old offset may lie beyond the new result. The
    // callers rebuild afterwards.
    m_view.setOffset(0);
    if (insightsView())
        return;
    const std::optional<QString> id = activeLibraryId();
    ProviderRegistry *r = registry();
    if (!id || !r)
        return;
    std::shared_ptr<SettingsStore> store;
    // Getting the store can throw as well. The store then stays null and the method returns below,
    // so the caller still goes on to its rebuild.
    try {
        store = r->facet<SettingsFacet>().settingsStore();
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "The shelf view could not be saved:" << error.what();
    }
    if (!store)
        return;
    run(storeShelfView(std::move(store), *id, listName(), m_view.savedView()), QStringLiteral("Saving the shelf view"));
}

// --- search, chips, sort, filters ----------------------------------------------

void ShelfScreenModel::setSearchFieldText(const QString &text)
{
    if (text != m_searchField) {
        m_searchField = text;
        emit searchFieldTextChanged();
    }
    // Restarts the running countdown on every call, so the query changes once the typing has
    // paused for the full interval.
    m_searchTimer.start();
}

void ShelfScreenModel::searchTimerFired()
{
    m_view.setSearchText(m_searchField);
    // The new search starts at the first page, but unlike filter and sort changes it does not go
    // through persist().
    m_view.setOffset(0);
    rebuild();
}

void ShelfScreenModel::clearSearch()
{
    // Without this a pending timeout would run another search after the field was cleared. No
    // rebuild happens here; the callers do that once their own changes are in.
    m_searchTimer.stop();
    m_view.setSearchText({});
    if (!m_searchField.isEmpty()) {
        m_searchField.clear();
        emit searchFieldTextChanged();
    }
}

QVariantList ShelfScreenModel::statusIndexes() const
{
    QVariantList out;
    for (ReadingStatus status : statusList())
        out << enumIndex(status);
    return out;
}

void ShelfScreenModel::toggleStatus(int status)
{
    const QList<ReadingStatus> &statuses = ShelfViewState::chipStatuses();
    // The status arrives from outside as a plain index into the chip list, so it is checked before
    // it is used.
    if (status < 0 || status >= statuses.size())
        return;
    m_view.toggleStatus(statuses[status]);
    persist();
    rebuild();
}

void ShelfScreenModel::chooseSort(int sort)
{
    // The check relies on dateAdded and ratingDesc being the lowest and highest SortOption values;
    // a new option outside them would be refused.
    if (sort < dateAdded || sort > ratingDesc)
        return;
    m_view.setSort(SortOption(sort));
    persist();
    rebuild();
}

void ShelfScreenModel::removeChip(const QString &key)
{
    // Search is handled apart from the other chips because it also has a field and a timer to
    // clear. A key that the view does not accept changes nothing and saves nothing.
    if (key == QLatin1String("search"))
        clearSearch();
    else if (!m_view.removeChip(key))
        return;
    persist();
    rebuild();
}

void ShelfScreenModel::clearFilters()
{
    clearSearch();
    m_view.clear();
    persist();
    rebuild();
}

ShelfFilterDraft *ShelfScreenModel::beginFilterDialog()
{
    // Parented here: the dialog hands it back, and a screen that goes first
    // takes it along.
    return new ShelfFilterDraft(m_view.fields(), session(), this);
}

void ShelfScreenModel::finishFilterDialog(ShelfFilterDraft *draft, bool applied)
{
    // Accepts a draft made by this model's beginFilterDialog(), recognised by its parent; null and
    // foreign drafts are left alone.
    if (!draft || draft->parent() != this)
        return;
    // The base is the view as it is now, not as it was when the dialog opened, so changes made
    // meanwhile to filters outside the dialog survive.
    const ShelfQuery::Fields values = draft->values(m_view.fields());
    const LibrarySession library = draft->library();
    draft->deleteLater();
    // The draft has been scheduled for deletion by now, so a cancelled dialog or one from before a
    // library switch is cleaned up as well.
    if (!applied || !library.scope() || !library.stillCurrent())
        return;
    m_view.setDialogFilters(values);
    persist();
    rebuild();
}

// --- paging ---------------------------------------------------------------------

QVariantMap ShelfScreenModel::beginPageJump()
{
    const int token = m_nextToken++;
    // The session is kept under the token so that finishPageJump() can tell whether the page
    // number was chosen for the library still open.
    m_jumpDialogs.insert(token, session());
    const qint64 pages = ShelfPaging::pageCount(total());
    return {
        {QStringLiteral("token"), token},
        {QStringLiteral("pages"), pages},
        {QStringLiteral("label"), ShelfPaging::jumpFieldLabel(pages)},
        {QStringLiteral("text"), ShelfPaging::jumpFieldText(offset())},
    };
}

QString ShelfScreenModel::pageJumpError(const QString &text, qint64 pages)
{
    return ShelfPaging::jumpError(text, pages);
}

void ShelfScreenModel::finishPageJump(int token, const QVariant &page)
{
    const auto noted = m_jumpDialogs.constFind(token);
    if (noted == m_jumpDialogs.constEnd())
        return;
    // Copied out because erasing the entry invalidates the iterator. The entry goes even when the
    // dialog was cancelled, so a token works once.
    const LibrarySession library = *noted;
    m_jumpDialogs.erase(noted);
    if (page.isNull() || !page.isValid())
        return;
    bool ok = false;
    const qint64 p = page.toLongLong(&ok);
    if (!ok || p < 1 || !library.isOpen() || !library.stillCurrent())
        return;
    // Pages count from 1 and offsets from 0: page 1 gives 0, page 3 gives two page sizes.
    m_view.setOffset((p - 1) * kPageSize);
    rebuild();
}

void ShelfScreenModel::previousPage()
{
    // Checked again here, because a bulk run may have started after the button was drawn.
    if (!previousEnabled())
        return;
    m_view.setOffset(paging().previousOffset());
    rebuild();
}

void ShelfScreenModel::nextPage()
{
    if (!nextEnabled())
        return;
    m_view.setOffset(paging().nextOffset());
    rebuild();
}

void ShelfScreenModel::returnToFirstPage()
{
    m_view.setOffset(0);
    rebuild();
}

QString ShelfScreenModel::noRowsText() const
{
    if (m_pageState != NoRows || !shownPage())
        return {};
    // A total above zero with no rows means that the offset lies past the end, for example when
    // the last copies of the final page have been removed.
    return shownPage()->total() == 0 ? QStringLiteral("No books match these filters")
                                 : QStringLiteral("No copies remain on this page");
}

// --- navigation -----------------------------------------------------------------

void ShelfScreenModel::openBook(qint64 id)
{
    const std::optional<ShelfPage> &page = m_page.shown();
    // The page on screen can outlast its library for a moment, and the same id could name a
    // different book in the next one, so the key must still be current.
    if (!page || !keyCurrent(m_page.shownKey()))
        return;
    const QList<Book> &books = page->books();
    // A late click can carry the id of a book that has since left the page.
    if (std::none_of(books.begin(), books.end(), [id](const Book &b) { return b.id == id; }))
        return;
    push(QStringLiteral("/book/%1").arg(id));
}

void ShelfScreenModel::findNewBook()
{
    push(QStringLiteral("/search?list=") + listName());
}

void ShelfScreenModel::addManually()
{
    push(QStringLiteral("/add?list=") + listName());
}

void ShelfScreenModel::openCollectionTools()
{
    push(QStringLiteral("/tools"));
}

void ShelfScreenModel::openSettings()
{
    push(QStringLiteral("/settings"));
}

void ShelfScreenModel::openInbox()
{
    push(QStringLiteral("/inbox"));
}

// --- the empty shelf ------------------------------------------------------------

namespace {

// What only a library that syncs keeps: a book scanned in the mobile app
// reaches it, and one added here reaches the app.
const QString kSyncPromise = QStringLiteral(" It will appear in both places.");

} // namespace

void ShelfScreenModel::reviewLocalBooks()
{
    pushScreen(QStringLiteral("LibraryRecoveryScreen"));
}

void ShelfScreenModel::setEmptyMessage(const QString &message)
{
    if (message == m_emptyMessage)
        return;
    m_emptyMessage = message;
    emit emptyChanged();
}

QString ShelfScreenModel::shownEmptyMessage() const
{
    const std::optional<LibraryScope> scope = activeScope();
    // The sync sentence stays for an account library; with any other kind, or no library, it is
    // cut from the end. Messages that do not end in it pass unchanged.
    if ((scope && scope->kind() == LibraryKind::account) || !m_emptyMessage.endsWith(kSyncPromise))
        return m_emptyMessage;
    return m_emptyMessage.chopped(kSyncPromise.size());
}

QString ShelfScreenModel::elsewhereSentence(const QList<LibraryBookCount> &counts)
{
    if (counts.isEmpty())
        return {};
    // Several libraries are summed without being named: 3 copies in one and 4 in another are
    // reported as 7. A single library is named by its kind.
    if (counts.size() > 1) {
        qint64 total = 0;
        for (const LibraryBookCount &count : counts)
            total += count.copies;
        return QStringLiteral("Other libraries on this device still hold ") + copies(total) + QLatin1Char('.');
    }
    const LibraryBookCount &only = counts.first();
    QString library;
    switch (only.scope.kind()) {
    case LibraryKind::local:
        library = QStringLiteral("The local library");
        break;
    case LibraryKind::account:
        library = QStringLiteral("The account library");
        break;
    case LibraryKind::recovered:
        library = QStringLiteral("A recovered library");
        break;
    }
    return library + QStringLiteral(" on this device still holds ") + copies(only.copies) + QLatin1Char('.');
}

void ShelfScreenModel::countElsewhereWhenEmpty()
{
    const std::optional<QString> id = activeLibraryId();
    // A sentence counted for another library, or a shelf with books again:
    // gone; an empty shelf later counts afresh.
    if (m_elsewhereCountedFor != id || m_pageState == Rows || m_pageState == NoRows) {
        m_elsewhereCountedFor.reset();
        m_elsewhereText.clear();
    }
    if (m_pageState == Empty && isLibrary() && !insightsView() && id && !m_elsewhereCountedFor) {
        // Set before the count starts, because viewChanged fires on every page build and would
        // otherwise start another count each time.
        m_elsewhereCountedFor = id;
        run(_countElsewhere(), QStringLiteral("Counting the copies of the other libraries"));
    }
    emit emptyChanged();
}

QCoro::Task<void> ShelfScreenModel::_countElsewhere()
{
    ProviderRegistry *r = registry();
    if (!r)
        co_return;
    const LibrarySession started = session();
    const std::optional<LibraryScope> open = started.scope();
    const AsyncValue<std::shared_ptr<const LibraryScopeStore>> &stores =
        r->facet<SettingsFacet>().libraryScopeStoreProvider()->state();
    if (!open || !stores.hasValue() || !stores.value())
        co_return;
    // This copy keeps the store alive across the wait, as the count below is handed the object
    // itself and the provider may replace its value meanwhile.
    const std::shared_ptr<const LibraryScopeStore> store = stores.value();
    const QPointer<ShelfScreenModel> self(this);
    QList<LibraryBookCount> counts;
    try {
        QCoro::Task<QList<LibraryBookCount>> counting = booksInOtherLibraries(*store, *open);
        counts = co_await std::move(counting);
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "Counting the copies of the other libraries failed:" << error.what();
        co_return;
    }
    // Besides a closed screen or a switched library, this drops a count whose note was reset
    // because the shelf has books again.
    if (!self || !started.stillCurrent() || self->m_elsewhereCountedFor != open->id())
        co_return;
    const QString text = elsewhereSentence(counts);
    if (text == m_elsewhereText)
        co_return;
    m_elsewhereText = text;
    emit emptyChanged();
}

QRectF ShelfScreenModel::shareOrigin(const QRectF &screenArea, const QSizeF &window)
{
    // An area without width or height cannot anchor the share sheet, so a 1 by 1 rectangle at the
    // window's centre stands in: (400, 300) for a window of 800 by 600.
    if (screenArea.width() > 0 && screenArea.height() > 0)
        return screenArea;
    return QRectF(window.width() / 2, window.height() / 2, 1, 1);
}

void ShelfScreenModel::shareWishlist(const QRectF &origin)
{
    run(_shareWishlist(origin), QStringLiteral("Sharing the wishlist"));
}

// --- the page area ----------------------------------------------------------------

ShelfQuery ShelfScreenModel::query() const
{
    return m_view.query();
}

void ShelfScreenModel::setOnDisplay(bool onDisplay)
{
    if (onDisplay == m_onDisplay)
        return;
    m_onDisplay = onDisplay;
    emit onDisplayChanged();
    if (m_started)
        rebuild();
}

bool ShelfScreenModel::followsPage() const
{
    // A hidden screen follows until it has a first page and then stops, so its query does not keep
    // running unseen. setOnDisplay() rebuilds when it returns, which follows the query current by
    // then.
    return m_onDisplay || !m_page.shown();
}

void ShelfScreenModel::rebuild()
{
    if (ProviderRegistry *r = registry()) {
        if (followsPage())
            m_page.follow(*r, query());
        else
            m_page.release();
    }
    rebuildPage();
}

void ShelfScreenModel::rebuildPage()
{
    // A copy, not a reference, because build() replaces the page that shown() refers to and the
    // comparison below needs the old one.
    const std::optional<ShelfPage> before = m_page.shown();
    // Must run before followsPage() is asked again, as it may have just produced the first page.
    // release() leaves the shown page in place, so the code below can still use it.
    m_page.build(ShelfPageFollower::Key{session(), m_generation, list()});
    // A hidden screen's first page has come: it need not follow further.
    if (!followsPage())
        m_page.release();

    PageState state = Loading;
    const std::optional<ShelfPage> &shown = m_page.shown();
    if (m_page.shows() == ShelfPageFollower::Shows::Failed)
        state = Failed;
    if (shown) {
        if (!shown->books().isEmpty())
            state = Rows;
        else if (shown->total() == 0 && !m_view.narrowed())
            state = Empty;
        else
            state = NoRows;
    }
    m_pageState = state;

    // The books themselves are compared, so a build that changes just the total or the key does
    // not refill the grid.
    const bool newBooks = shown.has_value() != before.has_value() || (shown && before && shown->books() != before->books());
    if (newBooks) {
        // Sent before the grid takes the new books, while it still holds the previous ones.
        if (shown)
            emit pageArriving(shown->offset());
        m_grid->setBooks(shown ? shown->books() : QList<Book>());
    }
    // Passed on at every build, even with unchanged books, unlike the grid above.
    m_bulk->setPage(shown ? shown->books() : QList<Book>());
    emit viewChanged();
}

bool ShelfScreenModel::running() const
{
    return m_bulk->running();
}

} // namespace veltrane
