#include "features/shelf/shelf_screen_model.h"

#include "data/db/app_database.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "data/errors/user_errors.h"
#include "features/shelf/book_grid_model.h"
#include "providers/provider_registry.h"
#include "providers/screen_context.h"
#include "providers/startup_chain.h"
#include "data/graph/stream_entry.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QDebug>

#include <algorithm>
#include <array>

namespace veltrane {

namespace {

const QString kUnrated = QStringLiteral("unrated");
const QString kUnvalued = QStringLiteral("unvalued");
const QString kReading = QStringLiteral("reading");
const QChar kEnDash(0x2013);

constexpr std::array<ReadingStatus, 3> kStatuses{ReadingStatus::unread, ReadingStatus::reading,
                                                 ReadingStatus::read};

QString jsonText(const Json &view, const char *key)
{
    const auto it = view.find(key);
    if (it == view.end() || !it->is_string())
        return {};
    return toQ(it->get<std::string>());
}

bool jsonTrue(const Json &view, const char *key)
{
    const auto it = view.find(key);
    return it != view.end() && it->is_boolean() && it->get<bool>();
}

// The write is not awaited; a failure is only logged.
QCoro::Task<void> storeShelfView(std::shared_ptr<SettingsStore> store, QString libraryId, QString listName,
                                 Json view)
{
    try {
        co_await store->setShelfView(libraryId, listName, view);
    } catch (const std::exception &error) {
        qWarning().noquote() << "The shelf view could not be saved:" << error.what();
    }
}

} // namespace

// Reads the saved view and applies it while the screen still shows the same
// library; a failed read keeps the screen's values.
QCoro::Task<void> loadShelfView(ShelfScreenModel *model, ProviderRegistry *registry, QString libraryId,
                                QString listName)
{
    const QPointer<ShelfScreenModel> self(model);
    Json view;
    try {
        std::shared_ptr<SettingsStore> store = registry->settingsStore();
        if (!store)
            co_return;
        view = co_await store->getShelfView(libraryId, listName);
    } catch (const std::exception &error) {
        qWarning().noquote() << "The shelf view could not be read:" << error.what();
        co_return;
    }
    if (!self || self->activeLibraryId() != libraryId)
        co_return;
    self->applySavedView(view);
}

QString ShelfScreenModel::sortName(SortOption sort)
{
    switch (sort) {
    case titleAsc:
        return QStringLiteral("titleAsc");
    case authorAsc:
        return QStringLiteral("authorAsc");
    case ratingDesc:
        return QStringLiteral("ratingDesc");
    case dateAdded:
        break;
    }
    return QStringLiteral("dateAdded");
}

QString ShelfScreenModel::sortLabel(SortOption sort)
{
    switch (sort) {
    case titleAsc:
        return QStringLiteral("Title (A\u2013Z)");
    case authorAsc:
        return QStringLiteral("Author (A\u2013Z)");
    case ratingDesc:
        return QStringLiteral("Highest rated");
    case dateAdded:
        break;
    }
    return QStringLiteral("Recently added");
}

std::optional<ShelfScreenModel::SortOption> ShelfScreenModel::sortFromName(const QString &name)
{
    for (SortOption sort : {dateAdded, titleAsc, authorAsc, ratingDesc}) {
        if (sortName(sort) == name)
            return sort;
    }
    return std::nullopt;
}

QStringList ShelfScreenModel::sortLabels()
{
    return {sortLabel(dateAdded), sortLabel(titleAsc), sortLabel(authorAsc), sortLabel(ratingDesc)};
}

QString ShelfScreenModel::statusLabel(ReadingStatus status)
{
    switch (status) {
    case ReadingStatus::reading:
        return QStringLiteral("Reading");
    case ReadingStatus::read:
        return QStringLiteral("Read");
    case ReadingStatus::unread:
        break;
    }
    return QStringLiteral("Unread");
}

ShelfScreenModel::ShelfScreenModel(QObject *parent) : QObject(parent), m_grid(new BookGridModel(this))
{
    m_searchTimer.setSingleShot(true);
    m_searchTimer.setInterval(kSearchDebounceMs);
    connect(&m_searchTimer, &QTimer::timeout, this, &ShelfScreenModel::searchTimerFired);
    connect(m_grid, &BookGridModel::openBookPageRequested, this,
            [this](qint64 id, const QString &) { openBook(id); });
}

ShelfScreenModel::~ShelfScreenModel()
{
    m_searchTimer.stop();
    QObject::disconnect(m_pageConnection);
}

void ShelfScreenModel::componentComplete()
{
    start();
}

void ShelfScreenModel::setRegistry(ProviderRegistry *registry)
{
    m_injectedRegistry = registry;
}

void ShelfScreenModel::setUiHost(UiHost *ui)
{
    m_injectedUi = ui;
}

void ShelfScreenModel::setNavigator(std::function<void(const QString &)> navigator)
{
    m_navigator = std::move(navigator);
}

ProviderRegistry *ShelfScreenModel::registry() const
{
    if (m_injectedRegistry)
        return m_injectedRegistry;
    return m_context ? m_context->registry() : nullptr;
}

UiHost *ShelfScreenModel::uiHost() const
{
    if (m_injectedUi)
        return m_injectedUi;
    return m_context ? m_context->uiHost() : nullptr;
}

void ShelfScreenModel::push(const QString &location)
{
    if (m_navigator)
        m_navigator(location);
    else if (m_context)
        m_context->push(location);
}

ScreenContext *ShelfScreenModel::context() const
{
    return m_context.data();
}

void ShelfScreenModel::setContext(ScreenContext *context)
{
    if (m_context == context)
        return;
    m_context = context;
    emit contextChanged();
}

QString ShelfScreenModel::listName() const
{
    return enumName(m_list);
}

void ShelfScreenModel::setListName(const QString &name)
{
    const BookList list = enumFromName<BookList>(name).value_or(BookList::library);
    if (list == m_list)
        return;
    m_list = list;
    emit listChanged();
    if (m_started)
        rebuild();
}

QVariant ShelfScreenModel::filter() const
{
    return m_filter.isEmpty() ? QVariant() : QVariant(m_filter);
}

void ShelfScreenModel::setFilter(const QVariant &filter)
{
    const QString text = filter.isNull() ? QString() : filter.toString();
    if (text == m_filter)
        return;
    m_filter = text;
    emit filterChanged();
}

bool ShelfScreenModel::insightsView() const
{
    return m_filter == kUnrated || m_filter == kUnvalued || m_filter == kReading;
}

QString ShelfScreenModel::eyebrow() const
{
    return isLibrary() ? QStringLiteral("THE LIVING LIBRARY") : QStringLiteral("GIFTS, SOLVED");
}

// --- start and the active library ---------------------------------------------

void ShelfScreenModel::start()
{
    if (m_started)
        return;
    m_started = true;
    applyInsightsFilters();

    if (ProviderRegistry *r = registry()) {
        const auto &scope = r->activeLibraryScopeProvider()->state();
        m_lastScopeId = scope.hasValue() ? std::optional<QString>(scope.value().id()) : std::nullopt;
        m_scopeHeard = true;
        connect(r->activeLibraryScopeProvider(), &ProviderNode::changed, this, &ShelfScreenModel::scopeChanged);
        connect(r->databaseProvider(), &ProviderNode::changed, this, &ShelfScreenModel::rebuildPage);
    }
    rebuild();
    // The saved view is asked for after the first frame.
    QTimer::singleShot(0, this, &ShelfScreenModel::loadView);
}

void ShelfScreenModel::applyInsightsFilters()
{
    m_unrated = m_filter == kUnrated;
    m_unvalued = m_filter == kUnvalued;
    if (m_filter == kReading && !m_statuses.contains(ReadingStatus::reading))
        m_statuses.append(ReadingStatus::reading);
}

std::optional<LibraryScope> ShelfScreenModel::activeScope() const
{
    ProviderRegistry *r = registry();
    if (!r)
        return std::nullopt;
    const auto &state = r->activeLibraryScopeProvider()->state();
    if (!state.hasValue())
        return std::nullopt;
    return state.value();
}

std::optional<QString> ShelfScreenModel::activeLibraryId() const
{
    const std::optional<LibraryScope> scope = activeScope();
    return scope ? std::optional<QString>(scope->id()) : std::nullopt;
}

std::shared_ptr<AppDatabase> ShelfScreenModel::currentDatabase() const
{
    ProviderRegistry *r = registry();
    if (!r)
        return nullptr;
    try {
        return r->database();
    } catch (...) {
        return nullptr;
    }
}

void ShelfScreenModel::scopeChanged()
{
    ProviderRegistry *r = registry();
    if (!r)
        return;
    const auto &next = r->activeLibraryScopeProvider()->state();
    const std::optional<QString> nextId =
        next.hasValue() ? std::optional<QString>(next.value().id()) : std::nullopt;
    const std::optional<QString> previousId = m_lastScopeId;
    m_lastScopeId = nextId;

    if (!next.isSettled() || next.hasError() || previousId != nextId) {
        // Every wait started before this compares the generation.
        ++m_generation;
    }
    if (nextId && nextId != m_loadedScopeId)
        loadView();
    rebuildPage();
}

bool ShelfScreenModel::databaseCurrent(const std::shared_ptr<AppDatabase> &database, quint64 generation) const
{
    if (!database || generation != m_generation)
        return false;
    ProviderRegistry *r = registry();
    if (!r)
        return false;
    const auto &scope = r->activeLibraryScopeProvider()->state();
    if (scope.state() != AsyncState::value)
        return false;
    return currentDatabase() == database;
}

// --- the saved view ---------------------------------------------------------------

void ShelfScreenModel::loadView()
{
    const std::optional<QString> id = activeLibraryId();
    ProviderRegistry *r = registry();
    if (!id || !r)
        return;
    m_loadedScopeId = id;
    loadShelfView(this, r, *id, listName());
}

void ShelfScreenModel::applySavedView(const Json &view)
{
    m_offset = 0;
    clearSearch();
    m_sort = sortFromName(jsonText(view, "sort")).value_or(dateAdded);

    QStringList names;
    if (const auto it = view.find("statuses"); it != view.end() && it->is_array()) {
        for (const Json &item : *it) {
            if (item.is_string())
                names << toQ(item.get<std::string>());
        }
    }
    m_statuses.clear();
    for (ReadingStatus status : kStatuses) {
        if (names.contains(enumName(status)))
            m_statuses.append(status);
    }
    // Only text is ever stored; anything else reads as no filter.
    m_author = jsonText(view, "author");
    m_genre = jsonText(view, "genre");
    m_shelfName = jsonText(view, "shelfName");
    m_physicalLocation = jsonText(view, "physicalLocation");
    m_tag = jsonText(view, "tag");
    m_unvalued = jsonTrue(view, "unvalued");
    m_noCover = jsonTrue(view, "noCover");
    m_loaned = jsonTrue(view, "loaned");

    if (insightsView()) {
        // The insights view keeps only the stored sort.
        m_statuses.clear();
        m_shelfName.clear();
        m_physicalLocation.clear();
        m_tag.clear();
        m_author.clear();
        m_genre.clear();
        m_loaned = false;
        m_noCover = false;
        applyInsightsFilters();
    }
    rebuild();
}

void ShelfScreenModel::persist()
{
    m_offset = 0;
    if (insightsView())
        return;
    const std::optional<QString> id = activeLibraryId();
    ProviderRegistry *r = registry();
    if (!id || !r)
        return;
    std::shared_ptr<SettingsStore> store;
    try {
        store = r->settingsStore();
    } catch (const std::exception &error) {
        qWarning().noquote() << "The shelf view could not be saved:" << error.what();
    }
    if (!store)
        return;
    Json view = Json::object();
    view["sort"] = toStd(sortName(m_sort));
    Json statuses = Json::array();
    for (ReadingStatus status : m_statuses)
        statuses.push_back(toStd(enumName(status)));
    view["statuses"] = std::move(statuses);
    view["shelfName"] = toStd(m_shelfName);
    view["physicalLocation"] = toStd(m_physicalLocation);
    view["tag"] = toStd(m_tag);
    view["author"] = toStd(m_author);
    view["genre"] = toStd(m_genre);
    view["unvalued"] = m_unvalued;
    view["noCover"] = m_noCover;
    view["loaned"] = m_loaned;
    storeShelfView(std::move(store), *id, listName(), std::move(view));
}

// --- search, chips, sort, filters ----------------------------------------------

void ShelfScreenModel::setSearchFieldText(const QString &text)
{
    if (text != m_searchField) {
        m_searchField = text;
        emit searchFieldTextChanged();
    }
    m_searchTimer.start();
}

void ShelfScreenModel::searchTimerFired()
{
    m_searchText = m_searchField;
    m_offset = 0;
    rebuild();
}

void ShelfScreenModel::clearSearch()
{
    m_searchTimer.stop();
    m_searchText.clear();
    if (!m_searchField.isEmpty()) {
        m_searchField.clear();
        emit searchFieldTextChanged();
    }
}

QVariantList ShelfScreenModel::statusIndexes() const
{
    QVariantList out;
    for (ReadingStatus status : m_statuses)
        out << enumIndex(status);
    return out;
}

bool ShelfScreenModel::hasAdvancedFilters() const
{
    return !m_shelfName.isEmpty() || !m_physicalLocation.isEmpty() || !m_tag.isEmpty() || !m_author.isEmpty() ||
           !m_genre.isEmpty() || m_unvalued || m_noCover || m_loaned || m_unrated;
}

bool ShelfScreenModel::filterChipsShown() const
{
    return !m_searchText.isEmpty() || hasAdvancedFilters() || !m_statuses.isEmpty();
}

QVariantList ShelfScreenModel::filterChips() const
{
    QVariantList chips;
    const auto add = [&chips](const QString &key, const QString &label) {
        chips << QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("label"), label}};
    };
    const auto addText = [&add](const QString &key, const QString &prefix, const QString &value) {
        if (!value.isEmpty())
            add(key, prefix + value);
    };
    addText(QStringLiteral("search"), QStringLiteral("Search: "), m_searchText);
    addText(QStringLiteral("author"), QStringLiteral("Author: "), m_author);
    addText(QStringLiteral("genre"), QStringLiteral("Genre: "), m_genre);
    addText(QStringLiteral("shelfName"), QStringLiteral("Shelf: "), m_shelfName);
    addText(QStringLiteral("physicalLocation"), QStringLiteral("Location: "), m_physicalLocation);
    addText(QStringLiteral("tag"), QStringLiteral("Tag: "), m_tag);
    for (ReadingStatus status : m_statuses)
        add(QStringLiteral("status:") + enumName(status), statusLabel(status));
    if (m_unvalued)
        add(QStringLiteral("unvalued"), QStringLiteral("No current value"));
    if (m_noCover)
        add(QStringLiteral("noCover"), QStringLiteral("No cover"));
    if (m_loaned)
        add(QStringLiteral("loaned"), QStringLiteral("Loaned copies"));
    if (m_unrated)
        add(QStringLiteral("unrated"), QStringLiteral("Unrated copies"));
    return chips;
}

void ShelfScreenModel::toggleStatus(int status)
{
    if (status < 0 || status >= int(kStatuses.size()))
        return;
    const ReadingStatus value = kStatuses[std::size_t(status)];
    if (!m_statuses.removeOne(value))
        m_statuses.append(value);
    persist();
    rebuild();
}

void ShelfScreenModel::chooseSort(int sort)
{
    if (sort < dateAdded || sort > ratingDesc)
        return;
    m_sort = SortOption(sort);
    persist();
    rebuild();
}

void ShelfScreenModel::removeChip(const QString &key)
{
    if (key == QLatin1String("search"))
        clearSearch();
    else if (key == QLatin1String("author"))
        m_author.clear();
    else if (key == QLatin1String("genre"))
        m_genre.clear();
    else if (key == QLatin1String("shelfName"))
        m_shelfName.clear();
    else if (key == QLatin1String("physicalLocation"))
        m_physicalLocation.clear();
    else if (key == QLatin1String("tag"))
        m_tag.clear();
    else if (key == QLatin1String("unvalued"))
        m_unvalued = false;
    else if (key == QLatin1String("noCover"))
        m_noCover = false;
    else if (key == QLatin1String("loaned"))
        m_loaned = false;
    else if (key == QLatin1String("unrated"))
        m_unrated = false;
    else if (key.startsWith(QLatin1String("status:"))) {
        const auto status = enumFromName<ReadingStatus>(key.mid(7));
        if (!status)
            return;
        m_statuses.removeOne(*status);
    } else {
        return;
    }
    persist();
    rebuild();
}

void ShelfScreenModel::clearFilters()
{
    m_offset = 0;
    clearSearch();
    m_statuses.clear();
    m_shelfName.clear();
    m_physicalLocation.clear();
    m_tag.clear();
    m_author.clear();
    m_genre.clear();
    m_unvalued = false;
    m_noCover = false;
    m_loaned = false;
    m_unrated = false;
    persist();
    rebuild();
}

QVariantMap ShelfScreenModel::beginFilterDialog()
{
    const int token = m_nextToken++;
    m_filterDialogs.insert(token, activeLibraryId());
    return {
        {QStringLiteral("token"), token},
        {QStringLiteral("author"), m_author},
        {QStringLiteral("genre"), m_genre},
        {QStringLiteral("shelfName"), m_shelfName},
        {QStringLiteral("physicalLocation"), m_physicalLocation},
        {QStringLiteral("tag"), m_tag},
        {QStringLiteral("unvalued"), m_unvalued},
        {QStringLiteral("noCover"), m_noCover},
        {QStringLiteral("loaned"), m_loaned},
    };
}

void ShelfScreenModel::finishFilterDialog(int token, bool applied, const QVariantMap &values)
{
    const auto noted = m_filterDialogs.constFind(token);
    if (noted == m_filterDialogs.constEnd())
        return;
    const std::optional<QString> libraryId = *noted;
    m_filterDialogs.erase(noted);
    const auto text = [&values](const char *key) { return trimText(values.value(QLatin1String(key)).toString()); };
    const QString author = text("author");
    const QString genre = text("genre");
    const QString shelfName = text("shelfName");
    const QString physicalLocation = text("physicalLocation");
    const QString tag = text("tag");
    if (!applied || !libraryId || activeLibraryId() != libraryId)
        return;
    m_author = author;
    m_genre = genre;
    m_shelfName = shelfName;
    m_physicalLocation = physicalLocation;
    m_tag = tag;
    m_unvalued = values.value(QStringLiteral("unvalued")).toBool();
    m_noCover = values.value(QStringLiteral("noCover")).toBool();
    m_loaned = values.value(QStringLiteral("loaned")).toBool();
    persist();
    rebuild();
}

// --- paging ---------------------------------------------------------------------

qint64 ShelfScreenModel::pageCount(qint64 total)
{
    return total <= 0 ? 0 : (total + kPageSize - 1) / kPageSize;
}

QVariantMap ShelfScreenModel::beginPageJump()
{
    const int token = m_nextToken++;
    m_jumpDialogs.insert(token, currentDatabase());
    const qint64 pages = pageCount(total());
    return {
        {QStringLiteral("token"), token},
        {QStringLiteral("pages"), pages},
        {QStringLiteral("label"), QStringLiteral("Page (1") + kEnDash + QString::number(pages) + QLatin1Char(')')},
        {QStringLiteral("text"), QString::number(m_offset / kPageSize + 1)},
    };
}

QString ShelfScreenModel::pageJumpError(const QString &text, qint64 pages)
{
    bool ok = false;
    const QString trimmed = trimText(text);
    qint64 page = 0;
    bool digits = !trimmed.isEmpty();
    for (QChar c : trimmed)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (digits)
        page = trimmed.toLongLong(&ok);
    if (ok && page >= 1 && page <= pages)
        return {};
    return QStringLiteral("Enter a page from 1 to %1.").arg(pages);
}

void ShelfScreenModel::finishPageJump(int token, const QVariant &page)
{
    const auto noted = m_jumpDialogs.constFind(token);
    if (noted == m_jumpDialogs.constEnd())
        return;
    const std::shared_ptr<AppDatabase> database = noted->lock();
    m_jumpDialogs.erase(noted);
    if (page.isNull() || !page.isValid())
        return;
    bool ok = false;
    const qint64 p = page.toLongLong(&ok);
    if (!ok || p < 1 || !database || currentDatabase() != database)
        return;
    m_offset = (p - 1) * kPageSize;
    rebuild();
}

void ShelfScreenModel::previousPage()
{
    if (!previousEnabled())
        return;
    m_offset = std::max<qint64>(m_shown->offset() - kPageSize, 0);
    rebuild();
}

void ShelfScreenModel::nextPage()
{
    if (!nextEnabled())
        return;
    m_offset = m_shown->offset() + kPageSize;
    rebuild();
}

void ShelfScreenModel::returnToFirstPage()
{
    m_offset = 0;
    rebuild();
}

bool ShelfScreenModel::pagerShown() const
{
    return m_shown && (m_shown->total() > kPageSize || m_shown->offset() > 0);
}

bool ShelfScreenModel::previousEnabled() const
{
    return m_shown && !running() && m_shown->offset() != 0;
}

bool ShelfScreenModel::nextEnabled() const
{
    return m_shown && !running() && m_shown->offset() + m_shown->books().size() < m_shown->total();
}

QString ShelfScreenModel::jumpLabel() const
{
    if (!m_shown)
        return {};
    return QStringLiteral("Page ") + count(m_shown->offset() / kPageSize + 1) + QStringLiteral(" of ") +
           count(pageCount(m_shown->total())) + QStringLiteral(" \u00b7 Jump");
}

QString ShelfScreenModel::headerText() const
{
    if (!m_shown)
        return {};
    const qint64 first = m_shown->offset() + 1;
    const qint64 last = m_shown->offset() + m_shown->books().size();
    QString text = count(first) + kEnDash + count(last) + QStringLiteral(" OF ") + count(m_shown->total()) +
                   QLatin1Char(' ') + (isLibrary() ? QStringLiteral("BOOKS") : QStringLiteral("WISHES"));
    if (hasAdvancedFilters())
        text += QStringLiteral(" \u00b7 FILTERED");
    return text;
}

QString ShelfScreenModel::noRowsText() const
{
    if (m_pageState != NoRows || !m_shown)
        return {};
    return m_shown->total() == 0 ? QStringLiteral("No books match these filters")
                                 : QStringLiteral("No copies remain on this page");
}

QString ShelfScreenModel::gridKey() const
{
    QStringList parts{m_loadedScopeId.value_or(QString()), listName(), QString::number(m_offset), m_searchText,
                      sortName(m_sort)};
    for (ReadingStatus status : m_statuses)
        parts << enumName(status);
    parts << m_author << m_genre << m_shelfName << m_physicalLocation << m_tag << QString::number(m_unvalued)
          << QString::number(m_noCover) << QString::number(m_loaned) << QString::number(m_unrated);
    // A separator that no typed text carries keeps the parts apart.
    return parts.join(QChar(0x1f));
}

// --- navigation -----------------------------------------------------------------

void ShelfScreenModel::openBook(qint64 id)
{
    if (!m_shown || !databaseCurrent(m_shownKey.database.lock(), m_shownKey.generation))
        return;
    const QList<Book> &books = m_shown->books();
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

// --- the page area ----------------------------------------------------------------

ShelfQuery ShelfScreenModel::query() const
{
    ShelfQuery::Fields f;
    f.list = m_list;
    f.search = m_searchText;
    f.sort = sortName(m_sort);
    f.author = m_author;
    f.genre = m_genre;
    f.shelfName = m_shelfName;
    f.physicalLocation = m_physicalLocation;
    f.tag = m_tag;
    f.statuses = m_statuses;
    f.unvalued = m_unvalued;
    f.noCover = m_noCover;
    f.loaned = m_loaned;
    f.unrated = m_unrated;
    f.includeLoaned = insightsView();
    f.pageSize = kPageSize;
    f.offset = m_offset;
    return ShelfQuery(f);
}

void ShelfScreenModel::rebuild()
{
    followQuery();
    rebuildPage();
}

void ShelfScreenModel::followQuery()
{
    ProviderRegistry *r = registry();
    if (!r)
        return;
    const ShelfQuery next = query();
    if (m_query && *m_query == next && m_pageEntry)
        return;
    QObject::disconnect(m_pageConnection);
    m_query = next;
    // The new handle first, so an instance both queries share is not dropped.
    std::shared_ptr<StreamEntry<ShelfPage>> entry = r->shelfPageProvider(next);
    m_pageEntry = std::move(entry);
    m_pageDelivered = true;
    m_pageConnection = connect(m_pageEntry.get(), &ProviderNode::changed, this, [this] {
        m_pageDelivered = true;
        rebuildPage();
    });
}

ShelfScreenModel::PageKey ShelfScreenModel::currentKey() const
{
    return PageKey{currentDatabase(), m_generation, m_list};
}

bool ShelfScreenModel::sameKey(const PageKey &a, const PageKey &b) const
{
    const std::shared_ptr<AppDatabase> da = a.database.lock();
    return da && da == b.database.lock() && a.generation == b.generation && a.list == b.list;
}

void ShelfScreenModel::rebuildPage()
{
    const PageKey key = currentKey();
    std::optional<ShelfPage> shown;
    PageState state = Loading;
    QString error;

    PageKey shownKey = key;
    if (m_pageEntry) {
        const AsyncValue<ShelfPage> &page = m_pageEntry->state();
        // The key is taken when the page arrives: a library change after that
        // leaves the page on screen belonging to the old generation.
        if (page.hasValue() && (m_pageDelivered || !m_lastPage)) {
            m_lastPage = page.value();
            m_lastKey = key;
        }
        m_pageDelivered = false;
        if (page.state() == AsyncState::value) {
            shown = page.value();
            shownKey = m_lastKey;
        } else if (page.isLoading() && !page.hasValue() && m_lastPage && sameKey(m_lastKey, key)) {
            // Keep the previous page on screen until the new one arrives.
            shown = m_lastPage;
            shownKey = m_lastKey;
        } else if (page.hasError()) {
            state = Failed;
            error = userError(page.error());
        }
    }

    if (shown) {
        if (!shown->books().isEmpty())
            state = Rows;
        else if (shown->total() == 0 && m_searchText.isEmpty() && m_statuses.isEmpty() && !hasAdvancedFilters())
            state = Empty;
        else
            state = NoRows;
    }

    const bool newBooks = shown.has_value() != m_shown.has_value() ||
                          (shown && m_shown && shown->books() != m_shown->books());
    m_shown = std::move(shown);
    m_shownKey = shownKey;
    m_pageState = state;
    m_errorText = error;
    if (newBooks)
        m_grid->setBooks(m_shown ? m_shown->books() : QList<Book>());
    emit viewChanged();
}

} // namespace veltrane
