#pragma once

// The selected copies review: the copies the user selected on a shelf, 20 a
// page in ascending order of copy id, each with its title, authors, copy id
// and uuid, named shelf, physical location and tags. From it the user opens
// a copy's page or deselects a copy. It reads the library and writes
// nothing; deselecting changes only the caller's selection, through its
// callback. It closes itself once its library is no longer the one in use
// (CapturedRoute), and a load that ends after a newer one began, after the
// dialog closed or after the library changed leaves the view as it was.

#include "data/models/book.h"
#include "screen/screen_model.h"
#include "util/json_fwd.h"

#include <QStringList>

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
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

struct SelectedCopiesReviewOptions {
    // The library the caller showed when it opened the review.
    std::shared_ptr<AppDatabase> database;
    std::function<bool()> isCurrent;
    QSet<qint64> ids;
    // Removes the id from the caller's selection.
    std::function<void(qint64)> onDeselect;
    // Opens the copy's page; the review has closed itself first.
    std::function<void(const Book &)> onOpen;
};

// What the review shows of a copy's details.
struct CopyOrganization {
    std::optional<QString> shelfName;
    std::optional<QString> physicalLocation;
    QStringList tags;

    static CopyOrganization fromDetails(const Json &details);
};

class SelectedCopiesReviewModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showSelectedCopiesReview.")

    // False once the library is no longer in use: the dialog shows nothing.
    Q_PROPERTY(bool valid READ valid NOTIFY viewChanged)
    Q_PROPERTY(QString title READ title NOTIFY viewChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY viewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    // Fewer copies loaded than the page has ids.
    Q_PROPERTY(bool someMissing READ someMissing NOTIFY viewChanged)
    // [{id, title, authors, copyText, shelfText, locationText, tagsText}]
    Q_PROPERTY(QVariantList copies READ copies NOTIFY viewChanged)
    // Changes with every page, so the list opens at its top.
    Q_PROPERTY(QString listKey READ listKey NOTIFY viewChanged)
    Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY viewChanged)

public:
    enum Phase { Loading, Failed, Shown };
    Q_ENUM(Phase)

    static constexpr int kPageSize = 20;
    static const QUrl &source();
    static QString loadFailedText();

    explicit SelectedCopiesReviewModel(QObject *parent = nullptr);
    SelectedCopiesReviewModel(ScreenContext *context, SelectedCopiesReviewOptions options, QObject *parent = nullptr);
    ~SelectedCopiesReviewModel() override;

    bool valid() const;
    QString title() const;
    Phase phase() const;
    const QString &errorText() const { return m_errorText; }
    bool someMissing() const;
    QVariantList copies() const;
    QString listKey() const { return QStringLiteral("selected-") + QString::number(m_offset); }
    bool previousEnabled() const { return m_offset != 0; }
    bool nextEnabled() const { return m_offset + kPageSize < m_ids.size(); }

    const QList<qint64> &ids() const { return m_ids; }
    qsizetype offset() const { return m_offset; }
    // The loaded copies of the page, or none while a load runs or after it failed.
    const std::optional<QList<Book>> &books() const { return m_books; }

    // Reads the page at the offset; the dialog runs it once when it opens.
    Q_INVOKABLE void load();
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void retry() { load(); }
    // "Details" and "Deselect" of a copy on the page; nothing once the
    // caller's library check has turned false.
    Q_INVOKABLE void openDetails(qint64 id);
    Q_INVOKABLE void deselect(qint64 id);
    Q_INVOKABLE void close() { requestClose(); }

    // The load as a task, for tests.
    QCoro::Task<void> _load();

signals:
    void viewChanged();

private:
    QList<qint64> pageIds() const;

    SelectedCopiesReviewOptions m_options;
    CapturedRoute *m_route = nullptr;
    QList<qint64> m_ids;
    qsizetype m_offset = 0;
    quint64 m_generation = 0;
    std::optional<QList<Book>> m_books;
    // Of each loaded copy, by id: its organization as its details give it.
    QHash<qint64, CopyOrganization> m_details;
    QString m_errorText;
};

// Shows the review and completes once it has closed.
QCoro::Task<void> showSelectedCopiesReview(ScreenContext *context, SelectedCopiesReviewOptions options);

} // namespace veltrane
