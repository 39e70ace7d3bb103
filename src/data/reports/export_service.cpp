/*
 * Turns the recorded copies into a CSV table or a printable HTML page and can hand the finished
 * file to a share dialog. The request is first settled into a Plan on the calling thread; a
 * database transaction then walks the books in batches, merges each one into a Copy and appends
 * its text to ReportFiles. For HTML, fields that do not fit the table collect in a side file,
 * which is copied in behind the table. Both threads share a CurrentFlag: the interface thread
 * answers whether the library is still the active one, and the worker abandons the walk after a
 * no.
 */
#include "data/reports/export_service.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/book.h"
#include "data/models/book_movement.h"
#include "data/models/book_value_state.h"
#include "data/movements/movement_service.h"
#include "data/outbox/book_sync_store.h"
#include "platform/dialog_host.h"
#include "platform/documents_dir.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace veltrane {
namespace {

const QString kNoFields = QStringLiteral("Select at least one report field.");
const QString kChangedDuring = QStringLiteral("The active library changed. Create the report again.");
const QString kChangedAfter = QStringLiteral("The active library changed.");
const QString kNothing = QStringLiteral("Nothing to export yet.");
const QString kWriteFailed = QStringLiteral("The report file could not be written.");

// How often the interface thread refreshes the still-current flag while the
// walk runs, besides each page's notice.
constexpr int kCheckIntervalMs = 20;
// The appendix is copied into the report in pieces of this size.
constexpr qint64 kCopyChunk = 64 * 1024;

// The order matters: each value is an index into ExportService::fieldNames(), and it sets the
// column order whatever order the caller lists the fields in. A new field needs its name at the
// same position there, a case in Copy::valueText and a new count in the static_assert.
enum Field {
    Title, Authors, Isbn, CopyUuid, Shelf, NamedShelf, PhysicalLocation, Tags, Status, Ownership, Rating,
    Publisher, Published, Pages, Categories, Description, Series, SeriesIndex, Format, TargetPrice,
    TargetCurrency, ManualValue, EffectiveValue, AutomaticValue, ValuationEvidence, ValueExpires, ValueCurrency,
    ValueSource, ValueSourceUrl, ValueObserved, ValueStatus, ValueReason, LoanDestination, LoanDate, LoanDue,
    LoanReturned, MovementHistory, Notes, Added, Updated, Acquired, ReadingStarted, ReadingFinished, CoverUrl,
    FieldCount
};

// The fields the compact table prefers, and the copy identity it always ends with.
constexpr Field kCompactFields[] = {Title, Authors, Ownership, Status, EffectiveValue, LoanDestination, LoanDue,
                                    ValueCurrency};
// These columns join the HTML table whether they were chosen or not; a CSV holds the chosen fields
// alone.
constexpr Field kIdentityFields[] = {CopyUuid, Shelf, NamedShelf, PhysicalLocation};
// Limits the leading columns only: with the four identity columns an HTML row has at most seven
// cells.
constexpr int kCompactMax = 3;

bool isIdentity(Field field)
{
    return std::find(std::begin(kIdentityFields), std::end(kIdentityFields), field) != std::end(kIdentityFields);
}

bool isCompact(Field field)
{
    return std::find(std::begin(kCompactFields), std::end(kCompactFields), field) != std::end(kCompactFields);
}

QString longScopeLabel(InventoryReportScope scope)
{
    switch (scope.value()) {
    case InventoryReportScope::all: return QStringLiteral("All recorded copies");
    case InventoryReportScope::owned: return QStringLiteral("Currently owned Library");
    case InventoryReportScope::wishlist: return QStringLiteral("Wishlist");
    case InventoryReportScope::history: return QStringLiteral("Previously owned Library");
    case InventoryReportScope::currentLoans: return QStringLiteral("Current loans");
    }
    return {};
}

// --- value texts -------------------------------------------------------------------------

QString utcIso(qint64 epochMs)
{
    // Epoch 0 gives "1970-01-01T00:00:00.000Z". The trailing Z is relied on when
    // writeDatabaseReport inserts microseconds before the last character.
    return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString utcIso(const std::optional<qint64> &epochMs)
{
    return epochMs ? utcIso(*epochMs) : QString();
}

QString utcIso(const std::optional<QDateTime> &time)
{
    return time ? utcIso(time->toMSecsSinceEpoch()) : QString();
}

// Shortest round-trip form with at least one decimal: 4 is "4.0".
QString decimalText(const std::optional<double> &value)
{
    if (!value)
        return {};
    // 4.5 stays "4.5" and 4 becomes "4.0". An exponent form such as "1e+20" is left alone, and the
    // finite test keeps ".0" off "inf" and "nan".
    QString text = QString::number(*value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && std::isfinite(*value))
        text += QStringLiteral(".0");
    return text;
}

QString cellText(const std::optional<QString> &value)
{
    return value.value_or(QString());
}

// A member as text: a string as it is, absent or null as blank, anything else
// as its compact JSON.
QString memberText(const Json *value)
{
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return toQ(value->get_ref<const std::string &>());
    return dumpJsonQ(*value);
}

QString memberText(const Json &object, const char *key)
{
    return memberText(jsonMember(object, key));
}

// The remainder is padded to two digits, so 1205 cents give "12.05" and not "12.5".
QString exportCentsText(qint64 cents)
{
    return QString::number(cents / 100) + QLatin1Char('.') + QStringLiteral("%1").arg(cents % 100, 2, 10, QLatin1Char('0'));
}

// --- one copy ------------------------------------------------------------------------------

// The merged details of a copy. A stored value that Money refuses (above
// 1,000,000, say) counts as no value, as it does in the insights figures:
// one such copy must not fail the whole report.
Json readableDetails(Connection &c, const Book &row)
{
    if (row.estimatedValue) {
        // Only the exception matters here; the converted amount is dropped.
        try {
            (void)Money::fromLegacy(*row.estimatedValue);
        } catch (const FormatError &) {
            // The value is cleared on a duplicate, so the Book that the other columns read stays
            // as loaded.
            Book readable = row;
            readable.estimatedValue.reset();
            return BookSyncStore::details(c, readable);
        }
    }
    return BookSyncStore::details(c, row);
}

// Gathers what one row needs from the database up front, so that valueText can run for each field
// without another query. It refers to the Book instead of copying it and must not outlive the
// batch that holds it. `details` has to be declared before `value`, which is built from it.
struct Copy {
    const Book &book;
    Json details;
    BookValueState value;
    QList<BookMovement> movements;
    // The reported loan: the first open one, else the newest one.
    std::optional<BookMovement> loan;
    // One instant serves the whole report, so rows written early and late in a long walk are
    // judged against the same time.
    qint64 nowMs;

    Copy(Connection &c, const Book &row, bool withMovements, qint64 now)
        : book(row), details(readableDetails(c, row)), value(details), nowMs(now)
    {
        // Without this data the loan columns and the movement history have nothing to show, so the
        // flag must be set whenever one of them is chosen.
        if (!withMovements)
            return;
        movements = MovementService::forBook(c, row.uuid);
        // Follows the order in which forBook returns the events. With closed, closed, open, the
        // first is picked and then replaced by the third; with closed, closed, the first one
        // stays.
        for (const BookMovement &event : movements) {
            if (event.type() != QLatin1String("loaned"))
                continue;
            if (event.isOpenLoan()) {
                loan = event;
                break;
            }
            if (!loan)
                loan = event;
        }
    }

    // Returns plain text; the CSV or HTML escaping is left to the row writer. An absent optional
    // value becomes blank instead of zero, while Tags and MovementHistory fall back to an empty
    // JSON array.
    QString valueText(Field field) const
    {
        // With a manual value the source and status columns say so, and the URL, observation time
        // and reason go blank, so that automatic evidence does not seem to back the manual amount.
        // AutomaticValue and ValuationEvidence still show the automatic data.
        const bool manual = value.isManual();
        switch (field) {
        case Title: return book.title;
        case Authors: return book.authors;
        case Isbn: return cellText(book.isbn);
        case CopyUuid: return book.uuid;
        case Shelf: return enumName(book.list);
        case NamedShelf: return memberText(details, "shelfName");
        case PhysicalLocation: return memberText(details, "physicalLocation");
        case Tags: {
            const Json *tags = jsonNonNullMember(details, "tags");
            return tags ? dumpJsonQ(*tags) : QStringLiteral("[]");
        }
        case Status: return enumName(book.status);
        case Ownership: return enumName(book.ownershipState);
        case Rating: return decimalText(book.rating);
        case Publisher: return cellText(book.publisher);
        case Published: return cellText(book.publishedDate);
        case Pages: return book.pageCount ? QString::number(*book.pageCount) : QString();
        case Categories: return book.categories;
        case Description: return cellText(book.description);
        case Series: return cellText(book.series);
        case SeriesIndex: return decimalText(book.seriesIndex);
        case Format: return cellText(value.format());
        // Always two decimals, so 7.5 is "7.50"; ratings and series indexes use the shortest form
        // instead.
        case TargetPrice: return book.targetPrice ? QString::number(*book.targetPrice, 'f', 2) : QString();
        case TargetCurrency: return cellText(value.targetCurrency());
        case ManualValue: {
            const std::optional<Money> money = value.manual();
            return money ? money->amount() : QString();
        }
        // Amount and currency are read from the same effective value, so both columns are blank
        // when there is none.
        case EffectiveValue:
        case ValueCurrency: {
            const std::optional<Money> money = value.effective(nowMs);
            if (!money)
                return {};
            return field == EffectiveValue ? money->amount() : money->currency();
        }
        // A gap at any step, be it no valuation, no "automatic" member or one that is not an
        // object, leaves the cell blank. The pointer is used only while the local `valuation` is
        // alive.
        case AutomaticValue: {
            const std::optional<Json> valuation = value.valuation();
            const Json *automatic = valuation ? jsonNonNullMember(*valuation, "automatic") : nullptr;
            return automatic && automatic->is_object() ? memberText(*automatic, "amount") : QString();
        }
        case ValuationEvidence: {
            const std::optional<Json> valuation = value.valuation();
            return valuation ? dumpJsonQ(*valuation) : QString();
        }
        // The stored number is taken as epoch milliseconds; a missing member gives a blank cell.
        case ValueExpires: {
            const std::optional<Json> valuation = value.valuation();
            const Json *expires = valuation ? jsonMember(*valuation, "expiresAt") : nullptr;
            return utcIso(expires ? jsonInteger(*expires) : std::nullopt);
        }
        case ValueSource: return manual ? QStringLiteral("Manual override") : cellText(value.source());
        case ValueSourceUrl: return manual ? QString() : cellText(value.sourceUrl());
        case ValueObserved: return manual ? QString() : utcIso(value.observedAt());
        case ValueStatus: return manual ? QStringLiteral("manual") : value.status(nowMs);
        case ValueReason: return manual ? QString() : value.reason();
        case LoanDestination: return loan ? cellText(loan->destination()) : QString();
        case LoanDate: return loan ? utcIso(loan->eventAt().toMSecsSinceEpoch()) : QString();
        case LoanDue: return loan ? utcIso(loan->dueAt()) : QString();
        case LoanReturned: return loan ? utcIso(loan->returnedAt()) : QString();
        // Lists every loaded movement, not just the loans, as one JSON array in a single cell.
        case MovementHistory: {
            Json list = Json::array();
            for (const BookMovement &event : movements)
                list.push_back(event.record());
            return dumpJsonQ(list);
        }
        case Notes: return cellText(book.notes);
        case Added: return utcIso(book.createdAt);
        case Updated: return utcIso(book.updatedAt);
        case Acquired: return utcIso(book.acquiredAt);
        case ReadingStarted: return utcIso(book.readingStartedAt);
        case ReadingFinished: return utcIso(book.readingFinishedAt);
        case CoverUrl: return cellText(book.coverUrl);
        // Named so that the switch covers every enumerator; without a default, the compiler can
        // warn when a new field has no case.
        case FieldCount: break;
        }
        return {};
    }
};

// --- output forms --------------------------------------------------------------------------

// Spreadsheets drop blanks at a cell's edges unless it is quoted.
void appendCsvCell(QString &out, const QString &cell)
{
    // Emptiness is tested before front() and back(), which need at least one character.
    const bool quote = cell.contains(QLatin1Char(',')) || cell.contains(QLatin1Char('"')) ||
                       cell.contains(QLatin1Char('\r')) || cell.contains(QLatin1Char('\n')) ||
                       (!cell.isEmpty() && (isTrimmable(cell.front().unicode()) || isTrimmable(cell.back().unicode())));
    if (!quote) {
        out += cell;
        return;
    }
    // Inner quotes are doubled: the cell a"b is written as "a""b". Line breaks inside the cell are
    // kept as they are.
    out += QLatin1Char('"');
    for (const QChar ch : cell) {
        if (ch == QLatin1Char('"'))
            out += QLatin1Char('"');
        out += ch;
    }
    out += QLatin1Char('"');
}

void appendCsvRecord(QString &out, const QStringList &cells)
{
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i)
            out += QLatin1Char(',');
        appendCsvCell(out, cells[i]);
    }
    // Every record ends this way, the header and the last one included.
    out += QStringLiteral("\r\n");
}

// Element content only: nothing from the data goes into an attribute.
void appendEscaped(QString &out, const QString &text)
{
    for (const QChar ch : text) {
        switch (ch.unicode()) {
        case '&': out += QStringLiteral("&amp;"); break;
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        default: out += ch;
        }
    }
}

// Ends right after the heading, so appendReportHeader continues inside the body and walk writes
// the closing tags. The styles are inline, which keeps the report a single file. In print, the
// header row repeats on each page, rows and appendix sections are kept whole where possible, and
// the h2 rule starts the appendix on a new page.
const char kHtmlHead[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Veltrane inventory</title>
<style>
body { font: 14px Georgia, serif; line-height: 1.5; margin: 24px; color: #172238; }
table { border-collapse: collapse; width: 100%; table-layout: fixed; }
td, th { border-bottom: 1px solid #ccd2dc; padding: 8px; text-align: left; white-space: pre-wrap; overflow-wrap: anywhere; }
th { background: #eef1f5; }
dl { display: grid; grid-template-columns: minmax(120px,1fr) 3fr; gap: 4px 16px; }
dt { font-weight: bold; }
dd { margin: 0; white-space: pre-wrap; overflow-wrap: anywhere; }
.copy { border-top: 1px solid #ccd2dc; padding: 12px 0; }
@media print {
thead { display: table-header-group; }
tr, .copy { break-inside: avoid; }
body { margin: 0; font-size: 9pt; }
h2 { break-before: page; }
}
</style>
</head>
<body>
<h1>Veltrane inventory</h1>
)";

// --- the walk --------------------------------------------------------------------------------

// The still-current flag: the interface thread answers the caller's check
// into it; the worker only reads it and asks for a fresh answer.
struct CurrentFlag {
    // Called and cleared on the interface thread only; the worker holds the flag but leaves this
    // member alone.
    std::function<bool()> check;
    std::atomic<bool> current{true};
    // Set when writeDatabaseReport is done. A notice still waiting in the event queue then returns
    // early instead of calling the emptied function.
    std::atomic<bool> ended{false};
    // True while a question is queued, so that fast pages cannot pile up events for the interface
    // thread.
    std::atomic<bool> asked{false};

    // On the interface thread. Once false it stays false.
    void refresh()
    {
        if (ended.load() || !current.load())
            return;
        bool answer = false;
        try {
            answer = check();
        } catch (...) {
            // A check that throws counts as a no, since nothing confirms that the library is still
            // the active one.
            answer = false;
        }
        if (!answer)
            current = false;
    }

    // From the worker: a page is done; one question at a time is queued.
    static void notice(const std::shared_ptr<CurrentFlag> &self)
    {
        QCoreApplication *app = QCoreApplication::instance();
        // exchange() returns the earlier value: the first caller sees false and queues the
        // question, later callers see true and leave.
        if (!app || self->asked.exchange(true))
            return;
        QMetaObject::invokeMethod(
            app,
            [self] {
                // Cleared before the check runs, so a page that ends during it can queue a new
                // question. The captured shared_ptr keeps the flag alive even if the report has
                // ended by then.
                self->asked = false;
                self->refresh();
            },
            Qt::QueuedConnection);
    }
};

// Everything the worker needs, fixed before the transaction starts and read-only during the walk,
// apart from the shared flag.
struct Plan {
    QString file;
    QList<Field> chosen;
    QList<Field> table;
    // The chosen fields that are not in the table. When this is empty, no side file is opened and
    // the page has no appendix.
    QList<Field> appendix;
    bool html = false;
    InventoryReportScope scope = InventoryReportScope::all;
    // Unset means all live books; set but empty means no books at all, which gives a report of
    // zero copies.
    std::optional<QList<qint64>> ids;
    bool withMovements = false;
    qint64 nowMs = 0;
    QString generated;
    std::shared_ptr<CurrentFlag> flag;

    QString sideFile() const { return file + QStringLiteral(".appendix.tmp"); }
};

// The report file and its side file: both closed and removed unless the
// report was completed; the side file removed in any case.
class ReportFiles {
public:
    explicit ReportFiles(const Plan &plan) : m_report(plan.file), m_side(plan.sideFile()) {}
    // Apart from the constructor, so that a failure here still cleans up.
    void open(bool withSide)
    {
        if (!m_report.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileSystemError(kWriteFailed);
        // Marks the file as ours to delete. If opening failed, the destructor leaves whatever is
        // at that path alone.
        m_opened = true;
        // Opened for reading too, because copySide reads the text back through the same handle.
        if (withSide && !m_side.open(QIODevice::ReadWrite | QIODevice::Truncate))
            throw FileSystemError(kWriteFailed);
    }
    ~ReportFiles()
    {
        // Closed before removal because some platforms refuse to delete an open file. If no side
        // file was made, the failed removal is ignored.
        m_side.close();
        QFile::remove(m_side.fileName());
        if (!m_kept) {
            m_report.close();
            if (m_opened)
                QFile::remove(m_report.fileName());
        }
    }
    ReportFiles(const ReportFiles &) = delete;
    ReportFiles &operator=(const ReportFiles &) = delete;

    bool hasSide() const { return m_side.isOpen(); }

    void write(QString &text) { append(m_report, text); }
    void writeSide(QString &text) { append(m_side, text); }

    void flush()
    {
        // QFile buffers its writes, so a full disk may show only here; flushing after each page
        // ends the walk early instead of at its end.
        if (!m_report.flush() || (m_side.isOpen() && !m_side.flush()))
            throw FileSystemError(kWriteFailed);
    }

    // Copies the side file's bytes to the end of the report, checking
    // `stillCurrent` before each piece.
    template <typename Check>
    void copySide(Check &&stillCurrent)
    {
        // Writing left the position at the end of the side file, so reading has to start over from
        // the front.
        if (!m_side.seek(0))
            throw FileSystemError(kWriteFailed);
        for (;;) {
            stillCurrent();
            const QByteArray chunk = m_side.read(kCopyChunk);
            // An empty piece can mean the end or a read error, and atEnd() tells them apart. A
            // side file of 150,000 bytes arrives as 65,536, 65,536 and 18,928 bytes, then an empty
            // piece.
            if (chunk.isEmpty()) {
                if (!m_side.atEnd())
                    throw FileSystemError(kWriteFailed);
                return;
            }
            if (m_report.write(chunk) != chunk.size())
                throw FileSystemError(kWriteFailed);
        }
    }

    void finish()
    {
        // The order matters: flush() throws if bytes are left unwritten, close() reports failure
        // only through error(), and m_kept is set last, so a failure at any step still lets the
        // destructor delete the report.
        flush();
        m_report.close();
        if (m_report.error() != QFileDevice::NoError)
            throw FileSystemError(kWriteFailed);
        m_kept = true;
    }

private:
    static void append(QFile &file, QString &text)
    {
        if (text.isEmpty())
            return;
        const QByteArray bytes = text.toUtf8();
        // A failed write returns -1 and a short one a smaller count; both differ from the size.
        if (file.write(bytes) != bytes.size())
            throw FileSystemError(kWriteFailed);
        // Emptied only after a complete write, so the caller can fill the same string for the next
        // page without writing text twice.
        text.clear();
    }

    QFile m_report;
    QFile m_side;
    bool m_opened = false;
    bool m_kept = false;
};

// What the report's closing line counts: the copies written, and of the
// owned ones, those with a current value and their sum.
struct ReportTotals {
    int written = 0;
    qint64 owned = 0;
    qint64 valued = 0;
    // Summed in whole cents, which avoids the rounding drift of adding fractions.
    qint64 cents = 0;

    void count(const Book &book, const Copy &copy, qint64 nowMs)
    {
        // Counts every copy in the report, owned or not. A wishlist copy raises only this number,
        // a loaned library copy is also owned, and it is valued as well only if it has an
        // effective value.
        ++written;
        if (book.list != BookList::library ||
            (book.ownershipState != OwnershipState::active && book.ownershipState != OwnershipState::loaned))
            return;
        ++owned;
        if (const std::optional<Money> money = copy.value.effective(nowMs)) {
            ++valued;
            cents += money->cents();
        }
    }
};

// The page's head and the table's header row, or the CSV header.
void appendReportHeader(QString &out, const Plan &plan)
{
    if (!plan.html) {
        QStringList header;
        for (const Field field : plan.chosen)
            header.append(ExportService::fieldNames()[field]);
        appendCsvRecord(out, header);
        return;
    }
    out += QLatin1String(kHtmlHead);
    out += QStringLiteral("<p>Generated ");
    appendEscaped(out, plan.generated);
    out += QStringLiteral(". This report is not a recovery backup. Open in a browser and use Print to print or "
                          "save as PDF.</p>\n<table>\n<thead><tr>");
    // The columns come from `table`, which can hold identity fields nobody chose. The table body
    // opened below is closed by appendReportTotals.
    for (const Field field : plan.table) {
        out += QStringLiteral("<th>");
        appendEscaped(out, ExportService::fieldNames()[field]);
        out += QStringLiteral("</th>");
    }
    out += QStringLiteral("</tr></thead>\n<tbody>\n");
}

// One copy's CSV record, or its table row and (with a side file) its
// section of the appendix. `cells` is the caller's, kept between rows.
void appendReportRow(QString &out, QString *side, QStringList &cells, const Plan &plan, const Book &book,
                     const Copy &copy)
{
    if (!plan.html) {
        cells.clear();
        // The formula guard comes before the CSV quoting, so its apostrophe ends up inside the
        // quotes. HTML cells do not get it.
        for (const Field field : plan.chosen)
            cells.append(ExportService::spreadsheetSafe(copy.valueText(field)));
        appendCsvRecord(out, cells);
        return;
    }
    out += QStringLiteral("<tr>");
    for (const Field field : plan.table) {
        out += QStringLiteral("<td>");
        appendEscaped(out, copy.valueText(field));
        out += QStringLiteral("</td>");
    }
    out += QStringLiteral("</tr>\n");
    // Without a side file the table already shows every chosen field.
    if (!side)
        return;
    *side += QStringLiteral("<section class=\"copy\"><h3>");
    appendEscaped(*side, book.title + QStringLiteral(" — ") + book.uuid);
    *side += QStringLiteral("</h3><dl>");
    // Blank values are listed too, so each copy's section has the same entries.
    for (const Field field : plan.appendix) {
        *side += QStringLiteral("<dt>");
        appendEscaped(*side, ExportService::fieldNames()[field]);
        *side += QStringLiteral("</dt><dd>");
        appendEscaped(*side, copy.valueText(field));
        *side += QStringLiteral("</dd>");
    }
    *side += QStringLiteral("</dl></section>\n");
}

// The table's end and the closing line with the totals.
void appendReportTotals(QString &out, const Plan &plan, const ReportTotals &totals)
{
    // Printing `valued` beside `owned` shows how much of the total is known: with 9 owned, 7
    // valued and 12345 cents it reads "7 of 9 owned copies" and "USD 123.45".
    out += QStringLiteral("</tbody>\n</table>\n<p><strong>") + QString::number(totals.written) +
           QStringLiteral(" copies reported.</strong> Scope: ");
    appendEscaped(out, longScopeLabel(plan.scope));
    out += QStringLiteral(". ") + QString::number(totals.valued) + QStringLiteral(" of ") +
           QString::number(totals.owned) + QStringLiteral(" owned copies have a current value. Known owned total: USD ") +
           exportCentsText(totals.cents) +
           QStringLiteral(". Unknown values are blank, not zero. Wishlist and previously owned copies are "
                          "excluded from totals. Manual overrides take priority; automatic values describe "
                          "same-edition replacement cost.</p>\n");
}

// Returns the number of copies written. Every exception passes through the destructor of `files`,
// so a partial report is deleted and only a run that reaches finish() leaves a file. Row text is
// written out after each batch, so memory use does not grow with the report's length.
int walk(Connection &c, const Plan &plan)
{
    ReportFiles files(plan);
    files.open(plan.html && !plan.appendix.isEmpty());
    const auto stillCurrent = [&plan] {
        if (!plan.flag->current.load())
            throw StateError(kChangedDuring);
    };

    QString out;
    QString side;
    appendReportHeader(out, plan);
    // The header is written even if no copy follows; the result is then 0, which
    // exportDatabaseAndShare turns into an error.
    files.write(out);

    ReportTotals totals;
    QStringList cells;
    const auto page = [&](const QList<Book> &batch) {
        for (const Book &book : batch) {
            // The scope is applied after loading, so a batch may add few rows or none while the
            // walk still moves on.
            if (!plan.scope.includes(book))
                continue;
            const Copy copy(c, book, plan.withMovements, plan.nowMs);
            totals.count(book, copy, plan.nowMs);
            appendReportRow(out, files.hasSide() ? &side : nullptr, cells, plan, book, copy);
        }
        files.write(out);
        files.writeSide(side);
        files.flush();
        // The question is only queued, so the test right after it usually sees an earlier answer.
        // A change may thus stop the walk a page or more later, and writeDatabaseReport asks once
        // more at the end.
        CurrentFlag::notice(plan.flag);
        stillCurrent();
    };

    if (!plan.ids) {
        // The last id of each batch is the starting point of the next: after a batch ending in id
        // 250, books after 250 are requested. An empty batch ends the walk.
        qint64 lastId = 0;
        for (;;) {
            stillCurrent();
            const QList<Book> batch = BookRepository::liveBatchAfter(c, lastId);
            if (batch.isEmpty())
                break;
            lastId = batch.last().id;
            page(batch);
        }
    } else {
        const QList<qint64> &ids = *plan.ids;
        // mid() stops at the end of the list, so the last slice may be shorter than the batch
        // size.
        for (qsizetype from = 0; from < ids.size(); from += BookRepository::kBatchSize) {
            stillCurrent();
            const QList<Book> batch = BookRepository::getSelected(c, ids.mid(from, BookRepository::kBatchSize));
            // Unlike in the other branch, an empty result does not end the loop: the ids of this
            // slice may have no book while later slices still find some.
            if (!batch.isEmpty())
                page(batch);
        }
    }

    if (plan.html) {
        appendReportTotals(out, plan, totals);
        if (files.hasSide()) {
            out += QStringLiteral("<h2>Detail appendix</h2>\n");
            // copySide writes straight to the report, so the totals and the heading must reach the
            // file first or they would land behind the appendix.
            files.write(out);
            files.copySide(stillCurrent);
        }
        out += QStringLiteral("</body>\n</html>\n");
        files.write(out);
    }
    files.finish();
    return totals.written;
}

} // namespace

// These texts are both the column headings and the names callers pass in `fields`, so renaming one
// changes which requests match. The "Loan " prefix also decides whether movements are loaded. The
// list is built once, on first use, which C++ guards between threads, and is read by the interface
// thread and the worker.
const QStringList &ExportService::fieldNames()
{
    static const QStringList names{
        QStringLiteral("Title"), QStringLiteral("Authors"), QStringLiteral("ISBN"), QStringLiteral("Copy UUID"),
        QStringLiteral("Shelf"), QStringLiteral("Named shelf"), QStringLiteral("Physical location"),
        QStringLiteral("Tags"), QStringLiteral("Status"), QStringLiteral("Ownership"), QStringLiteral("Rating"),
        QStringLiteral("Publisher"), QStringLiteral("Published"), QStringLiteral("Pages"),
        QStringLiteral("Categories"), QStringLiteral("Description"), QStringLiteral("Series"),
        QStringLiteral("Series index"), QStringLiteral("Format"), QStringLiteral("Target price"),
        QStringLiteral("Target currency"), QStringLiteral("Manual value"), QStringLiteral("Effective value"),
        QStringLiteral("Automatic value"), QStringLiteral("Valuation evidence"), QStringLiteral("Value expires"),
        QStringLiteral("Value currency"), QStringLiteral("Value source"), QStringLiteral("Value source URL"),
        QStringLiteral("Value observed"), QStringLiteral("Value status"), QStringLiteral("Value reason"),
        QStringLiteral("Loan destination"), QStringLiteral("Loan date"), QStringLiteral("Loan due"),
        QStringLiteral("Loan returned"), QStringLiteral("Movement history"), QStringLiteral("Notes"),
        QStringLiteral("Added"), QStringLiteral("Updated"), QStringLiteral("Acquired"),
        QStringLiteral("Reading started"), QStringLiteral("Reading finished"), QStringLiteral("Cover URL"),
    };
    // Counts the enum and not the list above, so the list's length and order have to be kept in
    // step by hand.
    static_assert(FieldCount == 44);
    return names;
}

QString ExportService::scopeLabel(InventoryReportScope scope)
{
    return longScopeLabel(scope);
}

ExportService::ExportService(Clock clock) : m_clock(std::move(clock)) {}

// Microseconds since the epoch. A clock given to the constructor replaces the system time, which
// makes the report's time and file name repeatable.
qint64 ExportService::nowMicros() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Puts an apostrophe before text that a spreadsheet might run as a formula and otherwise leaves it
// unchanged. "-5" becomes "'-5", while "a=b" stays as it is.
QString ExportService::spreadsheetSafe(const QString &text)
{
    if (text.isEmpty())
        return text;
    const QChar first = text.front();
    // A leading tab or line break gets the apostrophe whatever follows it.
    if (first == QLatin1Char('\t') || first == QLatin1Char('\r') || first == QLatin1Char('\n'))
        return QLatin1Char('\'') + text;
    // Every blank of the guard's set lies in the basic plane.
    qsizetype i = 0;
    // Blanks are skipped only for the test, so "  =A1" is caught and keeps its spaces. Text made
    // up of blanks runs to the end and is returned unchanged.
    while (i < text.size() && isTrimmable(text[i].unicode()))
        ++i;
    if (i < text.size()) {
        const QChar lead = text[i];
        if (lead == QLatin1Char('=') || lead == QLatin1Char('+') || lead == QLatin1Char('@') ||
            lead == QLatin1Char('-'))
            return QLatin1Char('\'') + text;
    }
    return text;
}

QCoro::Task<int> ExportService::writeDatabaseReport(std::shared_ptr<AppDatabase> database, QString file,
                                                    QStringList fields, std::function<bool()> isCurrent, bool html,
                                                    InventoryReportScope scope,
                                                    std::optional<QSet<qint64>> selectedIds) const
{
    Plan plan;
    // Walking the enum puts the fields in report order: "Notes", "Title" and an unknown name give
    // Title, Notes. Duplicates add nothing and unknown names are ignored.
    for (int i = 0; i < FieldCount; ++i)
        if (fields.contains(fieldNames()[i]))
            plan.chosen.append(Field(i));
    if (plan.chosen.isEmpty())
        throw FormatError(kNoFields);
    if (!database)
        throw StateError(kChangedDuring);

    // Choosing Title, Authors, ISBN, Shelf, Status and Notes puts Title, Authors and Status in
    // front, then the four identity columns; ISBN and Notes go to the appendix.
    if (html) {
        for (const Field field : plan.chosen)
            if (plan.table.size() < kCompactMax && isCompact(field))
                plan.table.append(field);
        // With no preferred field chosen, the first three other fields lead the table. If only
        // identity fields were chosen, they form the table alone.
        if (plan.table.isEmpty())
            for (const Field field : plan.chosen)
                if (plan.table.size() < kCompactMax && !isIdentity(field))
                    plan.table.append(field);
        for (const Field field : kIdentityFields)
            plan.table.append(field);
        for (const Field field : plan.chosen)
            if (!plan.table.contains(field))
                plan.appendix.append(field);
    }
    plan.file = std::move(file);
    plan.html = html;
    plan.scope = scope;
    if (selectedIds) {
        QList<qint64> ids(selectedIds->begin(), selectedIds->end());
        // A QSet has no dependable order; sorting makes the slices the same from run to run.
        std::sort(ids.begin(), ids.end());
        plan.ids = std::move(ids);
    }
    // Movements cost a lookup for each copy, so they are loaded only when a chosen column shows
    // them.
    plan.withMovements = std::any_of(plan.chosen.cbegin(), plan.chosen.cend(), [](Field field) {
        return field == MovementHistory || fieldNames()[field].startsWith(QStringLiteral("Loan "));
    });
    const qint64 micros = nowMicros();
    plan.nowMs = micros / 1000;
    plan.generated = utcIso(plan.nowMs);
    // The millisecond text lacks the last three digits, so they go in before the Z: with 456 left
    // over, ".123Z" becomes ".123456Z", and 7 is padded to "007".
    if (const qint64 rest = micros % 1000)
        plan.generated.insert(plan.generated.size() - 1, QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0')));

    plan.flag = std::make_shared<CurrentFlag>();
    // A caller that gives no check is treated as always current.
    plan.flag->check = isCurrent ? isCurrent : [] { return true; };
    // Asked once before the work starts, so a library that has already changed stops the walk at
    // its first test.
    plan.flag->refresh();
    QTimer timer;
    timer.setInterval(kCheckIntervalMs);
    // A separate handle, because `plan` is moved into the transaction below; `path` is kept for
    // the same reason.
    const std::shared_ptr<CurrentFlag> flag = plan.flag;
    QObject::connect(&timer, &QTimer::timeout, [flag] { flag->refresh(); });
    timer.start();
    // A destructor, so that the check is dropped on every way out, also when the awaited
    // transaction throws. The flag itself may live on in a queued notice.
    struct EndFlag {
        std::shared_ptr<CurrentFlag> flag;
        // The check names interface-thread things: it goes here, never on the worker.
        ~EndFlag()
        {
            flag->ended = true;
            flag->check = {};
        }
    } endFlag{flag};

    const QString path = plan.file;
    // Captures nothing and gets the plan as an argument, so the worker holds no reference into
    // this coroutine's frame.
    const auto job = [](Connection &c, const Plan &plan) { return walk(c, plan); };
    QCoro::Task<int> task = toTask(database->transaction(job, std::move(plan)));
    const int written = co_await std::move(task);
    timer.stop();
    // Asks the caller directly, since the library may have changed after the last page. The walk
    // has already kept its file by now, so it must be removed here.
    if (!(isCurrent ? isCurrent() : true)) {
        QFile::remove(path);
        throw StateError(kChangedDuring);
    }
    co_return written;
}

QCoro::Task<void> ExportService::exportDatabaseAndShare(DialogHost *ui, std::shared_ptr<AppDatabase> database,
                                                        QStringList fields, std::function<bool()> isCurrent,
                                                        bool html, InventoryReportScope scope, QRectF origin,
                                                        std::optional<QSet<qint64>> selectedIds) const
{
    // The host may be destroyed while the report is being written; the QPointer then turns null
    // instead of dangling.
    const QPointer<DialogHost> host(ui);
    // The time in microseconds keeps the names of separate exports apart.
    const QString name = QStringLiteral("veltrane_inventory_") + QString::number(nowMicros()) +
                         (html ? QStringLiteral(".html") : QStringLiteral(".csv"));
    const QString path = QDir(temporaryDirectory()).filePath(name);
    QCoro::Task<int> task = writeDatabaseReport(std::move(database), path, std::move(fields), isCurrent, html, scope,
                                                std::move(selectedIds));
    const int written = co_await std::move(task);
    // The file exists even with no copies in it, so it is removed before the error is thrown.
    if (written == 0) {
        QFile::remove(path);
        throw StateError(kNothing);
    }
    // Checked again after the wait. A vanished host ends the same way, as there is nothing left to
    // show the dialog.
    if ((isCurrent && !isCurrent()) || !host) {
        QFile::remove(path);
        throw StateError(kChangedAfter);
    }
    ShareRequest request;
    request.text = QStringLiteral("Velt inventory (") + QString::number(written) + QStringLiteral(" copies)");
    request.subject = QStringLiteral("Veltrane inventory");
    request.files = {path};
    request.mimeTypes = {html ? QStringLiteral("text/html") : QStringLiteral("text/csv")};
    request.origin = origin;
    request.offerSave = true;
    ShareOutcome shared;
    try {
        QCoro::Task<ShareOutcome> sharing = host->share(std::move(request));
        shared = co_await std::move(sharing);
    } catch (...) {
        // Nobody else holds the file.
        QFile::remove(path);
        throw;
    }
    // When nothing was saved, the temporary file stays in place, because a share sheet may still
    // be reading it.
    if (shared.savedTo) {
        // The saved copy is the report; no sheet reads the temporary one.
        QFile::remove(path);
        // The host may have gone while the dialog was open; the report is saved all the same and
        // only the notice is skipped.
        if (host)
            host->showNotice(QStringLiteral("Report saved to %1").arg(*shared.savedTo));
    }
}

} // namespace veltrane
