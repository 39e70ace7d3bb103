#pragma once

// The inventory report: one line per copy with the fields the user chose,
// as a spreadsheet CSV or as a printable HTML page (a compact table, a value
// summary and a detail appendix), handed to the share sheet. A report is no
// backup: nothing reads it back.
//
// One consistent read: the whole walk is one transaction job on the
// database's worker, written with the synchronous forms, so no write lands
// between two pages. The caller's still-current check belongs to the
// interface thread; while the job runs, the interface thread answers it into
// an atomic flag (on every page's notice and on a short timer) and the walk
// reads that flag before and after each page, so the interface never waits
// for the worker nor the worker for the interface. Both files are flushed
// after each page; the appendix goes to a side file in the same pass and is
// copied in after the summary, so no second walk is needed.

#include "data/reports/inventory_report_scope.h"

#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoroFwd>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class DialogHost;

class ExportService {
public:
    // Microseconds since the epoch; the file name and the "Generated" line
    // come from it, and values expire against it.
    using Clock = std::function<qint64()>;

    // The report fields in report order; a column's header is its name.
    static const QStringList &fieldNames();

    // A scope's name in the report's summary ("Currently owned Library").
    static QString scopeLabel(InventoryReportScope scope);

    // The system clock unless a test gives one.
    explicit ExportService(Clock clock = {});

    // Writes the report of `database` to a new file in the temporary
    // directory and hands it to the share sheet of `ui`, placed at `origin`.
    // StateError "Nothing to export yet." when no copy was written, "The
    // active library changed." when `isCurrent` turned false after writing;
    // the file is deleted in both cases.
    QCoro::Task<void> exportDatabaseAndShare(DialogHost *ui, std::shared_ptr<AppDatabase> database, QStringList fields,
                                             std::function<bool()> isCurrent, bool html,
                                             InventoryReportScope scope, QRectF origin,
                                             std::optional<QSet<qint64>> selectedIds) const;

    // Writes the report into `file` and gives the number of copies written.
    // FormatError "Select at least one report field." before any file is
    // opened when no known field is chosen; StateError "The active library
    // changed. Create the report again." when `isCurrent` answers false
    // during or right after the walk. On any failure neither the report nor
    // its side file is left behind.
    QCoro::Task<int> writeDatabaseReport(std::shared_ptr<AppDatabase> database, QString file, QStringList fields,
                                         std::function<bool()> isCurrent, bool html, InventoryReportScope scope,
                                         std::optional<QSet<qint64>> selectedIds) const;

    // The spreadsheet guard: a text whose first non-blank character is one of
    // = + @ - (blank as trimText counts it, so a no-break space hides
    // nothing), or whose first character is a tab, CR or LF, gets a leading
    // "'" so no spreadsheet takes it for a formula.
    static QString spreadsheetSafe(const QString &text);

private:
    qint64 nowMicros() const;

    Clock m_clock;
};

} // namespace veltrane
