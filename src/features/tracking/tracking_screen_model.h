#pragma once

// "Shelf tracking": the copies of the open library that are away from the
// shelf, or the whole movement history, page by page, and a way to bring a
// copy back (a loan returned, a departed copy back on the shelf).
//
// Rows are keyed by the copy's uuid (away) or the event's id (history), and
// the copies being saved are a set of uuids, so a busy button survives the
// feed's updates and several copies can be saved at once. Another library
// becoming active resets the screen: page 0 of the away list, nothing busy,
// no error.

#include "data/feeds/tracking_page.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"

#include <QAbstractListModel>
#include <QCoroFwd>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
template <typename T>
class StreamEntry;

class TrackingRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        KeyRole = Qt::UserRole + 1, // QString: the copy's uuid (away) or the event's id (history)
        AwayRole,                   // bool: a row of the away list, not of the history
        TitleRole,                  // QString: the copy's title; "Removed copy" for an event whose copy is gone
        OpenableRole,               // bool: the row's copy exists and can be opened
        PillRole,                   // QString: the copy's ownership state (away) or the event's type, in words
        HighlightedRole,            // bool: an overdue loan (away) or an open loan (history)
        DetailsRole,                // QString: the event's dates, destination and amount joined by " · "; may be empty
        NotesRole,                  // QString: the event's notes; empty in the away list
        ButtonLabelRole,            // QString: "Mark returned", "Back on my shelf" or "Saving…"; empty in the history
        SavingRole,                 // bool: the copy's return to the shelf is being saved
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Rows of the same keys in the same order are updated in place.
    void update(const QVariantList &rows);

private:
    QVariantList m_rows;
};

class TrackingScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // The route's filter: current loans only when the screen opens.
    Q_PROPERTY(bool currentLoansOnly READ currentLoansOnly WRITE setCurrentLoansOnly NOTIFY fieldChanged)
    // The screen's own flag, cleared by the chip's delete mark.
    Q_PROPERTY(bool loansOnly READ loansOnly NOTIFY modeChanged)
    Q_PROPERTY(bool history READ history NOTIFY modeChanged)
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY modeChanged)
    // "loading", "failed" or "loaded".
    Q_PROPERTY(QString body READ body NOTIFY feedChanged)
    Q_PROPERTY(int shownPage READ shownPage NOTIFY feedChanged)
    Q_PROPERTY(int rowCount READ rowCount NOTIFY feedChanged)
    Q_PROPERTY(qint64 total READ total NOTIFY feedChanged)
    Q_PROPERTY(QString awayChip READ awayChip NOTIFY feedChanged)
    Q_PROPERTY(QString historyChip READ historyChip NOTIFY feedChanged)
    // "" with rows, else "history", "away-history" or "away-library": which
    // empty state shows.
    Q_PROPERTY(QString emptyState READ emptyState NOTIFY feedChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged)
    Q_PROPERTY(veltrane::TrackingRowsModel *rowModel READ rowModel CONSTANT)

public:
    static const QString genericFailure;

    explicit TrackingScreenModel(QObject *parent = nullptr);
    ~TrackingScreenModel() override;

    bool currentLoansOnly() const { return m_field; }
    void setCurrentLoansOnly(bool value);
    bool loansOnly() const { return m_loansOnly; }
    bool history() const { return m_history; }
    int page() const { return m_page; }
    void setPage(int page);
    QString body() const;
    int shownPage() const;
    int rowCount() const;
    qint64 total() const;
    QString awayChip() const;
    QString historyChip() const;
    QString emptyState() const;
    QString errorText() const { return m_error; }
    TrackingRowsModel *rowModel() const { return m_rowModel; }

    std::optional<TrackingPage> shown() const;
    bool isSaving(const QString &uuid) const { return m_saving.contains(uuid); }
    // The rows as the list shows them: [{key, away, title, openable, pill,
    // highlighted, details, notes, buttonLabel, saving}].
    QVariantList rows() const;

    // Texts of a row.
    static QString label(const QString &storedName);
    QString details(const BookMovement &movement) const;

    Q_INVOKABLE void showAway();
    Q_INVOKABLE void showHistory();
    Q_INVOKABLE void clearCurrentLoans();
    Q_INVOKABLE void reload();
    Q_INVOKABLE void openLibrary() const;
    Q_INVOKABLE void openRow(const QString &key) const;
    Q_INVOKABLE void restore(const QString &uuid);
    QCoro::Task<void> _restore(QString uuid);

signals:
    void fieldChanged();
    void modeChanged();
    void feedChanged();
    void errorChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void followFeed();
    void databaseChanged();
    void reset();
    void setMode(bool history, bool loansOnly, int page);
    void setError(const QString &text);
    void refreshRows();
    const TrackingRow *rowOf(const QString &key) const;
    // The registry's clock (the system's without a registry).
    QDateTime now() const;

    std::shared_ptr<StreamEntry<TrackingPage>> m_feed;
    QMetaObject::Connection m_feedConnection;
    LibrarySession m_library;
    bool m_field = false;
    bool m_loansOnly = false;
    bool m_history = false;
    int m_page = 0;
    QSet<QString> m_saving;
    QString m_error;
    TrackingRowsModel *m_rowModel = nullptr;
};

} // namespace veltrane
