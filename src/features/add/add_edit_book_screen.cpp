/*
 * Runs the form that adds a book by hand or edits a stored copy. open() takes the library session
 * once and may load a copy; edits pass through setText() and fieldChanged(), which compares the
 * fields with a snapshot to tell whether leaving needs a question. Lookup, cover picking and
 * saving are coroutines that hold each other off through the busy flags and check after their
 * waits that the form still exists. A picked photo is a staged draft in the cover store until a
 * save commits it or the form's disposal discards it.
 */
#include "features/add/add_edit_book_screen.h"

#include "data/books/book_repository.h"
#include "data/covers/cover_asset_store.h"
#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/lookup/book_lookup_service.h"
#include "data/models/book_info.h"
#include "data/models/isbn.h"
#include "features/add/metadata_review.h"
#include "providers/books_facet.h"
#include "providers/lookup_facet.h"
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"

#include <QFile>
#include <QHash>
#include <QTimer>
#include <QUrl>

#include <cmath>

namespace veltrane {

namespace {

// Answer keys of the two questions below. The callers test only for the key that goes ahead, so
// every other answer, also none at all, leaves the form open.
const QString kKeepEditing = QStringLiteral("keep-editing");
const QString kSaveSeparateCopy = QStringLiteral("save-separate-copy");
const QString kDiscard = QStringLiteral("discard");

QString invalidIsbnText()
{
    return QStringLiteral("Enter a valid book ISBN, including its check digit.");
}

// Blank text counts as no value, so a field holding only spaces is saved as none and not as an
// empty string.
std::optional<QString> trimmedOrNone(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// A whole number not below 0, or none for an empty field; a failure for
// anything else (a fraction, text, a number too large for a whole number).
struct ParsedNumbers {
    bool valid = true;
    std::optional<qint64> pages;
    std::optional<double> seriesIndex;
};

// Parses both texts even when the first one fails; either failure clears valid. Pages "320" gives
// 320 and "3.5" fails, while a series text of "2.5" gives 2.5 and "-1" fails.
ParsedNumbers parseNumbers(const QString &pagesText, const QString &seriesText)
{
    ParsedNumbers out;
    if (const std::optional<QString> pages = trimmedOrNone(pagesText)) {
        bool ok = false;
        const qint64 value = pages->toLongLong(&ok);
        if (!ok || value < 0)
            out.valid = false;
        else
            out.pages = value;
    }
    if (const std::optional<QString> series = trimmedOrNone(seriesText)) {
        bool ok = false;
        // toDouble takes "inf" and "nan" too: only finite numbers count.
        const double value = series->toDouble(&ok);
        // Minus zero passes this test, as -0.0 is not below 0; the sum further down turns it into
        // plain 0.0.
        if (!ok || !std::isfinite(value) || value < 0)
            out.valid = false;
        else
            out.seriesIndex = value + 0.0; // no "-0"
    }
    return out;
}

// Gives the fewest digits that read back as the same double: 2.1 becomes "2.1", and saving the
// untouched field does not alter the number.
QString shortestReal(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// The bound keeps the callers' cast to qint64 in range and exact, since a double holds every whole
// number up to 2^53, about 9e15. Larger values are written by shortestReal() instead, and infinity
// or NaN never counts as whole.
bool isWhole(double value)
{
    return std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 1e15;
}

// A stored series number as the field shows it: "2", "2.5".
QString storedSeriesText(double value)
{
    return isWhole(value) ? QString::number(qint64(value)) : shortestReal(value);
}

// A suggested series number always with its fraction: "2.0", "2.5".
QString suggestedSeriesText(double value)
{
    return isWhole(value) ? QString::number(qint64(value)) + QStringLiteral(".0") : shortestReal(value);
}

// None becomes null while an empty text stays "", so the snapshot tells the two apart.
Json optionalJson(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

// A free coroutine that takes store and reference by value: its frame holds all it needs, and it
// uses nothing of the form while it waits.
QCoro::Task<void> discardInBackground(std::shared_ptr<CoverAssetStore> store, QString reference)
{
    co_await store->discardDraft(reference);
}

DialogRequest duplicateQuestion(const Book &existing)
{
    return DialogRequest{
        QStringLiteral("This edition is already saved"),
        QStringLiteral("\"") + existing.title + QStringLiteral("\" is already in your ") +
            (existing.list == BookList::wishlist ? QStringLiteral("Wishlist") : QStringLiteral("Library")) +
            QStringLiteral(". Save this form as a separate physical copy?"),
        {DialogAction{kKeepEditing, QStringLiteral("Keep editing")},
         DialogAction{kSaveSeparateCopy, QStringLiteral("Save separate copy"), false, true}}};
}

DialogRequest discardQuestion()
{
    return DialogRequest{QStringLiteral("Discard unsaved changes?"), QStringLiteral("Your saved book stays unchanged."),
                         {DialogAction{kKeepEditing, QStringLiteral("Keep editing")},
                          DialogAction{kDiscard, QStringLiteral("Discard"), false, true}}};
}

} // namespace

AddEditBookScreen::AddEditBookScreen(QObject *parent) : ScreenModel(parent) {}

AddEditBookScreen::~AddEditBookScreen()
{
    dispose();
}

// Works once: a second call, or one after dispose(), changes nothing. Any list name but "wishlist"
// means the library. A copy is loaded only when edit converts to an integer; an empty or
// unreadable value leaves the form set for a new book.
void AddEditBookScreen::open(const QString &list, const QVariant &isbn, const QVariant &edit)
{
    if (m_opened || m_disposed)
        return;
    m_opened = true;
    // Taken before any wait, because loading and saving both go through this session, and
    // saveInput() asks it whether its library is still the current one.
    m_session = session();
    m_list = list == QStringLiteral("wishlist") ? BookList::wishlist : BookList::library;
    if (!isbn.isNull() && isbn.isValid())
        m_isbn = isbn.toString();
    emit fieldsChanged();
    // A prefilled ISBN is no change of the user's.
    takeSnapshot();

    bool whole = false;
    const qint64 id = edit.isNull() || !edit.isValid() ? 0 : edit.toLongLong(&whole);
    if (whole)
        run(_loadForEdit(id), QStringLiteral("Loading the copy to edit"));
}

// --- fields ----------------------------------------------------------------

void AddEditBookScreen::setText(QString &field, const QString &text)
{
    // m_heldBack holds the addresses of fields whose text is too long to be given to the view
    // whole. For such a field, text equal to the shortened form is only an echo; any other text is
    // an edit, replaces the stored text and lifts the mark.
    if (m_heldBack.contains(&field)) {
        // The view writes back what it was given: the whole text stays.
        if (text == shownText(field))
            return;
        m_heldBack.remove(&field);
    }
    if (field == text)
        return;
    field = text;
    fieldChanged();
}

// Fills a field from a loaded or looked-up value, not from the view. A text above its limit is
// stored whole and marked, so shownText() shortens it for display while a save still writes all of
// it. A text exactly at the limit is not marked.
void AddEditBookScreen::holdText(QString &field, const QString &text)
{
    field = text;
    if (text.size() > shownLimit(field))
        m_heldBack.insert(&field);
    else
        m_heldBack.remove(&field);
}

// Compares addresses, not contents, so the argument must be the member itself: a copy of the
// description would get the limit meant for single lines.
qsizetype AddEditBookScreen::shownLimit(const QString &field) const
{
    return &field == &m_description || &field == &m_notes ? kShownTextLength : kShownLineLength;
}

QString AddEditBookScreen::shownText(const QString &field) const
{
    return m_heldBack.contains(&field) ? displayText(field, shownLimit(field)) : field;
}

void AddEditBookScreen::setTitle(const QString &text)
{
    setText(m_title, text);
    // The error goes as soon as the title has a visible character, and comes back only with the
    // next try to save.
    if (!m_titleError.isEmpty() && !text.trimmed().isEmpty())
        setTitleError(QString());
}
void AddEditBookScreen::setAuthors(const QString &text) { setText(m_authors, text); }
void AddEditBookScreen::setIsbn(const QString &text) { setText(m_isbn, text); }
void AddEditBookScreen::setDescription(const QString &text) { setText(m_description, text); }
void AddEditBookScreen::setNotes(const QString &text) { setText(m_notes, text); }
void AddEditBookScreen::setPublisher(const QString &text) { setText(m_publisher, text); }
void AddEditBookScreen::setPublishedDate(const QString &text) { setText(m_publishedDate, text); }
void AddEditBookScreen::setPages(const QString &text) { setText(m_pages, text); }
void AddEditBookScreen::setGenres(const QString &text) { setText(m_genres, text); }
void AddEditBookScreen::setSeries(const QString &text) { setText(m_series, text); }
void AddEditBookScreen::setSeriesNumber(const QString &text) { setText(m_seriesNumber, text); }

void AddEditBookScreen::setListIndex(int index)
{
    // The range is checked before the cast below, so m_list can take no value but the two list
    // positions 0 and 1.
    if (index < 0 || index > 1 || index == int(m_list))
        return;
    m_list = BookList(index);
    fieldChanged();
}

void AddEditBookScreen::fieldChanged()
{
    // While an edit loads, the fields are filled in one go and the snapshot
    // taken after.
    if (m_loading)
        return;
    // Sent for each change, whereas dirtyChanged goes out only when the comparison flips. Typing a
    // letter and deleting it again makes the form clean once more.
    emit fieldsChanged();
    const bool dirty = _dirty();
    if (dirty != m_dirty) {
        m_dirty = dirty;
        emit dirtyChanged();
    }
}

// Puts the eleven texts, the list and both cover references into one JSON string. Quoting and a
// fixed order keep neighbours apart: title "a" with authors "b" differs from title "ab" with no
// authors. A new form field has to be added here too, or changing it alone would let the user
// leave without being asked.
QString AddEditBookScreen::_snapshot() const
{
    Json values = Json::array();
    for (const QString *text : {&m_title, &m_authors, &m_isbn, &m_description, &m_notes, &m_publisher,
                                &m_publishedDate, &m_pages, &m_genres, &m_series, &m_seriesNumber})
        values.push_back(text->toStdString());
    values.push_back(int(m_list));
    values.push_back(optionalJson(m_coverUrl));
    values.push_back(optionalJson(m_localCoverPath));
    return QString::fromStdString(values.dump());
}

bool AddEditBookScreen::_dirty() const
{
    // Before the first snapshot nothing counts as changed.
    return m_snapshot && *m_snapshot != _snapshot();
}

// Makes the present content the clean state. The flag is reset here directly, since no
// fieldChanged() follows to do it.
void AddEditBookScreen::takeSnapshot()
{
    m_snapshot = _snapshot();
    if (m_dirty) {
        m_dirty = false;
        emit dirtyChanged();
    }
}

QString AddEditBookScreen::coverPreview() const
{
    // A local cover goes before the online one. The store kept by covers() is used when there is
    // one; otherwise it is looked up for this call alone, as a const getter cannot keep it.
    // Without any store the preview is empty, and the online cover is not tried in its place.
    if (m_localCoverPath && !m_localCoverPath->isEmpty()) {
        try {
            if (m_covers)
                return QUrl::fromLocalFile(m_covers->resolvePath(*m_localCoverPath)).toString();
            ProviderRegistry *registry = this->registry();
            if (std::shared_ptr<CoverAssetStore> store = registry ? registry->facet<BooksFacet>().coverAssetStore() : nullptr)
                return QUrl::fromLocalFile(store->resolvePath(*m_localCoverPath)).toString();
        } catch (const std::exception &) {
            // An unsafe reference shows the broken-image icon.
            return QStringLiteral("file:///invalid-cover");
        }
        return QString();
    }
    return coverImageUrl(m_coverUrl).value_or(QString());
}

QString AddEditBookScreen::screenTitle() const
{
    // m_loaded is set only once a copy was found, so the form reads "Add book" while it loads, and
    // also for an id that matches nothing.
    return m_loaded ? QStringLiteral("Edit book") : QStringLiteral("Add book");
}

QString AddEditBookScreen::saveLabel() const
{
    return m_saving ? QStringLiteral("Saving…") : QStringLiteral("Save");
}

bool AddEditBookScreen::cameraAvailable() const
{
    ProviderRegistry *registry = this->registry();
    const std::shared_ptr<CoverPicker> picker = registry ? registry->coverPicker() : nullptr;
    return picker && picker->hasCamera();
}

// --- state -------------------------------------------------------------------

void AddEditBookScreen::setErrorText(const QString &text)
{
    if (m_errorText == text)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

void AddEditBookScreen::setTitleError(const QString &text)
{
    if (m_titleError == text)
        return;
    m_titleError = text;
    emit titleErrorChanged();
}

// Looking up, saving and loading are separate flags with one shared signal, so a view that hears
// busyChanged has to read again whichever of them it uses.
void AddEditBookScreen::setLookingUp(bool value)
{
    if (m_lookingUp == value)
        return;
    m_lookingUp = value;
    emit busyChanged();
}

void AddEditBookScreen::setSaving(bool value)
{
    if (m_saving == value)
        return;
    m_saving = value;
    emit busyChanged();
}

void AddEditBookScreen::setLoading(bool value)
{
    if (m_loading == value)
        return;
    m_loading = value;
    emit busyChanged();
}

void AddEditBookScreen::setLeaving()
{
    if (m_leaving)
        return;
    m_leaving = true;
    emit leavingChanged();
}

void AddEditBookScreen::closeForm()
{
    if (ScreenContext *context = this->context())
        context->pop();
}

// Keeps the first store it gets, so a draft is staged, committed and discarded in the same store
// even if the registry comes to offer another. Throws StateError when there is none, which is why
// it is called inside the callers' try blocks.
std::shared_ptr<CoverAssetStore> AddEditBookScreen::covers()
{
    if (!m_covers) {
        ProviderRegistry *registry = this->registry();
        m_covers = registry ? registry->facet<BooksFacet>().coverAssetStore() : nullptr;
    }
    if (!m_covers)
        throw StateError(QStringLiteral("No library is open."));
    return m_covers;
}

void AddEditBookScreen::discardDraft(const QString &reference)
{
    // Without a kept store there is no draft either, since staging goes through covers().
    if (!m_covers)
        return;
    run(discardInBackground(m_covers, reference), QStringLiteral("Discarding a draft cover"));
}

// The destructor calls this too, and m_disposed makes every call after the first do nothing. A
// committed cover is no longer in m_stagedDraft, so the file of a saved book is not discarded
// here.
void AddEditBookScreen::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    // A running lookup's result is dropped.
    ++m_generation;
    if (m_stagedDraft) {
        // Copied and cleared first, so the same draft cannot be discarded a second time.
        const QString draft = *m_stagedDraft;
        m_stagedDraft.reset();
        discardDraft(draft);
    }
}

// --- loading -------------------------------------------------------------------

QCoro::Task<void> AddEditBookScreen::_loadForEdit(qint64 id)
{
    QPointer<AddEditBookScreen> self(this);
    // While this is set, _save() refuses to start and fieldChanged() stays silent, so a
    // half-filled form can neither be saved nor count as changed.
    setLoading(true);
    std::optional<Book> copy;
    try {
        std::shared_ptr<BookRepository> repository = m_session.repository();
        if (!repository)
            throw StateError(QStringLiteral("No library is open."));
        copy = co_await repository->getById(id);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self || !shown())
            co_return;
        setLoading(false);
        setErrorText(userError(error));
        co_return;
    }
    if (!self || !shown())
        co_return;
    // A removed copy loads too: saving it is refused with the repository's
    // text, where a blank new form would add a second copy.
    if (copy) {
        // Kept as it was read: a save starts from this copy for whatever the form does not show,
        // and hands it to the repository as the original beside the edited book.
        m_loaded = copy;
        holdText(m_title, copy->title);
        holdText(m_authors, copy->authors);
        holdText(m_isbn, copy->isbn.value_or(QString()));
        holdText(m_description, copy->description.value_or(QString()));
        holdText(m_notes, copy->notes.value_or(QString()));
        holdText(m_publisher, copy->publisher.value_or(QString()));
        holdText(m_publishedDate, copy->publishedDate.value_or(QString()));
        holdText(m_pages, copy->pageCount ? QString::number(*copy->pageCount) : QString());
        holdText(m_genres, copy->categories);
        holdText(m_series, copy->series.value_or(QString()));
        holdText(m_seriesNumber, copy->seriesIndex ? storedSeriesText(*copy->seriesIndex) : QString());
        m_coverUrl = copy->coverUrl;
        m_localCoverPath = copy->localCoverPath;
        m_list = copy->list;
        emit loadedChanged();
    }
    // Loading ends before the views are told, and the snapshot comes last, so the loaded copy
    // itself is the clean state.
    setLoading(false);
    emit fieldsChanged();
    takeSnapshot();
}

// --- lookup --------------------------------------------------------------------

void AddEditBookScreen::lookUp()
{
    run(_lookup(false), QStringLiteral("Looking up the form's ISBN"));
}

void AddEditBookScreen::findCoverOnline()
{
    run(_findCoverOnline(), QStringLiteral("Finding a cover online"));
}

// What one lookup offered, kept across the review so that applyChosen() can tell which fields have
// changed since. The targets point at members of the form and may be used only while the form
// exists.
struct AddEditBookScreen::LookupChoices {
    MetadataChoices choices;
    // Per field key: the field's text when offered, the suggestion, the field.
    QHash<QString, QString> recorded;
    QHash<QString, QString> suggested;
    QHash<QString, QString *> targets;
    std::optional<QString> recordedCoverUrl;
    std::optional<QString> recordedLocalPath;
    QString resultCover;
};

// Lists each suggestion that has text and differs from its field. An empty page field and a count
// of 412 give an entry with "412", whereas a publisher equal to the field's gives none. With
// coverOnly the field list stays empty, so the cover is the only entry possible.
AddEditBookScreen::LookupChoices AddEditBookScreen::lookupChoices(const BookInfo &info, bool coverOnly)
{
    // The suggestions, each against the field's text as it is now.
    struct Field {
        QString key;
        QString label;
        QString *text;
        std::optional<QString> suggestion;
    };
    QList<Field> fields;
    if (!coverOnly) {
        fields = {
            {QStringLiteral("title"), QStringLiteral("Title"), &m_title, info.title()},
            {QStringLiteral("authors"), QStringLiteral("Authors"), &m_authors,
             info.authors().join(QStringLiteral(", "))},
            {QStringLiteral("description"), QStringLiteral("Description"), &m_description, info.description()},
            {QStringLiteral("publisher"), QStringLiteral("Publisher"), &m_publisher, info.publisher()},
            {QStringLiteral("publishedDate"), QStringLiteral("Publication date"), &m_publishedDate,
             info.publishedDate()},
            {QStringLiteral("pageCount"), QStringLiteral("Page count"), &m_pages,
             info.pageCount() ? std::optional<QString>(QString::number(*info.pageCount())) : std::nullopt},
            {QStringLiteral("categories"), QStringLiteral("Genres"), &m_genres,
             info.categories().join(QStringLiteral(", "))},
            {QStringLiteral("series"), QStringLiteral("Series"), &m_series, info.series()},
            {QStringLiteral("seriesIndex"), QStringLiteral("Series position"), &m_seriesNumber,
             info.seriesNumber() ? std::optional<QString>(suggestedSeriesText(*info.seriesNumber()))
                                 : std::nullopt},
        };
    }
    LookupChoices out;
    out.recordedCoverUrl = m_coverUrl;
    out.recordedLocalPath = m_localCoverPath;
    for (const Field &field : fields) {
        // Recorded for every field, also those not offered; applyChosen() compares against this
        // text later.
        out.recorded.insert(field.key, *field.text);
        if (!field.suggestion || field.suggestion->trimmed().isEmpty() || *field.suggestion == *field.text)
            continue;
        out.suggested.insert(field.key, *field.suggestion);
        out.targets.insert(field.key, field.text);
        out.choices.append({field.key, MetadataChoice{field.label, *field.text, *field.suggestion,
                                                      field.text->trimmed().isEmpty(), std::nullopt}});
    }
    out.resultCover = info.coverUrl().value_or(QString());
    const bool hasLocal = m_localCoverPath.has_value();
    const bool hasUrl = m_coverUrl && !m_coverUrl->isEmpty();
    // The cover is offered when its address differs from the saved one, and also when it is the
    // same but a local picture is set. Accepting it then brings the online cover back into view.
    if (!out.resultCover.isEmpty() && (out.resultCover != m_coverUrl.value_or(QString()) || hasLocal)) {
        const QString currentCover = hasLocal ? QStringLiteral("Custom cover on this device")
                                     : hasUrl ? QStringLiteral("Saved online cover")
                                              : QString();
        out.choices.append({QStringLiteral("cover"),
                            MetadataChoice{QStringLiteral("Cover"), currentCover,
                                           QStringLiteral("Use the edition cover shown below"), !hasLocal && !hasUrl,
                                           out.resultCover}});
    }
    return out;
}

void AddEditBookScreen::applyChosen(const LookupChoices &offered, const QSet<QString> &chosen)
{
    for (auto it = offered.targets.cbegin(); it != offered.targets.cend(); ++it) {
        // A field typed over since the lookup keeps the typed text.
        if (chosen.contains(it.key()) && **it == offered.recorded.value(it.key())) {
            holdText(**it, offered.suggested.value(it.key()));
            fieldChanged();
        }
    }
    // Both references must be as they were at the offer, so a photo picked during the review is
    // not overwritten.
    if (chosen.contains(QStringLiteral("cover")) && m_coverUrl == offered.recordedCoverUrl &&
        m_localCoverPath == offered.recordedLocalPath) {
        // A staged draft stays staged until the form is left.
        m_coverUrl = offered.resultCover;
        // Without this the local picture would go on hiding the new online cover, because
        // coverPreview() looks at it first.
        m_localCoverPath.reset();
        fieldChanged();
    }
}

// Gives true only when a cover-only search ended with no cover to offer, which _findCoverOnline()
// then tells the user. Every other end gives false, also a success, a failure or a refused start,
// so no second message follows.
QCoro::Task<bool> AddEditBookScreen::_lookup(bool coverOnly)
{
    if (m_lookingUp || m_saving || m_disposed)
        co_return false;
    // The canonical form is both the query and the measure of sameEdition(), so an edit of the
    // field that leads to the same canonical ISBN does not drop the result.
    const std::optional<QString> isbn = canonicalIsbn13(m_isbn);
    if (!isbn) {
        setErrorText(invalidIsbnText());
        co_return false;
    }
    QPointer<AddEditBookScreen> self(this);
    // Each new lookup and dispose() raise the counter, so a result that returns with an older
    // number is recognised as outdated.
    const int generation = ++m_generation;
    setLookingUp(true);
    // Still shown, still the newest lookup, still the same edition.
    auto current = [&] { return self && shown() && m_generation == generation; };
    // Reads a member of the form, so current() has to be asked first, as it is wherever both are
    // used.
    auto sameEdition = [&] { return canonicalIsbn13(m_isbn) == isbn; };

    std::optional<BookInfo> found;
    try {
        ProviderRegistry *registry = this->registry();
        std::shared_ptr<BookLookupService> service = registry ? registry->facet<LookupFacet>().lookupServiceProvider()->value() : nullptr;
        if (!service)
            throw StateError(QStringLiteral("The lookup is not available."));
        const QString query = *isbn;
        const BookLookupOutcome outcome = co_await service->lookupOutcome(query);
        found = outcome.value();
    } catch (const TimeoutError &) {
        if (current()) {
            setLookingUp(false);
            setErrorText(QStringLiteral("Lookup timed out. Your edits are safe; retry or save manually."));
        }
        co_return false;
    } catch (...) {
        if (current()) {
            setLookingUp(false);
            setErrorText(QStringLiteral("Lookup unavailable. Your edits are safe; retry or save manually."));
        }
        co_return false;
    }
    if (!current())
        co_return false;
    // The ISBN was changed while the request ran: the result belongs to another edition and is
    // dropped without a message, and only the busy state ends.
    if (!sameEdition()) {
        setLookingUp(false);
        co_return false;
    }

    if (!found) {
        setLookingUp(false);
        if (coverOnly)
            co_return true;
        showMessage(QStringLiteral("No match — fill in the details below"));
        co_return false;
    }

    const LookupChoices offered = lookupChoices(*found, coverOnly);
    const QString &resultCover = offered.resultCover;
    MetadataChoices choices = offered.choices;

    if (choices.isEmpty()) {
        setLookingUp(false);
        // A search that found the very cover already in use is not a missing cover; it gets the
        // message below instead.
        if (coverOnly && resultCover.isEmpty())
            co_return true;
        showMessage(QStringLiteral("No different edition details were found."));
        co_return false;
    }

    // Ended before the review, as the request itself is over. Another lookup can therefore start
    // while the review is open; it raises the counter, and the choices made here are then dropped.
    setLookingUp(false);
    std::optional<QSet<QString>> chosen;
    try {
        ScreenContext *context = this->context();
        chosen = co_await reviewMetadata(context, std::move(choices));
    } catch (...) {
        if (current())
            setErrorText(QStringLiteral("Lookup unavailable. Your edits are safe; retry or save manually."));
        co_return false;
    }
    // No value means the review gave no answer. An empty set is an answer: it changes no field but
    // still clears an earlier error text.
    if (!chosen || !current() || !sameEdition())
        co_return false;
    applyChosen(offered, *chosen);
    setErrorText(QString());
    co_return false;
}

QCoro::Task<void> AddEditBookScreen::_findCoverOnline()
{
    // Told here in its own words, since _lookup() would put the invalid-ISBN error on the form for
    // a blank field.
    if (m_isbn.trimmed().isEmpty()) {
        showMessage(QStringLiteral("Enter an ISBN to find its cover online."));
        co_return;
    }
    QPointer<AddEditBookScreen> self(this);
    const bool noCover = co_await _lookup(true);
    if (!self || !shown() || !noCover)
        co_return;
    showMessage(QStringLiteral("No online cover was found for this ISBN."));
}

// --- cover photo -------------------------------------------------------------

void AddEditBookScreen::pickFromCamera()
{
    run(_pickCover(CoverPickSource::camera), QStringLiteral("Taking a cover photo"));
}

void AddEditBookScreen::pickFromGallery()
{
    run(_pickCover(CoverPickSource::gallery), QStringLiteral("Choosing a cover photo"));
}

// Picks a picture, stages it in the cover store and points the form at the draft. A temporary
// picked file is removed after staging, when the form was left during the pick, and on failure.
// Nothing is written to the book yet; that is left to _save().
QCoro::Task<void> AddEditBookScreen::_pickCover(CoverPickSource source)
{
    if (m_saving || m_disposed)
        co_return;
    QPointer<AddEditBookScreen> self(this);
    // Declared outside the try block so that the handler can still find and remove the temporary
    // file.
    std::optional<PickedCover> picked;
    try {
        ProviderRegistry *registry = this->registry();
        std::shared_ptr<CoverPicker> picker = registry ? registry->coverPicker() : nullptr;
        if (!picker)
            throw StateError(QStringLiteral("No picture picker is available."));
        UiHost *ui = uiHost();
        picked = co_await picker->pick(source, kMaxCoverWidth, ui);
        if (!picked)
            co_return;
        if (!self || !shown()) {
            if (picked->temporary)
                QFile::remove(picked->path);
            co_return;
        }
        std::shared_ptr<CoverAssetStore> store = covers();
        const QString path = picked->path;
        const QString draft = co_await store->stageFile(path);
        if (picked->temporary)
            QFile::remove(path);
        if (!self || !shown()) {
            run(discardInBackground(store, draft), QStringLiteral("Discarding a draft cover"));
            co_return;
        }
        // A second photo replaces the first. The old draft is discarded before its reference is
        // overwritten, as m_stagedDraft is what dispose() would find it by.
        if (m_stagedDraft)
            discardDraft(*m_stagedDraft);
        m_stagedDraft = draft;
        m_localCoverPath = draft;
        fieldChanged();
    } catch (...) {
        if (picked && picked->temporary)
            QFile::remove(picked->path);
        if (self && shown())
            setErrorText(QStringLiteral("The photo could not be opened. Try another image."));
    }
}

// --- saving --------------------------------------------------------------------

void AddEditBookScreen::save()
{
    run(_save(), QStringLiteral("Saving the form"));
}

// The checked values of one save. The ISBN is the typed text, trimmed, and not its canonical form.
struct AddEditBookScreen::SaveInput {
    std::optional<QString> isbn;
    ParsedNumbers numbers;
};

// Checks title, ISBN, library and numbers in that order and stops at the first failure, so one
// problem is shown at a time. A missing title has an error text of its own; the others share the
// form's. A blank ISBN passes as none.
std::optional<AddEditBookScreen::SaveInput> AddEditBookScreen::saveInput()
{
    if (m_title.trimmed().isEmpty()) {
        setTitleError(QStringLiteral("Title is required"));
        return std::nullopt;
    }
    setTitleError(QString());
    SaveInput input;
    input.isbn = trimmedOrNone(m_isbn);
    if (input.isbn && !canonicalIsbn13(input.isbn)) {
        setErrorText(QStringLiteral("The ISBN check digit is invalid. Correct it or clear it to save without an ISBN."));
        return std::nullopt;
    }
    if (!m_session.stillCurrent()) {
        setErrorText(QStringLiteral("The active library changed. Reopen this form in the correct library."));
        return std::nullopt;
    }
    input.numbers = parseNumbers(m_pages, m_seriesNumber);
    if (!input.numbers.valid) {
        setErrorText(
            QStringLiteral("Pages must be a nonnegative whole number; series position must be a nonnegative number."));
        return std::nullopt;
    }
    return input;
}

// Writes the form into a Book or a ManualBookEntry alike, which works because both have these
// member names. Title, authors and genres stay plain texts that may be empty, while the other
// texts become none when blank. Having a single list keeps adding and editing from drifting apart.
template <typename Record>
void AddEditBookScreen::fill(Record &record, const SaveInput &input) const
{
    record.title = m_title.trimmed();
    record.authors = m_authors.trimmed();
    record.isbn = input.isbn;
    record.description = trimmedOrNone(m_description);
    record.notes = trimmedOrNone(m_notes);
    record.publisher = trimmedOrNone(m_publisher);
    record.publishedDate = trimmedOrNone(m_publishedDate);
    record.pageCount = input.numbers.pages;
    record.categories = m_genres.trimmed();
    record.series = trimmedOrNone(m_series);
    record.seriesIndex = input.numbers.seriesIndex;
    record.coverUrl = m_coverUrl;
    record.localCoverPath = m_localCoverPath;
    record.list = m_list;
}

// Starts from the loaded copy, so its id and whatever fill() does not set are carried over.
// Requires m_loaded to be set.
Book AddEditBookScreen::editedBook(const SaveInput &input) const
{
    Book book = *m_loaded;
    fill(book, input);
    return book;
}

ManualBookEntry AddEditBookScreen::newEntry(const SaveInput &input) const
{
    ManualBookEntry entry;
    fill(entry, input);
    return entry;
}

// Checks the input, asks about a duplicate, commits the cover, writes the book, starts a sync and
// closes the form, in that order. The question comes before the commit, so a user who goes on
// editing still has a draft that can be discarded. The saving flag stays set throughout, also
// while the question is open, and holds off lookups, photo picks, leaving and a second save.
QCoro::Task<void> AddEditBookScreen::_save()
{
    if (m_saving || m_lookingUp || m_loading || m_disposed)
        co_return;
    const std::optional<SaveInput> input = saveInput();
    if (!input)
        co_return;
    const std::optional<QString> &isbn = input->isbn;

    QPointer<AddEditBookScreen> self(this);
    setSaving(true);
    setErrorText(QString());
    try {
        std::shared_ptr<BookRepository> repository = m_session.repository();
        if (!repository)
            throw StateError(QStringLiteral("The library changed. Reopen this form."));

        bool allowDuplicate = false;
        const std::optional<Book> duplicate = co_await repository->findDuplicate(isbn);
        if (!self)
            co_return;
        // A copy being edited may be found by its own ISBN; comparing the ids keeps that from
        // raising the question.
        if (duplicate && (!m_loaded || duplicate->id != m_loaded->id)) {
            if (!shown())
                co_return;
            QPointer<UiHost> ui = uiHost();
            std::optional<QString> answer;
            if (ui)
                answer = co_await ui->showDialog(duplicateQuestion(*duplicate));
            if (!self || !shown())
                co_return;
            if (answer != kSaveSeparateCopy) {
                setSaving(false);
                co_return;
            }
            // The question can stay open for long, and the library may have been switched behind
            // it.
            if (!m_session.stillCurrent())
                throw StateError(QStringLiteral("The library changed. Reopen this form."));
            allowDuplicate = true;
        }

        // Only a draft the form still uses is committed. If an online cover was chosen after the
        // photo, the local reference is empty, and the draft is left for dispose() to discard.
        if (m_stagedDraft && m_localCoverPath == m_stagedDraft) {
            std::shared_ptr<CoverAssetStore> store = covers();
            const QString draft = *m_stagedDraft;
            const QString committed = co_await store->commitDraft(draft);
            if (!self)
                co_return;
            // Done before the record is built, because fill() copies this reference into it. With
            // m_stagedDraft cleared, dispose() leaves the committed file alone, and a retry after
            // a failed write does not commit again.
            m_localCoverPath = committed;
            m_stagedDraft.reset();
            fieldChanged();
        }

        if (m_loaded) {
            Book book = editedBook(*input);
            const Book original = *m_loaded;
            co_await repository->save(std::move(book), original);
        } else {
            ManualBookEntry entry = newEntry(*input);
            const AddBookResult added = co_await repository->addManualResult(std::move(entry), allowDuplicate);
            if (!self)
                co_return;
            // Nothing was created, because a book with this ISBN came in after findDuplicate() had
            // looked. The form stays open with its contents.
            if (!added.created()) {
                if (shown()) {
                    setErrorText(QStringLiteral("This ISBN was just added to your collection. Your draft has been kept."));
                    setSaving(false);
                }
                co_return;
            }
        }
        if (!self)
            co_return;
        // Comes before the shown() check, so a book saved from a form that has been left meanwhile
        // still starts a sync.
        startMutationSync(mutationSyncTriggerOf(registry(), "the add form"));
        if (!shown())
            co_return;
        setSaving(false);
        // The fields still differ from the snapshot, so the form has to be marked as leaving
        // before it closes; mayLeave() would otherwise refuse a changed form.
        setLeaving();
        closeForm();
        co_return;
    } catch (...) {
        // A book changed or removed meanwhile is told in the repository's words.
        const std::exception_ptr error = std::current_exception();
        if (self && shown())
            setErrorText(refusalText(error, Refusal::state)
                             .value_or(QStringLiteral(
                                 "Could not save this book. Your edits are still here; please retry.")));
    }
    // Only a failure gets this far, since the try block ends by returning. Clearing the flag lets
    // the user try again.
    if (self && shown())
        setSaving(false);
}

// --- leaving -----------------------------------------------------------------

bool AddEditBookScreen::mayLeave() const
{
    // A running save holds even an unchanged form. Otherwise the form may go when it is clean or
    // when leaving has been agreed.
    return !m_saving && (!m_dirty || m_leaving);
}

// Gives true when the form closes at once, and false when it stays for now, either for the
// question or for a running save.
bool AddEditBookScreen::requestBack()
{
    if (mayLeave()) {
        closeForm();
        return true;
    }
    if (!m_saving && !m_leaving)
        run(_confirmLeave(), QStringLiteral("Asking before leaving the form"));
    return false;
}

QCoro::Task<void> AddEditBookScreen::_confirmLeave()
{
    QPointer<AddEditBookScreen> self(this);
    QPointer<UiHost> ui = uiHost();
    if (!ui)
        co_return;
    const std::optional<QString> answer = co_await ui->showDialog(discardQuestion());
    // A save may have started while the question was open; it then decides how the form ends, and
    // the answer is ignored.
    if (!self || !shown() || answer != kDiscard || m_saving)
        co_return;
    // Marked now and closed on a later turn, so mayLeave() already agrees by the time the form is
    // popped. The timer is bound to this form and does not fire once the form is destroyed.
    setLeaving();
    // After the next frame, once the dialog has gone.
    QTimer::singleShot(0, this, [this] { closeForm(); });
}

} // namespace veltrane
