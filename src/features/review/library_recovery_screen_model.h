#pragma once

// "Review local books": the live books of the libraries kept on this device
// apart from the account (the local library and every recovered one), to be
// ticked and copied into the open library. The sources are only read: each
// is opened on a connection of its own for one read or one copy, and closed
// right after, whatever happened.
//
// The destination is the library open when the page first reads; an import
// checks before each source library that it still is, so a switch stops it
// between libraries. Once an outcome is shown the page stays as it is for
// the rest of the visit: a new visit lists the books again with fresh
// duplicate marks.

#include "data/models/book.h"
#include "data/models/library_scope.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <exception>
#include <functional>
#include <optional>

namespace veltrane {

// One listed book.
struct RecoveryCandidate {
    Book book;
    bool duplicate = false;
    // Why it cannot be copied; empty when it can.
    QString issue;
    LibraryScope source = LibraryScope::local();

    // The source library's id, "/", and the book's uuid.
    QString key() const;
};

class LibraryRecoveryScreenModel;

// The candidates for the list view; a tick or a change of the page's state
// updates rows in place.
class RecoveryCandidatesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        KeyRole = Qt::UserRole + 1, // QString: the source library's id, "/", and the book's uuid
        TitleRole,                  // QString: the book's title
        AuthorsRole,                // QString: the book's authors, joined with ", "; may be empty
        SubtitleRole,               // QString: the source's kind, then " · " a duplicate's note and any issue
        CheckedRole,                // bool: whether the book is ticked for the import
        CheckableRole,              // bool: whether its box can change now (no issue, no import, no outcome)
    };

    explicit RecoveryCandidatesModel(LibraryRecoveryScreenModel *screen);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void reset();
    void rowChanged(int row);
    void allChanged();

private:
    LibraryRecoveryScreenModel *m_screen;
};

class LibraryRecoveryScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // "loading", "failed" or "loaded".
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
    // The outcome of the import; empty while none stands.
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool importing READ importing NOTIFY changed)
    Q_PROPERTY(QString importLabel READ importLabel NOTIFY changed)
    Q_PROPERTY(bool canImport READ canImport NOTIFY changed)
    Q_PROPERTY(veltrane::RecoveryCandidatesModel *candidateModel READ candidateModel CONSTANT)

public:
    // Awaited before each source library of an import is checked (tests
    // switch the library there); none by default.
    using LibraryStepHook = std::function<QCoro::Task<void>(LibraryScope)>;

    explicit LibraryRecoveryScreenModel(QObject *parent = nullptr);
    ~LibraryRecoveryScreenModel() override;

    QString body() const;
    QString errorText() const;
    QString explanation() const;
    QString message() const { return m_message.value_or(QString()); }
    bool importing() const { return m_importing; }
    QString importLabel() const;
    bool canImport() const;
    RecoveryCandidatesModel *candidateModel() const { return m_candidateModel; }

    const QList<RecoveryCandidate> &candidates() const { return m_candidates; }
    bool isSelected(const QString &key) const { return m_selected.contains(key); }
    // Whether the candidate's box can be changed now.
    bool isCheckable(const RecoveryCandidate &candidate) const;
    static QString subtitleOf(const RecoveryCandidate &candidate);

    void setLibraryStepHook(LibraryStepHook hook) { m_stepHook = std::move(hook); }

    // Ticks or unticks the row; nothing where its box is disabled.
    Q_INVOKABLE void setSelected(int row, bool selected);
    Q_INVOKABLE void importSelected();

    // The loading of the candidates, once per visit.
    QCoro::Task<void> _load();
    QCoro::Task<void> _importSelected();

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    enum class Body { loading, failed, loaded };

    Body m_body = Body::loading;
    std::exception_ptr m_failure;
    bool m_loadStarted = false;
    std::optional<LibrarySession> m_destination;
    QList<RecoveryCandidate> m_candidates;
    QSet<QString> m_selected;
    bool m_importing = false;
    std::optional<QString> m_message;
    LibraryStepHook m_stepHook;
    RecoveryCandidatesModel *m_candidateModel = nullptr;
};

} // namespace veltrane
