#pragma once

// The inbox screen: one page of the open library's stored notifications
// (newest revision first, 50 a page), a read mark per notification, and a
// tap that marks it read and opens the copy it names.
//
// A read mark remembers the open database when it starts and shows its
// outcome only while the screen stands and that database is still the open
// one; another library becoming active returns the screen to page 0 and
// forgets every read mark under way and every outcome.

#include "data/feeds/inbox_page.h"
#include "features/common/keyed_rows_model.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"

#include <QAbstractListModel>
#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
template <typename T>
class StreamEntry;

// The rows of the page on screen for the list view, one per notification id.
// While the same notifications stay listed, a change (a read mark, an
// outcome) updates rows in place, so the list keeps its scroll position.
class InboxRowsModel : public KeyedRowsModel<QVariant> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        IdRole = Qt::UserRole + 1, // QString "notificationId": the notification's id (the row's "id")
        TitleRole,                 // QString: the payload's title, else "Series update" or "Price update"
        SubtitleRole,              // QString: any message, then a line of series, dates and source joined by " · "
        UnreadRole,                // bool: not marked read yet
        SavingRole,                // bool: a read mark of it is under way
        OutcomeRole,               // QString: the last read mark's outcome; empty when none
        CanRetryRole,              // bool: the last read mark failed and "Retry" can repeat it
    };

    using KeyedRowsModel::KeyedRowsModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The rows as InboxScreenModel::rows() gives them.
    void update(const QVariantList &rows);
};

class InboxScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // The page index asked for; the pager's choice.
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY pageChanged)
    // "loading", "failed", "empty" or "items": what the body shows.
    Q_PROPERTY(QString body READ body NOTIFY feedChanged)
    // The page shown (after clamping), its rows and the inbox's counts.
    Q_PROPERTY(int shownPage READ shownPage NOTIFY feedChanged)
    Q_PROPERTY(int rowCount READ rowCount NOTIFY feedChanged)
    Q_PROPERTY(qint64 total READ total NOTIFY feedChanged)
    Q_PROPERTY(qint64 unread READ unread NOTIFY feedChanged)
    // "3 unread of 51 updates" or "All 51 updates read."; empty without items.
    Q_PROPERTY(QString summary READ summary NOTIFY feedChanged)
    // [{id, title, subtitle, unread, saving, outcome (empty when none),
    //   canRetry}] in page order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    // The same rows as a list model, for the list view.
    Q_PROPERTY(veltrane::InboxRowsModel *rowModel READ rowModel CONSTANT)

public:
    explicit InboxScreenModel(QObject *parent = nullptr);
    ~InboxScreenModel() override;

    int page() const { return m_page; }
    void setPage(int page);

    QString body() const;
    int shownPage() const;
    int rowCount() const;
    qint64 total() const;
    qint64 unread() const;
    QString summary() const;
    QVariantList rows() const;
    InboxRowsModel *rowModel() const { return m_rowModel; }

    // The page the feed gave last, none while it loads or failed.
    std::optional<InboxPage> shown() const;
    bool isSaving(const QString &id) const { return m_saving.contains(id); }
    // The outcome text stored for a notification, empty when none.
    QString outcome(const QString &id) const { return m_outcomes.value(id); }
    // The mode a "Retry" repeats (open or not), none without one.
    std::optional<bool> retryMode(const QString &id) const;

    // A row's texts.
    static QString titleOf(const AppNotification &notification);
    static QString subtitleOf(const AppNotification &notification);

    // "Mark as read": without opening.
    Q_INVOKABLE void markRead(const QString &id);
    // A tap on the row: marks it read and opens its copy.
    Q_INVOKABLE void open(const QString &id);
    // "Retry" under a row: the failed action again.
    Q_INVOKABLE void retry(const QString &id);
    // "Retry" of the failed state: the present page is read again.
    Q_INVOKABLE void reload();
    // "Watch a series".
    Q_INVOKABLE void watchSeries() const;

    // Marks the notification read and, with `open`, opens its copy; the
    // outcome is stored under its id. Completes when it is over; nothing
    // while that notification is being saved.
    QCoro::Task<void> _acknowledge(QString id, bool open);

signals:
    void pageChanged();
    void feedChanged();
    void rowsChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void followPage();
    void databaseChanged();
    std::optional<QString> bookUuidOf(const QString &id) const;

    QMetaObject::Connection m_feedConnection;
    std::shared_ptr<StreamEntry<InboxPage>> m_feed;
    // The library whose inbox is shown.
    LibrarySession m_library;
    int m_page = 0;
    QSet<QString> m_saving;
    QHash<QString, QString> m_outcomes;
    QHash<QString, bool> m_retryModes;
    InboxRowsModel *m_rowModel = nullptr;
};

} // namespace veltrane
