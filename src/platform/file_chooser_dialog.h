#pragma once

// Our own file and folder chooser, for desktops without a portal: one
// folder's entries at a time (folders first, then the files the filters
// admit; hidden ones left out), a path field that goes to a typed folder
// or file, the way up, and the accepting button, which in a folder
// chooser takes the folder on show. Its QML (FileChooserDialog.qml of the
// shared widgets) lays it out; everything it decides lives here.

#include "platform/dialog_host.h"
#include "platform/file_chooser_request.h"

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace veltrane {

// The entries of one folder.
class FolderEntriesModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        NameRole = Qt::UserRole + 1, // QString: the entry's file name, no folder (also Qt::DisplayRole)
        PathRole,                    // QString: the entry's absolute path
        IsFolderRole,                // bool: a folder (opens) rather than a file (is chosen)
        AccessibleNameRole,          // QString: "Folder <name>" or "File <name>", for assistive technology
    };

    struct Entry {
        QString name;
        QString path;
        bool folder = false;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_entries.size()); }
    const QList<Entry> &entries() const { return m_entries; }
    void reset(QList<Entry> entries);

signals:
    void countChanged();

private:
    QList<Entry> m_entries;
};

class FileChooserDialogModel : public HostedDialog {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString acceptLabel READ acceptLabel CONSTANT)
    Q_PROPERTY(bool folderMode READ folderMode CONSTANT)
    Q_PROPERTY(bool saveMode READ saveMode CONSTANT)
    // The filters in words, for the line under the list ("CSV (*.csv)").
    Q_PROPERTY(QString filterText READ filterText CONSTANT)
    Q_PROPERTY(QString folder READ folder NOTIFY folderChanged)
    Q_PROPERTY(bool canGoUp READ canGoUp NOTIFY folderChanged)
    Q_PROPERTY(QAbstractItemModel *entries READ entriesModel CONSTANT)
    // A save's file name, as typed.
    Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY fileNameChanged)
    // Why the last step did nothing ("There is no folder …"); empty otherwise.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
public:
    static constexpr int kMaxEntries = 5000;

    explicit FileChooserDialogModel(FileChooserRequest request, QObject *parent = nullptr);

    static const QUrl &source();

    QString title() const { return m_request.title; }
    QString acceptLabel() const;
    bool folderMode() const { return m_request.mode == FileChooserMode::openFolder; }
    bool saveMode() const { return m_request.mode == FileChooserMode::saveFile; }
    QString filterText() const { return m_request.nameFilters.join(QStringLiteral(", ")); }
    QString folder() const { return m_folder; }
    bool canGoUp() const;
    FolderEntriesModel *entries() { return &m_entries; }
    QAbstractItemModel *entriesModel() { return &m_entries; }
    QString fileName() const { return m_fileName; }
    void setFileName(const QString &name);
    QString message() const { return m_message; }
    const std::optional<QString> &chosen() const { return m_chosen; }
    bool finished() const { return m_finished; }

    // Whether `name` passes the filters (letter case aside).
    bool admits(const QString &name) const;

    // A row pressed: a folder opens; a file is chosen (a save takes its name).
    Q_INVOKABLE void activate(int row);
    Q_INVOKABLE void up();
    // The path field: a folder opens; an existing file is chosen as a row
    // would be; a save into an existing folder takes the name too.
    Q_INVOKABLE void goTo(const QString &typed);
    // The accepting button: the folder on show (folders), the typed name in
    // the folder on show (saves; a second press replaces an existing file),
    // or the file of `row` (files).
    Q_INVOKABLE void accept(int row = -1);
    // Closed without a choice; nothing once a choice was made.
    Q_INVOKABLE void cancel();

signals:
    void folderChanged();
    void fileNameChanged();
    void messageChanged();

private:
    bool enter(const QString &path);
    void finish(std::optional<QString> path);
    void setMessage(const QString &text);

    FileChooserRequest m_request;
    QList<QStringList> m_globs;
    QString m_folder;
    FolderEntriesModel m_entries;
    QString m_fileName;
    QString m_message;
    // A save over this existing file was asked for once already.
    QString m_replaceAsked;
    std::optional<QString> m_chosen;
    bool m_finished = false;
};

} // namespace veltrane
