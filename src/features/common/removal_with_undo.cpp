#include "features/common/removal_with_undo.h"

#include "data/db/app_database.h"
#include "data/books/book_repository.h"
#include "platform/ui_host.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/screen_context.h"
#include "providers/sync_facet.h"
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
    QPointer<ProviderRegistry> registry;
    std::shared_ptr<AppDatabase> database;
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
        const std::shared_ptr<AppDatabase> now =
            context->registry ? context->registry->facet<LibraryFacet>().database() : std::shared_ptr<AppDatabase>();
        if (!now || now != context->database || !context->repository)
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
    context->registry = registry;
    if (registry) {
        context->repository = registry->facet<BooksFacet>().bookRepository();
        context->database = registry->facet<LibraryFacet>().database();
        try {
            context->trigger = registry->facet<SyncFacet>().mutationSyncTrigger();
        } catch (const std::exception &error) {
            qWarning().noquote() << "No sync trigger for the removal:" << error.what();
        }
    }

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
