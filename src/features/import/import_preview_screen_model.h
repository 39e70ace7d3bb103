#pragma once

// The import preview screen: choose a CSV file, match its columns to book
// details, see the books and rejected rows, and import the books with a
// progress bar, Pause and resume. ImportService does the reading and
// writing; this model holds the page's state and its guard against a
// library switch.
//
// Reading a file and every preview run on a worker thread, so a 20 MB
// export never stalls the view; each preview carries a generation and only
// the newest one lands. The same-library test holds while the registry
// still gives the service and the library scope kept when the file was
// read. Once it fails, or the page closes, the import's pause flag is set:
// the import stops at its next batch boundary.

#include "data/imports/import_service.h"
#include "data/models/library_scope.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"
#include "util/cancel_flag.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QStringListModel>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

// One row per header column, for a virtualised list of drop-downs.
class ImportColumnsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        ColumnRole = Qt::UserRole + 1, // int: the zero-based column index
        LabelRole,                     // QString: "3. ISBN", or "3. Unnamed column" for an empty header cell
        ChoiceRole,                    // int: the index into the screen's choices; 0 when the column is ignored
        KeyRole,                       // QString: the book detail's key the column fills; empty when ignored
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void reset(const QStringList &header, const ColumnMapping &mapping);
    void setMapping(const ColumnMapping &mapping);

    // "3. ISBN", or "3. Unnamed column" for an empty header cell.
    static QString labelOf(int column, const QString &header);

private:
    QStringList m_header;
    ColumnMapping m_mapping;
};

class ImportPreviewScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool importing READ importing NOTIFY stateChanged)
    Q_PROPERTY(bool pauseRequested READ pauseRequested NOTIFY stateChanged)
    Q_PROPERTY(bool resumable READ resumable NOTIFY stateChanged)
    // A preview is being worked out for the present mapping.
    Q_PROPERTY(bool previewing READ previewing NOTIFY stateChanged)
    Q_PROPERTY(bool canChoose READ canChoose NOTIFY stateChanged)
    Q_PROPERTY(bool hasFile READ hasFile NOTIFY stateChanged)
    Q_PROPERTY(QString fileName READ fileName NOTIFY stateChanged)
    Q_PROPERTY(bool fileLibraryCurrent READ fileLibraryCurrent NOTIFY stateChanged)
    Q_PROPERTY(bool columnsEnabled READ columnsEnabled NOTIFY stateChanged)
    Q_PROPERTY(veltrane::ImportColumnsModel *columns READ columns CONSTANT)
    // "Ignore" and then the labels of the header keys in table order.
    Q_PROPERTY(QStringList choices READ choices CONSTANT)

    Q_PROPERTY(bool hasPreview READ hasPreview NOTIFY previewChanged)
    Q_PROPERTY(QString bookCountText READ bookCountText NOTIFY previewChanged)
    Q_PROPERTY(QString rowCountsText READ rowCountsText NOTIFY previewChanged)
    Q_PROPERTY(QStringListModel *errors READ errors CONSTANT)
    Q_PROPERTY(int errorCount READ errorCount NOTIFY previewChanged)
    // [{title, summary}] of the first 20 books.
    Q_PROPERTY(QVariantList firstBooks READ firstBooks NOTIFY previewChanged)
    Q_PROPERTY(QString moreBooksText READ moreBooksText NOTIFY previewChanged)

    Q_PROPERTY(QString importLabel READ importLabel NOTIFY stateChanged)
    Q_PROPERTY(bool canImport READ canImport NOTIFY stateChanged)
    Q_PROPERTY(bool hasProgress READ hasProgress NOTIFY progressChanged)
    Q_PROPERTY(double progressFraction READ progressFraction NOTIFY progressChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    Q_PROPERTY(QString progressSpoken READ progressSpoken NOTIFY progressChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)

public:
    static constexpr int kShownBooks = 20;

    explicit ImportPreviewScreenModel(QObject *parent = nullptr);
    ~ImportPreviewScreenModel() override;

    bool busy() const { return m_busy; }
    bool importing() const { return m_importing; }
    bool pauseRequested() const { return m_pauseRequested; }
    bool resumable() const { return m_resumable; }
    bool previewing() const { return m_previewing; }
    bool canChoose() const;
    bool hasFile() const { return m_fileName.has_value(); }
    QString fileName() const { return m_fileName.value_or(QString()); }
    bool fileLibraryCurrent() const;
    bool columnsEnabled() const { return !m_busy && fileLibraryCurrent(); }
    ImportColumnsModel *columns() const { return m_columns; }
    QStringList choices() const;

    bool hasPreview() const { return m_preview.has_value(); }
    const std::optional<ImportPreview> &preview() const { return m_preview; }
    const ColumnMapping &mapping() const { return m_mapping; }
    QString bookCountText() const;
    QString rowCountsText() const;
    QStringListModel *errors() const { return m_errors; }
    int errorCount() const { return m_errors->rowCount(); }
    QVariantList firstBooks() const;
    QString moreBooksText() const;

    QString importLabel() const;
    bool canImport() const;
    bool hasProgress() const { return m_progress.has_value(); }
    const std::optional<ImportProgress> &progress() const { return m_progress; }
    double progressFraction() const;
    QString progressText() const;
    QString progressSpoken() const;
    // While an import runs, progressChanged comes at most this often (the
    // counts kept meanwhile are shown with the next one, and the last at
    // once): each one redraws the whole window.
    static constexpr qint64 kProgressRedrawMs = 100;
    QString message() const { return m_message.value_or(QString()); }

    // The lines under a book's title.
    static QString summaryOf(const ParsedBook &book);

    Q_INVOKABLE void chooseFile();
    // `choice` indexes choices(): 0 ignores the column.
    Q_INVOKABLE void setColumnChoice(int column, int choice);
    Q_INVOKABLE void startImport();
    Q_INVOKABLE void pause();

    QCoro::Task<void> _chooseFile();
    QCoro::Task<void> _refresh();
    QCoro::Task<void> _import();

signals:
    void stateChanged();
    void previewChanged();
    void progressChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    std::optional<LibraryScope> activeScope() const;
    std::shared_ptr<ImportService> currentService() const;
    void libraryChanged();
    void setMessage(std::optional<QString> message);
    void setPreview(std::optional<ImportPreview> preview);
    void setProgress(std::optional<ImportProgress> progress);
    void importProgressed(const ImportProgress &progress);
    void changed();

    std::optional<ImportPreview> m_preview;
    std::optional<ImportProgress> m_progress;
    QElapsedTimer m_progressShown;
    bool m_progressUnshown = false;
    std::shared_ptr<ImportService> m_service;
    // The library the chosen file is for.
    LibrarySession m_library;
    QString m_text;
    std::optional<QString> m_fileName;
    QStringList m_header;
    ColumnMapping m_mapping;
    std::optional<QString> m_message;
    bool m_busy = false;
    bool m_importing = false;
    bool m_pauseRequested = false;
    bool m_resumable = false;
    bool m_previewing = false;
    quint64 m_generation = 0;
    // The running import's stop request, read by it on the database thread
    // at each batch boundary: it then ends as paused, and a resume is a run
    // of its own with a flag of its own.
    CancelFlag m_pauseFlag;
    ImportColumnsModel *m_columns = nullptr;
    QStringListModel *m_errors = nullptr;
};

} // namespace veltrane
