/*
 * A tap starts one coroutine that sweeps, asks and sweeps again. Each way out of it passes through
 * finish() while the object still lives, and that clears the busy flag set in run(). The first
 * sweep supplies the figures for the question, the second the count for the result, both through
 * one service held across the waits. The last text kept in m_message stays as the row's subtitle
 * until another replaces it.
 */
#include "features/settings/cover_cleanup_tile_model.h"

#include "data/covers/cover_asset_store.h"
#include "data/covers/cover_cleanup_service.h"
#include "data/db/app_database.h"
#include "providers/books_facet.h"
#include "screen/library_session.h"
#include "screen/registry_clock.h"
#include "providers/provider_registry.h"
#include "screen/logging.h"
#include "screen/ui_host.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QDebug>

#include <memory>

namespace veltrane {

namespace {

// The answer is compared with these ids, so button labels can change freely.
const QString kRemove = QStringLiteral("remove");
const QString kCancel = QStringLiteral("cancel");

} // namespace

CoverCleanupTileModel::CoverCleanupTileModel(QObject *parent) : ScreenModel(parent) {}

CoverCleanupTileModel::~CoverCleanupTileModel() = default;

QString CoverCleanupTileModel::subtitle() const
{
    return m_message.value_or(QStringLiteral("Free up space from old cover photos"));
}

QString CoverCleanupTileModel::dialogTitle()
{
    return QStringLiteral("Remove old unused covers?");
}

QString CoverCleanupTileModel::dialogMessage(const CoverCleanupResult &found)
{
    // Kilobytes are 1024 bytes with one decimal and no larger unit: 1536 bytes read "1.5 KB",
    // 5242880 read "5120.0 KB".
    return count(found.files) + QStringLiteral(" files \u2022 ") + QString::number(double(found.bytes) / 1024.0, 'f', 1) +
           QStringLiteral(" KB\n\nOnly unused drafts older than 7 days and unused covers older than 30 days "
                          "qualify. Books, deleted copies, active edits, pending changes, and full backups "
                          "are retained.");
}

QString CoverCleanupTileModel::removedMessage(qint64 files)
{
    return QStringLiteral("Removed ") + count(files) +
           QStringLiteral(" unused files. Your collection and backups are preserved.");
}

QString CoverCleanupTileModel::nothingMessage()
{
    return QStringLiteral("No old unused cover files to remove.");
}

QString CoverCleanupTileModel::failureMessage()
{
    return QStringLiteral("Could not finish cover cleanup. Your book records have not been changed.");
}

void CoverCleanupTileModel::run()
{
    // Set before the coroutine starts and held while the question is open, so a second tap cannot
    // open a second dialog.
    if (m_busy)
        return;
    m_busy = true;
    emit changed();
    ScreenModel::run(_run(), QStringLiteral("Cover cleanup"));
}

void CoverCleanupTileModel::finish(std::optional<QString> message)
{
    // Without a message the earlier one stays: cancelling after a finished clean-up still shows
    // what that one removed.
    if (message)
        m_message = std::move(message);
    m_busy = false;
    emit changed();
}

QCoro::Task<void> CoverCleanupTileModel::_run()
{
    // Turns null when the row is destroyed during a wait; members may be used after a co_await
    // only once it was checked.
    QPointer<CoverCleanupTileModel> self(this);
    ProviderRegistry *registry = this->registry();
    const LibrarySession library = session();

    std::shared_ptr<AppDatabase> database = library.database();
    std::shared_ptr<CoverAssetStore> covers;
    // A throwing facet leaves the store null and so joins the missing database in the failure exit
    // below.
    try {
        if (registry)
            covers = registry->facet<BooksFacet>().coverAssetStore();
    } catch (const std::exception &e) {
        qCWarning(lcScreens).noquote() << "Cover cleanup: the library is not open:" << e.what();
    }
    if (!database || !covers) {
        finish(failureMessage());
        co_return;
    }
    // The service keeps a reference to the database: the run holds both.
    auto service = std::make_shared<CoverCleanupService>(
        *database, *covers, [r = QPointer<ProviderRegistry>(registry)] { return registryNow(r).toLocalTime(); });
    const auto sameLibrary = [&] { return self && library.stillCurrent(); };

    std::optional<QString> message;
    try {
        const CoverCleanupResult found = co_await service->sweep(true);
        if (!self)
            co_return;
        if (!sameLibrary()) {
            finish(std::nullopt);
            co_return;
        }
        if (found.files == 0) {
            finish(nothingMessage());
            co_return;
        }

        UiHost *host = uiHost();
        // Thrown to reach the catch below, which logs it and shows the failure text.
        if (!host)
            throw StateError(QStringLiteral("The view is gone."));
        DialogRequest request;
        request.title = dialogTitle();
        request.message = dialogMessage(found);
        request.actions = {{kCancel, QStringLiteral("Cancel"), false, false},
                           {kRemove, QStringLiteral("Remove unused files"), false, true}};
        const std::optional<QString> answer = co_await host->showDialog(std::move(request));
        if (!self)
            co_return;
        // A dialog closed without an answer gives no value, which differs from kRemove and so
        // counts as a cancel.
        if (answer != kRemove || !sameLibrary()) {
            finish(std::nullopt);
            co_return;
        }

        // This sweep makes its own count, so the result text uses it and not the number the dialog
        // showed.
        const CoverCleanupResult removed = co_await service->sweep(false);
        if (!self)
            co_return;
        if (sameLibrary())
            message = removedMessage(removed.files);
    } catch (...) {
        // Logged before the check on self, so a failure leaves a trace even when the row is gone.
        qCWarning(lcScreens).noquote() << "Cover cleanup failed:" << errorText(std::current_exception());
        if (!self)
            co_return;
        message = failureMessage();
    }
    finish(std::move(message));
}

} // namespace veltrane
