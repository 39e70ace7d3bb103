#pragma once

// The add and edit form: a copy typed in by hand or an existing copy edited,
// with suggestions from an ISBN lookup (taken through the metadata review),
// a cover photo staged as a draft, and three guards: against saving a
// second copy of an edition unnoticed, against saving into a library other
// than the one the form opened in (the AppDatabase instance, not its path),
// and against leaving with unsaved changes.
//
// Only the newest lookup counts (a generation raised by every lookup and by
// disposal), and after every wait the form goes on only while it is still
// shown, the generation is unchanged and the ISBN field still names the same
// edition. A draft cover ends committed by a save that uses it, or discarded
// when another photo replaces it or the form goes away.

#include "data/models/book.h"
#include "platform/cover_picker.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

class BookInfo;
class CoverAssetStore;
struct ManualBookEntry;

class AddEditBookScreen : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // The eleven text fields, exactly as typed.
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY fieldsChanged)
    Q_PROPERTY(QString authors READ authors WRITE setAuthors NOTIFY fieldsChanged)
    Q_PROPERTY(QString isbn READ isbn WRITE setIsbn NOTIFY fieldsChanged)
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY fieldsChanged)
    Q_PROPERTY(QString notes READ notes WRITE setNotes NOTIFY fieldsChanged)
    Q_PROPERTY(QString publisher READ publisher WRITE setPublisher NOTIFY fieldsChanged)
    Q_PROPERTY(QString publishedDate READ publishedDate WRITE setPublishedDate NOTIFY fieldsChanged)
    Q_PROPERTY(QString pages READ pages WRITE setPages NOTIFY fieldsChanged)
    Q_PROPERTY(QString genres READ genres WRITE setGenres NOTIFY fieldsChanged)
    Q_PROPERTY(QString series READ series WRITE setSeries NOTIFY fieldsChanged)
    Q_PROPERTY(QString seriesNumber READ seriesNumber WRITE setSeriesNumber NOTIFY fieldsChanged)
    // The destination list: 0 library, 1 wishlist.
    Q_PROPERTY(int list READ listIndex WRITE setListIndex NOTIFY fieldsChanged)

    // The cover preview: a file URL of the local cover, else the sharpened
    // network address, else empty (the add-photo icon).
    Q_PROPERTY(QString coverPreview READ coverPreview NOTIFY fieldsChanged)

    // "Add book" or "Edit book".
    Q_PROPERTY(QString screenTitle READ screenTitle NOTIFY loadedChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY busyChanged)
    Q_PROPERTY(bool lookingUp READ lookingUp NOTIFY busyChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY busyChanged)
    // "Save", or "Saving…".
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY busyChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY busyChanged)
    Q_PROPERTY(bool dirty READ dirty NOTIFY dirtyChanged)
    Q_PROPERTY(bool leaving READ leaving NOTIFY leavingChanged)
    // The line at the top of the form; empty when none.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    // The message under the title field; empty when none.
    Q_PROPERTY(QString titleError READ titleError NOTIFY titleErrorChanged)
    Q_PROPERTY(bool cameraAvailable READ cameraAvailable CONSTANT)

public:
    // The widest picture a pick stages: wider ones are scaled down first.
    static constexpr int kMaxCoverWidth = 1600;

    explicit AddEditBookScreen(QObject *parent = nullptr);
    ~AddEditBookScreen() override;

    // Opening, once: `list` as the route gives it ("wishlist" or anything
    // else for the library), the route's ISBN text (or null) and the row id
    // of the copy to edit (or null). An edit loads its copy.
    Q_INVOKABLE void open(const QString &list, const QVariant &isbn, const QVariant &edit);

    // What each field shows. A field filled from the copy or a lookup with a
    // text longer than a field lays out shows its start (displayText) and
    // keeps the whole text as its value, which a save writes, until the user
    // types in it.
    QString title() const { return shownText(m_title); }
    QString authors() const { return shownText(m_authors); }
    QString isbn() const { return shownText(m_isbn); }
    QString description() const { return shownText(m_description); }
    QString notes() const { return shownText(m_notes); }
    QString publisher() const { return shownText(m_publisher); }
    QString publishedDate() const { return shownText(m_publishedDate); }
    QString pages() const { return shownText(m_pages); }
    QString genres() const { return shownText(m_genres); }
    QString series() const { return shownText(m_series); }
    QString seriesNumber() const { return shownText(m_seriesNumber); }
    void setTitle(const QString &text);
    void setAuthors(const QString &text);
    void setIsbn(const QString &text);
    void setDescription(const QString &text);
    void setNotes(const QString &text);
    void setPublisher(const QString &text);
    void setPublishedDate(const QString &text);
    void setPages(const QString &text);
    void setGenres(const QString &text);
    void setSeries(const QString &text);
    void setSeriesNumber(const QString &text);

    BookList list() const { return m_list; }
    int listIndex() const { return int(m_list); }
    void setListIndex(int index);

    const std::optional<QString> &coverUrl() const { return m_coverUrl; }
    const std::optional<QString> &localCoverPath() const { return m_localCoverPath; }
    const std::optional<QString> &stagedDraft() const { return m_stagedDraft; }
    QString coverPreview() const;

    const std::optional<Book> &loadedCopy() const { return m_loaded; }
    QString screenTitle() const;
    bool loading() const { return m_loading; }
    bool lookingUp() const { return m_lookingUp; }
    bool saving() const { return m_saving; }
    bool leaving() const { return m_leaving; }
    QString saveLabel() const;
    bool canSave() const { return !m_saving && !m_lookingUp && !m_loading; }
    const QString &errorText() const { return m_errorText; }
    const QString &titleError() const { return m_titleError; }
    bool cameraAvailable() const;
    int lookupGeneration() const { return m_generation; }

    // The 14 values of the form as a JSON array's text: the eleven texts as
    // typed, the list's index, the cover URL and the local cover path.
    QString _snapshot() const;
    // A snapshot was taken and the form differs from it.
    bool _dirty() const;
    bool dirty() const { return m_dirty; }

    // The actions of the screen.
    Q_INVOKABLE void lookUp();
    Q_INVOKABLE void findCoverOnline();
    Q_INVOKABLE void pickFromCamera();
    Q_INVOKABLE void pickFromGallery();
    Q_INVOKABLE void save();
    // A back request (the back button or key): closes the form at once when
    // it may go, else asks "Discard unsaved changes?" (not while saving).
    // True when the form closed at once.
    Q_INVOKABLE bool requestBack();
    // Whether the form may close without asking.
    Q_INVOKABLE bool mayLeave() const;

    // The operations, each complete when it has ended.
    QCoro::Task<void> _loadForEdit(qint64 id);
    // True when the caller is to say that no cover was found.
    QCoro::Task<bool> _lookup(bool coverOnly = false);
    QCoro::Task<void> _findCoverOnline();
    QCoro::Task<void> _pickCover(CoverPickSource source);
    QCoro::Task<void> _save();
    QCoro::Task<void> _confirmLeave();

    // The form goes away: a running lookup's result is dropped and the
    // staged draft discarded without waiting. Also run by the destructor.
    Q_INVOKABLE void dispose();
    bool disposed() const { return m_disposed; }

signals:
    void fieldsChanged();
    void loadedChanged();
    void busyChanged();
    void dirtyChanged();
    void leavingChanged();
    void errorTextChanged();
    void titleErrorChanged();

private:
    // Typed by the user: the field shows and holds `text`. Showing the
    // start of a whole text it holds back is no change.
    void setText(QString &field, const QString &text);
    // From the copy or a lookup: held whole, shown cut when long.
    void holdText(QString &field, const QString &text);
    QString shownText(const QString &field) const;
    qsizetype shownLimit(const QString &field) const;
    void fieldChanged();
    void takeSnapshot();
    void setErrorText(const QString &text);
    void setTitleError(const QString &text);
    void setLookingUp(bool value);
    void setSaving(bool value);
    void setLoading(bool value);
    void setLeaving();
    void closeForm();
    bool shown() const { return !m_disposed; }
    std::shared_ptr<CoverAssetStore> covers();
    void discardDraft(const QString &reference);
    // The save's checks of the form, in order; the first that fails shows
    // its text and gives none.
    struct SaveInput;
    std::optional<SaveInput> saveInput();
    // What a lookup's result offers against the form as it is now, and the
    // choices the user took from it, applied to fields not typed over since.
    struct LookupChoices;
    LookupChoices lookupChoices(const BookInfo &info, bool coverOnly);
    void applyChosen(const LookupChoices &offered, const QSet<QString> &chosen);
    // The form's fields over the loaded copy, or as a new one; both take
    // them through fill.
    Book editedBook(const SaveInput &input) const;
    ManualBookEntry newEntry(const SaveInput &input) const;
    template <typename Record>
    void fill(Record &record, const SaveInput &input) const;

    bool m_opened = false;
    bool m_disposed = false;

    QString m_title, m_authors, m_isbn, m_description, m_notes, m_publisher, m_publishedDate, m_pages, m_genres,
        m_series, m_seriesNumber;
    // The fields that show only the start of what they hold.
    QSet<const QString *> m_heldBack;
    BookList m_list = BookList::library;
    std::optional<QString> m_coverUrl;
    std::optional<QString> m_localCoverPath;
    std::optional<QString> m_stagedDraft;

    bool m_lookingUp = false;
    bool m_loading = false;
    bool m_saving = false;
    bool m_leaving = false;
    int m_generation = 0;
    // The library the form was opened in; a save goes there or nowhere.
    LibrarySession m_session;
    std::shared_ptr<CoverAssetStore> m_covers;
    std::optional<QString> m_snapshot;
    bool m_dirty = false;
    QString m_errorText;
    QString m_titleError;
    std::optional<Book> m_loaded;
};

} // namespace veltrane
