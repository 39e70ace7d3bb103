#pragma once

// The state of one shelf screen (the Library or the Wishlist of the active
// library): the debounced search, the status chips, the filter dialog and the
// removable filter chips, the four sorts, the saved view per library and
// list, paging with the jump dialog, and the page area that follows the
// shelf page of the current query. What narrows the list is a
// ShelfViewState, the pager's numbers come from ShelfPaging and the page
// area from a ShelfPageFollower, and selection mode with its runs is a
// ShelfBulkRun; this class holds the waits and their checks. Every wait
// re-checks that the library it started with is still the active one.

#include "data/libraries/library_scope_store.h"
#include "data/models/book.h"
#include "data/books/shelf_query.h"
#include "features/shelf/shelf_page_follower.h"
#include "features/shelf/shelf_paging.h"
#include "features/shelf/shelf_view_state.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"
#include "util/json_fwd.h"

#include <QHash>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class BookGridModel;
class LibraryScope;
class ProviderRegistry;
class ScreenContext;
class ShelfBulkRun;
class ShelfFilterDraft;

class ShelfScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("features/shelf/book_grid_model.h")
    Q_MOC_INCLUDE("features/shelf/shelf_bulk_run.h")
    Q_MOC_INCLUDE("features/shelf/shelf_filter_draft.h")

    // "library" or "wishlist".
    Q_PROPERTY(QString list READ listName WRITE setListName NOTIFY listChanged)
    // "unrated", "unvalued", "reading" (an insights view), or empty / null.
    Q_PROPERTY(QVariant filter READ filter WRITE setFilter NOTIFY filterChanged)

    Q_PROPERTY(veltrane::BookGridModel *grid READ grid CONSTANT)

    Q_PROPERTY(bool isLibrary READ isLibrary NOTIFY listChanged)
    Q_PROPERTY(bool insightsView READ insightsView NOTIFY filterChanged)
    Q_PROPERTY(QString eyebrow READ eyebrow NOTIFY listChanged)

    // The search field's text as typed; the applied search follows it after
    // the debounce.
    Q_PROPERTY(QString searchFieldText READ searchFieldText WRITE setSearchFieldText NOTIFY searchFieldTextChanged)
    Q_PROPERTY(QString searchLabel READ searchLabel CONSTANT)
    Q_PROPERTY(QString searchText READ searchText NOTIFY viewChanged)
    Q_PROPERTY(int sort READ sortIndex NOTIFY viewChanged)
    Q_PROPERTY(QStringList sortLabels READ sortLabels CONSTANT)
    // Indexes of the selected reading statuses, in the order they were chosen.
    Q_PROPERTY(QVariantList statuses READ statusIndexes NOTIFY viewChanged)
    Q_PROPERTY(bool hasAdvancedFilters READ hasAdvancedFilters NOTIFY viewChanged)
    // Whether the row of removable chips shows.
    Q_PROPERTY(bool filterChipsShown READ filterChipsShown NOTIFY viewChanged)
    // [{key, label}] in display order.
    Q_PROPERTY(QVariantList filterChips READ filterChips NOTIFY viewChanged)
    // The filter dialog's controls in order: [{key, kind ("text" or
    // "switch"), label, subtitle, objectName}]; key names the draft's property.
    Q_PROPERTY(QVariantList dialogFilters READ dialogFilters CONSTANT)
    Q_PROPERTY(qint64 offset READ offset NOTIFY viewChanged)

    // The page area.
    Q_PROPERTY(PageState pageState READ pageState NOTIFY viewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    Q_PROPERTY(QString headerText READ headerText NOTIFY viewChanged)
    Q_PROPERTY(bool pagerShown READ pagerShown NOTIFY viewChanged)
    Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool jumpEnabled READ jumpEnabled NOTIFY viewChanged)
    Q_PROPERTY(QString jumpLabel READ jumpLabel NOTIFY viewChanged)
    Q_PROPERTY(qint64 total READ total NOTIFY viewChanged)
    // The message of a page without rows.
    Q_PROPERTY(QString noRowsText READ noRowsText NOTIFY viewChanged)
    Q_PROPERTY(bool returnToFirstShown READ returnToFirstShown NOTIFY viewChanged)
    // Changes whenever the grid must show a new list from its top.
    Q_PROPERTY(QString gridKey READ gridKey NOTIFY viewChanged)
    // Selection mode and the runs over the selected copies.
    Q_PROPERTY(veltrane::ShelfBulkRun *bulk READ bulk CONSTANT)
    // The screen is the one on display (the top page and the current tab;
    // the view binds it). Hidden once its page has come, the screen lets go
    // of the page's stream, so writes made elsewhere meanwhile (a batch run
    // from the queue screen, a sync) do not re-run its query each time;
    // on display again it follows anew and keeps the page it had up until
    // the fresh one arrives. True unless set.
    Q_PROPERTY(bool onDisplay READ onDisplay WRITE setOnDisplay NOTIFY onDisplayChanged)
    // The empty shelf's message as the view hands it (meant for the account
    // library), and as it shows on the open library: a library that does
    // not sync makes no promise of the mobile app.
    Q_PROPERTY(QString emptyMessage READ emptyMessage WRITE setEmptyMessage NOTIFY emptyChanged)
    Q_PROPERTY(QString shownEmptyMessage READ shownEmptyMessage NOTIFY emptyChanged)
    // While the Library shelf of the open library is empty and other
    // libraries on this device hold copies: the sentence that says so
    // ("" otherwise), offered beside "Review local books to import".
    Q_PROPERTY(QString elsewhereText READ elsewhereText NOTIFY emptyChanged)

public:
    using SortOption = ShelfViewState::SortOption;
    static constexpr SortOption dateAdded = ShelfViewState::dateAdded;
    static constexpr SortOption titleAsc = ShelfViewState::titleAsc;
    static constexpr SortOption authorAsc = ShelfViewState::authorAsc;
    static constexpr SortOption ratingDesc = ShelfViewState::ratingDesc;

    enum PageState {
        // Progress indicator.
        Loading,
        // errorText.
        Failed,
        // The screen's empty view: no copies and nothing narrows the list.
        Empty,
        // The controls block and the grid.
        Rows,
        // A page without rows: noRowsText, maybe "Return to first page", "Clear filters".
        NoRows,
    };
    Q_ENUM(PageState)

    static constexpr int kPageSize = ShelfViewState::kPageSize;
    static constexpr int kSearchDebounceMs = 250;

    static QString sortLabel(SortOption sort) { return ShelfViewState::sortLabel(sort); }

    explicit ShelfScreenModel(QObject *parent = nullptr);
    ~ShelfScreenModel() override;

    void componentComplete() override;

    // The screen is shown: reads the initial filters of an insights view,
    // follows the active library and, on the next turn of the event loop,
    // loads the saved view. Runs once; componentComplete calls it.
    Q_INVOKABLE void start();

    QString listName() const;
    void setListName(const QString &name);
    BookList list() const { return m_view.list(); }
    QVariant filter() const;
    void setFilter(const QVariant &filter);

    bool onDisplay() const { return m_onDisplay; }
    void setOnDisplay(bool onDisplay);

    BookGridModel *grid() const { return m_grid; }
    ShelfBulkRun *bulk() const { return m_bulk; }
    bool isLibrary() const { return list() == BookList::library; }
    bool insightsView() const { return m_view.insightsView(); }
    QString eyebrow() const;

    const QString &searchFieldText() const { return m_searchField; }
    void setSearchFieldText(const QString &text);
    static QString searchLabel();
    const QString &searchText() const { return m_view.searchText(); }
    SortOption sortOption() const { return m_view.sort(); }
    int sortIndex() const { return int(m_view.sort()); }
    static QStringList sortLabels() { return ShelfViewState::sortLabels(); }
    const QList<ReadingStatus> &statusList() const { return m_view.statuses(); }
    QVariantList statusIndexes() const;
    bool hasAdvancedFilters() const { return m_view.hasAdvancedFilters(); }
    bool filterChipsShown() const { return m_view.narrowed(); }
    QVariantList filterChips() const { return m_view.chips(); }
    static QVariantList dialogFilters();
    qint64 offset() const { return m_view.offset(); }
    // The nine filters (see shelfFilters()) and the rest of the query.
    const ShelfQuery::Fields &filters() const { return m_view.fields(); }
    const ShelfViewState &view() const { return m_view; }
    const std::optional<QString> &loadedScopeId() const { return m_loadedScopeId; }
    quint64 generation() const { return m_generation; }
    bool searchPending() const { return m_searchTimer.isActive(); }

    // The query the page area follows.
    ShelfQuery query() const;

    PageState pageState() const { return m_pageState; }
    const QString &errorText() const { return m_page.errorText(); }
    QString headerText() const { return paging().headerText(list(), hasAdvancedFilters()); }
    bool pagerShown() const { return paging().pagerShown(); }
    bool previousEnabled() const { return paging().previousEnabled(); }
    bool nextEnabled() const { return paging().nextEnabled(); }
    bool jumpEnabled() const { return !running(); }
    QString jumpLabel() const { return paging().jumpLabel(); }
    qint64 total() const { return shownPage() ? shownPage()->total() : 0; }
    QString noRowsText() const;
    bool returnToFirstShown() const { return m_pageState == NoRows && offset() > 0; }
    QString gridKey() const { return m_view.gridKey(m_loadedScopeId); }
    // A bulk run is writing: paging waits for it.
    bool running() const;

    // The page on screen, if any.
    const std::optional<ShelfPage> &shownPage() const { return m_page.shown(); }

    // --- Actions --------------------------------------------------------
    // A status chip of the Library (index of ReadingStatus).
    Q_INVOKABLE void toggleStatus(int status);
    Q_INVOKABLE void chooseSort(int sort);
    // Deletes one removable chip by its key: "search", "status:<name>" or a
    // filter's key in shelfFilters(). The search chip also empties the field.
    Q_INVOKABLE void removeChip(const QString &key);
    Q_INVOKABLE void clearFilters();
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void returnToFirstPage();
    // Opens the book page, only while the page on screen still belongs to
    // the open library.
    Q_INVOKABLE void openBook(qint64 id);
    Q_INVOKABLE void findNewBook();
    Q_INVOKABLE void addManually();
    Q_INVOKABLE void openCollectionTools();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void openInbox();
    // The empty shelf's action: "Review local books to import".
    Q_INVOKABLE void reviewLocalBooks();

    const QString &emptyMessage() const { return m_emptyMessage; }
    void setEmptyMessage(const QString &message);
    QString shownEmptyMessage() const;
    const QString &elsewhereText() const { return m_elsewhereText; }
    // The sentence for the copies other libraries hold.
    static QString elsewhereSentence(const QList<LibraryBookCount> &counts);
    // Counts the copies of the other libraries for the open one; public
    // for tests, which await it.
    QCoro::Task<void> _countElsewhere();
    // Menu "More", "Share wishlist": asks the server for the public link of
    // the signed-in account's wishlist and hands it to the share sheet,
    // placed at `origin` (the screen's area in window coordinates). Signed
    // out, it says so and sends nothing.
    Q_INVOKABLE void shareWishlist(const QRectF &origin);
    // Where the share sheet places itself: the screen's area in window
    // coordinates, or a 1 by 1 rectangle at the window's centre before the
    // screen is laid out.
    Q_INVOKABLE static QRectF shareOrigin(const QRectF &screenArea, const QSizeF &window);

    // The filter dialog. begin gives a draft of the current filters that
    // notes the active library; finish takes the draft back (and deletes it)
    // and applies it only when the dialog closed with true and the same
    // library is still active.
    Q_INVOKABLE veltrane::ShelfFilterDraft *beginFilterDialog();
    Q_INVOKABLE void finishFilterDialog(veltrane::ShelfFilterDraft *draft, bool applied);

    // The jump dialog. begin notes the database and gives {token, pages,
    // label, text}; pageJumpError checks the field ("" when it may close);
    // finish takes the chosen page, or null when cancelled.
    Q_INVOKABLE QVariantMap beginPageJump();
    Q_INVOKABLE static QString pageJumpError(const QString &text, qint64 pages);
    Q_INVOKABLE void finishPageJump(int token, const QVariant &page);

    // True only while the generation is the current one and the key's
    // library is open, settled and still current.
    bool keyCurrent(const ShelfPageFollower::Key &key) const;

signals:
    void listChanged();
    void filterChanged();
    void searchFieldTextChanged();
    void viewChanged();
    void onDisplayChanged();
    void emptyChanged();
    // A new page has come and the grid is about to show it (before any of
    // the cards change): the moment the interface's share of a page change
    // starts.
    void pageArriving(qint64 offset);

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    std::optional<LibraryScope> activeScope() const;
    std::optional<QString> activeLibraryId() const;
    ShelfPaging paging() const { return ShelfPaging(shownPage(), running()); }

    void clearSearch();
    // After a change of what narrows the list: the offset returns to 0 and,
    // outside an insights view, the saved view is written.
    void persist();
    // Rebuilds the query, follows its page (see onDisplay) and recomputes
    // the page area.
    void rebuild();
    // Whether the page's stream is followed now: on display, or until a
    // hidden screen has its first page.
    bool followsPage() const;
    void rebuildPage();
    void scopeChanged();
    void loadView();
    // Reads the saved view of the library and list; applied while the same
    // library is shown.
    QCoro::Task<void> _loadView(QString libraryId, QString listName);
    QCoro::Task<void> _shareWishlist(QRectF origin);
    void applySavedView(const Json &view);
    void searchTimerFired();

    bool m_started = false;
    bool m_onDisplay = true;

    ShelfViewState m_view;
    BookGridModel *m_grid = nullptr;
    ShelfPageFollower m_page;

    QString m_searchField;
    QTimer m_searchTimer;
    std::optional<QString> m_loadedScopeId;
    quint64 m_generation = 0;
    ShelfBulkRun *m_bulk = nullptr;

    // The last active scope state heard, to compare the next one against.
    std::optional<QString> m_lastScopeId;

    PageState m_pageState = Loading;

    int m_nextToken = 1;
    QHash<int, LibrarySession> m_jumpDialogs;

    // The empty shelf: what the view hands, and the sentence of the copies
    // elsewhere with the library it was counted for.
    void countElsewhereWhenEmpty();
    QString m_emptyMessage;
    QString m_elsewhereText;
    std::optional<QString> m_elsewhereCountedFor;
};

} // namespace veltrane
