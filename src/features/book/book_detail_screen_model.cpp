/*
 * Feeds the page of a single book and carries out its edits. followBook() watches the book's row;
 * update() copies the row into m_book and keeps the details and lookup watches on the matching
 * uuid and ISBN; updateOptions() then derives the organization line and the places to buy and
 * emits pageChanged. Most edits take a snapshot with beginWrite(), wait for an editor or a
 * service, check that page and library still stand, and end in finishWrite(), which shows the
 * failure or invalidates the row and starts a sync. Once the page's own route is popped, m_shown
 * is false and nothing more is followed.
 */
#include "features/book/book_detail_screen_model.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/models/book_value_state.h"
#include "data/models/money.h"
#include "data/movements/movement_service.h"
#include "data/organization/organization.h"
#include "data/organization/organization_service.h"
#include "data/outbox/book_sync_store.h"
#include "data/value/affiliate_service.h"
#include "features/common/removal_with_undo.h"
#include "features/movements/movement_editor.h"
#include "features/organization/organization_editor_model.h"
#include "features/value/money_editor.h"
#include "features/value/purchase_options_model.h"
#include "providers/books_facet.h"
#include "providers/config_facet.h"
#include "providers/lookup_facet.h"
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/value_facet.h"
#include "screen/ui_host.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <QDate>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <cmath>
#include <variant>

namespace veltrane {

namespace {

Q_LOGGING_CATEGORY(lcBookPage, "veltrane.book")

const QString kPriceAlertDescription =
    QStringLiteral("Alerts need a matching offer for a physical edition, which isn’t always available.");
const QString kValueDescription = QStringLiteral(
    "Your value is kept when automatic prices refresh. Clear it to use the edition estimate when one is available.");

// Missing, empty and whitespace-only text all count as blank, so callers may dereference the
// optional once this returns false.
bool blank(const std::optional<QString> &text)
{
    return !text || text->trimmed().isEmpty();
}

// A whole number without its fraction, anything else as the real number.
QString numberText(double value)
{
    // 3.0 becomes "3" and 2.5 stays "2.5". The finite test keeps NaN and infinity away from the
    // cast, and the size limit keeps the value well inside the range of qint64.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(qint64(value));
    // The shortest text that reads back as the same number: 2.123456, where
    // the default six significant digits would give 2.12346.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Dates are written in the application's language, whatever the desktop's.
const QLocale &appLocale()
{
    static const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

} // namespace

BookDetailScreenModel::BookDetailScreenModel(QObject *parent) : ScreenModel(parent) {}

BookDetailScreenModel::~BookDetailScreenModel()
{
    release();
}

void BookDetailScreenModel::onContext(ProviderRegistry *)
{
    // A new context can bring another registry, so every watch is rebuilt from it.
    followBook();
}

void BookDetailScreenModel::setBookId(qint64 id)
{
    if (m_bookId == id)
        return;
    // The id is stored before followBook() reads it, and pageChanged therefore goes out ahead of
    // bookIdChanged.
    m_bookId = id;
    followBook();
    emit bookIdChanged();
}

void BookDetailScreenModel::release()
{
    // The connections go first, then the entries they watch. Clearing the remembered uuid and ISBN
    // matters as well: followDetails() and followLookup() compare against them to decide whether a
    // watch is already in place. m_book is left alone, so a closing page keeps its text.
    unfollowAll();
    m_row.reset();
    m_details.reset();
    m_lookup.reset();
    m_detailsUuid.clear();
    m_lookupIsbn.reset();
}

void BookDetailScreenModel::followBook()
{
    release();
    // Cleared here so that the previous book is not shown under the new id while its row loads.
    m_book.reset();
    ProviderRegistry *registry = this->registry();
    if (!registry || m_bookId <= 0 || !m_shown) {
        emit pageChanged();
        return;
    }
    followPops([this](const QString &location) { navigatorPopping(location); });
    follow(registry->facet<ConfigFacet>().affiliateServiceProvider(), [this] { updateOptions(); });
    // The member holds the entry while follow() gets only a bare pointer, so m_row must not be
    // replaced without dropping the connection, as release() does.
    m_row = registry->facet<BooksFacet>().bookById().get(m_bookId);
    follow(m_row.get(), [this] { update(); });
    update();
}

void BookDetailScreenModel::navigatorPopping(const QString &location)
{
    // Other pages may pop while this one is open, so the path must match in full. For book 12,
    // "/book/12?tab=notes" matches because path() leaves out the query, while "/book/120" does
    // not.
    if (!m_shown || QUrl(location).path() != QStringLiteral("/book/%1").arg(m_bookId))
        return;
    // Closing: nothing more is shown or written after a wait, and the
    // watches are let go.
    m_shown = false;
    release();
}

void BookDetailScreenModel::update()
{
    std::optional<Book> book;
    if (m_row) {
        const AsyncValue<std::optional<Book>> &state = m_row->state();
        // An error wins over a value kept from an earlier read, in line with pageState(). The book
        // is then empty, and updateOptions() clears what was derived from it.
        if (state.hasValue() && !state.hasError())
            book = state.value();
    }
    m_book = std::move(book);
    if (m_book) {
        followDetails(m_book->uuid);
        followLookup(m_book->isbn);
    }
    updateOptions();
}

void BookDetailScreenModel::followDetails(const QString &uuid)
{
    // update() runs on every change of the row, so an unchanged uuid keeps its watch instead of
    // being subscribed again each time.
    if (m_details && uuid == m_detailsUuid)
        return;
    disconnect(m_detailsConnection);
    m_detailsUuid = uuid;
    m_details = registry()->facet<ValueFacet>().bookValue().get(uuid);
    m_detailsConnection = follow(m_details.get(), [this] { updateOptions(); });
}

void BookDetailScreenModel::followLookup(const std::optional<QString> &isbn)
{
    // The lookup is keyed by the ISBN exactly as stored.
    const std::optional<QString> key = blank(isbn) ? std::nullopt : isbn;
    // Nothing to do when the key is unchanged and either a lookup is in place or none is needed. A
    // book whose ISBN stays blank therefore returns here each time.
    if (key == m_lookupIsbn && (m_lookup || !key))
        return;
    disconnect(m_lookupConnection);
    // Dropped before the blank-key return, otherwise updateOptions() would go on using the link
    // and price found for the earlier ISBN.
    m_lookup.reset();
    m_lookupIsbn = key;
    if (!key)
        return;
    m_lookup = registry()->facet<LookupFacet>().bookLookup().get(*key);
    m_lookupConnection = follow(m_lookup.get(), [this] { updateOptions(); });
}

// Everything derived from the three watches and the shop settings.
void BookDetailScreenModel::updateOptions()
{
    // Both results are emptied first, so a value that is loading, failed or gone leaves a blank
    // and not the previous book's text.
    m_organization.clear();
    m_options.clear();
    if (m_book) {
        if (m_details) {
            const AsyncValue<BookValueState> &state = m_details->state();
            // An empty map while it loads.
            if (state.hasValue() && !state.hasError())
                m_organization = _organizationSummary(state.value().record());
        }
        std::optional<BookInfo> found;
        if (m_lookup) {
            const AsyncValue<std::optional<BookInfo>> &state = m_lookup->state();
            // Unlike the details above, a lookup that is being refreshed is not used even if it
            // still has a value; until it settles, the options are built without a link or price.
            if (state.hasValue() && !state.hasError() && !state.isLoading())
                found = state.value();
        }
        // A failure here costs only the purchase options. The rest of the page is still announced
        // by the pageChanged below.
        try {
            ProviderRegistry *registry = this->registry();
            std::shared_ptr<AffiliateService> shops = registry ? registry->facet<ConfigFacet>().affiliateServiceProvider()->value() : nullptr;
            if (shops) {
                const std::optional<QString> authors =
                    m_book->authors.isEmpty() ? std::nullopt : std::optional<QString>(m_book->authors);
                m_options = shops->optionsFor(authors, m_book->isbn, m_book->title,
                                              found ? found->buyLink() : std::nullopt,
                                              found ? found->priceCurrency() : std::nullopt,
                                              found ? found->priceAmount() : std::nullopt);
            }
        } catch (const std::exception &error) {
            qCWarning(lcBookPage) << "No places to buy:" << error.what();
        }
    }
    emit pageChanged();
}

QString BookDetailScreenModel::pageState() const
{
    // The error is tested before the value, so a failed refresh reads as "failed" even with an
    // older value at hand. "missing" means the read succeeded and found no book.
    if (!m_row)
        return QStringLiteral("loading");
    const AsyncValue<std::optional<Book>> &state = m_row->state();
    if (state.hasError())
        return QStringLiteral("failed");
    if (!state.hasValue())
        return QStringLiteral("loading");
    return state.value() ? QStringLiteral("loaded") : QStringLiteral("missing");
}

QString BookDetailScreenModel::failureText() const
{
    if (!m_row || !m_row->state().hasError())
        return QString();
    return userError(m_row->state().error());
}

// --- what the page shows -------------------------------------------------------

int BookDetailScreenModel::starsFor(std::optional<double> rating)
{
    // Non-finite ratings are turned away because converting them to int is undefined. Otherwise
    // 3.5 gives 4 stars, 2.4 gives 2, and 7 is held at 5.
    if (!rating || !std::isfinite(*rating))
        return 0;
    // std::round takes halves away from zero.
    return int(std::clamp(std::round(*rating), 0.0, 5.0));
}

QString BookDetailScreenModel::seriesLineFor(const Book &book)
{
    if (blank(book.series))
        return QString();
    const QString series = displayText(*book.series);
    // Without an index only the name is shown. An index of 2.0 reads "Book 2", and one of 1.5
    // reads "Book 1.5".
    if (!book.seriesIndex)
        return series;
    return series + QStringLiteral(" · Book ") + numberText(*book.seriesIndex);
}

QString BookDetailScreenModel::_friendlyDate(const QString &stored)
{
    // "2021-03-09" becomes "Mar 9, 2021" and "2021-03" becomes "Mar 2021". Text of another shape,
    // such as "2021", comes back untouched, and so does "2021-02-30", which fits the pattern but
    // is no real date.
    static const QRegularExpression day(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})$"));
    static const QRegularExpression month(QStringLiteral("^(\\d{4})-(\\d{2})$"));
    if (const QRegularExpressionMatch m = day.match(stored); m.hasMatch()) {
        const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        return date.isValid() ? appLocale().toString(date, QStringLiteral("MMM d, yyyy")) : stored;
    }
    if (const QRegularExpressionMatch m = month.match(stored); m.hasMatch()) {
        const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), 1);
        return date.isValid() ? appLocale().toString(date, QStringLiteral("MMM yyyy")) : stored;
    }
    return stored;
}

QList<BookDetailScreenModel::Fact> BookDetailScreenModel::_facts(const Book &book)
{
    // The order of these blocks is the order on the page. Blank texts are left out, whereas a page
    // count is tested only for being present, so a stored 0 is listed.
    QList<Fact> out;
    if (!blank(book.publisher))
        out.append({QStringLiteral("Publisher"), displayText(*book.publisher)});
    if (!blank(book.publishedDate))
        out.append({QStringLiteral("Published"), displayText(_friendlyDate(*book.publishedDate))});
    if (book.pageCount)
        out.append({QStringLiteral("Length"), plural(*book.pageCount, QStringLiteral("page"))});
    if (!blank(book.isbn))
        out.append({QStringLiteral("ISBN"), displayText(*book.isbn)});
    return out;
}

QString BookDetailScreenModel::_organizationSummary(const Json &details)
{
    Organization organization;
    try {
        organization = Organization::fromRecord(details);
    } catch (const std::exception &error) {
        // Entries of the wrong kind (written by another client) show nothing.
        qCWarning(lcBookPage) << "Unreadable organization:" << error.what();
        return QString();
    }
    // Shelf, then place, then tags, each trimmed and blank ones skipped: shelf " Fiction ", place
    // "Hall" and tags "signed" and "" give "Fiction · Hall · signed".
    QStringList parts;
    if (!blank(organization.shelfName()))
        parts.append(displayText(organization.shelfName()->trimmed()));
    if (!blank(organization.physicalLocation()))
        parts.append(displayText(organization.physicalLocation()->trimmed()));
    for (const QString &tag : organization.tags())
        if (!tag.trimmed().isEmpty())
            parts.append(displayText(tag.trimmed()));
    // One line of the page: a long shelf name leaves no room for the tags.
    return displayText(parts.join(QStringLiteral(" · ")));
}

QString BookDetailScreenModel::uuid() const
{
    return m_book ? m_book->uuid : QString();
}

QString BookDetailScreenModel::title() const
{
    return m_book ? displayText(m_book->title) : QString();
}

QString BookDetailScreenModel::authorsText() const
{
    if (!m_book)
        return QString();
    return m_book->authors.trimmed().isEmpty() ? QStringLiteral("Unknown author") : displayText(m_book->authors);
}

QString BookDetailScreenModel::seriesLine() const
{
    return m_book ? seriesLineFor(*m_book) : QString();
}

QString BookDetailScreenModel::coverUrl() const
{
    return m_book ? m_book->coverUrl.value_or(QString()) : QString();
}

QString BookDetailScreenModel::localCoverPath() const
{
    return m_book ? m_book->localCoverPath.value_or(QString()) : QString();
}

bool BookDetailScreenModel::showAddCover() const
{
    // Offered only when the book has neither a local cover nor a cover address; an empty string
    // counts as none.
    return m_book && m_book->localCoverPath.value_or(QString()).isEmpty()
           && m_book->coverUrl.value_or(QString()).isEmpty();
}

bool BookDetailScreenModel::wishlist() const
{
    return m_book && m_book->list == BookList::wishlist;
}

int BookDetailScreenModel::filledStars() const
{
    return m_book ? starsFor(m_book->rating) : 0;
}

int BookDetailScreenModel::statusIndex() const
{
    // setStatus() takes an index of this kind and casts it back to a ReadingStatus. Zero also
    // stands in while no book is loaded.
    return m_book ? enumIndex(m_book->status) : 0;
}

QString BookDetailScreenModel::priceAlertSubtitle() const
{
    if (!m_book || !m_book->targetPrice)
        return QStringLiteral("Off. Tap to hear about a price drop.");
    // Fixed at two decimals, so a target of 12.5 reads "$12.50".
    return QStringLiteral("Notify at or below $") + QString::number(*m_book->targetPrice, 'f', 2);
}

bool BookDetailScreenModel::hasEstimatedValue() const
{
    return m_book && m_book->estimatedValue.has_value();
}

QString BookDetailScreenModel::ownershipTitle() const
{
    // With no book the copy counts as active, as in the other ownership getters. The switch has no
    // default, which lets a compiler warn when a state is added without a title.
    switch (m_book ? m_book->ownershipState : OwnershipState::active) {
    case OwnershipState::active:
        return QStringLiteral("On your shelf");
    case OwnershipState::loaned:
        return QStringLiteral("Loaned out");
    case OwnershipState::sold:
        return QStringLiteral("Sold");
    case OwnershipState::gifted:
        return QStringLiteral("Gifted");
    case OwnershipState::donated:
        return QStringLiteral("Donated");
    case OwnershipState::lost:
        return QStringLiteral("Lost");
    }
    return QString();
}

QString BookDetailScreenModel::ownershipSubtitle() const
{
    switch (m_book ? m_book->ownershipState : OwnershipState::active) {
    case OwnershipState::active:
        return QStringLiteral("Track a loan, sale, gift, donation or loss.");
    case OwnershipState::loaned:
        return QStringLiteral("This copy is away from your shelf.");
    default:
        return QStringLiteral("Kept in your collection history.");
    }
}

QString BookDetailScreenModel::ownershipButton() const
{
    // These labels must agree with ownershipAction(): active opens the movement editor, loaned
    // closes the loan, and the remaining states take the copy back.
    switch (m_book ? m_book->ownershipState : OwnershipState::active) {
    case OwnershipState::active:
        return QStringLiteral("Track");
    case OwnershipState::loaned:
        return QStringLiteral("Returned");
    default:
        return QStringLiteral("Reacquire");
    }
}

bool BookDetailScreenModel::ownershipActive() const
{
    return !m_book || m_book->ownershipState == OwnershipState::active;
}

QString BookDetailScreenModel::organizationText() const
{
    return m_organization.isEmpty() ? QStringLiteral("Choose a shelf, spot or tags.") : m_organization;
}

QList<BookDetailScreenModel::Fact> BookDetailScreenModel::facts() const
{
    return m_book ? _facts(*m_book) : QList<Fact>();
}

QVariantList BookDetailScreenModel::factList() const
{
    QVariantList out;
    // QML reads each fact through the keys "label" and "value", so the page depends on both names.
    for (const Fact &fact : facts())
        out.append(QVariantMap{{QStringLiteral("label"), fact.label}, {QStringLiteral("value"), fact.value}});
    return out;
}

QString BookDetailScreenModel::description() const
{
    return m_book && !blank(m_book->description) ? displayText(*m_book->description, kShownTextLength) : QString();
}

QString BookDetailScreenModel::notes() const
{
    return m_book && !blank(m_book->notes) ? displayText(*m_book->notes, kShownTextLength) : QString();
}

QVariantList BookDetailScreenModel::purchaseOptionList() const
{
    return PurchaseOptionsModel::toVariantList(m_options);
}

// --- actions -------------------------------------------------------------------

bool BookDetailScreenModel::guardHolds(const LibrarySession &session) const
{
    // Asked again after each wait for an editor, a dialog or a read, before anything is written.
    // It reads members, so callers must first make sure that the model still exists.
    return m_shown && session.isOpen() && session.stillCurrent();
}

void BookDetailScreenModel::showSnackBar(const QString &text) const
{
    if (!m_shown)
        return;
    SnackBarRequest request;
    request.text = text;
    request.durationMs = kSnackBarMs;
    showMessage(request);
}

void BookDetailScreenModel::afterWrite() const
{
    // The row is gone once release() has run, yet the sync is still started, because the write
    // itself has happened.
    if (m_row)
        m_row->invalidate();
    ProviderRegistry *registry = this->registry();
    startMutationSync(mutationSyncTriggerOf(registry, "the book page"));
}

std::optional<BookDetailScreenModel::WriteStart> BookDetailScreenModel::beginWrite(bool needsContext)
{
    LibrarySession session = this->session();
    std::shared_ptr<AppDatabase> database = session.database();
    // Refuses without a book or an open database, and also without a context when the caller is
    // about to open an editor or dialog.
    if (!m_book || !database || (needsContext && !context()))
        return std::nullopt;
    // Copies are taken so that a later wait cannot change what the write is about: the caller
    // keeps the book as the user saw it, and the shared database pointer stays held as long as the
    // snapshot.
    return WriteStart{this, std::move(session), context(), std::move(database), *m_book};
}

// Works on the passed pointer and not on a member's this, since the model may have been destroyed
// during the write. Without a failedText the message is derived from the exception.
void BookDetailScreenModel::finishWrite(const QPointer<BookDetailScreenModel> &self, std::exception_ptr failure,
                                        const char *failedText)
{
    if (!self)
        return;
    if (failure)
        self->showSnackBar(failedText ? QString::fromUtf8(failedText) : userError(failure));
    else
        self->afterWrite();
    // Sent after success and failure alike, once the message is up or the refresh has been asked
    // for.
    emit self->actionFinished();
}

void BookDetailScreenModel::edit()
{
    if (m_bookId > 0)
        push(QStringLiteral("/add?edit=%1").arg(m_bookId));
}

void BookDetailScreenModel::setRating(int stars)
{
    run(_setRating(stars), QStringLiteral("The rating"));
}

QCoro::Task<void> BookDetailScreenModel::_setRating(int stars)
{
    std::optional<WriteStart> start = beginWrite();
    // Only 1 to 5 are accepted, so a rating cannot be cleared through this path.
    if (!start || stars < 1 || stars > 5)
        co_return;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<BookRepository> repository = start->session.repository();
        Json patch = {{"rating", double(stars)}};
        // The book as shown goes along as the expected state; a mismatch is refused and gets a
        // different message below.
        co_await repository->applyPatch(start->shown.uuid, std::move(patch), start->shown);
    } catch (const std::exception &error) {
        qCWarning(lcBookPage) << "The rating was not saved:" << error.what();
        failure = std::current_exception();
    }
    // The expected-state check refuses with a state failure; only that one
    // is a change made elsewhere.
    const bool refused = failure && refusalText(failure, Refusal::state).has_value();
    finishWrite(start->self, failure, refused ? kRatingFailed : kRatingNotSaved);
}

void BookDetailScreenModel::setStatus(int status)
{
    // Checked before the cast, as the number arrives as a plain int. The bound is tied to read, so
    // a status placed after it in the enum would be ignored until this line is changed.
    if (status < 0 || status > enumIndex(ReadingStatus::read))
        return;
    run(_setStatus(static_cast<ReadingStatus>(status)), QStringLiteral("The reading status"));
}

QCoro::Task<void> BookDetailScreenModel::_setStatus(ReadingStatus status)
{
    std::optional<WriteStart> start = beginWrite();
    if (!start)
        co_return;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<BookRepository> repository = start->session.repository();
        // Goes by row id and passes no expected state, so unlike the rating there is a single
        // failure text.
        co_await repository->setReadingStatus(start->shown.id, status);
    } catch (const std::exception &error) {
        qCWarning(lcBookPage) << "The reading status was not saved:" << error.what();
        failure = std::current_exception();
    }
    finishWrite(start->self, failure, kStatusFailed);
}

void BookDetailScreenModel::moveToLibrary()
{
    run(_moveToLibrary(), QStringLiteral("The move to the Library"));
}

QCoro::Task<void> BookDetailScreenModel::_moveToLibrary()
{
    std::optional<WriteStart> start = beginWrite();
    if (!start)
        co_return;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<BookRepository> repository = start->session.repository();
        co_await repository->moveToLibrary(start->shown.id);
    } catch (...) {
        failure = std::current_exception();
    }
    // The page closes on success, so its row is not read afresh; the sync
    // starts even when the page is gone by now.
    if (!failure)
        startMutationSync(mutationSyncTriggerOf(start->session.registry(), "the book page"));
    // The pointer is tested first because m_shown belongs to the model, which may not exist any
    // more.
    if (!start->self || !m_shown)
        co_return;
    if (failure) {
        // The page stays, and says why.
        finishWrite(start->self, failure);
        co_return;
    }
    showSnackBar(QString::fromUtf8(kMoved));
    // Copied to a local before the signal, since a handler may take the model down and the pop
    // below still needs the context.
    QPointer<ScreenContext> context = this->context();
    emit actionFinished();
    // The page goes with this pop: nothing of it is touched afterwards.
    if (context)
        context->pop();
}

void BookDetailScreenModel::editPriceAlert()
{
    run(_editPriceAlert(), QStringLiteral("The price alert"));
}

// An amount of the copy edited in the money editor: the amount it opens
// with (a legacy number), its texts, and where the saved amount is written.
struct BookDetailScreenModel::AmountEdit {
    std::optional<double> initial;
    // The log line when it cannot be edited.
    const char *unreadable;
    QString description;
    QString title;
    QString label;
    const char *field;
    // Lets the two amounts share one editor although they are stored in different forms, one as a
    // plain number and the other as the Money record.
    Json (*stored)(const Money &money);
};

// Taken by value because the callers pass a temporary and return the task at once; the copy in the
// coroutine's frame stays valid across the waits.
QCoro::Task<void> BookDetailScreenModel::editAmount(AmountEdit edit)
{
    std::optional<WriteStart> start = beginWrite(true);
    if (!start)
        co_return;
    std::optional<Money> initial;
    if (edit.initial) {
        try {
            initial = Money::fromLegacy(*edit.initial);
        } catch (const std::exception &error) {
            // An amount that cannot be edited: the editor does not open.
            qCWarning(lcBookPage) << edit.unreadable << error.what();
            co_return;
        }
    }
    QCoro::Task<std::optional<MoneyEditResult>> editor =
        showMoneyEditor(start->context, edit.description, initial, edit.title, edit.label);
    const std::optional<MoneyEditResult> result = co_await std::move(editor);
    // An empty result means that the editor was left without a decision, so nothing is written.
    if (!start->self || !result || !guardHolds(start->session))
        co_return;
    Json patch = Json::object();
    if (const auto *save = std::get_if<SaveManualMoney>(&*result))
        patch[edit.field] = edit.stored(save->money);
    else
        patch[edit.field] = nullptr;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<BookRepository> repository = start->session.repository();
        co_await repository->applyPatch(start->shown.uuid, std::move(patch), start->shown);
    } catch (...) {
        failure = std::current_exception();
    }
    finishWrite(start->self, failure);
}

QCoro::Task<void> BookDetailScreenModel::_editPriceAlert()
{
    // The target price is stored as a plain number of dollars.
    return editAmount({m_book ? m_book->targetPrice : std::nullopt, "Unreadable target price:", kPriceAlertDescription,
                       QStringLiteral("Price alert"), QStringLiteral("Notify at or below (USD)"), "targetPrice",
                       [](const Money &money) { return Json(double(money.cents()) / 100.0); }});
}

void BookDetailScreenModel::editValue()
{
    run(_editValue(), QStringLiteral("The value"));
}

QCoro::Task<void> BookDetailScreenModel::_editValue()
{
    // The editor opens with the estimated value but writes to "manualValue", so saving the figure
    // unchanged still turns it into a manual one.
    return editAmount({m_book ? m_book->estimatedValue : std::nullopt, "Unreadable estimated value:", kValueDescription,
                       QStringLiteral("Your edition value"), QStringLiteral("Manual value (USD)"), "manualValue",
                       [](const Money &money) { return money.toJson(); }});
}

void BookDetailScreenModel::ownershipAction()
{
    if (!m_book)
        return;
    // Loans are sent straight to the return path. Everything else goes to _trackCopy(), which
    // opens the editor for an active copy and passes the other states on to _markReturned().
    if (m_book->ownershipState == OwnershipState::loaned)
        run(_markReturned(), QStringLiteral("The return"));
    else
        run(_trackCopy(), QStringLiteral("The movement"));
}

QCoro::Task<void> BookDetailScreenModel::_trackCopy()
{
    if (!m_book)
        co_return;
    if (m_book->ownershipState != OwnershipState::active) {
        // A copy that left for good comes back through the return path.
        co_await _markReturned();
        co_return;
    }
    QPointer<BookDetailScreenModel> self(this);
    QPointer<ScreenContext> context = this->context();
    Book shown = *m_book;
    // The editor does its own writing; the page follows the row.
    QCoro::Task<void> editor = showMovementEditor(context, std::move(shown));
    co_await std::move(editor);
    // No finishWrite() here, so this method neither starts a sync nor shows a failure itself; an
    // exception passes on to run().
    if (self)
        emit actionFinished();
}

QCoro::Task<void> BookDetailScreenModel::_markReturned()
{
    std::optional<WriteStart> start = beginWrite();
    if (!start || start->shown.ownershipState == OwnershipState::active)
        co_return;
    // Refers into start, which lives in the coroutine's frame, so it stays valid across the waits
    // even if the model goes.
    const Book &shown = start->shown;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<MovementService> movements = start->session.movements();
        if (shown.ownershipState == OwnershipState::loaned) {
            QString uuid = shown.uuid;
            const QList<BookMovement> events = co_await movements->forBook(std::move(uuid));
            if (!start->self || !guardHolds(start->session))
                co_return;
            QList<BookMovement> open;
            for (const BookMovement &event : events)
                if (event.isOpenLoan())
                    open.append(event);
            // Returning needs the id of the one open loan. A finished loan and an open one leave a
            // single candidate; with none or two the choice would be a guess, so the user gets a
            // message and nothing is written.
            if (open.size() != 1)
                throw StateError(QString::fromUtf8(kNoOpenLoan));
            co_await movements->returnBook(shown.uuid, open.first().id());
        } else {
            // Sold, gifted, donated and lost copies have no loan to close, so the uuid is enough.
            co_await movements->reacquire(shown.uuid);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    finishWrite(start->self, failure);
}

void BookDetailScreenModel::organize()
{
    run(_organize(), QStringLiteral("The organization"));
}

QCoro::Task<void> BookDetailScreenModel::_organize()
{
    std::optional<WriteStart> start = beginWrite(true);
    if (!start)
        co_return;
    const QString &uuid = start->shown.uuid;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<BookSyncStore> store = start->session.syncStore();
        QString key = uuid;
        // Read from the store now and not taken from the page's watch: the same record fills the
        // editor and later serves as the expected state of the write.
        const Json details = co_await store->details(std::move(key));
        if (!start->self || !guardHolds(start->session))
            co_return;
        OrganizationEditorOptions options;
        options.initial = Organization::fromRecord(details);
        QCoro::Task<std::optional<Organization>> editor = showOrganizationEditor(start->context, options);
        const std::optional<Organization> organization = co_await std::move(editor);
        if (!start->self || !organization || !guardHolds(start->session))
            co_return;
        OrganizationService service(*start->database);
        OrganizationAssignOptions assign;
        // The write rolls back when the library changed meanwhile.
        assign.isActive = [session = start->session] { return session.stillCurrent(); };
        // The record from before the editor opened, not a fresh one, since it is the state on
        // which the user based the changes.
        std::optional<Json> expected = details;
        co_await service.assign(uuid, *organization, std::move(expected), std::move(assign));
    } catch (const std::exception &error) {
        qCWarning(lcBookPage) << "The organization was not saved:" << error.what();
        failure = std::current_exception();
    }
    finishWrite(start->self, failure, kOrganizeFailed);
}

void BookDetailScreenModel::remove()
{
    run(_delete(), QStringLiteral("The removal"));
}

QCoro::Task<void> BookDetailScreenModel::_delete()
{
    std::optional<WriteStart> start = beginWrite(true);
    QPointer<UiHost> host = start ? start->context->uiHost() : nullptr;
    if (!start || !host)
        co_return;
    // These references point into start and not into the model, so they can still be tested after
    // the model is destroyed.
    const QPointer<BookDetailScreenModel> &self = start->self;
    const QPointer<ScreenContext> &context = start->context;
    const Book &shown = start->shown;
    DialogRequest confirm;
    confirm.title = QStringLiteral("Remove book?");
    confirm.message = QStringLiteral("Remove \"") + displayText(shown.title) + QStringLiteral("\" from your collection?");
    confirm.actions = {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                       {QStringLiteral("remove"), QStringLiteral("Remove"), true, true}};
    QCoro::Task<std::optional<QString>> dialog = host->showDialog(confirm);
    const std::optional<QString> answer = co_await std::move(dialog);
    // A dialog closed without an answer gives an empty optional, which differs from "remove" and
    // therefore counts as a refusal.
    if (!self || answer != QStringLiteral("remove") || !guardHolds(start->session) || !context)
        co_return;
    QList<Book> books{shown};
    QCoro::Task<void> removal = removeBooksWithUndo(context, std::move(books));
    co_await std::move(removal);
    // From here the page closes without asking whether the removal went through;
    // removeBooksWithUndo() reports no result to this method.
    if (!self || !m_shown)
        co_return;
    emit actionFinished();
    // The context is tested again because a handler of the signal just sent may have ended it.
    if (context)
        context->pop();
}

} // namespace veltrane
