#pragma once

// The state of one shelf screen (the Library or the Wishlist of the active
// library): the debounced search, the status chips, the filter dialog and the
// removable filter chips, the four sorts, the saved view per library and
// list, paging with the jump dialog, and the page area that follows the
// shelf page of the current query. Every wait re-checks that the library it
// started with is still the active one.

#include "data/models/book.h"
#include "data/models/shelf_query.h"
#include "util/json_fwd.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class BookGridModel;
class LibraryScope;
class ProviderRegistry;
class ScreenContext;
class UiHost;
template <typename T>
class AsyncValue;
template <typename T>
class StreamEntry;

class ShelfScreenModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_MOC_INCLUDE("providers/screen_context.h")
    Q_MOC_INCLUDE("features/shelf/book_grid_model.h")

    // Set before the model completes.
    Q_PROPERTY(veltrane::ScreenContext *context READ context WRITE setContext NOTIFY contextChanged REQUIRED)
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
    // A bulk run is writing: paging waits for it.
    Q_PROPERTY(bool running READ running NOTIFY viewChanged)

public:
    enum SortOption { dateAdded, titleAsc, authorAsc, ratingDesc };
    Q_ENUM(SortOption)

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

    static constexpr int kPageSize = 100;
    static constexpr int kSearchDebounceMs = 250;

    static QString sortName(SortOption sort);
    static QString sortLabel(SortOption sort);
    // The option of that name, or nullopt.
    static std::optional<SortOption> sortFromName(const QString &name);
    static QString statusLabel(ReadingStatus status);

    explicit ShelfScreenModel(QObject *parent = nullptr);
    ~ShelfScreenModel() override;

    void classBegin() override {}
    void componentComplete() override;

    // For tests and hosts that do not go through VeltraneAppModel: set
    // before start().
    void setRegistry(ProviderRegistry *registry);
    void setUiHost(UiHost *ui);
    // Where route pushes go; by default the app's router.
    void setNavigator(std::function<void(const QString &location)> navigator);

    // The screen is shown: reads the initial filters of an insights view,
    // follows the active library and, on the next turn of the event loop,
    // loads the saved view. Runs once; componentComplete calls it.
    Q_INVOKABLE void start();

    ScreenContext *context() const;
    void setContext(ScreenContext *context);
    QString listName() const;
    void setListName(const QString &name);
    BookList list() const { return m_list; }
    QVariant filter() const;
    void setFilter(const QVariant &filter);

    BookGridModel *grid() const { return m_grid; }
    bool isLibrary() const { return m_list == BookList::library; }
    bool insightsView() const;
    QString eyebrow() const;

    const QString &searchFieldText() const { return m_searchField; }
    void setSearchFieldText(const QString &text);
    const QString &searchText() const { return m_searchText; }
    SortOption sortOption() const { return m_sort; }
    int sortIndex() const { return int(m_sort); }
    static QStringList sortLabels();
    const QList<ReadingStatus> &statusList() const { return m_statuses; }
    QVariantList statusIndexes() const;
    bool hasAdvancedFilters() const;
    bool filterChipsShown() const;
    QVariantList filterChips() const;
    qint64 offset() const { return m_offset; }
    const QString &author() const { return m_author; }
    const QString &genre() const { return m_genre; }
    const QString &shelfName() const { return m_shelfName; }
    const QString &physicalLocation() const { return m_physicalLocation; }
    const QString &tag() const { return m_tag; }
    bool unvalued() const { return m_unvalued; }
    bool noCover() const { return m_noCover; }
    bool loaned() const { return m_loaned; }
    bool unrated() const { return m_unrated; }
    const std::optional<QString> &loadedScopeId() const { return m_loadedScopeId; }
    quint64 generation() const { return m_generation; }
    bool searchPending() const { return m_searchTimer.isActive(); }

    // The query the page area follows.
    ShelfQuery query() const;

    PageState pageState() const { return m_pageState; }
    const QString &errorText() const { return m_errorText; }
    QString headerText() const;
    bool pagerShown() const;
    bool previousEnabled() const;
    bool nextEnabled() const;
    bool jumpEnabled() const { return !running(); }
    QString jumpLabel() const;
    qint64 total() const { return m_shown ? m_shown->total() : 0; }
    QString noRowsText() const;
    bool returnToFirstShown() const { return m_pageState == NoRows && m_offset > 0; }
    QString gridKey() const;
    bool running() const { return m_running; }
    // The page on screen, if any.
    const std::optional<ShelfPage> &shownPage() const { return m_shown; }

    // --- Actions --------------------------------------------------------
    // A status chip of the Library (index of ReadingStatus).
    Q_INVOKABLE void toggleStatus(int status);
    Q_INVOKABLE void chooseSort(int sort);
    // Deletes one removable chip by its key ("search", "author", "genre",
    // "shelfName", "physicalLocation", "tag", "status:<name>", "unvalued",
    // "noCover", "loaned", "unrated").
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

    // The filter dialog. begin notes the active library and gives the
    // dialog's starting values ({token, author, genre, shelfName,
    // physicalLocation, tag, unvalued, noCover, loaned}); finish takes the
    // dialog's outcome with the same keys. Applied only when it closed with
    // true and the same library is still active.
    Q_INVOKABLE QVariantMap beginFilterDialog();
    Q_INVOKABLE void finishFilterDialog(int token, bool applied, const QVariantMap &values);

    // The jump dialog. begin notes the database and gives {token, pages,
    // label, text}; pageJumpError checks the field ("" when it may close);
    // finish takes the chosen page, or null when cancelled.
    Q_INVOKABLE QVariantMap beginPageJump();
    Q_INVOKABLE static QString pageJumpError(const QString &text, qint64 pages);
    Q_INVOKABLE void finishPageJump(int token, const QVariant &page);
    // The number of pages for a total (at least 0).
    static qint64 pageCount(qint64 total);

    // True only while the screen is shown, the generation is the current
    // one, the active library scope stands with a library and the registry's
    // database is this very instance.
    bool databaseCurrent(const std::shared_ptr<AppDatabase> &database, quint64 generation) const;

signals:
    void contextChanged();
    void listChanged();
    void filterChanged();
    void searchFieldTextChanged();
    void viewChanged();

private:
    struct PageKey {
        std::weak_ptr<AppDatabase> database;
        quint64 generation = 0;
        BookList list = BookList::library;
    };

    ProviderRegistry *registry() const;
    UiHost *uiHost() const;
    void push(const QString &location);
    std::optional<LibraryScope> activeScope() const;
    std::optional<QString> activeLibraryId() const;
    std::shared_ptr<AppDatabase> currentDatabase() const;
    bool sameKey(const PageKey &a, const PageKey &b) const;
    PageKey currentKey() const;

    void applyInsightsFilters();
    void clearSearch();
    // Rebuilds the query, follows its page and recomputes the page area.
    void rebuild();
    void rebuildPage();
    void followQuery();
    void scopeChanged();
    void persist();
    void loadView();
    friend QCoro::Task<void> loadShelfView(ShelfScreenModel *model, ProviderRegistry *registry, QString libraryId,
                                           QString listName);
    void applySavedView(const Json &view);
    void searchTimerFired();

    QPointer<ScreenContext> m_context;
    ProviderRegistry *m_injectedRegistry = nullptr;
    UiHost *m_injectedUi = nullptr;
    std::function<void(const QString &)> m_navigator;
    bool m_started = false;

    BookList m_list = BookList::library;
    QString m_filter;
    BookGridModel *m_grid = nullptr;

    QString m_searchField;
    QString m_searchText;
    QTimer m_searchTimer;
    qint64 m_offset = 0;
    SortOption m_sort = dateAdded;
    QList<ReadingStatus> m_statuses;
    QString m_author;
    QString m_genre;
    QString m_shelfName;
    QString m_physicalLocation;
    QString m_tag;
    bool m_unvalued = false;
    bool m_noCover = false;
    bool m_loaned = false;
    bool m_unrated = false;
    std::optional<QString> m_loadedScopeId;
    quint64 m_generation = 0;
    // Room for the bulk runs of the selection mode.
    bool m_running = false;

    // The last active scope state heard, to compare the next one against.
    std::optional<QString> m_lastScopeId;
    bool m_scopeHeard = false;

    std::optional<ShelfQuery> m_query;
    std::shared_ptr<StreamEntry<ShelfPage>> m_pageEntry;
    QMetaObject::Connection m_pageConnection;
    // The page entry published (or is new) since the page area was last built.
    bool m_pageDelivered = false;
    std::optional<ShelfPage> m_lastPage;
    PageKey m_lastKey;

    PageState m_pageState = Loading;
    QString m_errorText;
    std::optional<ShelfPage> m_shown;
    PageKey m_shownKey;

    int m_nextToken = 1;
    QHash<int, std::optional<QString>> m_filterDialogs;
    QHash<int, std::weak_ptr<AppDatabase>> m_jumpDialogs;
};

} // namespace veltrane
