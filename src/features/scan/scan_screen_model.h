#pragma once

// The scan screen: an ISBN typed, or typed by a keyboard-wedge scanner that
// ends with Enter, is looked up at once and reviewed in the add sheet, or in
// batch mode queued for the batch queue.
//
// Stale answers are dropped: every lookup carries a request number, raised by
// the next lookup, by cancel, by a library change, by leaving the foreground
// (unless the add sheet or a pushed route is open) and on disposal, and
// remembers the active library's id; an answer is applied only while both
// still match and the screen still stands.
//
// The ISBN field keeps its text after processing, selected, and holds the
// focus whenever the screen is on top (also after the sheet closes): the
// next wedge scan then replaces it instead of appending to it. The view does
// the selecting when told by fieldSelectionRequested.

#include "data/lookup/scan_feedback.h"
#include "data/models/book.h"
#include "screen/screen_model.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

class AppLifecycle;

class ScanScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // The route's "list": "wishlist" or "library".
    Q_PROPERTY(QString list READ listName WRITE setListName NOTIFY listChanged)
    // The ISBN field's text.
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY pausedChanged)
    Q_PROPERTY(bool away READ away NOTIFY awayChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasLastIsbn READ hasLastIsbn NOTIFY lastIsbnChanged)
    // "Retry lookup" is offered: a lookup of the last ISBN failed. Not after
    // a code that is no ISBN: a retry would look up an older ISBN than the
    // one the reader just typed.
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY retryChanged)
    Q_PROPERTY(bool batchMode READ batchMode WRITE setBatchMode NOTIFY batchModeChanged)
    Q_PROPERTY(QString title READ title NOTIFY batchModeChanged)
    Q_PROPERTY(QString batchToggleTip READ batchToggleTip NOTIFY batchModeChanged)
    Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY batchModeChanged)
    // "Adding to Library" or "Adding to Wishlist".
    Q_PROPERTY(QString targetText READ targetText NOTIFY listChanged)
    Q_PROPERTY(bool wishlist READ wishlist NOTIFY listChanged)

public:
    explicit ScanScreenModel(QObject *parent = nullptr);
    ~ScanScreenModel() override;

    // The lifecycle changes the screen hears; the application's unless a test
    // sets its own before the context. Not owned.
    void setLifecycle(AppLifecycle *lifecycle);

    BookList list() const { return m_list; }
    QString listName() const;
    void setListName(const QString &name);
    bool wishlist() const { return m_list == BookList::wishlist; }
    // The shelf word of the texts: "wishlist" or "library".
    QString shelfWord() const;

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    bool busy() const { return m_busy; }
    bool paused() const { return m_paused; }
    bool away() const { return m_away; }
    const QString &status() const { return m_status; }
    bool error() const { return m_error; }
    const std::optional<QString> &lastIsbn() const { return m_lastIsbn; }
    bool hasLastIsbn() const { return m_lastIsbn.has_value(); }
    bool canRetry() const { return m_error && m_lastIsbn && !m_invalidCode; }
    bool batchMode() const { return m_batchMode; }
    void setBatchMode(bool on);
    quint64 requestNumber() const { return m_requestNumber; }

    QString title() const;
    QString batchToggleTip() const;
    QString submitLabel() const;
    QString targetText() const;

    // Enter in the field, or the submit button: processes the field's text.
    Q_INVOKABLE void submit();
    // "Retry lookup": the last ISBN again.
    Q_INVOKABLE void retry();
    // "Cancel lookup".
    Q_INVOKABLE void cancel();
    // "Add manually", "Search by title", "Open batch queue".
    Q_INVOKABLE void addManually();
    Q_INVOKABLE void searchByTitle();
    Q_INVOKABLE void openBatchQueue();

    // Processes one code (ignored while busy or paused); completes when its
    // lookup or queueing has been handled.
    QCoro::Task<void> _process(QString raw);
    void _cancel();
    // Pushes `path` (with "list", and for "/add" the last ISBN) and keeps the
    // screen away until that page is popped.
    void _navigate(const QString &path);

signals:
    void listChanged();
    void textChanged();
    void busyChanged();
    void pausedChanged();
    void awayChanged();
    void statusChanged();
    void errorChanged();
    void lastIsbnChanged();
    void retryChanged();
    void batchModeChanged();
    // The view selects the whole ISBN field and gives it the focus.
    void fieldSelectionRequested();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void setBusy(bool busy);
    void setAway(bool away);
    void setStatus(const QString &status);
    void setError(bool error);
    void setLastIsbn(std::optional<QString> isbn);
    void lifecycleChanged(bool resumed);
    void scopeChanged();
    void navigatorPopping(const QString &location);
    void cue(ScanCue cue) const;
    std::optional<QString> currentScopeId() const;
    QCoro::Task<void> _lookUp(QString isbn);
    QCoro::Task<void> _enqueue(QString isbn);

    QPointer<AppLifecycle> m_lifecycle;
    AppLifecycle *m_ownLifecycle = nullptr;
    QMetaObject::Connection m_lifecycleConnection;
    BookList m_list = BookList::library;
    QString m_text;
    bool m_busy = false;
    bool m_paused = false;
    bool m_away = false;
    quint64 m_requestNumber = 0;
    QString m_status;
    std::optional<QString> m_lastIsbn;
    bool m_error = false;
    // The error is that of a code that is no ISBN.
    bool m_invalidCode = false;
    bool m_batchMode = false;
    // The scope id the library-change guard compares with; none while no
    // scope is held.
    std::optional<QString> m_heldScopeId;
    // The location pushed by _navigate, until its page is popped.
    std::optional<QString> m_awayLocation;
};

} // namespace veltrane
