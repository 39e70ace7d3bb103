/*
 * Applies an organize action to one copy inside a transaction. The synchronous assign reads the
 * copy's details, builds the patch from them, compares the touched entries with what the caller
 * expected, writes only those that differ and captures the step for undo under the receipt. The
 * asynchronous assign runs the same code as a database job and sends the isActive question back
 * through InterfaceCheck.
 */
#include "data/organization/organization_service.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/interface_check.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

namespace veltrane {

namespace {

// A missing key and a stored null both give null, so the comparisons below treat them alike.
Json valueOf(const Json &map, const std::string &key)
{
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? Json(nullptr) : *it;
}

} // namespace

OrganizationService::OrganizationService(AppDatabase &database) : m_db(&database) {}

QString OrganizationService::activeLibraryChangedMessage() { return QStringLiteral("The active library changed."); }
QString OrganizationService::copyRemovedMessage() { return QStringLiteral("This copy was removed."); }
QString OrganizationService::changedElsewhereMessage()
{
    return QStringLiteral("Organization changed elsewhere. Reopen the editor.");
}

// Gives true only if the copy was changed; a repeated receipt or a patch that alters nothing gives
// false.
bool OrganizationService::assign(Connection &c, const QString &uuid, const Organization &organization,
                                 const std::optional<Json> &expected, const OrganizationAssignOptions &options)
{
    return c.transaction([&]() -> bool {
        if (options.isActive && !options.isActive())
            throw StateError(activeLibraryChangedMessage());
        const std::optional<Book> row = BooksTable::getByUuid(c, uuid);
        if (!row || row->deleted)
            throw StateError(copyRemovedMessage());
        // A repeat under the same receipt stops before it can write or capture a second time.
        if (options.receiptId && OrganizationUndoService::alreadyCaptured(c, *options.receiptId, uuid))
            return false;

        const Json details = BookSyncStore::details(c, uuid);
        const Json patch = organization.toPatch(details);

        if (expected) {
            // A tag edit that adds to or takes from the current tags depends on
            // them, so for it only the tags the preview saw will do.
            const bool tagsRelative = organization.tagOperation() == OrganizationTagOperation::append ||
                organization.tagOperation() == OrganizationTagOperation::remove;
            // Only keys in the patch are compared, so a shelf changed elsewhere does not block an
            // edit of the tags alone.
            for (auto it = patch.begin(); it != patch.end(); ++it) {
                const QString key = toQ(it.key());
                const Json current = valueOf(details, it.key());
                if (OrganizationUndoService::same(key, current, valueOf(*expected, it.key())))
                    continue;
                // An entry that already holds the wanted value is no conflict: expected shelf A,
                // current B, patch B passes, patch C throws. Relative tag edits are excepted: with
                // [a] expected and [a, b] stored, appending b yields the stored list but is still
                // refused.
                if (OrganizationUndoService::same(key, current, it.value()) && !(key == u"tags" && tagsRelative))
                    continue;
                throw StateError(changedElsewhereMessage());
            }
        }

        Json changes = Json::object();
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            if (!OrganizationUndoService::same(toQ(it.key()), valueOf(details, it.key()), it.value()))
                changes[it.key()] = it.value();
        }

        // With no changes applyPatch is not called at all.
        const bool written = !changes.empty() && BookRepository::applyPatch(c, uuid, changes);
        // Also without changes, so the copy counts as handled under the receipt.
        if (options.receiptId)
            OrganizationUndoService::capture(c, *options.receiptId, uuid, details, changes);

        // Asked again because the library may have changed during the writes; throwing here leaves
        // the transaction body by exception instead of completing it.
        if (options.isActive && !options.isActive())
            throw StateError(activeLibraryChangedMessage());
        return written;
    });
}

QCoro::Task<bool> OrganizationService::assign(QString uuid, Organization organization, std::optional<Json> expected,
                                              OrganizationAssignOptions options)
{
    // Has to outlive the job: its destructor makes every later question answer false. As a local
    // of the coroutine it stays until the awaited task is done.
    const InterfaceCheck check(*m_db, std::move(options.isActive));
    OrganizationAssignOptions onWorker{check.function(), std::move(options.receiptId)};
    const auto job = [](Connection &c, const QString &uuid, const Organization &organization,
                        const std::optional<Json> &expected, const OrganizationAssignOptions &options) {
        // The leading Connection selects the synchronous overload, not this coroutine.
        return assign(c, uuid, organization, expected, options);
    };
    QCoro::Task<bool> task = toTask(m_db->run(job, std::move(uuid), std::move(organization), std::move(expected),
                                              std::move(onWorker)));
    co_return co_await std::move(task);
}

} // namespace veltrane
