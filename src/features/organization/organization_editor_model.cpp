/*
 * Holds the form state of the organize dialog and turns it into an Organization on save. The
 * constructor fills three text fields; where displayText shortens a text, the field keeps it whole
 * and m_heldBack, keyed by the field's address, keeps what the view shows. The setters compare new
 * text with what is shown, so an untouched field stays held back and organization() writes nothing
 * for it. save() checks the action through toPatch() before it stores it and asks to close.
 * showOrganizationEditor() owns the model, waits for the dialog and then reads the result.
 */
#include "features/organization/organization_editor_model.h"

#include "data/errors/user_errors.h"
#include "screen/screen_context.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_format.h"

#include <QCoroTask>

#include <memory>

namespace veltrane {

namespace {

// Turns a drop-down index into the enum value at that position, which relies on the enumerators
// being numbered from 0 in the order of EnumInfo's names. With three names, 0 to 2 give a value,
// while -1 and 3 give none.
template <typename E>
std::optional<E> operationAt(int index)
{
    if (index < 0 || index >= int(EnumInfo<E>::names.size()))
        return std::nullopt;
    return E(index);
}

} // namespace

const QUrl &OrganizationEditorModel::source()
{
    static const QUrl url(QStringLiteral(VELTRANE_QML_DIR "OrganizationEditor.qml"));
    return url;
}

QString OrganizationEditorModel::helpText()
{
    return QStringLiteral("Preserve keeps existing data. Set replaces an assignment; Clear removes it. Replace tags "
                          "removes existing tags; Append and Remove change only the named tags. Bulk changes are "
                          "previewed before saving. Undo restores matching fields and skips later edits or removed "
                          "copies.");
}

OrganizationEditorModel::OrganizationEditorModel(QObject *parent) : ScreenModel(parent) {}

OrganizationEditorModel::OrganizationEditorModel(ScreenContext *context, const OrganizationEditorOptions &options,
                                                 QObject *parent)
    : ScreenModel(parent),
      m_bulk(options.bulk),
      m_selectedCount(options.selectedCount)
{
    holdText(m_shelf, options.initial.shelfName().value_or(QString()));
    holdText(m_location, options.initial.physicalLocation().value_or(QString()));
    // One tag a line, each cut as a line is, and the whole as a text.
    const QStringList tags = options.initial.tags();
    QString whole = tags.join(QLatin1Char('\n'));
    QStringList shown;
    qsizetype length = 0;
    // Stops once the running length has passed kShownTextLength, so a very long tag list is not
    // prepared in full. Each shown tag counts with its line break: tags of 4 and 6 characters make
    // 5 + 7 = 12. The tag that crosses the limit is still added, and the cut below shortens the
    // whole.
    for (const QString &tag : tags) {
        if (length > kShownTextLength)
            break;
        shown.append(displayText(tag));
        length += shown.last().size() + 1;
    }
    m_tags = std::move(whole);
    const QString shownTags = displayText(shown.join(QLatin1Char('\n')), kShownTextLength);
    // Any difference holds the field back: one tag cut by itself, tags left out by the loop, or
    // the joined text cut as a whole.
    if (shownTags != m_tags)
        m_heldBack.insert(&m_tags, shownTags);
    // A bulk edit starts out changing nothing; for one copy the member defaults set, set and
    // replace stay in force.
    if (m_bulk) {
        m_shelfOperation = OrganizationFieldOperation::preserve;
        m_locationOperation = OrganizationFieldOperation::preserve;
        m_tagOperation = OrganizationTagOperation::preserve;
    }
    setContext(context);
}

OrganizationEditorModel::~OrganizationEditorModel() = default;

QString OrganizationEditorModel::title() const
{
    return m_bulk ? QStringLiteral("Organize copies") : QStringLiteral("Organize this copy");
}

// The field gets the full text in either case, and only the shown one is shortened. The entry's
// key is the field's address, so callers must pass the member itself and not a copy of it.
void OrganizationEditorModel::holdText(QString &field, const QString &text)
{
    field = text;
    QString shown = displayText(text);
    if (shown.size() != text.size())
        m_heldBack.insert(&field, std::move(shown));
}

// Looks the field up by address: a copy of the string would miss its entry and give the whole
// stored text.
QString OrganizationEditorModel::shownText(const QString &field) const
{
    const auto held = m_heldBack.constFind(&field);
    return held != m_heldBack.cend() ? *held : field;
}

// Tells the setters whether the field changed, so that they signal only then.
bool OrganizationEditorModel::setText(QString &field, const QString &text)
{
    const auto held = m_heldBack.constFind(&field);
    if (held != m_heldBack.cend()) {
        // The view writes back what it was given: the stored text stays.
        if (text == *held)
            return false;
        // The first real edit ends the holding back for good. The typed text then replaces the
        // whole stored one, including the part the user was not shown.
        m_heldBack.erase(held);
    } else if (field == text) {
        return false;
    }
    field = text;
    return true;
}

void OrganizationEditorModel::setShelfText(const QString &text)
{
    if (setText(m_shelf, text))
        emit textsChanged();
}

void OrganizationEditorModel::setLocationText(const QString &text)
{
    if (setText(m_location, text))
        emit textsChanged();
}

void OrganizationEditorModel::setTagsText(const QString &text)
{
    if (setText(m_tags, text))
        emit textsChanged();
}

void OrganizationEditorModel::setShelfOperation(int index)
{
    const auto operation = operationAt<OrganizationFieldOperation>(index);
    // Choosing the current value again is skipped too, so operationsChanged is sent only for a
    // real change.
    if (!operation || *operation == m_shelfOperation)
        return;
    m_shelfOperation = *operation;
    emit operationsChanged();
}

void OrganizationEditorModel::setLocationOperation(int index)
{
    const auto operation = operationAt<OrganizationFieldOperation>(index);
    if (!operation || *operation == m_locationOperation)
        return;
    m_locationOperation = *operation;
    emit operationsChanged();
}

void OrganizationEditorModel::setTagOperation(int index)
{
    const auto operation = operationAt<OrganizationTagOperation>(index);
    if (!operation || *operation == m_tagOperation)
        return;
    m_tagOperation = *operation;
    emit operationsChanged();
}

QStringList OrganizationEditorModel::fieldOperationLabels()
{
    QStringList labels;
    // The loop counter is cast straight to the enum, so row i of the drop-down is the index that
    // the setters accept.
    for (std::size_t i = 0; i < EnumInfo<OrganizationFieldOperation>::names.size(); ++i)
        labels.append(organizationOperationLabel(OrganizationFieldOperation(i)));
    return labels;
}

QStringList OrganizationEditorModel::tagOperationLabels()
{
    QStringList labels;
    for (std::size_t i = 0; i < EnumInfo<OrganizationTagOperation>::names.size(); ++i)
        labels.append(organizationOperationLabel(OrganizationTagOperation(i)));
    return labels;
}

bool OrganizationEditorModel::shelfFieldShown() const
{
    return !m_bulk || m_shelfOperation == OrganizationFieldOperation::set;
}

bool OrganizationEditorModel::locationFieldShown() const
{
    return !m_bulk || m_locationOperation == OrganizationFieldOperation::set;
}

bool OrganizationEditorModel::tagsFieldShown() const
{
    // Asked by exclusion: whatever is neither preserve nor clear needs tag names and shows the
    // field.
    return !m_bulk
           || (m_tagOperation != OrganizationTagOperation::preserve && m_tagOperation != OrganizationTagOperation::clear);
}

// Without a known count the line begins "Selected copies: shelf". A count of zero is a known one
// and is shown as a number.
QString OrganizationEditorModel::summary() const
{
    // The operations' value names, not their labels.
    return (m_selectedCount ? count(*m_selectedCount) : QStringLiteral("Selected"))
           + QStringLiteral(" copies: shelf ") + enumName(m_shelfOperation) + QStringLiteral(", location ")
           + enumName(m_locationOperation) + QStringLiteral(", tags ") + enumName(m_tagOperation)
           + QStringLiteral(". Changes are checked against the preview before saving.");
}

Organization OrganizationEditorModel::organization() const
{
    const auto held = [this](const QString &field) { return m_heldBack.contains(&field); };
    QStringList tags;
    OrganizationTagOperation tagOperation = m_tagOperation;
    // Clear goes through even for held-back tags, as the user's choice does not depend on the
    // text. The other operations become preserve with an empty list, so append and remove also do
    // nothing while the field is unedited.
    if (held(m_tags) && tagOperation != OrganizationTagOperation::clear) {
        tagOperation = OrganizationTagOperation::preserve;
    } else {
        // The text "a", an empty line and " b" give the two tags "a" and " b", with the leading
        // space still in place.
        for (const QString &line : m_tags.split(QLatin1Char('\n'))) {
            // Blank lines are dropped before the count; the kept ones are
            // cleaned by the action itself.
            if (!trimText(line).isEmpty())
                tags.append(line);
        }
    }
    // Only set is turned into preserve here; a clear chosen for a field whose text was never
    // touched still clears it.
    const auto untouched = [&](const QString &field, OrganizationFieldOperation operation) {
        return held(field) && operation == OrganizationFieldOperation::set;
    };
    const bool keepShelf = untouched(m_shelf, m_shelfOperation);
    const bool keepLocation = untouched(m_location, m_locationOperation);
    return Organization(keepShelf ? std::nullopt : std::optional<QString>(m_shelf),
                        keepLocation ? std::nullopt : std::optional<QString>(m_location), tags,
                        keepShelf ? OrganizationFieldOperation::preserve : m_shelfOperation,
                        keepLocation ? OrganizationFieldOperation::preserve : m_locationOperation, tagOperation);
}

void OrganizationEditorModel::save()
{
    // Built once, so the action that is checked is the very one that is handed back.
    const Organization action = organization();
    try {
        // Without a copy's details: every limit but the one on a copy's
        // resulting tags, which the action meets per copy.
        (void)action.toPatch();
    } catch (const FormatError &) {
        // The action's own limits are told in their words; any other
        // failure is not the form's to show.
        m_errorText = *refusalText(std::current_exception(), Refusal::format);
        emit errorTextChanged();
        // Returns before m_result is set, so dismissing the dialog after a failed save gives the
        // caller no action.
        return;
    }
    // Set before the close request, because showOrganizationEditor() reads it as soon as the
    // dialog has finished.
    m_result = action;
    requestClose();
}

void OrganizationEditorModel::cancel()
{
    m_result.reset();
    requestClose();
}

QCoro::Task<std::optional<Organization>> showOrganizationEditor(ScreenContext *context,
                                                                OrganizationEditorOptions options)
{
    // Without a context or a host no dialog can open, and the caller gets the same empty answer as
    // after a cancel.
    QPointer<UiHost> ui = context ? context->uiHost() : nullptr;
    if (!ui)
        co_return std::nullopt;
    // Deleted later: the view's popup may still be bound to it while it closes.
    std::unique_ptr<OrganizationEditorModel, void (*)(OrganizationEditorModel *)> model(
        new OrganizationEditorModel(context, options), [](OrganizationEditorModel *m) { m->deleteLater(); });
    // The coroutine frame owns the model, which keeps it alive for as long as the dialog is
    // awaited.
    co_await ui->showHostedDialog(OrganizationEditorModel::source(), model.get());
    co_return model->result();
}

} // namespace veltrane
