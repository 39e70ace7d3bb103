#pragma once

// The review of looked-up edition details: field by field, what a lookup
// suggests for the form, with a tick box per suggestion. It changes nothing
// itself; it gives back the keys of the ticked suggestions, which the form
// applies.

#include "platform/dialog_host.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>
#include <utility>

namespace veltrane {

class ScreenContext;

// One suggested change.
struct MetadataChoice {
    QString label;
    // What the form holds now; may be empty.
    QString currentText;
    QString suggestedText;
    bool preselected = false;
    // The suggested cover's picture, for the cover choice only.
    std::optional<QString> coverUrl;
};

// The choices by key, in the order their rows appear.
using MetadataChoices = QList<std::pair<QString, MetadataChoice>>;

class MetadataReviewDialog : public HostedDialog {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by reviewMetadata.")

    // One map per choice: key, label, currentLine ("Current: …"),
    // suggestionLine ("Suggestion: …"), coverUrl (sharpened, empty for none),
    // selected.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY selectionChanged)

public:
    static const QUrl &source();

    explicit MetadataReviewDialog(MetadataChoices choices = {}, QObject *parent = nullptr);

    QVariantList rows() const;
    const MetadataChoices &choices() const { return m_choices; }
    bool isSelected(const QString &key) const { return m_selection.contains(key); }

    // Ticks or unticks a row; keys of no row are ignored.
    Q_INVOKABLE void setSelected(const QString &key, bool selected);
    // "Apply selected": closes with the current selection.
    Q_INVOKABLE void apply();
    // "Keep my draft": closes with none.
    Q_INVOKABLE void keepDraft();

    // None unless "Apply selected" closed it.
    const std::optional<QSet<QString>> &result() const { return m_result; }

signals:
    void selectionChanged();

private:
    MetadataChoices m_choices;
    QSet<QString> m_selection;
    std::optional<QSet<QString>> m_result;
    bool m_closed = false;
};

// Shows the review over the current screen and completes when it has closed:
// the chosen keys (possibly none of them) after "Apply selected", none after
// "Keep my draft", a dismissal or the view going away. Raises when there is
// no view to show it in.
QCoro::Task<std::optional<QSet<QString>>> reviewMetadata(ScreenContext *context, MetadataChoices choices);

} // namespace veltrane
