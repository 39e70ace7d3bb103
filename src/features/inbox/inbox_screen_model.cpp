/*
 * Feeds a QML list with one page of stored notifications and marks them read. A feed entry for the
 * chosen page supplies them through shown(), and rows() lays the saving, outcome and retry state
 * kept per id over each one. Each rowsChanged copies that result into the list model, so a change
 * to this state has to be followed by the signal. markRead, open and retry all end in one
 * coroutine, which shows its outcome only while the library it started with is still current.
 */
#include "features/inbox/inbox_screen_model.h"

#include "data/db/app_database.h"
#include "data/feeds/notification_service.h"
#include "data/graph/stream_entry.h"
#include "data/models/book.h"
#include "providers/feeds_facet.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <QDate>
#include <QVariantMap>

namespace veltrane {

namespace {

const QString kSaved = QStringLiteral("Saved");
const QString kCopyGone = QStringLiteral("Saved. This copy is no longer available in this library.");
const QString kOpenFailed = QStringLiteral("Marked as read, but the copy could not be opened. Please retry.");
const QString kMarkFailed = QStringLiteral("Could not mark as read. Please retry.");

std::optional<QString> textMember(const Json &object, const char *key)
{
    // A missing member and one that is not a string both give none, so callers drop that detail or
    // use their default.
    const Json *value = jsonMember(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return toQ(value->get<std::string>());
}

// A stored calendar day ("2024-03-05", or a whole ISO time) as a medium
// date; anything else as it was stored.
QString publishedText(const QString &stored)
{
    const QDate day = QDate::fromString(stored, Qt::ISODate);
    // Noon, because midnight does not exist on days when the clocks of some time zones go forward
    // at that hour.
    if (day.isValid())
        return friendlyDate(QDateTime(day, QTime(12, 0)));
    const QDateTime time = QDateTime::fromString(stored, Qt::ISODate);
    if (time.isValid())
        return friendlyDate(time.toLocalTime());
    return stored;
}

} // namespace

QVariant InboxRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const QHash<int, QByteArray> names = roleNames();
    // QML sees this role as "notificationId", but the maps built by rows() hold it under "id". The
    // other roles use one name for both, so a rename has to be made on both sides.
    const QByteArray name = role == IdRole ? QByteArrayLiteral("id") : names.value(role);
    return m_rows.at(index.row()).toMap().value(QString::fromLatin1(name));
}

QHash<int, QByteArray> InboxRowsModel::roleNames() const
{
    return {{IdRole, "notificationId"},           {TitleRole, "title"},     {SubtitleRole, "subtitle"}, {UnreadRole, "unread"},
            {SavingRole, "saving"},   {OutcomeRole, "outcome"}, {CanRetryRole, "canRetry"}};
}

void InboxRowsModel::update(const QVariantList &rows)
{
    replaceRows(rows, [](const QVariant &a, const QVariant &b) {
        return a.toMap().value(QStringLiteral("id")) == b.toMap().value(QStringLiteral("id"));
    });
}

InboxScreenModel::InboxScreenModel(QObject *parent) : ScreenModel(parent), m_rowModel(new InboxRowsModel(this))
{
    connect(this, &InboxScreenModel::rowsChanged, this, [this] { m_rowModel->update(rows()); });
}

InboxScreenModel::~InboxScreenModel() = default;

void InboxScreenModel::onContext(ProviderRegistry *registry)
{
    m_library = {};
    if (registry) {
        follow(registry->facet<LibraryFacet>().databaseProvider(), [this] { databaseChanged(); });
        m_library = session();
    }
    followPage();
}

void InboxScreenModel::followPage()
{
    // The former page is cut off before the new one is followed, so its late updates cannot redraw
    // this one.
    disconnect(m_feedConnection);
    m_feed.reset();
    if (ProviderRegistry *registry = this->registry()) {
        m_feed = registry->facet<FeedsFacet>().inboxPage().get(m_page);
        m_feedConnection = follow(m_feed.get(), [this] {
            emit feedChanged();
            emit rowsChanged();
        });
        m_feed->state(); // builds the feed; its first page arrives later
    }
    emit feedChanged();
    emit rowsChanged();
}

void InboxScreenModel::databaseChanged()
{
    const LibrarySession now = session();
    // A signal that leaves the same library open must not wipe outcomes or move the page.
    if (now.sameAs(m_library))
        return;
    m_library = now;
    // Another library: its own inbox from the top, nothing of the last one's.
    m_saving.clear();
    m_outcomes.clear();
    m_retryModes.clear();
    // followPage() emits rowsChanged itself. On page 0 the same feed entry stays connected, so
    // only the cleared marks need showing.
    if (m_page != 0) {
        m_page = 0;
        emit pageChanged();
        followPage();
    } else {
        emit rowsChanged();
    }
}

void InboxScreenModel::setPage(int page)
{
    // A negative index counts as page 0: setPage(-1) changes nothing on page 0 and goes to page 0
    // from page 2. No upper limit is applied here; shownPage() tells which page the feed gave.
    page = std::max(page, 0);
    if (page == m_page)
        return;
    m_page = page;
    emit pageChanged();
    followPage();
}

std::optional<InboxPage> InboxScreenModel::shown() const
{
    if (!m_feed)
        return std::nullopt;
    const AsyncValue<InboxPage> &state = m_feed->state();
    if (state.state() != AsyncState::value)
        return std::nullopt;
    return state.value();
}

QString InboxScreenModel::body() const
{
    if (!m_feed)
        return QStringLiteral("loading");
    const AsyncValue<InboxPage> &state = m_feed->state();
    if (state.state() == AsyncState::loading)
        return QStringLiteral("loading");
    if (state.state() == AsyncState::failure)
        return QStringLiteral("failed");
    return state.value().items.isEmpty() ? QStringLiteral("empty") : QStringLiteral("items");
}

int InboxScreenModel::shownPage() const
{
    const std::optional<InboxPage> page = shown();
    return page ? page->page : m_page;
}

int InboxScreenModel::rowCount() const
{
    const std::optional<InboxPage> page = shown();
    return page ? int(page->items.size()) : 0;
}

qint64 InboxScreenModel::total() const
{
    const std::optional<InboxPage> page = shown();
    return page ? page->total : 0;
}

qint64 InboxScreenModel::unread() const
{
    const std::optional<InboxPage> page = shown();
    return page ? page->unread : 0;
}

QString InboxScreenModel::summary() const
{
    const std::optional<InboxPage> page = shown();
    // Without the test for items, an empty inbox would be summed up as having all of its 0 updates
    // read.
    if (!page || page->items.isEmpty())
        return {};
    if (page->unread > 0)
        return QString::number(page->unread) + QStringLiteral(" unread of ") + plural(page->total, QStringLiteral("update"));
    return QStringLiteral("All ") + plural(page->total, QStringLiteral("update")) + QStringLiteral(" read.");
}

QString InboxScreenModel::titleOf(const AppNotification &notification)
{
    if (const std::optional<QString> title = textMember(notification.payload(), "title"))
        return displayText(*title);
    return notification.type() == QStringLiteral("price_drop") ? QStringLiteral("Price update")
                                                               : QStringLiteral("Series update");
}

QString InboxScreenModel::subtitleOf(const AppNotification &notification)
{
    // Held in a local because candidate points into it further down.
    const Json payload = notification.payload();
    QStringList details;
    if (const std::optional<QString> series = textMember(payload, "series"))
        details << displayText(*series);
    if (const Json *candidate = jsonMember(payload, "candidate"); candidate && candidate->is_object()) {
        if (const std::optional<QString> published = textMember(*candidate, "publishedDate"))
            details << QStringLiteral("Published ") + displayText(publishedText(*published));
    }
    if (const std::optional<QString> source = textMember(payload, "source"))
        details << QStringLiteral("via ") + displayText(*source);
    // Added without a condition, so the line has at least one part. A notification with a series,
    // a published day and a source has four, in the order series, published, source, created.
    details << friendlyDate(notification.createdAt());
    const QString detailLine = details.join(QStringLiteral(" · "));
    if (const std::optional<QString> message = textMember(payload, "message"))
        return displayText(*message, kShownTextLength) + QLatin1Char('\n') + detailLine;
    return detailLine;
}

QVariantList InboxScreenModel::rows() const
{
    QVariantList out;
    const std::optional<InboxPage> page = shown();
    if (!page)
        return out;
    for (const AppNotification &notification : page->items) {
        // A record whose fields have the wrong kinds still gets a row.
        QString id;
        QString title;
        QString subtitle;
        bool unread = true;
        // The order of these reads matters, as a throw keeps what was read before it. If
        // subtitleOf() throws, the row has its id and title, an empty subtitle and still counts as
        // unread.
        try {
            id = notification.id();
            title = titleOf(notification);
            subtitle = subtitleOf(notification);
            unread = !notification.readAt().has_value();
        } catch (...) {
            if (title.isEmpty())
                title = QStringLiteral("Series update");
        }
        out.append(QVariantMap{
            {QStringLiteral("id"), id},
            {QStringLiteral("title"), title},
            {QStringLiteral("subtitle"), subtitle},
            {QStringLiteral("unread"), unread},
            {QStringLiteral("saving"), m_saving.contains(id)},
            {QStringLiteral("outcome"), m_outcomes.value(id)},
            {QStringLiteral("canRetry"), m_retryModes.contains(id)},
        });
    }
    return out;
}

std::optional<bool> InboxScreenModel::retryMode(const QString &id) const
{
    const auto it = m_retryModes.constFind(id);
    if (it == m_retryModes.cend())
        return std::nullopt;
    return *it;
}

std::optional<QString> InboxScreenModel::bookUuidOf(const QString &id) const
{
    // Only the page on screen is searched, so an id from another page gives none.
    const std::optional<InboxPage> page = shown();
    if (!page)
        return std::nullopt;
    for (const AppNotification &notification : page->items) {
        try {
            if (notification.id() == id)
                return notification.bookUuid();
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void InboxScreenModel::markRead(const QString &id)
{
    run(_acknowledge(id, false), QStringLiteral("Inbox read mark"));
}

void InboxScreenModel::open(const QString &id)
{
    run(_acknowledge(id, true), QStringLiteral("Inbox open"));
}

void InboxScreenModel::retry(const QString &id)
{
    const std::optional<bool> mode = retryMode(id);
    if (!mode)
        return;
    run(_acknowledge(id, *mode), QStringLiteral("Inbox retry"));
}

void InboxScreenModel::reload()
{
    if (m_feed)
        m_feed->invalidate();
}

void InboxScreenModel::watchSeries() const
{
    push(QStringLiteral("/series"));
}

// The id is taken by value because the coroutine can outlive the call, and with it the string the
// caller's reference names.
QCoro::Task<void> InboxScreenModel::_acknowledge(QString id, bool open)
{
    if (m_saving.contains(id))
        co_return;
    ProviderRegistry *registry = this->registry();
    if (!registry)
        co_return;
    const LibrarySession library = session();
    std::shared_ptr<AppDatabase> db = library.database();
    std::shared_ptr<NotificationService> notifications;
    // A failing provider leaves the service null. The test inside the try block below turns that
    // into a failed mark that can be retried.
    try {
        notifications = registry->facet<FeedsFacet>().notificationServiceProvider()->value();
    } catch (...) {
    }
    if (!db)
        co_return;

    const QPointer<InboxScreenModel> self(this);
    // Read before the first co_await, because the page may have been turned or reloaded by the
    // time the mark is stored.
    const std::optional<QString> bookUuid = open ? bookUuidOf(id) : std::nullopt;
    m_saving.insert(id);
    m_outcomes.remove(id);
    m_retryModes.remove(id);
    emit rowsChanged();

    // Has to be asked again after each co_await before a member is touched: the model may have
    // been destroyed or the library switched meanwhile.
    const auto stillShown = [&self, &library] { return self && library.stillCurrent(); };
    bool marked = false;
    std::optional<QString> outcome;
    std::optional<QString> bookPath;
    try {
        // The service has to work on the database this call started with; otherwise the mark would
        // go to another library's inbox.
        if (!notifications || !library.holds(notifications->database()))
            throw StateError(NotificationService::missingMessage());
        co_await notifications->markRead(id);
        // From here on a failure is one of opening, so the catch block picks the text that says
        // the mark was made.
        marked = true;
        if (stillShown()) {
            if (!open || !bookUuid) {
                // A notification that names no copy has nothing to open.
                outcome = kSaved;
            } else {
                const std::optional<Book> book = co_await toTask(db->getByUuid(*bookUuid));
                if (stillShown()) {
                    // A book flagged as deleted is treated like one that is not found: the mark
                    // stands, but no path is set and no retry is offered.
                    if (book && !book->deleted) {
                        outcome = kSaved;
                        bookPath = QStringLiteral("/book/%1").arg(book->id);
                    } else {
                        outcome = kCopyGone;
                    }
                }
            }
        }
    } catch (...) {
        // outcome is still empty here, so the text stored now is not overwritten below. Keeping
        // open as the mode makes a retry repeat the whole action: after a failed open, markRead()
        // runs again before the copy is looked up.
        if (stillShown()) {
            self->m_outcomes.insert(id, marked ? kOpenFailed : kMarkFailed);
            self->m_retryModes.insert(id, open);
        }
    }
    // The database is let go before anything is shown: a switch may be
    // closing it.
    db.reset();
    // After a switch the saving marks are left to databaseChanged(), which clears them all.
    if (!stillShown())
        co_return;
    if (outcome)
        m_outcomes.insert(id, *outcome);
    m_saving.remove(id);
    emit rowsChanged();
    if (bookPath)
        push(*bookPath);
}

} // namespace veltrane
