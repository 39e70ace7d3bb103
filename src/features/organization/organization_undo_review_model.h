#pragma once

// The organization undo review: a retained organize operation looked at
// before it is undone. It lists the retained operations (newest first) when
// there is more than one, and pages through the chosen one's copies, 20 at a
// time, showing for each changed field the value before the operation, the
// value it applied, the value now and whether an undo would restore it. It
// only chooses: it closes with the receipt id to undo, and the caller runs
// the undo. It closes itself once its library is no longer the one in use
// (CapturedRoute); a load that ends after a newer one began, after the
// dialog closed or after the library changed leaves the view as it was.

#include "data/organization/organization_undo_service.h"
#include "screen/screen_model.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class CapturedRoute;
class ScreenContext;

struct OrganizationUndoReviewOptions {
    // The library the caller showed when it opened the review.
    std::shared_ptr<AppDatabase> database;
    std::function<bool()> isCurrent;
    // The receipt to show first; none shows the newest retained one.
    std::optional<QString> receiptId;
};

class OrganizationUndoReviewModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showOrganizationUndoReview.")

    // False once the library is no longer in use: the dialog shows nothing.
    Q_PROPERTY(bool valid READ valid NOTIFY viewChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY viewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY viewChanged)
    // The chooser of operations shows when more than one is retained:
    // [{id, text}] newest first.
    Q_PROPERTY(bool chooserShown READ chooserShown NOTIFY viewChanged)
    Q_PROPERTY(QVariantList choices READ choices NOTIFY viewChanged)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY viewChanged)
    // Of the page shown.
    Q_PROPERTY(QString pageLine READ pageLine NOTIFY viewChanged)
    Q_PROPERTY(QString previewText READ previewText NOTIFY viewChanged)
    Q_PROPERTY(QString restorationText READ restorationText NOTIFY viewChanged)
    // [{uuid, title, copyText, fields: [text]}]
    Q_PROPERTY(QVariantList copies READ copies NOTIFY viewChanged)
    // Changes with the receipt and the page, so the list opens at its top.
    Q_PROPERTY(QString listKey READ listKey NOTIFY viewChanged)
    Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool restoreEnabled READ restoreEnabled NOTIFY viewChanged)

public:
    enum Phase {
        // The error text and Retry.
        Failed,
        // The history is not loaded yet.
        LoadingHistory,
        // No receipt is selected: the notice and the "nothing to undo" text.
        NothingToUndo,
        // A receipt is selected, its page not loaded yet.
        LoadingPage,
        // The page with its preview.
        PageShown,
    };
    Q_ENUM(Phase)

    static constexpr int kPageSize = OrganizationUndoService::pageSize;
    static const QUrl &source();
    static QString historyFailedText();
    static QString pageFailedText();
    static QString nothingToUndoText();

    explicit OrganizationUndoReviewModel(QObject *parent = nullptr);
    OrganizationUndoReviewModel(ScreenContext *context, OrganizationUndoReviewOptions options,
                                QObject *parent = nullptr);
    ~OrganizationUndoReviewModel() override;

    bool valid() const;
    Phase phase() const;
    const QString &errorText() const { return m_errorText; }
    QString notice() const { return m_notice.value_or(QString()); }
    bool chooserShown() const { return m_history && m_history->size() > 1; }
    QVariantList choices() const;
    QString selectedId() const { return m_selectedId.value_or(QString()); }
    QString pageLine() const;
    QString previewText() const;
    QString restorationText() const;
    QVariantList copies() const;
    QString listKey() const { return selectedId() + QLatin1Char(':') + QString::number(m_offset); }
    bool previousEnabled() const { return m_page && m_offset != 0; }
    bool nextEnabled() const { return m_page && m_offset + kPageSize < m_page->copyCount; }
    bool restoreEnabled() const;

    const std::optional<QList<OrganizationHistory>> &history() const { return m_history; }
    const std::optional<OrganizationInspectionPage> &page() const { return m_page; }
    const std::optional<OrganizationUndoResult> &preview() const { return m_preview; }
    int offset() const { return m_offset; }

    // The preview of one page: restorable, reviewed and skipped copies.
    static OrganizationUndoResult previewOf(const OrganizationInspectionPage &page);
    // How a field's value reads: "Unassigned", "No tags", tags joined by " · ".
    static QString valueText(const Json &value);
    static QString fieldLabel(const QString &key);

    // Reads the history, then the selected receipt's page; the dialog runs it
    // once when it opens.
    Q_INVOKABLE void loadHistory();
    Q_INVOKABLE void choose(const QString &receiptId);
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void nextPage();
    // Reloads what failed: the history or the page.
    Q_INVOKABLE void retry();
    // "Cancel": closes with none.
    Q_INVOKABLE void cancel();
    // "Restore matching fields": closes with the selected receipt's id.
    Q_INVOKABLE void restore();

    // What the dialog closed with: the receipt to undo, or none.
    const std::optional<QString> &result() const { return m_result; }

    QCoro::Task<void> _loadHistory();
    QCoro::Task<void> _loadPage();

signals:
    void viewChanged();

private:
    void loadPage();

    OrganizationUndoReviewOptions m_options;
    CapturedRoute *m_route = nullptr;
    std::optional<QList<OrganizationHistory>> m_history;
    std::optional<QString> m_selectedId;
    QString m_errorText;
    std::optional<QString> m_notice;
    bool m_historyFailed = false;
    int m_offset = 0;
    quint64 m_generation = 0;
    std::optional<OrganizationInspectionPage> m_page;
    std::optional<OrganizationUndoResult> m_preview;
    std::optional<QString> m_result;
};

// Shows the review and completes with the receipt the user chose to undo,
// or none (cancelled, dismissed, or closed by a library change).
QCoro::Task<std::optional<QString>> showOrganizationUndoReview(ScreenContext *context,
                                                               OrganizationUndoReviewOptions options);

// The whole undo as the shelf's Undo and the tools hub run it: the review,
// then the undo run of the chosen receipt while the library stays the same,
// its counts in a snack bar ("The active library changed." or the failure's
// user text when it fails) and a sync pass after a run. Completes with the
// run's counts, or none when nothing ran.
QCoro::Task<std::optional<OrganizationUndoResult>> reviewAndUndoOrganization(ScreenContext *context,
                                                                             OrganizationUndoReviewOptions options);

} // namespace veltrane
