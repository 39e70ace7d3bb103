// Copying chosen copies of another library into this one, with their covers,
// extension values and movement history.
//
// The work runs in three steps:
//  1. one transaction on the source database reads and checks every copy, so
//     a copy whose loan history does not fit stops the import before this
//     library is touched;
//  2. the covers are re-staged into this library's folder under its cover
//     lock, one file step at a time;
//  3. one transaction on this database writes every copy, event and
//     provenance row, or none of them.
// The cover work cannot run inside step 3: a transaction is one synchronous
// job on the database worker, while the cover lock is awaited on the
// interface thread. So the file lock is never held together with a database
// transaction. Committed assets are leased for the whole run, which keeps the
// cover clean-up away from them until step 3 has referenced them; when step 3
// fails they stay in the asset folder unreferenced, as a failed save leaves
// them.

#include "data/books/book_repository.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/logging.h"
#include "data/models/book_movement.h"
#include "data/books/book_repository_internal.h"
#include "data/books/import_issue.h"
#include "data/outbox/book_sync_store.h"
#include "data/covers/cover_asset_store.h"
#include "data/movements/movement_service.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QtDebug>

#include <exception>
#include <optional>

namespace veltrane {

namespace {

// One copy of the source library that passed the checks.
struct SourceCopy {
    Book row;
    Json details;
    QList<BookMovement> events; // newest first
};

// The extension keys a copy takes along; the remote cover and the valuation
// belong to the source copy's server record and stay behind.
constexpr const char *kCarriedExtensionKeys[] = {"format", "targetCurrency", "shelfName",
                                                 "physicalLocation", "tags"};

QList<SourceCopy> readSourceCopies(Connection &c, const QStringList &uuids)
{
    QList<SourceCopy> kept;
    for (const QString &uuid : uuids) {
        std::optional<Book> row = BooksTable::getByUuid(c, uuid);
        if (!row || row->deleted)
            continue;
        QList<BookMovement> events = MovementService::forBook(c, uuid);
        qsizetype openLoans = 0;
        for (const BookMovement &event : events)
            if (event.isOpenLoan())
                ++openLoans;
        const QString issue = importIssue(*row, openLoans);
        if (!issue.isEmpty())
            throw StateError(row->title + QStringLiteral(": ") + issue);
        kept.append({*row, BookSyncStore::details(c, uuid), std::move(events)});
    }
    return kept;
}

// The source cover as an asset of this library, or nullopt when the source
// file cannot be staged (an absolute or legacy reference, an unsupported type
// or size, a missing or unreadable file): the copy then comes without its
// local cover and keeps its cover URL. Only managed references are followed,
// so a reference stored in another library never makes us read a file
// outside that library's cover folders.
// A failure in this library's own folders (drafts/ or assets/ that cannot be
// created, a full disk, a write error) is no property of the copy: it fails
// the import before anything is written.
QCoro::Task<std::optional<QString>> restageCover(CoverAssetStore source, CoverAssetStore target,
                                                 QString reference)
{
    QString path;
    try {
        path = source.resolveManagedPath(reference);
    } catch (const FormatError &) {
        co_return std::nullopt;
    }
    QString draft;
    try {
        QCoro::Task<QString> staging = target.stageFile(path);
        draft = co_await std::move(staging);
    } catch (const FormatError &) {
        co_return std::nullopt;
    } catch (const CoverSourceError &) {
        co_return std::nullopt;
    }
    std::exception_ptr failure;
    QString asset;
    try {
        QCoro::Task<QString> commit = target.commitDraft(draft);
        asset = co_await std::move(commit);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        QCoro::Task<> discard = target.discardDraft(draft);
        co_await std::move(discard);
    } catch (const std::exception &e) {
        // A leftover draft stays leased for this run and harms nothing.
        qCWarning(lcData, "Could not discard the import draft %s: %s", qPrintable(draft), e.what());
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return asset;
}

void insertLocalOnlyEvent(Connection &c, const BookMovement &event, const QString &uuid,
                          const QString &sourceUuid)
{
    Json record = event.record();
    const Json sourceEventId = record.contains("id") ? record["id"] : Json(nullptr);
    const QString eventId = uuidV4();
    record["id"] = toStd(eventId);
    record["bookUuid"] = toStd(uuid);
    record["revision"] = 0;
    record["localOnly"] = true;
    record["sourceEventId"] = sourceEventId;
    record["sourceBookUuid"] = toStd(sourceUuid);
    c.execute("INSERT INTO book_movements(event_id,uuid,revision,record) VALUES(?,?,?,?)", eventId, uuid,
              qint64(0), dumpJsonQ(record));
    c.markChanged(QStringLiteral("books"));
}

void writeCopy(Connection &c, const SourceCopy &copy, const std::optional<QString> &cover)
{
    const QString sourceUuid = copy.row.uuid;
    const QString uuid = uuidV4();

    BooksCompanion row = copy.row.toCompanion();
    row.id = Value<qint64>::absent();
    row.uuid = uuid;
    row.localCoverPath = cover;
    // The loan is recorded anew below, which makes the copy loaned again.
    if (copy.row.ownershipState == OwnershipState::loaned)
        row.ownershipState = OwnershipState::active;
    row.updatedAt = repository_detail::currentTimeMs();
    row.dirty = true;
    BookRepository::insertCopy(c, row);

    Json extensions = Json::object();
    for (const char *key : kCarriedExtensionKeys) {
        const auto it = copy.details.find(key);
        if (it != copy.details.end())
            extensions[key] = *it;
    }
    if (!extensions.empty()) {
        BookSyncStore::updateExtensions(c, uuid, extensions);
        BookSyncStore::enqueue(c, uuid, extensions, true);
    }

    for (const BookMovement &event : copy.events) {
        if (event.isOpenLoan()) {
            MovementService::recordMovement(c, uuid, OwnershipState::loaned,
                                            {.amount = event.amount(),
                                             .destination = event.destination(),
                                             .dueAt = event.dueAt(),
                                             .eventAt = event.eventAt(),
                                             .notes = event.notes()});
        } else {
            insertLocalOnlyEvent(c, event, uuid, sourceUuid);
        }
    }

    c.execute("INSERT INTO import_provenance(uuid,source_uuid,imported_at) VALUES(?,?,?)", uuid, sourceUuid,
              repository_detail::currentTimeMs());
}

QString folderOf(const AppDatabase &database)
{
    return QFileInfo(database.file()).absolutePath();
}

[[noreturn]] void libraryGone()
{
    throw StateError(AppDatabase::closedMessage());
}

} // namespace

QString importIssue(const Book &row, qsizetype openLoans)
{
    if (row.ownershipState == OwnershipState::loaned) {
        if (openLoans != 1)
            return QStringLiteral("Current loan details are missing or ambiguous. Keep this original in its "
                                  "recovered library; add a separate copy to your account and record the loan "
                                  "details manually.");
    } else if (openLoans != 0) {
        return QStringLiteral("Loan history disagrees with this copy\u2019s ownership. Resolve the open loan in "
                              "the original library before importing.");
    }
    return {};
}

QCoro::Task<int> BookRepository::importCopies(AppDatabase &source, QStringList uuids)
{
    QPointer<AppDatabase> target = m_db;
    QPointer<AppDatabase> from = &source;
    const CoverAssetStore sourceCovers(folderOf(source));
    const CoverAssetStore targetCovers(folderOf(*m_db));

    QStringList distinct;
    QSet<QString> seen;
    for (const QString &uuid : uuids) {
        if (!seen.contains(uuid)) {
            seen.insert(uuid);
            distinct.append(uuid);
        }
    }

    // Jobs and tasks are made before they are awaited: g++ 12 mishandles
    // temporaries that live inside a co_await expression.
    QFuture<QList<SourceCopy>> reading
        = source.transaction([distinct](Connection &c) { return readSourceCopies(c, distinct); });
    const QList<SourceCopy> kept = co_await reading;
    if (!target || !from)
        libraryGone();

    // Keep the source files from the source library's clean-up while we copy.
    for (const SourceCopy &copy : kept) {
        if (!copy.row.localCoverPath)
            continue;
        try {
            sourceCovers.resolveManagedPath(*copy.row.localCoverPath);
            sourceCovers.retainForSession(*copy.row.localCoverPath);
        } catch (const FormatError &) {
            // Not a managed reference: it is not copied either.
        }
    }

    QList<std::optional<QString>> covers;
    QHash<QString, std::optional<QString>> restaged; // copies may share one cover file
    for (const SourceCopy &copy : kept) {
        if (!copy.row.localCoverPath) {
            covers.append(std::nullopt);
            continue;
        }
        const QString &reference = *copy.row.localCoverPath;
        if (!restaged.contains(reference)) {
            QCoro::Task<std::optional<QString>> restage = restageCover(sourceCovers, targetCovers, reference);
            const std::optional<QString> asset = co_await std::move(restage);
            restaged.insert(reference, asset);
            if (!target)
                libraryGone();
        }
        covers.append(restaged.value(reference));
    }

    QFuture<int> writing = target->transaction([kept, covers](Connection &c) {
        for (qsizetype i = 0; i < kept.size(); ++i)
            writeCopy(c, kept[i], covers[i]);
        return int(kept.size());
    });
    const int imported = co_await writing;
    co_return imported;
}

} // namespace veltrane
