#include "features/common/removal_with_undo.h"

#include "data/db/app_database.h"
#include "data/books/book_repository.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "screen/library_session.h"
#include "screen/mutation_sync.h"
#include "screen/screen_context.h"
#include "screen/ui_host.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QDebug>
#include <QPointer>

#include <memory>

namespace veltrane {

namespace {

constexpr int kUndoFailureMs = 4000;

const QString kUndoFailed =
    QStringLiteral("Could not undo in this library. Open the original library and review sync conflicts.");

// What the removal took at its start; the Undo works on exactly these.
struct RemovalContext {
    // Checked before every message: the view may have gone during a write.
    QPointer<UiHost> ui;
    // The library of the removal, asked again before the undo.
    LibrarySession session;
    std::shared_ptr<BookRepository> repository;
    MutationSyncTrigger trigger;
};

Json deletedPatch(bool deleted)
{
    Json patch = Json::object();
    patch["deleted"] = deleted;
    return patch;
}

QCoro::Task<void> undoRemoval(std::shared_ptr<const RemovalContext> context, QList<Book> removed)
{
    try {
        // Another library opened since the removal must not receive the undo.
        if (!context->session.isOpen() || !context->session.stillCurrent() || !context->repository)
            throw StateError(kUndoFailed);
        for (const Book &book : removed) {
            Book marked = book;
            marked.deleted = true;
            std::optional<Book> original = marked;
            Json patch = deletedPatch(false);
            QString uuid = book.uuid;
            const bool changed = co_await context->repository->applyPatch(uuid, patch, original);
            if (!changed) {
                // Nothing written: fine when the copy is live already (restored
                // elsewhere); a purged row cannot come back.
                const std::optional<Book> now = co_await context->repository->getById(book.id);
                if (!now || now->deleted)
                    throw StateError(kUndoFailed);
            }
        }
    } catch (...) {
        SnackBarRequest failure;
        failure.text = kUndoFailed;
        failure.durationMs = kUndoFailureMs;
        if (UiHost *ui = context->ui.data())
            ui->showSnackBar(failure);
        co_return;
    }
    startMutationSync(context->trigger);
}

} // namespace

QCoro::Task<void> removeBooksWithUndo(const ScreenContext *screen, QList<Book> books, RemovalOptions options)
{
    auto context = std::make_shared<RemovalContext>();
    ProviderRegistry *registry = screen ? screen->registry() : nullptr;
    context->ui = screen ? screen->uiHost() : nullptr;
    context->session = LibrarySession(registry);
    // The repository holds the removal's database open until the undo is
    // past; the session then tells whether it is still the library in use.
    if (registry && context->session.isOpen())
        context->repository = registry->facet<BooksFacet>().bookRepository();
    context->trigger = mutationSyncTriggerOf(registry, "the removal");

    QList<Book> removed;
    bool failed = false;
    try {
        for (const Book &book : books) {
            if (options.shouldContinue && !options.shouldContinue())
                break;
            if (!context->repository)
                throw StateError(QStringLiteral("No library is open."));
            std::optional<Book> original = book;
            Json patch = deletedPatch(true);
            QString uuid = book.uuid;
            const bool changed = co_await context->repository->applyPatch(uuid, patch, original);
            // A live copy always changes when marked deleted; no change means
            // the row is gone, so it was not removed here.
            if (!changed)
                throw StateError(QStringLiteral("This book is no longer in the collection."));
            removed.append(book);
            if (options.onRemoved)
                options.onRemoved(book);
        }
    } catch (...) {
        failed = true;
    }

    if (failed) {
        SnackBarRequest failure;
        failure.text = QStringLiteral("Removed ") + copies(removed.size()) +
                       QStringLiteral(". Other copies changed; review them before retrying.");
        if (UiHost *ui = context->ui.data())
            ui->showSnackBar(failure);
    }
    if (removed.isEmpty())
        co_return;

    startMutationSync(context->trigger);

    SnackBarRequest done;
    done.text = QStringLiteral("Removed ") + copies(removed.size());
    done.actionLabel = QStringLiteral("Undo");
    // Carrying an action, it stays until Undo is pressed or it is dismissed.
    std::shared_ptr<const RemovalContext> kept = context;
    done.onAction = [kept, removed]() { undoRemoval(kept, removed); };
    if (UiHost *ui = context->ui.data())
        ui->showSnackBar(done);
}

} // namespace veltrane
