/*
 * Runs the online title search and hands a chosen edition to the add sheet. Typing enters through
 * edit(), which clears the old answer and starts the debounce timer; the timer and search() both
 * lead to _search(), which asks the lookup service and turns its outcome into results, an error
 * text or neither. shown() derives the results area's page from that state. setResults() emits
 * only resultsChanged, so its callers emit stateChanged afterwards for shown() to be read again.
 */
#include "features/search/book_search_screen_model.h"

#include "data/graph/provider_entries.h"
#include "data/lookup/book_lookup_service.h"
#include "features/scan/book_add_sheet.h"
#include "providers/lookup_facet.h"
#include "providers/provider_registry.h"
#include "screen/ui_host.h"
#include "util/text.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QVariantMap>

namespace veltrane {

namespace {

Q_LOGGING_CATEGORY(lcSearch, "veltrane.search")

// Characters as the lookup service counts them: code points, so a letter
// outside the basic plane (two UTF-16 units) is one.
qsizetype characters(const QString &text)
{
    return text.toUcs4().size();
}

} // namespace

BookSearchScreenModel::BookSearchScreenModel(QObject *parent) : ScreenModel(parent)
{
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(kDebounceMs);
    connect(&m_debounce, &QTimer::timeout, this,
            [this] { run(_search(), QStringLiteral("Title search")); });
}

BookSearchScreenModel::~BookSearchScreenModel()
{
    m_debounce.stop();
    // An answer still on its way is dropped.
    ++m_generation;
}

QString BookSearchScreenModel::listName() const
{
    return m_list == BookList::wishlist ? QStringLiteral("wishlist") : QStringLiteral("library");
}

void BookSearchScreenModel::setListName(const QString &name)
{
    const BookList list = name == QStringLiteral("wishlist") ? BookList::wishlist : BookList::library;
    if (list == m_list)
        return;
    m_list = list;
    emit listChanged();
}

QString BookSearchScreenModel::title() const
{
    return m_list == BookList::wishlist ? QStringLiteral("Find a wishlist book") : QStringLiteral("Find a book");
}

void BookSearchScreenModel::setDebounceMs(int milliseconds)
{
    if (milliseconds == m_debounce.interval())
        return;
    // Changing the interval of a running QTimer starts it over, so a search already waiting then
    // waits the full new interval.
    m_debounce.setInterval(milliseconds);
    emit debounceMsChanged();
}

void BookSearchScreenModel::setResults(QList<BookInfo> results)
{
    const bool wasEmpty = m_results.isEmpty();
    m_results = std::move(results);
    if (!(wasEmpty && m_results.isEmpty()))
        emit resultsChanged();
}

void BookSearchScreenModel::edit(const QString &text)
{
    const bool changed = text != m_text;
    m_text = text;
    if (changed)
        emit textChanged();
    m_debounce.stop();
    // A search that finds the generation raised returns before it touches the flags, so its
    // searching flag has to be reset here.
    ++m_generation;
    setResults({});
    m_errorText.clear();
    m_searched = false;
    m_searching = false;
    emit stateChanged();
    // Spaces at the ends do not count: " a " is one character, below the minimum of two, so no
    // timer starts and the guide stays.
    if (characters(text.trimmed()) >= kMinimumLength)
        m_debounce.start();
}

QVariantList BookSearchScreenModel::resultList() const
{
    QVariantList out;
    // One entry per result in the same order, since showResult() takes the entry's position as an
    // index into m_results.
    for (const BookInfo &info : m_results) {
        out.append(QVariantMap{
            // A lookup's reply may hold texts of any length.
            {QStringLiteral("title"), displayText(info.title())},
            {QStringLiteral("authorLine"), displayText(info.authorLine())},
            {QStringLiteral("coverUrl"), coverImageUrl(info.coverUrl()).value_or(QString())},
        });
    }
    return out;
}

QString BookSearchScreenModel::shown() const
{
    // Results come first, so a search repeated without an edit keeps the old list visible while it
    // runs.
    if (!m_results.isEmpty())
        return QStringLiteral("results");
    if (!m_errorText.isEmpty())
        return QStringLiteral("error");
    if (m_searching)
        return QStringLiteral("searching");
    if (!m_searched)
        return QStringLiteral("guide");
    return QStringLiteral("nothing");
}

void BookSearchScreenModel::search()
{
    run(_search(), QStringLiteral("Title search"));
}

QCoro::Task<void> BookSearchScreenModel::_search()
{
    // A search started by hand would otherwise be followed by a second one when the timer fires.
    m_debounce.stop();
    const QString query = m_text.trimmed();
    if (characters(query) < kMinimumLength)
        co_return;
    const quint64 generation = ++m_generation;
    m_searching = true;
    m_errorText.clear();
    emit stateChanged();

    QPointer<BookSearchScreenModel> self(this);
    ProviderRegistry *registry = this->registry();
    // Without a registry or a service, the throw below leads to the same "unavailable" text as a
    // failed lookup.
    std::shared_ptr<BookLookupService> service = registry ? registry->facet<LookupFacet>().lookupServiceProvider()->value() : nullptr;
    std::optional<BookSearchOutcome> outcome;
    try {
        if (!service)
            throw std::runtime_error("No lookup service");
        QCoro::Task<BookSearchOutcome> searching = service->searchOutcome(query);
        outcome = co_await std::move(searching);
    } catch (const std::exception &e) {
        qCWarning(lcSearch) << "The title search failed:" << e.what();
    }
    // The model may be gone after the wait, so self is tested before any member is read.
    if (!self || m_generation != generation)
        co_return;
    m_searching = false;
    if (!outcome) {
        m_errorText = QStringLiteral("Search is unavailable. Check your connection and retry.");
        emit stateChanged();
        co_return;
    }
    m_searched = true;
    const LookupStatus status = outcome->status();
    // notFound is an answer, not an error: with no value it leaves an empty list and shown() gives
    // "nothing". Other statuses take the outcome's own message.
    m_errorText = status == LookupStatus::found || status == LookupStatus::notFound ? QString() : outcome->message();
    setResults(outcome->value().value_or(QList<BookInfo>()));
    emit stateChanged();
}

void BookSearchScreenModel::showResult(int index)
{
    if (index < 0 || index >= m_results.size())
        return;
    // The edition is copied into the coroutine, so the list may change while the sheet is open.
    run(_showInfo(m_results.at(index)), QStringLiteral("The add sheet"));
}

QCoro::Task<void> BookSearchScreenModel::_showInfo(BookInfo edition)
{
    QPointer<BookSearchScreenModel> self(this);
    if (!context())
        co_return;
    QCoro::Task<std::optional<AddBookResult>> sheet = showBookAddSheet(context(), std::move(edition), m_list);
    const std::optional<AddBookResult> result = co_await std::move(sheet);
    if (!self || !result || !result->created())
        co_return;
    SnackBarRequest saved;
    saved.text = QStringLiteral("Book saved.");
    saved.durationMs = SnackBarRequest::kDefaultDurationMs;
    showMessage(saved);
}

void BookSearchScreenModel::addManually() const
{
    push(QStringLiteral("/add?list=") + listName());
}

} // namespace veltrane
