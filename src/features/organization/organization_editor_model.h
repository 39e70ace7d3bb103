#pragma once

// The organization editor: the dialog in which the user says how the named
// shelf, the physical location and the tags of one copy, or of a selection,
// are to change. It writes nothing; saving validates the input (every field,
// the hidden ones too, since a hidden field keeps its text and its action may
// be switched back) and closes with the Organization.
//
// For one copy the three fields are shown and replace all three values; in
// bulk mode each field has its action (keep, set, clear; for the tags also
// append and remove) and a field shows only while its action takes a value.

#include "data/organization/organization.h"
#include "screen/screen_model.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

struct OrganizationEditorOptions {
    bool bulk = false;
    // Prefills the fields; the default action has no values.
    Organization initial{};
    // The number of selected copies for the bulk summary, if known.
    std::optional<qint64> selectedCount{};
};

class OrganizationEditorModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showOrganizationEditor.")

    Q_PROPERTY(bool bulk READ bulk CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    // The body of the collapsed "Organization help" section.
    Q_PROPERTY(QString helpText READ helpText CONSTANT)

    // The fields' texts as typed. A field filled with a stored text longer
    // than it lays out shows the start of it (displayText) until the user
    // types in it; untouched, it writes nothing (see organization()).
    Q_PROPERTY(QString shelfText READ shelfText WRITE setShelfText NOTIFY textsChanged)
    Q_PROPERTY(QString locationText READ locationText WRITE setLocationText NOTIFY textsChanged)
    Q_PROPERTY(QString tagsText READ tagsText WRITE setTagsText NOTIFY textsChanged)

    // Indexes of OrganizationFieldOperation and OrganizationTagOperation.
    Q_PROPERTY(int shelfOperation READ shelfOperationIndex WRITE setShelfOperation NOTIFY operationsChanged)
    Q_PROPERTY(int locationOperation READ locationOperationIndex WRITE setLocationOperation NOTIFY operationsChanged)
    Q_PROPERTY(int tagOperation READ tagOperationIndex WRITE setTagOperation NOTIFY operationsChanged)
    // The drop-downs' labels, in index order.
    Q_PROPERTY(QStringList fieldOperationLabels READ fieldOperationLabels CONSTANT)
    Q_PROPERTY(QStringList tagOperationLabels READ tagOperationLabels CONSTANT)

    Q_PROPERTY(bool shelfFieldShown READ shelfFieldShown NOTIFY operationsChanged)
    Q_PROPERTY(bool locationFieldShown READ locationFieldShown NOTIFY operationsChanged)
    Q_PROPERTY(bool tagsFieldShown READ tagsFieldShown NOTIFY operationsChanged)
    // Bulk mode's line under the fields.
    Q_PROPERTY(QString summary READ summary NOTIFY operationsChanged)
    // The last failed save's message; empty when none.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    static const QUrl &source();
    static QString helpText();

    explicit OrganizationEditorModel(QObject *parent = nullptr);
    OrganizationEditorModel(ScreenContext *context, const OrganizationEditorOptions &options,
                            QObject *parent = nullptr);
    ~OrganizationEditorModel() override;

    bool bulk() const { return m_bulk; }
    QString title() const;

    QString shelfText() const { return shownText(m_shelf); }
    void setShelfText(const QString &text);
    QString locationText() const { return shownText(m_location); }
    void setLocationText(const QString &text);
    QString tagsText() const { return shownText(m_tags); }
    void setTagsText(const QString &text);

    OrganizationFieldOperation shelfOperation() const { return m_shelfOperation; }
    OrganizationFieldOperation locationOperation() const { return m_locationOperation; }
    OrganizationTagOperation tagOperation() const { return m_tagOperation; }
    int shelfOperationIndex() const { return int(m_shelfOperation); }
    int locationOperationIndex() const { return int(m_locationOperation); }
    int tagOperationIndex() const { return int(m_tagOperation); }
    // An index outside the enumeration (a choice of nothing) is ignored.
    void setShelfOperation(int index);
    void setLocationOperation(int index);
    void setTagOperation(int index);
    static QStringList fieldOperationLabels();
    static QStringList tagOperationLabels();

    bool shelfFieldShown() const;
    bool locationFieldShown() const;
    bool tagsFieldShown() const;
    QString summary() const;
    const QString &errorText() const { return m_errorText; }

    // The action the fields describe now: the texts as typed, the non-blank
    // lines of the tags field (not trimmed here) and the three operations.
    // A field that still shows only the start of its stored text keeps that
    // text: its operation becomes preserve, with no value, so neither the cut
    // text nor the whole one is written back.
    Organization organization() const;

    // "Save organization": validates the action; closes the dialog with it,
    // or keeps it open with the message under the fields.
    Q_INVOKABLE void save();
    // "Cancel": closes the dialog with none.
    Q_INVOKABLE void cancel();

    // What the dialog closed with; none after Cancel or a dismissal.
    const std::optional<Organization> &result() const { return m_result; }

signals:
    void textsChanged();
    void operationsChanged();
    void errorTextChanged();

private:
    // The typed text, or the start of a held-back one.
    QString shownText(const QString &field) const;
    // Writes `text` into the field unless it is what the field shows.
    bool setText(QString &field, const QString &text);
    void holdText(QString &field, const QString &text);

    bool m_bulk = false;
    std::optional<qint64> m_selectedCount;
    QString m_shelf;
    QString m_location;
    QString m_tags;
    // What the fields holding back a longer stored text show.
    QHash<const QString *, QString> m_heldBack;
    OrganizationFieldOperation m_shelfOperation = OrganizationFieldOperation::set;
    OrganizationFieldOperation m_locationOperation = OrganizationFieldOperation::set;
    OrganizationTagOperation m_tagOperation = OrganizationTagOperation::replace;
    QString m_errorText;
    std::optional<Organization> m_result;
};

// Shows the editor over the current screen and completes with the action the
// user saved, or none when the dialog was cancelled or dismissed (also when
// the view went away meanwhile). For the book page (one copy, seeded with
// Organization::fromRecord of its details) and the shelf's bulk organize.
QCoro::Task<std::optional<Organization>> showOrganizationEditor(ScreenContext *context,
                                                                OrganizationEditorOptions options = {});

} // namespace veltrane
