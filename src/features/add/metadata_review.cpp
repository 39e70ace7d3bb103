/*
 * Offers a lookup's suggestions as rows to tick and hands back the keys that were ticked.
 * reviewMetadata() creates the dialog, passes it to the view's host and waits for it to close.
 * Meanwhile the page reads rows() and calls setSelected(), then apply() or keepDraft(), which both
 * set m_closed and ask for the close. Only apply() fills m_result.
 */
#include "features/add/metadata_review.h"

#include "data/models/book_info.h"
#include "screen/screen_context.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/text.h"

#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace veltrane {

const QUrl &MetadataReviewDialog::source()
{
    static const QUrl url(QStringLiteral(VELTRANE_QML_DIR "MetadataReviewDialog.qml"));
    return url;
}

MetadataReviewDialog::MetadataReviewDialog(MetadataChoices choices, QObject *parent)
    : HostedDialog(parent), m_choices(std::move(choices))
{
    // Fills the set directly, without selectionChanged(): nothing can be connected to the dialog
    // while its constructor runs.
    for (const auto &[key, choice] : m_choices)
        if (choice.preselected)
            m_selection.insert(key);
}

QVariantList MetadataReviewDialog::rows() const
{
    QVariantList rows;
    rows.reserve(m_choices.size());
    for (const auto &[key, choice] : m_choices) {
        // A stored or found text is shown by its start only.
        const qsizetype limit = key == QStringLiteral("description") ? kShownTextLength : kShownLineLength;
        rows.append(QVariantMap{
            {QStringLiteral("key"), key},
            {QStringLiteral("label"), choice.label},
            {QStringLiteral("currentLine"),
             QStringLiteral("Current: ") + (choice.currentText.isEmpty() ? QStringLiteral("Empty") : displayText(choice.currentText, limit))},
            {QStringLiteral("suggestionLine"), QStringLiteral("Suggestion: ") + displayText(choice.suggestedText, limit)},
            {QStringLiteral("hasCover"), choice.coverUrl.has_value()},
            {QStringLiteral("coverUrl"), coverImageUrl(choice.coverUrl).value_or(QString())},
            {QStringLiteral("selected"), m_selection.contains(key)},
        });
    }
    return rows;
}

void MetadataReviewDialog::setSelected(const QString &key, bool selected)
{
    // Ticking a ticked row again must not emit, as the signal makes the page read all rows anew.
    // Once closed, the ticks stay as they were.
    if (m_closed || m_selection.contains(key) == selected)
        return;
    const bool known = std::any_of(m_choices.cbegin(), m_choices.cend(),
                                   [&](const auto &entry) { return entry.first == key; });
    if (!known)
        return;
    if (selected)
        m_selection.insert(key);
    else
        m_selection.remove(key);
    emit selectionChanged();
}

void MetadataReviewDialog::apply()
{
    if (m_closed)
        return;
    m_closed = true;
    // An empty selection still gives a set, so applying with nothing ticked differs from
    // keepDraft(), which leaves nullopt.
    m_result = m_selection;
    requestClose();
}

void MetadataReviewDialog::keepDraft()
{
    if (m_closed)
        return;
    m_closed = true;
    requestClose();
}

QCoro::Task<std::optional<QSet<QString>>> reviewMetadata(ScreenContext *context, MetadataChoices choices)
{
    QPointer<UiHost> ui = context ? context->uiHost() : nullptr;
    if (!ui)
        throw StateError(QStringLiteral("There is no view to show the review in."));
    // Deleted later: the view's dialog may still be bound to it while it closes.
    std::unique_ptr<MetadataReviewDialog, void (*)(MetadataReviewDialog *)> dialog(
        new MetadataReviewDialog(std::move(choices)), [](MetadataReviewDialog *d) { d->deleteLater(); });
    // The host gets a bare pointer; the coroutine keeps ownership until the result has been copied
    // out below.
    co_await ui->showHostedDialog(MetadataReviewDialog::source(), dialog.get());
    co_return dialog->result();
}

} // namespace veltrane
