/*
 * Drives a page that reads a CSV file, previews its books under a column mapping and imports the
 * valid rows. _chooseFile() reads the file and calls _refresh(), which also runs after each column
 * change and builds m_preview on a worker; _import() then passes a copy of it to the service.
 * m_busy keeps picking and importing apart, m_generation lets only the newest preview land, and
 * m_service with m_library ties the file to the library it was chosen for. The coroutines test a
 * QPointer after waiting, because the page may have closed meanwhile.
 */
#include "features/import/import_preview_screen_model.h"

#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "platform/file_picker.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"
#include "util/async.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/text_format.h"
#include "util/worker_runner.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QPointer>
#include <QVariantMap>

namespace veltrane {

namespace {

const QString kLibraryChangedNote = QStringLiteral(
    "Library changed. Choose this file again to preview it for the current library. Rows already imported stay in "
    "the original library.");

// What reading a file gives, worked out on a worker.
struct ReadCsv {
    // Kept by the model after reading, because each change of the mapping parses the whole text
    // again.
    QString text;
    QStringList header;
    ColumnMapping mapping;
};

// Frees a preview on a worker thread: freeing tens of thousands of books
// takes the interface thread tens of milliseconds. They were made on other
// workers, whose heaps would keep the freed memory (tens of MB after a large
// file) unless it is handed back.
void dropOnWorker(std::optional<ImportPreview> preview)
{
    if (!preview)
        return;
    // The job owns the preview and is mutable so that reset() can free it before
    // handBackFreedMemory() runs. Left to the lambda's destructor, the books would be freed only
    // after that call.
    auto drop = [old = std::move(preview)]() mutable {
        old.reset();
        handBackFreedMemory();
    };
    detach(runOnWorker(std::move(drop)), warnOnFailure(QStringLiteral("Freeing an import preview")));
}

// Writes a whole number with one decimal, so 4 becomes "4.0" while 3.75 stays "3.75". Fifteen
// significant digits hide binary rounding: 0.30000000000000004 reads "0.3".
QString ratingText(double rating)
{
    QString text = QString::number(rating, 'g', 15);
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

} // namespace

// --- columns ---------------------------------------------------------------------------

int ImportColumnsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_header.size());
}

QVariant ImportColumnsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_header.size())
        return {};
    const int column = index.row();
    // The mapping holds entries only for columns that are read; a column without one is ignored
    // and gives choice 0 and an empty key.
    const auto it = m_mapping.find(column);
    switch (role) {
    case ColumnRole:
        return column;
    case LabelRole:
        return labelOf(column, m_header[column]);
    case KeyRole:
        return it == m_mapping.end() ? QString() : it->second;
    case ChoiceRole: {
        if (it == m_mapping.end())
            return 0;
        const QList<ImportField> &fields = ImportService::fields();
        // Choices count from 1 because entry 0 in choices() is "Ignore": a column mapped to
        // fields()[2] gives 3. setColumnChoice() undoes the same shift.
        for (int i = 0; i < fields.size(); ++i) {
            if (fields[i].key == it->second)
                return i + 1;
        }
        return 0;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> ImportColumnsModel::roleNames() const
{
    return {{ColumnRole, "column"}, {LabelRole, "label"}, {ChoiceRole, "choice"}, {KeyRole, "key"}};
}

// For a new file, whose columns may differ in number and names. setMapping() serves changes within
// the same file and leaves the rows standing.
void ImportColumnsModel::reset(const QStringList &header, const ColumnMapping &mapping)
{
    beginResetModel();
    m_header = header;
    m_mapping = mapping;
    endResetModel();
}

void ImportColumnsModel::setMapping(const ColumnMapping &mapping)
{
    m_mapping = mapping;
    // Without a header the last row would be -1, so nothing is announced. Labels do not depend on
    // the mapping, hence only the two roles that do are named.
    if (!m_header.isEmpty())
        emit dataChanged(index(0), index(int(m_header.size()) - 1), {ChoiceRole, KeyRole});
}

QString ImportColumnsModel::labelOf(int column, const QString &header)
{
    // Column 0 with the header "Title" reads "1. Title". The number is filled in first, so a
    // header that itself contains "%1" is not altered by it.
    return QStringLiteral("%1. %2").arg(column + 1).arg(header.isEmpty() ? QStringLiteral("Unnamed column")
                                                                         : displayText(header));
}

// --- the screen ------------------------------------------------------------------------

ImportPreviewScreenModel::ImportPreviewScreenModel(QObject *parent)
    : ScreenModel(parent), m_columns(new ImportColumnsModel(this)), m_errors(new QStringListModel(this))
{
}

ImportPreviewScreenModel::~ImportPreviewScreenModel()
{
    // A closed page stops its import at the next batch boundary.
    m_pauseFlag.cancel();
    dropOnWorker(std::move(m_preview));
}

void ImportPreviewScreenModel::onContext(ProviderRegistry *registry)
{
    if (!registry)
        return;
    // The scope and the import service can change separately, and fileLibraryCurrent() depends on
    // both the library and the service, so either change leads to libraryChanged().
    follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), [this] { libraryChanged(); });
    follow(registry->facet<BooksFacet>().importServiceProvider(), [this] { libraryChanged(); });
    changed();
}

std::optional<LibraryScope> ImportPreviewScreenModel::activeScope() const
{
    ProviderRegistry *r = registry();
    if (!r)
        return std::nullopt;
    const auto &state = r->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    // Anything but a settled value counts as no library, which keeps canChoose() false.
    if (state.state() != AsyncState::value || !state.hasValue())
        return std::nullopt;
    return state.value();
}

// Gives null both without a registry and when asking the provider throws, so callers need only a
// null test or a comparison.
std::shared_ptr<ImportService> ImportPreviewScreenModel::currentService() const
{
    ProviderRegistry *r = registry();
    if (!r)
        return nullptr;
    try {
        return r->facet<BooksFacet>().importServiceProvider()->value();
    } catch (...) {
        return nullptr;
    }
}

// Without a file there is nothing tied to a library, so the answer is true. With one, the session
// must still be current and the provider must give the very same service object; a newly made
// service counts as a change even if the library is the same.
bool ImportPreviewScreenModel::fileLibraryCurrent() const
{
    if (!m_fileName)
        return true;
    return m_library.settled() && m_library.stillCurrent() && m_service && currentService() == m_service;
}

void ImportPreviewScreenModel::libraryChanged()
{
    // Stops an import running for the earlier library. With no import running the cancelled flag
    // does no harm, since _import() starts with a new one.
    if (!fileLibraryCurrent())
        m_pauseFlag.cancel();
    changed();
}

bool ImportPreviewScreenModel::canChoose() const
{
    return !m_busy && activeScope().has_value();
}

QStringList ImportPreviewScreenModel::choices() const
{
    QStringList all{QStringLiteral("Ignore")};
    for (const ImportField &field : ImportService::fields())
        all.append(field.label);
    return all;
}

QString ImportPreviewScreenModel::bookCountText() const
{
    return m_preview ? plural(m_preview->books().size(), QStringLiteral("book")) : QString();
}

QString ImportPreviewScreenModel::rowCountsText() const
{
    if (!m_preview)
        return {};
    return plural(m_preview->books().size(), QStringLiteral("valid row")) + QStringLiteral("; ")
           + plural(m_preview->errors().size(), QStringLiteral("invalid row"));
}

QVariantList ImportPreviewScreenModel::firstBooks() const
{
    QVariantList rows;
    if (!m_preview)
        return rows;
    const QList<ParsedBook> &books = m_preview->books();
    for (qsizetype i = 0; i < books.size() && i < kShownBooks; ++i)
        rows.append(QVariantMap{{QStringLiteral("title"), displayText(books[i].title)},
                                {QStringLiteral("summary"), summaryOf(books[i])}});
    return rows;
}

QString ImportPreviewScreenModel::moreBooksText() const
{
    // Exactly kShownBooks books need no note, as firstBooks() then shows them all.
    if (!m_preview || m_preview->books().size() <= kShownBooks)
        return {};
    return QStringLiteral("Showing the first %1 of %2 books.").arg(count(kShownBooks), count(m_preview->books().size()));
}

QString ImportPreviewScreenModel::importLabel() const
{
    return m_resumable ? QStringLiteral("Resume import") : QStringLiteral("Import valid rows");
}

bool ImportPreviewScreenModel::canImport() const
{
    // While a preview is being made, m_preview still reflects the earlier mapping, so importing
    // waits for _refresh() to finish.
    return !m_busy && !m_previewing && fileLibraryCurrent() && m_preview && !m_preview->books().isEmpty();
}

double ImportPreviewScreenModel::progressFraction() const
{
    return m_progress ? m_progress->fraction() : 0.0;
}

QString ImportPreviewScreenModel::progressSpoken() const
{
    if (!m_progress)
        return {};
    return QStringLiteral("%1 of %2 valid rows processed").arg(count(m_progress->nextRow), count(m_progress->validRows));
}

QString ImportPreviewScreenModel::progressText() const
{
    if (!m_progress)
        return {};
    return progressSpoken()
           + QStringLiteral(" • %1 added • %2 duplicates skipped • %3 invalid rows")
                 .arg(count(m_progress->added), count(m_progress->skipped), count(m_progress->failed));
}

// Builds one line per detail and leaves out the optional ones that are missing. The middle line is
// there for each book: a wishlist copy, unread and without an ISBN, gives "Wishlist · Not started
// · No ISBN".
QString ImportPreviewScreenModel::summaryOf(const ParsedBook &book)
{
    QStringList lines;
    if (book.author && !book.author->isEmpty())
        lines.append(QStringLiteral("By ") + displayText(*book.author));
    const QString list = book.list == BookList::wishlist ? QStringLiteral("Wishlist") : QStringLiteral("Library");
    const QString status = book.status == ReadingStatus::read      ? QStringLiteral("Read")
                           : book.status == ReadingStatus::reading ? QStringLiteral("Reading")
                                                                   : QStringLiteral("Not started");
    const QString isbn = book.isbn13 ? QStringLiteral("ISBN ") + *book.isbn13 : QStringLiteral("No ISBN");
    lines.append(list + QStringLiteral(" · ") + status + QStringLiteral(" · ") + isbn);
    if (book.rating)
        lines.append(QStringLiteral("Rating: ") + ratingText(*book.rating));
    // Points into the book passed in, so the table is good only within this call.
    const std::pair<const char16_t *, const std::optional<QString> *> texts[] = {
        {u"Publisher: ", &book.publisher},
        {u"Published: ", &book.published},
    };
    for (const auto &[label, value] : texts) {
        if (*value)
            lines.append(QString::fromUtf16(label) + displayText(**value));
    }
    if (book.pageCount)
        lines.append(QStringLiteral("Pages: ") + count(*book.pageCount));
    if (book.categories)
        lines.append(QStringLiteral("Genres: ") + displayText(*book.categories));
    if (book.notes)
        lines.append(QStringLiteral("Notes: ") + displayText(*book.notes, kShownTextLength));
    return lines.join(u'\n');
}

void ImportPreviewScreenModel::chooseFile()
{
    run([this] { return _chooseFile(); }, QStringLiteral("Import file"));
}

void ImportPreviewScreenModel::setColumnChoice(int column, int choice)
{
    if (!columnsEnabled() || column < 0 || column >= m_header.size())
        return;
    const QList<ImportField> &fields = ImportService::fields();
    // Choice 3 maps the column to fields()[2]; 0 or a number past the list removes the entry,
    // which means "Ignore".
    if (choice <= 0 || choice > fields.size())
        m_mapping.erase(column);
    else
        m_mapping[column] = fields[choice - 1].key;
    // The column list shows the new choice at once, while the preview follows when the worker is
    // done.
    m_columns->setMapping(m_mapping);
    run([this] { return _refresh(); }, QStringLiteral("Import preview"));
}

void ImportPreviewScreenModel::startImport()
{
    run([this] { return _import(); }, QStringLiteral("Import"));
}

// Only asks for a stop: the import goes on until it next calls its pause test. m_pauseRequested
// stays set until _import() ends, so a second press does nothing.
void ImportPreviewScreenModel::pause()
{
    if (!m_importing || m_pauseRequested)
        return;
    m_pauseRequested = true;
    m_pauseFlag.cancel();
    changed();
}

QCoro::Task<void> ImportPreviewScreenModel::_chooseFile()
{
    ProviderRegistry *r = registry();
    const LibrarySession library = session();
    if (m_busy || !r || !activeScope())
        co_return;
    QPointer<ImportPreviewScreenModel> self(this);
    // The service and the session are taken before the picker opens, because the library may
    // change while the user browses or the worker reads. They are compared again before the file
    // is accepted.
    const std::shared_ptr<ImportService> service = currentService();
    const std::shared_ptr<FilePicker> picker = r->filePicker();
    UiHost *host = uiHost();
    // Set before the first wait, so a second call meanwhile returns at the check above.
    m_busy = true;
    changed();

    std::exception_ptr failure;
    bool keep = false;
    ReadCsv read;
    try {
        const std::optional<QString> path = co_await picker->pickFile(PickedFileType::csv, host);
        if (!self)
            co_return;
        if (path) {
            // The job captures the path by value and not the model, so it can finish on the worker
            // even if the page closes.
            auto work = [file = *path] {
                ReadCsv out;
                out.text = ImportService::readFile(file);
                out.header = ImportService::columns(out.text);
                out.mapping = ImportService::suggestMapping(out.text);
                return out;
            };
            read = co_await runOnWorker(std::move(work));
            if (!self)
                co_return;
            // If this fails, or no path was picked, keep stays false and the file, mapping and
            // preview shown before remain untouched.
            keep = service && library.settled() && library.stillCurrent() && currentService() == service;
            if (keep) {
                // A set file name makes fileLibraryCurrent() look at m_service and m_library. No
                // wait or signal lies between here and their assignment below, so it is not asked
                // in between.
                m_fileName = QFileInfo(*path).fileName();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        setMessage(userError(failure));
    } else if (keep) {
        m_service = service;
        m_library = library;
        m_text = std::move(read.text);
        m_header = std::move(read.header);
        m_mapping = std::move(read.mapping);
        m_columns->reset(m_header, m_mapping);
        changed();
        // The exception is held back so that m_busy can be cleared first; thrown straight on, it
        // would leave the page busy and unable to choose or import.
        std::exception_ptr refreshFailure;
        try {
            co_await _refresh();
        } catch (...) {
            refreshFailure = std::current_exception();
        }
        if (!self)
            co_return;
        m_busy = false;
        changed();
        if (refreshFailure)
            std::rethrow_exception(refreshFailure);
        co_return;
    }
    m_busy = false;
    changed();
}

QCoro::Task<void> ImportPreviewScreenModel::_refresh()
{
    QPointer<ImportPreviewScreenModel> self(this);
    // Numbers this run so that an overtaken one can tell. If two column changes start runs 5 and
    // 6, run 5 comes back to find 6, drops its result or failure, and leaves m_previewing for run
    // 6 to clear.
    const quint64 generation = ++m_generation;
    // A new preview starts a new import, so the button no longer offers to resume.
    m_resumable = false;
    m_previewing = true;
    setProgress(std::nullopt);
    changed();
    const std::shared_ptr<ImportService> service = currentService();
    // The worker gets its own text and mapping, so a later column change cannot alter what it is
    // reading. Without a service the default covers host stands in.
    auto work = [text = m_text, mapping = m_mapping,
                 host = service ? service->coversHost() : ImportService::defaultCoversHost()] {
        return ImportService::preview(text, mapping, host);
    };
    std::exception_ptr failure;
    std::optional<ImportPreview> made;
    try {
        made = co_await runOnWorker(std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || generation != m_generation)
        co_return;
    m_previewing = false;
    if (made) {
        setPreview(std::move(made));
        setMessage(std::nullopt);
        co_return;
    }
    if (!refusalText(failure, Refusal::format).has_value()) {
        // Only a mapping or format failure belongs to the page, and it reads
        // as the general format text, not in its own words.
        changed();
        std::rethrow_exception(failure);
    }
    // Clearing the preview makes canImport() false until another mapping or file gives a new one.
    setPreview(std::nullopt);
    setMessage(userError(failure));
}

QCoro::Task<void> ImportPreviewScreenModel::_import()
{
    // Tested here as well as in canImport(), since the state may have changed by the time the call
    // arrives.
    if (m_busy || m_previewing || !fileLibraryCurrent() || !m_preview || !m_service)
        co_return;
    QPointer<ImportPreviewScreenModel> self(this);
    m_busy = true;
    m_importing = true;
    m_pauseRequested = false;
    // A cancelled flag would stop the new import at once, and the old one may have been cancelled
    // by pause() or a library change.
    m_pauseFlag = CancelFlag();
    m_message.reset();
    changed();

    const std::shared_ptr<ImportService> service = m_service;
    // The import works on its own copy, because the destructor moves m_preview away to a worker
    // while the import may still be running.
    const ImportPreview preview = *m_preview;
    // The copy must share its cancelled state with m_pauseFlag, since that is how pause() reaches
    // the running import. Held by the pause test, it also outlives the model, so a cancel from the
    // destructor is still seen.
    const CancelFlag flag = m_pauseFlag;
    std::function<void(const ImportProgress &)> onProgress = [self](const ImportProgress &p) {
        if (self)
            self->importProgressed(p);
    };
    std::function<bool()> pauseTest = [flag] { return flag.isCancelled(); };
    std::optional<ImportResult> result;
    std::exception_ptr failure;
    try {
        QCoro::Task<ImportResult> task = service->importPreview(preview, onProgress, pauseTest);
        result = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // importProgressed() may have held back the latest numbers; they are shown now. The exchange
    // also clears the mark, so the next import does not inherit it.
    if (std::exchange(m_progressUnshown, false))
        emit progressChanged();
    // A failure and a pause both leave the import resumable. The result is read only in the
    // branches without a failure, where it is sure to be set.
    if (failure) {
        m_resumable = true;
        m_message = userError(failure)
                    + QStringLiteral(" Books already imported are saved. Try the same file again to carry on.");
    } else if (result->paused) {
        m_resumable = true;
        m_message = QStringLiteral("Paused. Books already imported are saved. Choose Resume import to carry on.");
    } else {
        m_resumable = false;
        m_message = QStringLiteral("Added ") + plural(result->added, QStringLiteral("book"))
                    + QStringLiteral(". Skipped ") + plural(result->skipped, QStringLiteral("duplicate"))
                    + QStringLiteral(" and ") + plural(result->invalid, QStringLiteral("invalid row"))
                    + QStringLiteral(".");
    }
    m_busy = false;
    m_importing = false;
    m_pauseRequested = false;
    changed();
}

void ImportPreviewScreenModel::setMessage(std::optional<QString> message)
{
    m_message = std::move(message);
    changed();
}

// Swaps in the new preview, or none, and announces it before the old one goes to a worker to be
// freed.
void ImportPreviewScreenModel::setPreview(std::optional<ImportPreview> preview)
{
    std::optional<ImportPreview> old = std::exchange(m_preview, std::move(preview));
    QStringList errors = m_preview ? m_preview->errors() : QStringList();
    // A row's error may quote its cell.
    for (QString &error : errors)
        if (error.size() > kShownLineLength)
            error = displayText(error);
    m_errors->setStringList(errors);
    emit previewChanged();
    changed();
    dropOnWorker(std::move(old));
}

void ImportPreviewScreenModel::setProgress(std::optional<ImportProgress> progress)
{
    m_progress = std::move(progress);
    emit progressChanged();
}

// Stores each report but limits how often the page redraws. A report within kProgressRedrawMs of
// the last one shown only sets m_progressUnshown, which a later report or the end of _import()
// settles.
void ImportPreviewScreenModel::importProgressed(const ImportProgress &progress)
{
    m_progress = progress;
    // With 500 valid rows, the report with nextRow 500 is shown at once however soon it comes, so
    // the bar reaches its end.
    const bool last = progress.nextRow >= progress.validRows;
    // The timer is not valid until its first start, so the first report is shown without waiting.
    if (!last && m_progressShown.isValid() && m_progressShown.elapsed() < kProgressRedrawMs) {
        m_progressUnshown = true;
        return;
    }
    m_progressShown.start();
    m_progressUnshown = false;
    emit progressChanged();
}

void ImportPreviewScreenModel::changed()
{
    // Bindings may read the members back during this signal, so values that belong together are
    // set first, as _import() does at its end.
    emit stateChanged();
}

} // namespace veltrane
