#pragma once

// The one dialog in which the user types an amount of US dollars (a copy's
// own value, a wishlist book's price alert). It only reads, checks and
// normalises the text and says what the user chose; its caller writes.

#include "data/models/money.h"
#include "platform/dialog_host.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>
#include <variant>

namespace veltrane {

class ScreenContext;

// Save this amount.
struct SaveManualMoney {
    Money money;
};
// Clear the stored amount.
struct ClearManualMoney {};
// What the user chose; cancelling gives no result at all.
using MoneyEditResult = std::variant<SaveManualMoney, ClearManualMoney>;

// The dialog's state and checks; MoneyEditorDialog.qml lays it out and the
// UI host shows it as a hosted dialog.
class MoneyEditor : public HostedDialog {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY textsChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY textsChanged)
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY textsChanged)
    // The initial amount as Money::amount writes it ("12.50"), or "" for none.
    Q_PROPERTY(QString initialAmount READ initialAmount WRITE setInitialAmount NOTIFY initialChanged)
    // "Clear" is offered only when there was an initial amount.
    Q_PROPERTY(bool canClear READ canClear NOTIFY initialChanged)
    // The field's content.
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // Shown under the field; "" when none. Stays until the next save.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    static constexpr const char *kPatternMessage =
        "Enter an amount from 0 to 1,000,000 with at most two decimal places.";

    explicit MoneyEditor(QObject *parent = nullptr);
    MoneyEditor(std::optional<Money> initial, QString title, QString label, QString description,
                QObject *parent = nullptr);
    ~MoneyEditor() override;

    const QString &title() const { return m_title; }
    void setTitle(const QString &title);
    const QString &label() const { return m_label; }
    void setLabel(const QString &label);
    const QString &description() const { return m_description; }
    void setDescription(const QString &description);
    QString initialAmount() const;
    void setInitialAmount(const QString &amount);
    bool canClear() const { return m_initial.has_value(); }
    const QString &text() const { return m_text; }
    void setText(const QString &text);
    const QString &errorText() const { return m_errorText; }

    // "Save" and the field's done key: checks the text; a good amount ends
    // the dialog with SaveManualMoney, a bad one sets the error text and the
    // dialog stays open with the text as typed.
    Q_INVOKABLE void save();
    // "Clear" (only with an initial amount): ends it with ClearManualMoney,
    // whatever the field holds.
    Q_INVOKABLE void clear();
    // "Cancel": ends it without a result.
    Q_INVOKABLE void cancel();

    // The choice once the dialog ended; none while open, after cancelling or
    // a dismissal.
    const std::optional<MoneyEditResult> &result() const { return m_result; }

    // The amount the text stands for: trimmed, matched against the pattern,
    // padded to two decimals, then read by Money::parse. FormatError with the
    // pattern message or Money's own.
    static Money parseAmount(const QString &text);

signals:
    void textsChanged();
    void initialChanged();
    void textChanged();
    void errorTextChanged();
    // The user's choice is made: the dialog closes (closeRequested follows).
    void finished();

private:
    void setErrorText(const QString &text);

    std::optional<Money> m_initial;
    QString m_title;
    QString m_label;
    QString m_description;
    QString m_text;
    QString m_errorText;
    std::optional<MoneyEditResult> m_result;
};

// Shows the money editor through the context's UI host and gives the user's
// choice, or none when cancelled, dismissed or the view went away.
QCoro::Task<std::optional<MoneyEditResult>> showMoneyEditor(ScreenContext *context, QString description,
                                                            std::optional<Money> initial,
                                                            QString title = QStringLiteral("Your edition value"),
                                                            QString label = QStringLiteral("Manual value (USD)"));

} // namespace veltrane
