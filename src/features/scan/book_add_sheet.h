#pragma once

// The add sheet: the modal sheet in which the user reviews one looked-up
// edition before it becomes a copy in the open library. The scan screen opens
// it after a found lookup and the title search after a tapped result, each
// with its own destination shelf; the user may change the shelf here.
//
// The duplicate guard: a plain save creates nothing when the library already
// holds a live copy of the same canonical ISBN (in either shelf); the sheet
// then names where that copy is and offers to open it, or to add another
// physical copy after a confirmation.
//
// The database the sheet opened over is fixed when it is built: once the
// open library changes, every later save ends with the library-changed
// message instead of writing into another library.

#include "data/models/add_book_result.h"
#include "data/models/book.h"
#include "data/models/book_info.h"
#include "data/lookup/scan_feedback.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class ScreenContext;

class BookAddSheet : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showBookAddSheet.")

    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString authorLine READ authorLine CONSTANT)
    // The sharpened cover address; empty when the edition has none.
    Q_PROPERTY(QString coverUrl READ coverUrl CONSTANT)
    // "ISBN <isbn> · <source>", or the source alone for an edition without ISBN.
    Q_PROPERTY(QString isbnLine READ isbnLine CONSTANT)
    // Empty when the edition has no description.
    Q_PROPERTY(QString description READ description CONSTANT)
    // The chosen destination: 0 library, 1 wishlist.
    Q_PROPERTY(int list READ listIndex WRITE setListIndex NOTIFY listChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    // The notice above the buttons; empty when none.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasDuplicate READ hasDuplicate NOTIFY duplicateChanged)
    // "Add to Library", "Add to Wishlist" or "Saving…".
    Q_PROPERTY(QString addLabel READ addLabel NOTIFY addLabelChanged)

public:
    static const QUrl &source();

    // For QML's type registration only; screens use showBookAddSheet.
    explicit BookAddSheet(QObject *parent = nullptr);
    // Takes the open library from the context at once: the sheet stays
    // bound to it.
    BookAddSheet(ScreenContext *context, BookInfo edition, BookList list, QObject *parent = nullptr);
    ~BookAddSheet() override;

    const BookInfo &edition() const { return m_edition; }
    QString title() const;
    QString authorLine() const;
    QString coverUrl() const;
    QString isbnLine() const;
    QString description() const;

    BookList list() const { return m_list; }
    int listIndex() const { return int(m_list); }
    // Ignored while saving, and for an index that is no shelf.
    void setListIndex(int index);

    bool saving() const { return m_saving; }
    const QString &message() const { return m_message; }
    bool hasDuplicate() const { return m_duplicateId.has_value(); }
    const std::optional<qint64> &duplicateId() const { return m_duplicateId; }
    QString addLabel() const;

    // The database the sheet is bound to; null when none was open (or it
    // is gone).
    std::shared_ptr<AppDatabase> openedDatabase() const { return m_session.database(); }

    // "Add to …": a save behind the duplicate guard.
    Q_INVOKABLE void add();
    // "Add another copy": a save after the confirmation, duplicates allowed.
    Q_INVOKABLE void addAnotherCopy();
    // "Open existing copy": closes without a result, then opens the copy's page.
    Q_INVOKABLE void openExisting();
    // "Cancel": closes without a result (ignored while saving).
    Q_INVOKABLE void cancel();

    // The save; completes when it has ended (the sheet may have closed).
    QCoro::Task<void> _save(bool anotherCopy);

    // Set only when the sheet saved a new copy.
    const std::optional<AddBookResult> &result() const { return m_result; }
    // Shown no longer; told by showBookAddSheet once the host's wait ended.
    void hostClosed();
    bool closed() const { return m_closed; }

signals:
    void listChanged();
    void savingChanged();
    void messageChanged();
    void duplicateChanged();
    void addLabelChanged();

private:
    void setSaving(bool saving);
    void setMessage(const QString &message);
    void close(std::optional<AddBookResult> result);
    void cue(ScanCue cue) const;

    BookInfo m_edition;
    BookList m_list = BookList::library;
    LibrarySession m_session;
    bool m_saving = false;
    QString m_message;
    std::optional<qint64> m_duplicateId;
    std::optional<AddBookResult> m_result;
    bool m_closed = false;
};

// Shows the add sheet for `edition` over the current screen, with `list` as
// its first destination, and completes when it has closed: with the result
// when it saved a new copy, else none (Cancel, "Open existing copy", a
// dismissal, or the view going away). Raises when there is no view to show
// it in.
QCoro::Task<std::optional<AddBookResult>> showBookAddSheet(ScreenContext *context, BookInfo edition, BookList list);

} // namespace veltrane
