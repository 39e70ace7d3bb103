#pragma once

// The online title search: editions found by free text (title, author,
// ISBN or subject), one of which the user adds through the add sheet.
//
// A search starts by itself once the user has stopped typing for the
// debounce interval, or at once on Enter, the search button or Retry. Every
// edit, every search start and the screen's end raise the generation; an
// answer is shown only while the generation is the one its search started
// with, so the list always belongs to the text searched last.

#include "data/models/book.h"
#include "data/models/book_info.h"

#include "screen/screen_model.h"

#include <QList>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

namespace veltrane {

class BookSearchScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // The destination shelf: "wishlist", or "library" for anything else.
    Q_PROPERTY(QString list READ listName WRITE setListName NOTIFY listChanged)
    Q_PROPERTY(QString title READ title NOTIFY listChanged)
    // The query field's text; writing it is an edit.
    Q_PROPERTY(QString text READ text WRITE edit NOTIFY textChanged)
    // [{title, authorLine, coverUrl (empty when none)}] in the outcome's order.
    Q_PROPERTY(QVariantList results READ resultList NOTIFY resultsChanged)
    Q_PROPERTY(bool searching READ searching NOTIFY stateChanged)
    Q_PROPERTY(bool searched READ searched NOTIFY stateChanged)
    // Empty when none.
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    // What the results area shows: "results", "guide", "searching", "error"
    // or "nothing".
    Q_PROPERTY(QString shown READ shown NOTIFY stateChanged)
    // The pause after the last edit before a search starts by itself.
    Q_PROPERTY(int debounceMs READ debounceMs WRITE setDebounceMs NOTIFY debounceMsChanged)

public:
    static constexpr int kDebounceMs = 450;
    static constexpr int kMinimumLength = 2;

    explicit BookSearchScreenModel(QObject *parent = nullptr);
    ~BookSearchScreenModel() override;

    BookList list() const { return m_list; }
    QString listName() const;
    void setListName(const QString &name);
    QString title() const;

    const QString &text() const { return m_text; }
    // An edit of the field: drops what is shown and schedules a search.
    Q_INVOKABLE void edit(const QString &text);

    const QList<BookInfo> &results() const { return m_results; }
    QVariantList resultList() const;
    bool searching() const { return m_searching; }
    bool searched() const { return m_searched; }
    const QString &errorText() const { return m_errorText; }
    QString shown() const;
    quint64 generation() const { return m_generation; }
    bool debouncePending() const { return m_debounce.isActive(); }

    int debounceMs() const { return m_debounce.interval(); }
    void setDebounceMs(int milliseconds);

    // Enter, the search button and "Retry": searches at once.
    Q_INVOKABLE void search();
    // Opens the add sheet for the result at `index`.
    Q_INVOKABLE void showResult(int index);
    // "Add manually": the add form for the screen's shelf.
    Q_INVOKABLE void addManually() const;

    // The search of the field's text; completes when its answer was handled.
    QCoro::Task<void> _search();
    // The add sheet for one edition; "Book saved." when it created a copy.
    QCoro::Task<void> _showInfo(BookInfo edition);

signals:
    void listChanged();
    void textChanged();
    void resultsChanged();
    void stateChanged();
    void debounceMsChanged();

private:
    void setResults(QList<BookInfo> results);

    BookList m_list = BookList::library;
    QString m_text;
    QList<BookInfo> m_results;
    bool m_searching = false;
    bool m_searched = false;
    QString m_errorText;
    quint64 m_generation = 0;
    QTimer m_debounce;
};

} // namespace veltrane
