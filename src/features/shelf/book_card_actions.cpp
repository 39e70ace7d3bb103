/*
 * Finds the book a shelf card stands for, and moves it to the other list or removes it after a
 * question. The book is looked up by id when an action starts, first in the grid, then in the copy
 * given by setBook, and the action works on that snapshot to its end. A wait may outlast the card,
 * so the tasks hold the card, host, context and registry through QPointer and test what they use
 * again. The move itself needs nothing of the card, while the delete stops unless the same card
 * and library are still there.
 */
#include "features/shelf/book_card_actions.h"

#include "data/books/book_repository.h"
#include "features/common/removal_with_undo.h"
#include "features/shelf/book_grid_model.h"
#include "providers/books_facet.h"
#include "screen/library_session.h"
#include "providers/provider_registry.h"
#include "screen/logging.h"
#include "screen/mutation_sync.h"
#include "screen/screen_context.h"
#include "screen/ui_host.h"
#include "util/text.h"

#include <QCoroTask>
#include <QDebug>

#include <exception>
#include <memory>

namespace veltrane {

namespace {

// The view (and its host) may go while the move runs: both are checked after it.
QCoro::Task<void> runMove(QPointer<UiHost> ui, QPointer<ProviderRegistry> registry, Book book, BookList to)
{
    const QString name = BookCardActions::listName(to);
    bool moved = false;
    MutationSyncTrigger trigger;
    try {
        // The shared pointer keeps the repository alive across the wait below, even if the
        // registry goes meanwhile.
        std::shared_ptr<BookRepository> repository = registry ? registry->facet<BooksFacet>().bookRepository() : nullptr;
        if (!repository)
            throw StateError(QStringLiteral("No library is open."));
        // Taken before the wait, while the registry is known to exist; the sync afterwards needs
        // nothing but this trigger.
        trigger = mutationSyncTriggerOf(registry, "the move");
        const qint64 id = book.id;
        co_await repository->moveToShelf(id, to);
        // Reached only when the write did not throw, so a missing library and a failed write both
        // end in the retry message.
        moved = true;
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "Move failed:" << error.what();
    } catch (...) {
        qCWarning(lcScreens).noquote() << "Move failed.";
    }

    // Comes before the host check: a written move is synced even when no view is left to show the
    // message.
    if (moved)
        startMutationSync(trigger);
    UiHost *host = ui.data();
    if (!host)
        co_return;
    SnackBarRequest message;
    message.text = moved ? QStringLiteral("Moved to ") + name
                         : QStringLiteral("Could not move this book to ") + name + QStringLiteral(". Please retry.");
    host->showSnackBar(message);
}

} // namespace

BookCardActions::BookCardActions(QObject *parent) : ScreenModel(parent) {}

BookCardActions::~BookCardActions() = default;

void BookCardActions::setGrid(BookGridModel *grid)
{
    if (m_grid == grid)
        return;
    m_grid = grid;
    emit bookChanged();
}

void BookCardActions::setBookId(qint64 id)
{
    if (m_bookId == id)
        return;
    m_bookId = id;
    emit bookChanged();
}

void BookCardActions::setBook(const Book &book)
{
    // Stored and signalled even for an id already shown, since other fields of the book may
    // differ.
    m_book = book;
    m_bookId = book.id;
    emit bookChanged();
}

std::optional<Book> BookCardActions::book() const
{
    // The grid's row wins over the stored copy. An unknown id gives row -1, for which bookAt
    // returns null, and the stored copy is tried next.
    if (m_grid) {
        const int row = m_grid->rowOf(m_bookId);
        if (const Book *book = m_grid->bookAt(row))
            return *book;
    }
    // setBookId leaves m_book as it was, so the ids are compared to keep a book set earlier from
    // answering for another id.
    if (m_book && m_book->id == m_bookId)
        return m_book;
    return std::nullopt;
}

BookList BookCardActions::otherList(BookList list)
{
    return list == BookList::library ? BookList::wishlist : BookList::library;
}

QString BookCardActions::listName(BookList list)
{
    return list == BookList::library ? QStringLiteral("Library") : QStringLiteral("Wishlist");
}

QString BookCardActions::otherListName() const
{
    // Without a book the card counts as being in the Library, so the name offered is "Wishlist".
    const std::optional<Book> current = book();
    return listName(otherList(current ? current->list : BookList::library));
}

QString BookCardActions::otherListIcon() const
{
    const std::optional<Book> current = book();
    const BookList to = otherList(current ? current->list : BookList::library);
    return to == BookList::wishlist ? QStringLiteral("favorite_outlined") : QStringLiteral("library_books");
}

QCoro::Task<void> BookCardActions::moveBook(const ScreenContext *context, Book book, BookList to)
{
    return runMove(QPointer<UiHost>(context ? context->uiHost() : nullptr),
                   QPointer<ProviderRegistry>(context ? context->registry() : nullptr), std::move(book), to);
}

void BookCardActions::moveToOtherList()
{
    run(_moveToOtherList(), QStringLiteral("Moving a book to the other list"));
}

void BookCardActions::confirmDelete()
{
    run(_confirmDelete(), QStringLiteral("Removing a book"));
}

QCoro::Task<void> BookCardActions::_moveToOtherList()
{
    QPointer<BookCardActions> self(this);
    const std::optional<Book> current = book();
    if (!current)
        co_return;
    const BookList to = otherList(current->list);
    co_await moveBook(context(), *current, to);
    if (self)
        emit self->moveFinished();
}

QCoro::Task<bool> BookCardActions::_confirmDelete()
{
    QPointer<BookCardActions> self(this);
    const std::optional<Book> current = book();
    // Held weakly: the host and the context go with their view.
    QPointer<ScreenContext> context = this->context();
    QPointer<UiHost> ui = uiHost();
    // The library the question is about; a switch while it is open drops the delete.
    const LibrarySession session = this->session();
    // Ending here still emits deleteFinished, so a listener waiting for the end of the
    // confirmation hears one.
    if (!current || !ui || !session.registry()) {
        emit deleteFinished(false);
        co_return false;
    }

    DialogRequest request;
    request.title = QStringLiteral("Remove book?");
    request.message = QStringLiteral("Remove \"") + displayText(current->title) + QStringLiteral("\" from your collection?");
    request.actions = {DialogAction{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                       DialogAction{QStringLiteral("remove"), QStringLiteral("Remove")}};
    request.actions[1].filled = true;
    const std::optional<QString> answer = co_await ui->showDialog(request);

    // The card left the screen: the view may be gone with it. A card that
    // now shows another copy (its cell refilled with the next page) left it
    // as well.
    if (!self)
        co_return false;
    // If the question was about book 7 and the card now shows book 12, the answer no longer
    // belongs to this card and nothing is removed.
    if (!context || !ui || self->m_bookId != current->id) {
        emit self->deleteFinished(false);
        co_return false;
    }
    // A dialog closed without an answer gives nullopt, which differs from "remove" and so counts
    // as a cancel.
    if (answer != QStringLiteral("remove") || !session.isOpen() || !session.stillCurrent()) {
        emit deleteFinished(false);
        co_return false;
    }
    QList<Book> books{*current};
    co_await removeBooksWithUndo(context.data(), books);
    // True means the removal task ran to its end; an Undo pressed later does not change this
    // result.
    if (self)
        emit self->deleteFinished(true);
    co_return true;
}

} // namespace veltrane
