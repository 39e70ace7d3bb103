/*
 * Previews an edition and saves it to the library that was open when the sheet was made.
 * showBookAddSheet() owns the sheet, waits for its dialog to end and returns the stored result.
 * add() and addAnotherCopy() both run _save(), which closes the sheet with the new book or leaves
 * it open with a duplicate's id or an error message. m_saving keeps a second save out, and
 * m_closed stops a save that outlives the dialog from changing the sheet.
 */
#include "features/scan/book_add_sheet.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/lookup/scan_feedback.h"
#include "providers/lookup_facet.h"
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/text.h"

#include <QCoroTask>

namespace veltrane {

namespace {

// Both the action's id in the question and the answer _save() looks for, so the two cannot drift
// apart.
const QString kAddSeparateCopy = QStringLiteral("add-separate-copy");

QString libraryChangedText()
{
    return QStringLiteral("The library changed. Close this preview and try again.");
}

DialogRequest anotherCopyQuestion()
{
    return DialogRequest{
        QStringLiteral("Add another physical copy?"),
        QStringLiteral("This creates a separate copy of the same edition. Your existing book stays unchanged."),
        {DialogAction{QStringLiteral("cancel"), QStringLiteral("Cancel")},
         DialogAction{kAddSeparateCopy, QStringLiteral("Add separate copy"), false, true}}};
}

QString duplicateText(bool onWishlist)
{
    return QStringLiteral("This edition is already in ") +
           (onWishlist ? QStringLiteral("your Wishlist") : QStringLiteral("your Library")) + QStringLiteral(".");
}

} // namespace

const QUrl &BookAddSheet::source()
{
    static const QUrl url(QStringLiteral(VELTRANE_QML_DIR "BookAddSheet.qml"));
    return url;
}

BookAddSheet::BookAddSheet(QObject *parent) : ScreenModel(parent), m_edition(BookInfo::Fields{}) {}

BookAddSheet::BookAddSheet(ScreenContext *context, BookInfo edition, BookList list, QObject *parent)
    : ScreenModel(parent), m_edition(std::move(edition)), m_list(list)
{
    setContext(context);
    // Taken once: _save() asks this session whether its library is still the current one.
    m_session = session();
}

BookAddSheet::~BookAddSheet() = default;

// A lookup's texts are shown cut; the edition is saved whole.
QString BookAddSheet::title() const
{
    return displayText(m_edition.title());
}

QString BookAddSheet::authorLine() const
{
    return displayText(m_edition.authorLine());
}

QString BookAddSheet::coverUrl() const
{
    return coverImageUrl(m_edition.coverUrl()).value_or(QString());
}

QString BookAddSheet::isbnLine() const
{
    const QString isbn = m_edition.isbn().value_or(QString()).trimmed();
    // An ISBN of nothing but spaces counts as missing too, and leaves the source alone with no
    // separator.
    if (isbn.isEmpty())
        return m_edition.source();
    return QStringLiteral("ISBN ") + displayText(isbn) + QStringLiteral(" · ") + displayText(m_edition.source());
}

QString BookAddSheet::description() const
{
    return displayText(m_edition.description().value_or(QString()).trimmed(), kShownTextLength);
}

void BookAddSheet::setListIndex(int index)
{
    // The list is fixed while a save runs, so the sheet keeps showing the one being saved to. Only
    // 0 and 1 reach the cast to BookList.
    if (m_saving || index < 0 || index > 1 || index == int(m_list))
        return;
    m_list = BookList(index);
    emit listChanged();
    emit addLabelChanged();
}

QString BookAddSheet::addLabel() const
{
    if (m_saving)
        return QStringLiteral("Saving…");
    return m_list == BookList::wishlist ? QStringLiteral("Add to Wishlist") : QStringLiteral("Add to Library");
}

void BookAddSheet::add()
{
    run(_save(false), QStringLiteral("Saving from the add sheet"));
}

void BookAddSheet::addAnotherCopy()
{
    run(_save(true), QStringLiteral("Saving another copy from the add sheet"));
}

void BookAddSheet::openExisting()
{
    if (!m_duplicateId || m_closed)
        return;
    // The id and context are copied first so that nothing is read from the sheet after close().
    // The result is empty because no book was added.
    const qint64 id = *m_duplicateId;
    QPointer<ScreenContext> context = this->context();
    close(std::nullopt);
    if (context)
        context->push(QStringLiteral("/book/") + QString::number(id));
}

void BookAddSheet::cancel()
{
    // A running save cannot be cancelled from here; the host can still dismiss the sheet, which
    // hostClosed() records.
    if (!m_saving)
        close(std::nullopt);
}

void BookAddSheet::cue(ScanCue cue) const
{
    // Without a registry or a feedback object the cue is skipped and the save goes on.
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return;
    if (std::shared_ptr<ScanFeedback> feedback = registry->facet<LookupFacet>().scanFeedback())
        feedback->emitCue(cue);
}

QCoro::Task<void> BookAddSheet::_save(bool anotherCopy)
{
    if (m_saving || m_closed)
        co_return;
    QPointer<BookAddSheet> self(this);
    // Checked before the question, so that nobody is asked about a copy that could not be saved.
    if (!m_session.stillCurrent()) {
        setMessage(libraryChangedText());
        co_return;
    }
    if (anotherCopy) {
        QPointer<UiHost> ui = uiHost();
        if (!ui)
            co_return;
        const std::optional<QString> answer = co_await ui->showDialog(anotherCopyQuestion());
        // A dismissed question has no value, which also differs from the id, so only the explicit
        // choice goes on. m_saving is tested again because add() may have started a save while the
        // question was open.
        if (!self || m_closed || answer != kAddSeparateCopy || m_saving)
            co_return;
        // The library may have been switched during the question too.
        if (!m_session.stillCurrent()) {
            setMessage(libraryChangedText());
            co_return;
        }
    }

    // Set only after the question, so the early returns above have no saving state to undo.
    setSaving(true);
    setMessage(QString());
    // This shared pointer keeps the repository alive across both waits below.
    std::shared_ptr<BookRepository> repository = m_session.repository();
    try {
        if (!repository)
            throw StateError(QStringLiteral("No library is open."));
        const AddBookResult added = co_await repository->addFromInfoResult(m_edition, m_list, anotherCopy);
        if (!self || m_closed)
            co_return;
        if (added.created()) {
            cue(ScanCue::saved);
            // The sync is not awaited, so the sheet closes without waiting for it.
            if (ProviderRegistry *r = registry())
                startMutationSync(mutationSyncTriggerOf(r, "the add sheet"));
            setSaving(false);
            close(added);
            co_return;
        }
        cue(ScanCue::duplicate);
        // Read only to name the right list in the message. If the book is not found, the text says
        // "your Library".
        const std::optional<Book> existing = co_await repository->getById(added.id());
        if (!self || m_closed)
            co_return;
        const bool onWishlist = existing && existing->list == BookList::wishlist;
        // Kept for openExisting(), which does nothing until an id is set.
        m_duplicateId = added.id();
        emit duplicateChanged();
        setMessage(duplicateText(onWishlist));
    } catch (...) {
        if (!self || m_closed)
            co_return;
        setMessage(QStringLiteral("Could not save this book. Your preview is still here; please retry."));
        cue(ScanCue::error);
    }
    // Reached after a duplicate or a failure, with the sheet still open: the buttons work again
    // for a retry or another copy.
    setSaving(false);
}

void BookAddSheet::hostClosed()
{
    // Only marks the sheet: the host has already closed it, so there is no requestClose() here.
    m_closed = true;
}

void BookAddSheet::setSaving(bool saving)
{
    if (m_saving == saving)
        return;
    m_saving = saving;
    emit savingChanged();
    // addLabel() depends on m_saving as well as on the list.
    emit addLabelChanged();
}

void BookAddSheet::setMessage(const QString &message)
{
    if (m_message == message)
        return;
    m_message = message;
    emit messageChanged();
}

void BookAddSheet::close(std::optional<AddBookResult> result)
{
    if (m_closed)
        return;
    // Set before requestClose(), so a call that comes back here returns at once and the first
    // result stands.
    m_closed = true;
    m_result = result;
    requestClose();
}

QCoro::Task<std::optional<AddBookResult>> showBookAddSheet(ScreenContext *context, BookInfo edition, BookList list)
{
    QPointer<UiHost> ui = context ? context->uiHost() : nullptr;
    if (!ui)
        throw StateError(QStringLiteral("There is no view to show the add sheet in."));
    // Deleted later: the view's sheet may still be bound to it while it closes.
    std::unique_ptr<BookAddSheet, void (*)(BookAddSheet *)> sheet(
        new BookAddSheet(context, std::move(edition), list), [](BookAddSheet *s) { s->deleteLater(); });
    co_await ui->showHostedDialog(BookAddSheet::source(), sheet.get());
    // Closed however it closed (a dismissal too): a save still running ends
    // without touching it.
    sheet->hostClosed();
    // Holds a value only when _save() created a book; cancelling, dismissing and opening the
    // existing book all give none.
    co_return sheet->result();
}

} // namespace veltrane
