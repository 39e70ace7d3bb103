/*
 * Types text into a MoneyEditor and checks what save, clear and cancel make of it, first on a bare
 * editor and then through showMoneyEditor. The bare tests read the outcome straight after the call
 * from errorText, result and the finished signal. The dialog tests run showMoneyEditor as a
 * coroutine over a fake screen context, fetch the hosted editor from the fake UI, act as the user,
 * and wait for the coroutine to hand back its result. An empty result stands for cancel, dismissal
 * and a null context alike.
 */
#include "features/value/money_editor.h"

#include "support/async.h"
#include "support/fake_screen_context.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeScreenContext;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

const QString kPattern = QStringLiteral("Enter an amount from 0 to 1,000,000 with at most two decimal places.");
const QString kTooMuch = QStringLiteral("Amount exceeds 1,000,000 USD.");

// What save() made of the text: the cents saved, or the error shown.
struct SaveOutcome {
    // Stays empty unless the editor's result holds a SaveManualMoney, so a saved zero (0) and a
    // refused text (no value) remain distinct.
    std::optional<qint64> cents;
    QString error;
    bool closed = false;
};

// Runs one text through a fresh editor without an initial amount, so no error or result carries
// over from an earlier case.
SaveOutcome saveText(const QString &text)
{
    MoneyEditor editor(std::nullopt, "Your edition value", "Manual value (USD)", "");
    bool closed = false;
    // Connected before save(), because the signal has to arrive during that call: closed is copied
    // right after it, with no event loop turn between.
    QObject::connect(&editor, &MoneyEditor::finished, [&] { closed = true; });
    editor.setText(text);
    editor.save();
    SaveOutcome out;
    out.closed = closed;
    out.error = editor.errorText();
    if (editor.result()) {
        if (const auto *save = std::get_if<SaveManualMoney>(&*editor.result()))
            out.cents = save->money.cents();
    }
    return out;
}

} // namespace

// Two checks run in turn. The pattern comes first, on the trimmed text, and the limit second:
// "9999999" has seven digits, fits the pattern and fails on the limit, while "12345678" has eight
// and already fails the pattern. Accepted text is padded before parsing, so "0.5" becomes "0.50"
// and gives 50 cents. The limit itself is accepted, one cent more is not.
TEST(MoneyEditor, SaveChecksThePatternPadsToTwoDecimalsAndParses)
{
    struct Case {
        const char *text;
        std::optional<qint64> cents;
        QString error;
    };
    const Case cases[] = {
        {"1000000", 100'000'000, {}},
        {"1000000.00", 100'000'000, {}},
        {"1000000.01", std::nullopt, kTooMuch},
        {"9999999", std::nullopt, kTooMuch},
        {"0", 0, {}},
        {"0.5", 50, {}},
        {"12", 1200, {}},
        {"12.5", 1250, {}},
        {"12.05", 1205, {}},
        {"  42.10 \t", 4210, {}},
        {"05", std::nullopt, kPattern},
        {"1,000", std::nullopt, kPattern},
        {"12.345", std::nullopt, kPattern},
        {".5", std::nullopt, kPattern},
        {"5.", std::nullopt, kPattern},
        {"", std::nullopt, kPattern},
        {"   ", std::nullopt, kPattern},
        {"-1", std::nullopt, kPattern},
        {"12345678", std::nullopt, kPattern},
        {"\u0661\u0662", std::nullopt, kPattern}, // Arabic-Indic digits
    };
    for (const Case &c : cases) {
        // The texts are read as UTF-8 so that the Arabic-Indic digits reach the editor as real
        // characters; they count as digits in Unicode, yet the pattern must refuse them.
        const SaveOutcome outcome = saveText(QString::fromUtf8(c.text));
        EXPECT_EQ(outcome.cents, c.cents) << c.text;
        EXPECT_EQ(outcome.error, c.error) << c.text;
        // The editor finishes exactly when an amount was saved; a refused text must leave it open.
        EXPECT_EQ(outcome.closed, c.cents.has_value()) << c.text;
    }
}

TEST(MoneyEditor, ABadAmountKeepsTheTypedTextAndTheErrorUntilTheNextSave)
{
    MoneyEditor editor(std::nullopt, "Title", "Label", "");
    editor.setText(QStringLiteral("12.345"));
    editor.save();
    EXPECT_EQ(editor.errorText(), kPattern);
    // The text comes back as typed, neither trimmed to two decimals nor emptied, so the user can
    // correct it.
    EXPECT_EQ(editor.text(), "12.345");
    EXPECT_FALSE(editor.result());
    // Typing alone does not clear it; the next save replaces it.
    editor.setText(QStringLiteral("9999999"));
    EXPECT_EQ(editor.errorText(), kPattern);
    editor.save();
    EXPECT_EQ(editor.errorText(), kTooMuch);
    editor.setText(QStringLiteral("12.34"));
    editor.save();
    EXPECT_EQ(editor.errorText(), "");
    ASSERT_TRUE(editor.result());
}

TEST(MoneyEditor, ClearIsOfferedOnlyWithAnInitialAmountAndWinsOverAnEdit)
{
    MoneyEditor without(std::nullopt, "Title", "Label", "");
    EXPECT_FALSE(without.canClear());
    EXPECT_EQ(without.text(), "");
    // Without an initial amount clear() has no effect, even when called directly rather than
    // through a button that canClear() would hide.
    without.clear();
    EXPECT_FALSE(without.result());

    MoneyEditor with(Money::parse("12.50"), "Title", "Label", "");
    EXPECT_TRUE(with.canClear());
    EXPECT_EQ(with.text(), "12.50");
    EXPECT_EQ(with.initialAmount(), "12.50");
    // The unsaved 99 must not turn into a save: clear() gives ClearManualMoney whatever the field
    // holds.
    with.setText(QStringLiteral("99"));
    bool closed = false;
    QObject::connect(&with, &MoneyEditor::finished, [&] { closed = true; });
    with.clear();
    EXPECT_TRUE(closed);
    ASSERT_TRUE(with.result());
    EXPECT_TRUE(std::holds_alternative<ClearManualMoney>(*with.result()));
}


namespace {

// showMoneyEditor running in the background, for a test that plays the user.
struct EditorRun {
    // Kept apart from result, since a finished run without a result is a valid outcome after
    // cancel or dismissal.
    bool done = false;
    std::optional<MoneyEditResult> result;
};

// The text and amount arguments are taken by value and so live in the coroutine frame across the
// suspension. The context and out are plain pointers, so both must outlive the run. Without
// titleAndLabel the call falls back on the default wording of showMoneyEditor.
QCoro::Task<void> runEditor(ScreenContext *context, QString description, std::optional<Money> initial,
                            std::optional<std::pair<QString, QString>> titleAndLabel, EditorRun *out)
{
    if (titleAndLabel)
        out->result = co_await showMoneyEditor(context, std::move(description), std::move(initial),
                                               titleAndLabel->first, titleAndLabel->second);
    else
        out->result = co_await showMoneyEditor(context, std::move(description), std::move(initial));
    // Set last, so a test that waits for done finds the result already stored.
    out->done = true;
}

} // namespace

TEST(ShowMoneyEditor, ShowsTheDialogThroughTheUiHostAndGivesTheChoice)
{
    FakeScreenContext screen(nullptr);
    EditorRun run;
    // QCoro starts a task at once, so the coroutine is already under way when this returns and the
    // dialog can be looked up next.
    auto task = runEditor(&screen.context, QStringLiteral("Alerts need a matching offer."), Money::parse("0.05"),
                          std::pair(QStringLiteral("Price alert"), QStringLiteral("Notify at or below (USD)")), &run);
    MoneyEditor *editor = screen.ui.openHostedDialog<MoneyEditor>();
    ASSERT_NE(editor, nullptr);
    // The checks below index the first dialog, so the count has to hold before they run.
    ASSERT_EQ(screen.ui.hostedDialogs.size(), 1);
    EXPECT_EQ(screen.ui.hostedDialogs[0].source.toString(), "qrc:/Veltrane/features/value/MoneyEditorDialog.qml");
    EXPECT_EQ(editor->title(), "Price alert");
    EXPECT_EQ(editor->label(), "Notify at or below (USD)");
    EXPECT_EQ(editor->description(), "Alerts need a matching offer.");
    EXPECT_EQ(editor->text(), "0.05");

    // A bad amount keeps it open.
    editor->setText(QStringLiteral("1234.567"));
    editor->save();
    EXPECT_TRUE(screen.ui.hostedDialogs[0].open());
    editor->setText(QStringLiteral("1234.5"));
    editor->save();
    // The coroutine may resume through the event loop, hence the wait instead of a direct check
    // after save().
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    ASSERT_TRUE(run.result);
    ASSERT_TRUE(std::holds_alternative<SaveManualMoney>(*run.result));
    // "1234.5" is padded to "1234.50", which is 123450 cents.
    EXPECT_EQ(std::get<SaveManualMoney>(*run.result).money.cents(), 123450);
    EXPECT_EQ(std::get<SaveManualMoney>(*run.result).money.amount(), "1234.50");
}

TEST(ShowMoneyEditor, CancelClosesTheDialogWithoutAResult)
{
    FakeScreenContext screen(nullptr);
    EditorRun run;
    auto task = runEditor(&screen.context, QString(), Money::parse("3.00"), std::nullopt, &run);
    MoneyEditor *editor = screen.ui.openHostedDialog<MoneyEditor>();
    ASSERT_NE(editor, nullptr);
    // A good amount typed, then "Cancel": neither saved nor left open.
    editor->setText(QStringLiteral("4"));
    editor->cancel();
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    EXPECT_FALSE(screen.ui.hostedDialogs[0].open());
    EXPECT_FALSE(run.result);
}

TEST(ShowMoneyEditor, ADismissedDialogAndAMissingViewGiveNothing)
{
    FakeScreenContext screen(nullptr);
    EditorRun run;
    // No title and label are passed, so the expectations below pin the default wording.
    auto task = runEditor(&screen.context, QString(), std::nullopt, std::nullopt, &run);
    MoneyEditor *editor = screen.ui.openHostedDialog<MoneyEditor>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->title(), "Your edition value");
    EXPECT_EQ(editor->label(), "Manual value (USD)");
    EXPECT_FALSE(editor->canClear());
    editor->setText(QStringLiteral("12"));
    // Closed without a press (Escape, a tap outside): no result.
    ASSERT_TRUE(screen.ui.dismissHostedDialog());
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    EXPECT_FALSE(run.result);

    // A null context gives an empty result instead of waiting for a dialog that nobody could
    // close.
    EXPECT_FALSE(runTask(showMoneyEditor(nullptr, QString(), std::nullopt)));
}
