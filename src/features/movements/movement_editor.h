#pragma once

// The "Track this copy" dialog: where the user records that an active copy
// left the shelf (lent, sold, given away, donated, lost). The editor does all
// of its own writing and keeps its unsaved input as a recovery draft on this
// device, so that a crash or an accidental close loses nothing for a day.
//
// Every edit that changes the inputs makes a new revision and queues one
// write of the whole draft behind the ones before it (one chain per dialog,
// a failed write does not stop the next). A movement is recorded at most
// once per saved revision; after that, saving only repeats the draft
// clean-up, and a clean-up retires only the revisions it saved, so it never
// removes input typed later. After every wait the editor goes on only while
// it is still shown on the same database and library.

#include "data/models/book.h"
#include "data/movements/movement_draft.h"
#include "data/movements/movement_draft_store.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <deque>
#include <memory>
#include <optional>

namespace veltrane {

struct MovementDetails;

class MovementEditor : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showMovementEditor.")

    Q_PROPERTY(QString bookTitle READ bookTitle CONSTANT)

    // The three text inputs, as typed.
    Q_PROPERTY(QString destination READ destination WRITE setDestination NOTIFY inputsChanged)
    Q_PROPERTY(QString notes READ notes WRITE setNotes NOTIFY inputsChanged)
    Q_PROPERTY(QString amount READ amount WRITE setAmount NOTIFY inputsChanged)
    // Index into movementTypeNames ("loaned", "sold", "gifted", "donated", "lost").
    Q_PROPERTY(int movementTypeIndex READ movementTypeIndex WRITE setMovementTypeIndex NOTIFY inputsChanged)
    Q_PROPERTY(QStringList movementTypeNames READ movementTypeNames CONSTANT)
    // What the drop-down shows for them, in the same order ("On loan", …).
    Q_PROPERTY(QStringList movementTypeLabels READ movementTypeLabels CONSTANT)
    Q_PROPERTY(bool isLoan READ isLoan NOTIFY inputsChanged)
    // "Borrower" for a loan, else "Person or destination".
    Q_PROPERTY(QString personLabel READ personLabel NOTIFY inputsChanged)
    // "Date: Dec 14, 2026".
    Q_PROPERTY(QString eventDateText READ eventDateText NOTIFY inputsChanged)
    Q_PROPERTY(bool hasDueDate READ hasDueDate NOTIFY inputsChanged)
    // "Add due date" or "Due: Dec 28, 2026".
    Q_PROPERTY(QString dueDateText READ dueDateText NOTIFY inputsChanged)
    // A loan due before the calendar day of its event.
    Q_PROPERTY(bool dueBeforeEvent READ dueBeforeEvent NOTIFY inputsChanged)

    Q_PROPERTY(bool saving READ saving NOTIFY flagsChanged)
    Q_PROPERTY(bool dirty READ dirty NOTIFY flagsChanged)
    Q_PROPERTY(bool closing READ closing NOTIFY flagsChanged)
    Q_PROPERTY(bool closePending READ closePending NOTIFY flagsChanged)
    Q_PROPERTY(bool closed READ closed NOTIFY flagsChanged)
    Q_PROPERTY(bool hasSavedRevision READ hasSavedRevision NOTIFY flagsChanged)
    // "Saving…", "Finish saved movement" or "Save movement".
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY flagsChanged)
    // Whether the back or escape gesture may close the dialog as it is.
    Q_PROPERTY(bool mayDismiss READ mayDismiss NOTIFY flagsChanged)

    Q_PROPERTY(bool draftOffered READ draftOffered NOTIFY draftChanged)
    Q_PROPERTY(QString draftNotice READ draftNotice NOTIFY draftChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)

    // Where the date picker starts, "yyyy-MM-dd", and its bounds.
    Q_PROPERTY(QString pickerStart READ pickerStart NOTIFY pickerChanged)
    Q_PROPERTY(QString pickerFirst READ pickerFirst CONSTANT)
    Q_PROPERTY(QString pickerLast READ pickerLast CONSTANT)

public:
    static constexpr qsizetype kMaxPersonCharacters = 255;

    static const QUrl &source();

    explicit MovementEditor(QObject *parent = nullptr);
    MovementEditor(ScreenContext *context, Book book, QObject *parent = nullptr);
    ~MovementEditor() override;

    const Book &book() const { return m_book; }
    QString bookTitle() const;

    // A restored draft's text longer than the field lays out shows its start
    // (displayText) and stays whole in the draft and the save until typed in.
    QString destination() const { return m_heldDestination.value_or(m_destination); }
    void setDestination(const QString &text);
    QString notes() const { return m_heldNotes.value_or(m_notes); }
    void setNotes(const QString &text);
    const QString &amount() const { return m_amount; }
    void setAmount(const QString &text);
    OwnershipState movementType() const { return m_type; }
    void setMovementType(OwnershipState type);
    int movementTypeIndex() const { return int(m_type) - 1; }
    void setMovementTypeIndex(int index);
    static QStringList movementTypeNames();
    static QStringList movementTypeLabels();
    bool isLoan() const { return m_type == OwnershipState::loaned; }
    QString personLabel() const;
    const QDateTime &eventDate() const { return m_event; }
    QString eventDateText() const;
    const std::optional<QDate> &dueDate() const { return m_due; }
    bool hasDueDate() const { return m_due.has_value(); }
    QString dueDateText() const;
    bool dueBeforeEvent() const;

    bool saving() const { return m_saving; }
    bool dirty() const { return m_dirty; }
    bool closing() const { return m_closing; }
    bool closePending() const { return m_closePending; }
    bool closed() const { return m_closed; }
    bool hasSavedRevision() const { return m_savedRevision.has_value(); }
    const QString &currentRevision() const { return m_revision; }
    QString saveLabel() const;
    bool mayDismiss() const;

    bool draftOffered() const { return m_offered.has_value(); }
    const std::optional<MovementDraft> &offeredDraft() const { return m_offered; }
    const QString &draftNotice() const { return m_draftNotice; }
    const QString &saveError() const { return m_saveError; }

    QString pickerStart() const { return m_pickerStart; }
    static QString pickerFirst();
    static QString pickerLast();

    // The draft this state stands for, and its signature: the draft's JSON
    // text without "revision", equal for equal inputs.
    MovementDraft snapshot() const;
    QString inputSignature() const;

    // Records the initial state and starts the draft load; called once the
    // context is set (showMovementEditor does it).
    void open();
    // The dialog is no longer shown (it closed, or its view went away).
    void markGone();

    // "Restore draft" and "Discard draft".
    Q_INVOKABLE void restoreDraft();
    Q_INVOKABLE void discardDraft();
    // The save button.
    Q_INVOKABLE void save();
    // "Cancel", and a refused back or escape gesture.
    Q_INVOKABLE void cancel();
    // "Clear due date" and "Use movement date".
    Q_INVOKABLE void clearDueDate();
    Q_INVOKABLE void useMovementDate();
    // The date buttons: true when the picker may open now (pickerStart then
    // holds its first day); the view opens it and reports the day chosen
    // with chooseDate ("yyyy-MM-dd").
    Q_INVOKABLE bool beginDatePick(bool due);
    Q_INVOKABLE void chooseDate(bool due, const QString &day);

    // The whole save or close as a task, for tests and for the buttons.
    QCoro::Task<void> _save();
    QCoro::Task<void> _close();
    QCoro::Task<void> _discard();
    // Completes once the draft load ended (however it ended).
    QCoro::Task<void> draftLoadEnded();
    // Completes once every queued draft write has ended.
    QCoro::Task<void> writesEnded();

signals:
    void inputsChanged();
    void flagsChanged();
    void draftChanged();
    void saveErrorChanged();
    void pickerChanged();
    // The keyboard focus leaves the fields (a close is running).
    void releaseFocus();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    struct Waiters;

    // Shown, on the library it was opened on, and the drafts' scope known.
    bool stillCurrent() const;
    // The form's movement, checked: raises the failed check's FormatError,
    // or StateError when the library changed.
    MovementDetails checkedDetails() const;
    void editStep();
    void persist();
    QCoro::Task<void> _loadDraft();
    QCoro::Task<void> _writeDrafts();
    QCoro::Task<void> waitForDraftWork();
    void setDraftNotice(const QString &text);
    void setSaveError(const QString &text);
    void withdrawOffer();
    void finishClosed();

    Book m_book;

    QString m_destination;
    QString m_notes;
    // What the fields show of a longer restored text they hold.
    std::optional<QString> m_heldDestination;
    std::optional<QString> m_heldNotes;
    QString m_amount;
    OwnershipState m_type = OwnershipState::loaned;
    QDateTime m_event;
    std::optional<QDate> m_due;

    // The library the editor was opened on, and the scope its drafts are
    // kept under once that has settled.
    LibrarySession m_session;
    std::optional<LibraryScope> m_scope;

    QString m_revision;
    std::optional<QString> m_savedRevision;
    bool m_opened = false;
    bool m_shown = true;
    bool m_saving = false;
    bool m_dirty = false;
    bool m_restoring = false;
    bool m_closed = false;
    bool m_closePending = false;
    bool m_closing = false;

    QString m_draftNotice;
    QString m_saveError;
    QString m_pickerStart;

    std::optional<MovementDraftHandle> m_handle;
    std::optional<MovementDraft> m_offered;
    bool m_loadEnded = false;
    std::deque<MovementDraft> m_queuedWrites;
    bool m_writing = false;
    quint64 m_writesQueued = 0;
    quint64 m_writesEnded = 0;
    QString m_signature;
    std::unique_ptr<Waiters> m_loadWaiters;
    std::unique_ptr<Waiters> m_writeWaiters;
};

// Shows the movement editor for `book` (an active copy of the open library)
// as a dialog that a tap outside does not dismiss, and completes once it has
// closed. It gives nothing back: the caller re-reads the copy from its own
// watches.
QCoro::Task<void> showMovementEditor(ScreenContext *context, Book book);

} // namespace veltrane
