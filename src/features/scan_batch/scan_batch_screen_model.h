#pragma once

// The batch scan queue screen: lists the open library's queued ISBNs and
// processes the open ones one after the other (lookup, then a save without
// duplicates), recording the result on each item.
//
// A run belongs to the generation it started with: Pause, a library switch
// and the screen's end raise the generation, and the run stops at its next
// check. An item whose lookup was running when that happened goes back to
// "pending" with "Paused before save"; items not reached stay as they were.
// A store write that fails ends the run the same way a stop does, so the
// buttons never stay disabled.

#include "data/lookup/scan_batch_store.h"
#include "screen/library_change.h"
#include "screen/screen_model.h"

#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

class ScanBatchScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // The queue stream: loading until its first list, failed when it could
    // not be read.
    Q_PROPERTY(bool loading READ loading NOTIFY itemsChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY itemsChanged)
    // [{id, isbnLine, pill, tone ("muted", "secondary", "error", "primary"),
    //   listLine, message (empty when none shown), bookId (-1 when none),
    //   canRetry, canRemove}] in queue order.
    Q_PROPERTY(QVariantList items READ itemList NOTIFY itemsChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    // Empty when none.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

public:
    explicit ScanBatchScreenModel(QObject *parent = nullptr);
    ~ScanBatchScreenModel() override;

    bool loading() const;
    bool failed() const;
    // The items as the stream gave them last.
    QList<ScanBatchItem> items() const;
    QVariantList itemList() const;
    bool running() const { return m_running; }
    const QString &notice() const { return m_notice; }
    quint64 generation() const { return m_generation; }

    // "Pending" label and tone of a status ("Added" for one not known).
    static QString pillLabel(const QString &status);
    static QString pillTone(const QString &status);

    // "Process pending": every listed item (the open ones are processed).
    Q_INVOKABLE void processPending();
    // "Retry" on one "error" item.
    Q_INVOKABLE void retry(const QString &id);
    // "Remove from queue" on one open item (ignored while running).
    Q_INVOKABLE void remove(const QString &id);
    // "Clear completed" (ignored while running).
    Q_INVOKABLE void clearCompleted();
    // "Open book" of an item with a book id.
    Q_INVOKABLE void openBook(qint64 bookId) const;
    Q_INVOKABLE void pause() { _pause(); }

    // Processes the given items' open ones in order; completes when the run
    // has ended (at once when one runs already).
    QCoro::Task<void> _process(QList<ScanBatchItem> items);
    void _pause();

signals:
    void itemsChanged();
    void runningChanged();
    void noticeChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void scopeChanged();
    void setRunning(bool running);
    void setNotice(const QString &notice);

    // Fed the active scope's settled states: a reload is still the same library.
    LibraryChangeWatch m_libraryWatch;
    bool m_scopeKnown = false;
    bool m_running = false;
    quint64 m_generation = 0;
    // The generation of the run that set the running flag last.
    quint64 m_runGeneration = 0;
    QString m_notice;
};

} // namespace veltrane
