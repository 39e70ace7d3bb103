/*
 * Pages through a sorted list of copy ids and turns each loaded book and its stored details into
 * the strings the dialog shows. showSelectedCopiesReview builds the model, starts the first load
 * and owns the model until the dialog has closed. Changing the page or deselecting a copy goes
 * through load(), which empties the view, reads the books, then reads their details one after
 * another, and shows both together. Each load takes a number from m_generation, and one that is no
 * longer the newest drops its result.
 */
#include "features/organization/selected_copies_review_model.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/outbox/book_sync_store.h"
#include "features/organization/captured_route.h"
#include "screen/screen_context.h"
#include "util/async.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <algorithm>

namespace veltrane {

namespace {

// A missing key, a value that is not a string and an empty string all give none, so callers have a
// single case for "not set".
std::optional<QString> detailText(const Json &details, const char *key)
{
    if (!details.is_object())
        return std::nullopt;
    const auto it = details.find(key);
    if (it == details.end() || !it->is_string())
        return std::nullopt;
    QString text = toQ(it->get<std::string>());
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

QString assignedOr(const std::optional<QString> &value)
{
    return value ? displayText(*value) : QStringLiteral("Unassigned");
}

} // namespace

// Details that are not an object give no shelf, no location and no tags. Entries of the tags array
// that are not strings are skipped, and the rest keep their order.
CopyOrganization CopyOrganization::fromDetails(const Json &details)
{
    CopyOrganization out;
    out.shelfName = detailText(details, "shelfName");
    out.physicalLocation = detailText(details, "physicalLocation");
    if (details.is_object()) {
        const auto tags = details.find("tags");
        if (tags != details.end() && tags->is_array())
            for (const Json &tag : *tags)
                if (tag.is_string())
                    out.tags.append(toQ(tag.get<std::string>()));
    }
    return out;
}

const QUrl &SelectedCopiesReviewModel::source()
{
    static const QUrl url(QStringLiteral(VELTRANE_QML_DIR "SelectedCopiesReview.qml"));
    return url;
}

QString SelectedCopiesReviewModel::loadFailedText()
{
    return QStringLiteral("Selected copies could not be loaded. Retry.");
}

SelectedCopiesReviewModel::SelectedCopiesReviewModel(QObject *parent) : ScreenModel(parent) {}

SelectedCopiesReviewModel::SelectedCopiesReviewModel(ScreenContext *context, SelectedCopiesReviewOptions options,
                                                     QObject *parent)
    : ScreenModel(parent), m_options(std::move(options))
{
    setContext(context);
    // A set has no order, so the ids are sorted once here; a page is then a stable slice of m_ids.
    m_ids = QList<qint64>(m_options.ids.cbegin(), m_options.ids.cend());
    std::sort(m_ids.begin(), m_ids.end());
    m_route = new CapturedRoute(context ? context->registry() : nullptr, m_options.database, m_options.isCurrent, this);
    connect(m_route, &CapturedRoute::lost, this, [this] {
        emit viewChanged();
        requestClose();
    });
}

SelectedCopiesReviewModel::~SelectedCopiesReviewModel() = default;

// A model made with only a parent has no route and so is not valid.
bool SelectedCopiesReviewModel::valid() const
{
    return m_route && m_route->validate();
}

QString SelectedCopiesReviewModel::title() const
{
    return QStringLiteral("Review ")
           + plural(m_ids.size(), QStringLiteral("selected copy"), QStringLiteral("selected copies"));
}

// An error wins over loaded books. With neither, a load is running or has not begun, since _load
// clears both before it reads.
SelectedCopiesReviewModel::Phase SelectedCopiesReviewModel::phase() const
{
    if (!m_errorText.isEmpty())
        return Failed;
    return m_books ? Shown : Loading;
}

// An id whose book was not found makes the loaded list shorter than the page: 20 ids and 18 books
// give true. While nothing is loaded the answer is false.
bool SelectedCopiesReviewModel::someMissing() const
{
    return m_books && m_books->size() < pageIds().size();
}

// mid() stops at the end of the list: with 45 ids and offset 40 it gives the last 5.
QList<qint64> SelectedCopiesReviewModel::pageIds() const
{
    return m_ids.mid(m_offset, kPageSize);
}

QVariantList SelectedCopiesReviewModel::copies() const
{
    QVariantList out;
    if (!m_books)
        return out;
    for (const Book &book : *m_books) {
        const CopyOrganization organization = m_details.value(book.id);
        out.append(QVariantMap{
            {QStringLiteral("id"), book.id},
            {QStringLiteral("title"), displayText(book.title)},
            {QStringLiteral("authors"), displayText(book.authors)},
            {QStringLiteral("copyText"), QStringLiteral("Copy %1\n%2").arg(book.id).arg(book.uuid)},
            {QStringLiteral("shelfText"), QStringLiteral("Named shelf: ") + assignedOr(organization.shelfName)},
            {QStringLiteral("locationText"),
             QStringLiteral("Physical location: ") + assignedOr(organization.physicalLocation)},
            {QStringLiteral("tagsText"),
             QStringLiteral("Tags: ") + displayList(organization.tags, [](const QString &tag) { return tag; })},
        });
    }
    return out;
}

void SelectedCopiesReviewModel::load()
{
    run(_load(), QStringLiteral("selected copies review"));
}

QCoro::Task<void> SelectedCopiesReviewModel::_load()
{
    QPointer<SelectedCopiesReviewModel> self(this);
    // Taken before the first wait. A later load raises m_generation, so this one no longer matches
    // and its result goes unused.
    const quint64 generation = ++m_generation;
    m_books.reset();
    m_errorText.clear();
    emit viewChanged();

    // Copies held by the coroutine: the database stays alive and the ids stay the same across the
    // waits, even if a copy is deselected meanwhile.
    const std::shared_ptr<AppDatabase> database = m_options.database;
    const QList<qint64> ids = pageIds();
    // Mounted, for the caller's library, and the newest load.
    auto stillValid = [&] { return self && m_route->isCurrent() && m_generation == generation; };
    try {
        // Thrown inside the try, so a missing database takes the same path as a failed read.
        if (!database)
            throw StateError(loadFailedText());
        BookRepository repository(*database);
        QList<Book> books = co_await repository.getSelected(ids);
        QHash<qint64, CopyOrganization> details;
        BookSyncStore store(*database);
        for (const Book &book : books) {
            // Ends the remaining reads once the dialog is gone or the library has changed. self is
            // tested first because m_route is a member of the model.
            if (!self || !m_route->isCurrent())
                co_return;
            const Json copyDetails = co_await store.details(book.uuid);
            details.insert(book.id, CopyOrganization::fromDetails(copyDetails));
        }
        if (!stillValid())
            co_return;
        // Set with no wait in between, so copies() finds the details that belong to these books.
        m_books = std::move(books);
        m_details = std::move(details);
        emit viewChanged();
    } catch (...) {
        // The failure of an outdated load is dropped too; otherwise it would put an error over a
        // newer page.
        if (!stillValid())
            co_return;
        m_errorText = loadFailedText();
        emit viewChanged();
    }
}

void SelectedCopiesReviewModel::previousPage()
{
    if (!previousEnabled())
        return;
    m_offset = std::max<qsizetype>(0, m_offset - kPageSize);
    load();
}

void SelectedCopiesReviewModel::nextPage()
{
    if (!nextEnabled())
        return;
    m_offset += kPageSize;
    load();
}

void SelectedCopiesReviewModel::openDetails(qint64 id)
{
    if (!m_route->isCurrent() || !m_books)
        return;
    const auto it = std::find_if(m_books->cbegin(), m_books->cend(), [id](const Book &b) { return b.id == id; });
    if (it == m_books->cend())
        return;
    // Copied out of m_books, so that the callback does not depend on the page still being loaded
    // after the close request.
    const Book book = *it;
    // The page opens over the shelf, not under this dialog.
    requestClose();
    if (m_options.onOpen)
        m_options.onOpen(book);
}

void SelectedCopiesReviewModel::deselect(qint64 id)
{
    if (!m_route->isCurrent() || !m_ids.contains(id))
        return;
    if (m_options.onDeselect)
        m_options.onDeselect(id);
    m_ids.removeAll(id);
    // Taking the only copy off the last page steps back one page: with 21 ids and offset 20, 20
    // ids remain and the offset becomes 0. With no ids left, the clamp keeps the offset at 0.
    if (m_offset >= m_ids.size())
        m_offset = std::clamp<qsizetype>(m_offset - kPageSize, 0, m_ids.size());
    load();
}

QCoro::Task<void> showSelectedCopiesReview(ScreenContext *context, SelectedCopiesReviewOptions options)
{
    QPointer<UiHost> ui = context ? context->uiHost() : nullptr;
    if (!ui)
        co_return;
    // deleteLater leaves the deletion to the event loop, so a method that asked for the close,
    // such as openDetails, can still use its members until it returns.
    std::unique_ptr<SelectedCopiesReviewModel, void (*)(SelectedCopiesReviewModel *)> model(
        new SelectedCopiesReviewModel(context, std::move(options)),
        [](SelectedCopiesReviewModel *m) { m->deleteLater(); });
    // A dialog opened for a library that is gone already never shows.
    if (!model->valid())
        co_return;
    model->load();
    co_await ui->showHostedDialog(SelectedCopiesReviewModel::source(), model.get());
}

} // namespace veltrane
