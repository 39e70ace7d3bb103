#pragma once

// The shelf screen's selection mode and what it runs over the selected
// copies: the bulk actions with their confirmations and progress, the Undo
// of an organize run, the review of the selection and the report export.
// The screen owns it, tells it the page on screen and the list, and says
// when the library changed; it marks the grid's cards and gives them their
// details. Every step after a wait checks that the screen is still shown
// and that the library it started with is still the open one.

#include "data/models/book.h"
#include "features/shelf/shelf_selection.h"
#include "screen/screen_model.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <atomic>
#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class BookGridModel;
class LibrarySession;

// Its context is the screen's.
class ShelfBulkRun : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The shelf screen makes its own.")

    Q_PROPERTY(bool selecting READ selecting NOTIFY changed)
    // The first entry of the menu "More": "Select books" or "Clear selection".
    Q_PROPERTY(QString selectMenuLabel READ selectMenuLabel NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(QString selectionText READ selectionText NOTIFY changed)
    // Empty when every selected copy is on the page (or a run writes).
    Q_PROPERTY(QString outsideText READ outsideText NOTIFY changed)
    // A bulk run is writing.
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
    // "Preparing selected copies…" shows.
    Q_PROPERTY(bool preparingShown READ preparingShown NOTIFY changed)
    Q_PROPERTY(qint64 doneCount READ doneCount NOTIFY changed)
    Q_PROPERTY(qint64 totalCount READ totalCount NOTIFY changed)
    Q_PROPERTY(bool cancelRequested READ cancelRequested NOTIFY changed)
    // [{action, label}] of the menu "Actions".
    Q_PROPERTY(QVariantList actionEntries READ actionEntries NOTIFY listChanged)
    Q_PROPERTY(bool actionsEnabled READ actionsEnabled NOTIFY changed)
    Q_PROPERTY(bool reviewEnabled READ reviewEnabled NOTIFY changed)
    Q_PROPERTY(bool reportEnabled READ reportEnabled NOTIFY changed)
    // A report export is in progress, and whether its cancel was asked for.
    Q_PROPERTY(bool reporting READ reporting NOTIFY changed)
    Q_PROPERTY(bool reportCancelling READ reportCancelling NOTIFY changed)

public:
    // `grid` shows the screen's page and outlives the run (both belong to
    // the screen).
    explicit ShelfBulkRun(BookGridModel *grid, QObject *parent = nullptr);
    ~ShelfBulkRun() override;

    // --- what the screen tells ---------------------------------------------------
    void setList(BookList list);
    // The copies of the page on screen (none while no page shows), after
    // each build of the page area.
    void setPage(QList<Book> books);
    // Another library (or none) is open, or the open one is not settled:
    // every wait started before gives up, and a run and a report stop.
    void libraryChanged();
    // Empties the selection, even during a run: it named the copies of a
    // library no longer shown.
    void forgetSelection();

    const ShelfSelection &selection() const { return m_selection; }
    bool selecting() const { return m_selection.active(); }
    QString selectMenuLabel() const;
    int selectedCount() const { return int(m_selection.ids().size()); }
    QString selectionText() const { return m_selection.statusText(); }
    QString outsideText() const { return m_selection.outsideText(pageIds()); }
    bool running() const { return m_selection.running; }
    bool preparing() const { return m_selection.preparing; }
    bool preparingShown() const { return m_selection.preparing && !m_selection.running; }
    qint64 doneCount() const { return m_selection.done; }
    qint64 totalCount() const { return m_selection.total; }
    bool cancelRequested() const { return m_selection.bulkCancel; }
    QVariantList actionEntries() const { return bulk::menuEntries(m_list); }
    bool actionsEnabled() const { return !running() && !m_selection.empty(); }
    bool reviewEnabled() const { return !running() && !m_selection.empty(); }
    bool reportEnabled() const { return !running() && !reporting() && !m_selection.empty(); }
    bool reporting() const { return m_selection.reporting; }
    bool reportCancelling() const { return m_selection.reportCancel; }
    // The copy details of the page on screen while selecting (by copy id);
    // empty while they load.
    const QHash<qint64, QVariantMap> &visibleDetails() const { return m_visibleDetails; }

    // --- actions ------------------------------------------------------------------
    // The menu entry: enters selection mode, or leaves it and empties it.
    Q_INVOKABLE void toggleSelectionMode();
    Q_INVOKABLE void clearSelection();
    Q_INVOKABLE void toggleSelected(qint64 id);
    Q_INVOKABLE void selectVisible();
    // "Cancel remaining": the run stops before its next copy.
    Q_INVOKABLE void cancelRemaining();
    // One bulk action by its menu name over the selected copies (see
    // bulk::actionNamed).
    Q_INVOKABLE void runBulk(const QString &action);
    // The review of an organize run's receipt, then its undo.
    Q_INVOKABLE void undoOrganization(const QString &receiptId);
    Q_INVOKABLE void reviewSelected();
    // "Report selected": the report options, then the report to the share
    // sheet placed at `origin`.
    Q_INVOKABLE void exportReport(const QRectF &origin);
    Q_INVOKABLE void cancelReport();

signals:
    void changed();
    void listChanged();
    // A run started or ended: the screen's paging waits for it.
    void runningChanged();

private:
    // What a run acts on, read and confirmed before it writes.
    struct Prepared;
    // What a move or status run came to: whether it wrote a copy, and
    // whether a patch failed (which ends it).
    struct Written {
        bool wrote = false;
        bool failed = false;
    };

    QCoro::Task<void> _runBulk(BulkAction action);
    QCoro::Task<void> _runBulkLoaded(BulkAction action);
    // Loads the selected copies (and, to organize, their details), asks for
    // the organization and the confirmations; none when the action stops.
    QCoro::Task<std::optional<Prepared>> _prepare(BulkAction action, LibrarySession session, quint64 generation);
    // The writes of a run, each copy in its own transaction (see runQueued).
    QCoro::Task<Written> _writePatches(BulkAction action, LibrarySession session, quint64 generation,
                                    const Prepared &prepared);
    QCoro::Task<void> _writeOrganization(LibrarySession session, quint64 generation, const Prepared &prepared);
    QCoro::Task<void> _undoOrganization(QString receiptId);
    QCoro::Task<void> _reviewSelected();
    QCoro::Task<void> _exportReport(QRectF origin);
    QCoro::Task<void> _loadVisibleDetails(quint64 token, std::shared_ptr<AppDatabase> database, QList<Book> books);

    QList<qint64> pageIds() const;
    // After any change of the selection: the grid's marks and the bar.
    void selectionUpdated();
    // Reads the details of the page on screen in selection mode; drops them
    // otherwise. `delivered`: the page came anew, perhaps after a write.
    void followVisibleDetails(bool delivered = false);
    void setRunning(bool running);
    // A copy of the run was written (or needed no change): it leaves the
    // selection. The bar and the grid's marks follow at most every
    // kProgressMs, since each change of them is a frame of the whole window.
    void copyDone(const Book &book);
    void showProgress();
    // A message that goes by itself.
    void notify(const QString &text) const;

    // True while the generation is the current one, the active library
    // scope stands with a library and the session's library is still the
    // open one.
    bool stillCurrent(const LibrarySession &session, quint64 generation) const;

    BookGridModel *const m_grid;
    BookList m_list = BookList::library;
    QList<Book> m_pageBooks;
    quint64 m_generation = 0;
    ShelfSelection m_selection;
    // The details of the page on screen: read for the page of m_detailsPage
    // under m_detailsToken, read again when the page is delivered anew (or,
    // m_detailsStale, once a run that wrote ends), dropped when the page or
    // the mode changes.
    QHash<qint64, QVariantMap> m_visibleDetails;
    quint64 m_detailsToken = 0;
    QList<qint64> m_detailsPage;
    bool m_detailsStale = false;
    std::weak_ptr<AppDatabase> m_detailsDatabase;
    // Read by the run's transactions on the database's connection, before
    // each copy and inside an organize write: set by "Cancel remaining", a
    // library change, the end of the screen, or the run's own stop, so the
    // copies already queued write nothing more.
    std::shared_ptr<std::atomic<bool>> m_runStop;
    QElapsedTimer m_progressShown;
    QTimer m_progressTimer;
};

} // namespace veltrane
