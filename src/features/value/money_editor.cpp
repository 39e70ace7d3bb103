/*
 * Holds the state of a dialog that reads one dollar amount, and shows that dialog to a waiting
 * caller. Save, clear and cancel each settle the result first, then emit finished() and ask the
 * dialog to close; a refused amount sets the error text and leaves the dialog open.
 * showMoneyEditor() creates the editor, waits for the host and hands back the result. Nothing is
 * stored here.
 */
#include "features/value/money_editor.h"

#include "data/errors/user_errors.h"
#include "screen/screen_context.h"
#include "screen/ui_host.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QPointer>
#include <QQmlEngine>

#include <exception>
#include <memory>

namespace veltrane {

MoneyEditor::MoneyEditor(QObject *parent) : HostedDialog(parent) {}

// The text is built from m_initial, not from the parameter, which has been moved from by then.
// This relies on m_initial being declared before m_text.
MoneyEditor::MoneyEditor(std::optional<Money> initial, QString title, QString label, QString description,
                         QObject *parent)
    : HostedDialog(parent), m_initial(std::move(initial)), m_title(std::move(title)), m_label(std::move(label)),
      m_description(std::move(description)), m_text(m_initial ? m_initial->amount() : QString())
{
}

MoneyEditor::~MoneyEditor() = default;

void MoneyEditor::setTitle(const QString &title)
{
    if (m_title == title)
        return;
    m_title = title;
    emit textsChanged();
}

void MoneyEditor::setLabel(const QString &label)
{
    if (m_label == label)
        return;
    m_label = label;
    emit textsChanged();
}

void MoneyEditor::setDescription(const QString &description)
{
    if (m_description == description)
        return;
    m_description = description;
    emit textsChanged();
}

QString MoneyEditor::initialAmount() const
{
    return m_initial ? m_initial->amount() : QString();
}

// Replaces the field's text as well, so whatever was typed before is lost. With "abc" there is no
// initial amount, the field becomes empty and clearing is not offered.
void MoneyEditor::setInitialAmount(const QString &amount)
{
    // Only an amount in Money's own form counts; anything else is none.
    std::optional<Money> initial;
    if (!amount.isEmpty()) {
        try {
            initial = Money::parse(amount);
        } catch (const FormatError &) {
        }
    }
    m_initial = initial;
    emit initialChanged();
    setText(initial ? initial->amount() : QString());
}

void MoneyEditor::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    emit textChanged();
}

void MoneyEditor::setErrorText(const QString &text)
{
    if (m_errorText == text)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

// A missing result becomes a FormatError with the pattern message, so save() handles both kinds of
// refusal in one place.
Money MoneyEditor::parseAmount(const QString &text)
{
    const QString message = QString::fromLatin1(kPatternMessage);
    const std::optional<Money> money = Money::parseTyped(text, message, Money::LeadingZero::shapeMessage);
    if (!money)
        throw FormatError(message);
    return *money;
}

void MoneyEditor::save()
{
    try {
        // Parsing comes first: when it throws, neither the result nor the typed text has been
        // touched.
        const Money money = parseAmount(m_text);
        setErrorText(QString());
        // The result must be in place before finished() is emitted, since a listener may read it
        // right then.
        m_result = SaveManualMoney{money};
        emit finished();
        requestClose();
    } catch (...) {
        // A refused amount reads in Money's own words; anything else keeps
        // the dialog and the typed text too.
        const std::exception_ptr error = std::current_exception();
        setErrorText(refusalText(error, Refusal::format | Refusal::argument).value_or(userError(error)));
    }
}

void MoneyEditor::clear()
{
    // Without an initial amount the call does nothing and the dialog stays open.
    if (!m_initial)
        return;
    m_result = ClearManualMoney{};
    emit finished();
    requestClose();
}

void MoneyEditor::cancel()
{
    // An empty result is what a dismissal leaves too, so callers treat both alike.
    m_result.reset();
    emit finished();
    requestClose();
}

QCoro::Task<std::optional<MoneyEditResult>> showMoneyEditor(ScreenContext *context, QString description,
                                                            std::optional<Money> initial, QString title,
                                                            QString label)
{
    // Without a context or a host the caller gets the same answer as after a cancel.
    QPointer<UiHost> host = context ? context->uiHost() : nullptr;
    if (!host)
        co_return std::nullopt;
    // Owned here: the popup only borrows it, and is gone or going by the
    // time the wait ends.
    auto editor = std::make_unique<MoneyEditor>(std::move(initial), std::move(title), std::move(label),
                                                std::move(description));
    // The editor has no parent, so the QML engine could otherwise take ownership and delete it
    // while the unique_ptr still holds it.
    QQmlEngine::setObjectOwnership(editor.get(), QQmlEngine::CppOwnership);
    // Named: g++ 12 mishandles temporaries inside co_await.
    QUrl source(QStringLiteral(VELTRANE_QML_DIR "MoneyEditorDialog.qml"));
    co_await host->showHostedDialog(std::move(source), editor.get());
    // The result is copied out before the editor is destroyed with the coroutine's locals.
    co_return editor->result();
}

} // namespace veltrane
