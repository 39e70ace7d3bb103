/*
 * Lists the live books of the libraries the scope store gives and copies the chosen ones into the
 * library that was open when the load began. _load opens each library's file in turn through
 * withSource, reads its books and open loans, and asks the destination which ISBNs it already
 * holds. The list model keeps no data of its own and reads the screen's candidates, so the screen
 * has to signal it after a change. _importSelected goes through the libraries again, stops if the
 * destination is no longer current, and runs the sync trigger after an import that did not fail.
 * Both are coroutines that check after their waits whether the screen still exists before they
 * touch it.
 */
#include "features/review/library_recovery_screen_model.h"

#include "data/account/auth_controller.h"
#include "data/books/book_repository.h"
#include "data/books/import_issue.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/errors/user_errors.h"
#include "data/libraries/library_scope_store.h"
#include "data/movements/movement_service.h"
#include "providers/account_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "screen/mutation_sync.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTask>
#include <QHash>
#include <QPointer>

#include <chrono>
#include <memory>

namespace veltrane {

namespace {

// Shown before an import, as part of the explanation, and again after one that succeeded.
const QString kCarriedNote = QStringLiteral(
    "Past loans and moves stay on this device and in full backups. Current loans and anything new sync to your "
    "account.");

// Thrown when the provider of the folder list has gone, when the destination gives no database or
// repository, or when it is no longer current.
const QString kLibraryChanged =
    QStringLiteral("Library changed. Reopen the import preview for the destination library.");

// A source book as read in its own library: the row and its open loans.
struct SourceBook {
    Book book;
    qsizetype openLoans = 0;
};

QString kindLabel(LibraryKind kind)
{
    switch (kind) {
    case LibraryKind::local:
        return QStringLiteral("Local library");
    case LibraryKind::account:
        return QStringLiteral("Account library");
    case LibraryKind::recovered:
        return QStringLiteral("Recovered library");
    }
    return {};
}

// The folder list once it has settled; its failure raises.
QCoro::Task<std::shared_ptr<const LibraryScopeStore>> settledScopeStore(QPointer<LibraryScopeStoreProvider> entry)
{
    // The state is read afresh on each turn, so a change is noticed whether the signal or the time
    // limit ended the wait.
    while (entry) {
        const AsyncValue<std::shared_ptr<const LibraryScopeStore>> &state = entry->state();
        if (state.state() == AsyncState::value)
            co_return state.value();
        if (state.state() == AsyncState::failure)
            std::rethrow_exception(state.error());
        // Bounded, so a wait on an entry that goes away ends too.
        co_await qCoro(entry.data(), &ProviderNode::changed, std::chrono::milliseconds(200));
    }
    // Reached only when the entry was null from the start or was destroyed during a wait.
    throw StateError(kLibraryChanged);
}

// Runs `work` on a database opened over `file` on a connection of its own,
// then closes that database whatever happened, and gives work's result.
template <typename T, typename Work>
QCoro::Task<T> withSource(QString file, Work work)
{
    // This function owns the database, while `work` gets only a reference; its task is awaited to
    // the end before the close. `work` itself is held by value in the coroutine, so what a lambda
    // has captured lives as long as its task.
    auto source = std::make_unique<AppDatabase>(file);
    // A catch block cannot contain co_await, so the error is kept here and raised again once the
    // close has been awaited.
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        QCoro::Task<T> running = work(*source);
        result.emplace(co_await std::move(running));
    } catch (...) {
        failure = std::current_exception();
    }
    QFuture<void> closing = source->close();
    co_await closing;
    source.reset();
    if (failure)
        std::rethrow_exception(failure);
    // Without a failure, `result` was filled in the try block, so it holds a value here.
    co_return std::move(*result);
}

QList<SourceBook> readSourceBooks(Connection &c)
{
    // One count per book uuid, read once for the whole library; a book without an entry gets 0.
    const QHash<QString, qsizetype> openLoans = MovementService::openLoanCounts(c);
    QList<SourceBook> out;
    for (Book &book : BooksTable::getAllLive(c)) {
        // Looked up before the next line moves the book away, because the lookup needs its uuid.
        const qsizetype loans = openLoans.value(book.uuid);
        out.append({std::move(book), loans});
    }
    return out;
}

// Which of the ISBNs the destination already holds. The legacy index is
// repaired once up front rather than once for every book it does not find.
QList<bool> findDuplicates(Connection &c, const QList<std::optional<QString>> &isbns)
{
    BookRepository::repairLegacyIsbnIndex(c);
    QList<bool> out;
    out.reserve(isbns.size());
    // Answers go by position: entry i belongs to ISBN i, and a book without an ISBN keeps its
    // place in the list.
    for (const std::optional<QString> &isbn : isbns)
        out.append(BookRepository::findDuplicate(c, isbn, false).has_value());
    return out;
}

QCoro::Task<QList<SourceBook>> readSource(AppDatabase &source)
{
    QFuture<QList<SourceBook>> reading = source.run(&readSourceBooks);
    co_return co_await reading;
}

// The repository and the uuids are taken by value, so the coroutine keeps both until the import
// has ended. The source is a reference that withSource keeps open for that time.
QCoro::Task<int> importFrom(AppDatabase &source, std::shared_ptr<BookRepository> destination, QStringList uuids)
{
    QCoro::Task<int> importing = destination->importCopies(source, uuids);
    co_return co_await std::move(importing);
}

} // namespace

// The library id is part of the key, so the same book uuid found in two libraries gives two
// entries that can be selected separately: "a/u1" and "b/u1".
QString RecoveryCandidate::key() const
{
    return source.id() + QLatin1Char('/') + book.uuid;
}

// The screen is also the QObject parent, so it deletes this model and m_screen is not left
// pointing at a deleted screen.
RecoveryCandidatesModel::RecoveryCandidatesModel(LibraryRecoveryScreenModel *screen)
    : QAbstractListModel(screen), m_screen(screen)
{
}

// A flat list: a valid parent is a row, and rows have no children.
int RecoveryCandidatesModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_screen->candidates().size());
}

QVariant RecoveryCandidatesModel::data(const QModelIndex &index, int role) const
{
    // Rows are read from the screen at the moment of the call, so a row number is an index into
    // its candidates.
    const QList<RecoveryCandidate> &candidates = m_screen->candidates();
    if (!index.isValid() || index.row() >= candidates.size())
        return {};
    const RecoveryCandidate &candidate = candidates.at(index.row());
    switch (role) {
    case KeyRole:
        return candidate.key();
    case TitleRole:
        return displayText(candidate.book.title);
    case AuthorsRole:
        return displayText(candidate.book.authors);
    case SubtitleRole:
        return LibraryRecoveryScreenModel::subtitleOf(candidate);
    case CheckedRole:
        return m_screen->isSelected(candidate.key());
    case CheckableRole:
        return m_screen->isCheckable(candidate);
    default:
        return {};
    }
}

QHash<int, QByteArray> RecoveryCandidatesModel::roleNames() const
{
    return {{KeyRole, "key"},
            {TitleRole, "title"},
            {AuthorsRole, "authors"},
            {SubtitleRole, "subtitle"},
            {CheckedRole, "checked"},
            {CheckableRole, "checkable"}};
}

void RecoveryCandidatesModel::reset()
{
    beginResetModel();
    endResetModel();
}

// Selecting a row changes only its check mark; whether it can be checked does not depend on the
// selection.
void RecoveryCandidatesModel::rowChanged(int row)
{
    emit dataChanged(index(row), index(row), {CheckedRole});
}

// Whether a row can be checked depends on m_importing and m_message, which are shared by the whole
// list, so a change of either concerns every row. An empty list has no first or last index to
// report.
void RecoveryCandidatesModel::allChanged()
{
    if (rowCount() > 0)
        emit dataChanged(index(0), index(rowCount() - 1), {CheckedRole, CheckableRole});
}

LibraryRecoveryScreenModel::LibraryRecoveryScreenModel(QObject *parent)
    : ScreenModel(parent), m_candidateModel(new RecoveryCandidatesModel(this))
{
}

LibraryRecoveryScreenModel::~LibraryRecoveryScreenModel() = default;

void LibraryRecoveryScreenModel::onContext(ProviderRegistry *registry)
{
    if (!registry)
        return;
    // The e-mail address in the explanation follows the sign-in.
    follow(registry->facet<AccountFacet>().authControllerProvider(), [this] { emit changed(); });
    // The flag is set before the load starts, so being given a registry again does not read the
    // libraries a second time.
    if (!m_loadStarted) {
        m_loadStarted = true;
        run(_load(), QStringLiteral("Review local books"));
    }
    emit changed();
}

QString LibraryRecoveryScreenModel::body() const
{
    switch (m_body) {
    case Body::loading:
        return QStringLiteral("loading");
    case Body::failed:
        return QStringLiteral("failed");
    case Body::loaded:
        return QStringLiteral("loaded");
    }
    return {};
}

// The exception is kept as it was caught and turned into user text only when the view asks for it.
QString LibraryRecoveryScreenModel::errorText() const
{
    return m_failure ? userError(m_failure) : QString();
}

// The e-mail address is looked up on each call; without a registry or a session the text speaks of
// "your account library" instead.
QString LibraryRecoveryScreenModel::explanation() const
{
    std::optional<AuthSession> signedIn;
    if (ProviderRegistry *registry = this->registry())
        signedIn = registry->facet<AccountFacet>().authController()->session();
    return QStringLiteral("Choose books to copy into ") +
           (signedIn ? signedIn->email : QStringLiteral("your account library")) +
           QStringLiteral(". Books already in your account are marked; choosing one adds another copy. The "
                          "originals stay on this device. ") +
           kCarriedNote;
}

QString LibraryRecoveryScreenModel::importLabel() const
{
    if (m_importing)
        return QStringLiteral("Importing\u2026");
    return QStringLiteral("Import ") +
           plural(m_selected.size(), QStringLiteral("selected copy"), QStringLiteral("selected copies"));
}

// While m_message holds the outcome of an import, no further one is offered, even though the
// selection is still there.
bool LibraryRecoveryScreenModel::canImport() const
{
    return !m_importing && !m_selected.isEmpty() && !m_message;
}

// An issue rules a book out, but being a duplicate does not: such a book can be chosen and is
// added as another copy.
bool LibraryRecoveryScreenModel::isCheckable(const RecoveryCandidate &candidate) const
{
    return !m_importing && !m_message && candidate.issue.isEmpty();
}

// The parts are joined in a fixed order: kind, duplicate, issue. A duplicate without an issue in a
// local library reads "Local library · Already in your account; adds another copy".
QString LibraryRecoveryScreenModel::subtitleOf(const RecoveryCandidate &candidate)
{
    QString text = kindLabel(candidate.source.kind());
    if (candidate.duplicate)
        text += QStringLiteral(" \u00b7 Already in your account; adds another copy");
    if (!candidate.issue.isEmpty())
        text += QStringLiteral(" \u00b7 ") + candidate.issue;
    return text;
}

void LibraryRecoveryScreenModel::setSelected(int row, bool selected)
{
    if (row < 0 || row >= m_candidates.size() || !isCheckable(m_candidates.at(row)))
        return;
    const QString key = m_candidates.at(row).key();
    // Setting the state a row already has sends no signals, so a check box that reports its own
    // refresh does not start another round.
    if (selected == m_selected.contains(key))
        return;
    if (selected)
        m_selected.insert(key);
    else
        m_selected.remove(key);
    m_candidateModel->rowChanged(row);
    emit changed();
}

void LibraryRecoveryScreenModel::importSelected()
{
    run(_importSelected(), QStringLiteral("Import from local libraries"));
}

QCoro::Task<void> LibraryRecoveryScreenModel::_load()
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        co_return;
    const QPointer<LibraryRecoveryScreenModel> self(this);
    // The destination is the library open now, for the whole visit.
    m_destination = session();
    // A copy held by the coroutine, which can be read after a wait without touching the screen.
    const LibrarySession destination = *m_destination;

    // Collected apart from m_candidates and handed over only after the last library, so the view
    // never shows part of the list. One library that fails makes the whole load fail.
    QList<RecoveryCandidate> found;
    try {
        QCoro::Task<std::shared_ptr<const LibraryScopeStore>> waiting =
            settledScopeStore(registry->facet<SettingsFacet>().libraryScopeStoreProvider());
        const std::shared_ptr<const LibraryScopeStore> store = co_await std::move(waiting);
        QCoro::Task<QList<LibraryScope>> listing = store->available();
        const QList<LibraryScope> libraries = co_await std::move(listing);
        for (const LibraryScope &library : libraries) {
            if (!self)
                co_return;
            QCoro::Task<QString> locating = store->databaseFile(library);
            const QString file = co_await std::move(locating);
            QCoro::Task<QList<SourceBook>> reading = withSource<QList<SourceBook>>(file, &readSource);
            const QList<SourceBook> books = co_await std::move(reading);
            if (!self)
                co_return;

            // One entry for each book, with or without an ISBN, so that the answers can be matched
            // to the books by index below.
            QList<std::optional<QString>> isbns;
            isbns.reserve(books.size());
            for (const SourceBook &source : books)
                isbns.append(source.book.isbn);
            // Asked for again for each library, because the destination can go away during the
            // waits before it.
            std::shared_ptr<AppDatabase> target = destination.database();
            if (!target)
                throw StateError(kLibraryChanged);
            QFuture<QList<bool>> checking = target->run(&findDuplicates, isbns);
            // The reference is given up before the wait, so this coroutine does not itself keep
            // the destination's database alive.
            target.reset();
            const QList<bool> duplicates = co_await checking;

            for (qsizetype i = 0; i < books.size(); ++i) {
                const SourceBook &source = books.at(i);
                // importIssue judges the book together with its number of open loans; an empty
                // text means that the book can be chosen. The library is stored too, since the
                // key, the subtitle and the import need it.
                found.append({source.book, duplicates.value(i),
                              importIssue(source.book, source.openLoans), library});
            }
        }
    } catch (...) {
        if (!self)
            co_return;
        m_failure = std::current_exception();
        m_body = Body::failed;
        emit changed();
        co_return;
    }
    if (!self)
        co_return;
    m_candidates = std::move(found);
    m_body = Body::loaded;
    m_candidateModel->reset();
    emit changed();
}

QCoro::Task<void> LibraryRecoveryScreenModel::_importSelected()
{
    ProviderRegistry *registry = this->registry();
    // Nothing runs before the list has loaded or while another import is running. m_importing is
    // set below before the first wait, so a second call ends here.
    if (!registry || m_importing || !m_destination || m_body != Body::loaded)
        co_return;
    const QPointer<LibraryRecoveryScreenModel> self(this);
    const LibrarySession destination = *m_destination;
    // The candidates and the selection are copied, so the import works on what was chosen when it
    // began.
    const QList<RecoveryCandidate> candidates = m_candidates;
    const QSet<QString> selected = m_selected;
    m_importing = true;
    m_candidateModel->allChanged();
    emit changed();

    // Grows only once a library's import has returned. If the first library gives 3 and the second
    // one throws, the message counts 3.
    int written = 0;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::shared_ptr<const LibraryScopeStore>> waiting =
            settledScopeStore(registry->facet<SettingsFacet>().libraryScopeStoreProvider());
        const std::shared_ptr<const LibraryScopeStore> store = co_await std::move(waiting);
        QCoro::Task<QList<LibraryScope>> listing = store->available();
        const QList<LibraryScope> libraries = co_await std::move(listing);
        for (const LibraryScope &library : libraries) {
            // The hook is awaited before the check below, so a library change that happens during
            // it is still noticed before anything is written for this library.
            if (m_stepHook && self) {
                QCoro::Task<void> step = m_stepHook(library);
                co_await std::move(step);
            }
            // Checked for each library rather than once, since the user can switch libraries
            // during the waits. Copies already written stay, and the message counts them.
            if (!self || !destination.stillCurrent())
                throw StateError(kLibraryChanged);
            QStringList uuids;
            for (const RecoveryCandidate &candidate : candidates)
                if (candidate.source.id() == library.id() && selected.contains(candidate.key()))
                    uuids.append(candidate.book.uuid);
            // A library with nothing chosen is passed over without opening its file.
            if (uuids.isEmpty())
                continue;
            std::shared_ptr<BookRepository> target = destination.repository();
            if (!target)
                throw StateError(kLibraryChanged);
            QCoro::Task<QString> locating = store->databaseFile(library);
            const QString file = co_await std::move(locating);
            // The lambda holds its own copies of the repository pointer and the uuids, so the
            // import does not need the local `target` that is dropped next.
            QCoro::Task<int> importing = withSource<int>(
                file, [target, uuids](AppDatabase &source) { return importFrom(source, target, uuids); });
            target.reset();
            written += co_await std::move(importing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // The user text of the failure follows the count, so the user learns both how much was copied
    // and why it stopped.
    if (failure) {
        m_message = QStringLiteral("Imported ") + copies(written) + QStringLiteral(" before stopping. ") +
                    userError(failure);
    } else {
        m_message = QStringLiteral("Imported ") + copies(written) +
                    QStringLiteral(". Your original libraries are unchanged. ") + kCarriedNote;
    }
    // The outcome is shown before the sync starts, while m_importing stays set until the sync has
    // ended.
    m_candidateModel->allChanged();
    emit changed();
    if (!failure) {
        try {
            // The registry is asked for anew, as the waits may have outlasted the earlier pointer.
            // self was checked above with no wait since, and an empty trigger means there is
            // nothing to run.
            if (const MutationSyncTrigger trigger = mutationSyncTriggerOf(self->registry(), "the library recovery")) {
                QCoro::Task<void> syncing = trigger();
                co_await std::move(syncing);
            }
        } catch (...) {
            // The sync controller reports its own failures.
        }
    }
    // The sync was another wait, so the screen may have gone in the meantime.
    if (!self)
        co_return;
    m_importing = false;
    m_candidateModel->allChanged();
    emit changed();
}

} // namespace veltrane
