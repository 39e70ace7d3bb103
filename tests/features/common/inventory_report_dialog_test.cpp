// The inventory report's options: presets, scope, fields and what the
// dialog gives back.
#include "features/common/inventory_report_dialog.h"

#include "data/reports/export_service.h"
#include "support/async.h"
#include "support/fake_ui_host.h"

#include <QCoroTask>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

// Compared as a whole list, so the order counts as well as the names.
const QStringList kInventory{"Title",  "Authors",   "Shelf",           "Named shelf",    "Physical location", "Tags",
                             "Status", "Ownership", "Effective value", "Value currency", "Loan due"};

// Opens the dialog through the host, lets `act` work on it and gives what it returned.
std::optional<InventoryReportOptions> run(bool offerSelected, const std::function<void(InventoryReportDialog &)> &act)
{
    test::FakeUiHost ui;
    // The outer optional tells whether the task has ended, the inner one whether the dialog gave
    // options. A cancelled dialog is thus a set outer value holding nothing.
    std::optional<std::optional<InventoryReportOptions>> result;
    // The lambda captures nothing and takes pointers instead: parameters are copied into the
    // coroutine, while captures would die with the temporary lambda at its first suspension.
    auto task = [](test::FakeUiHost *ui, bool offer,
                   std::optional<std::optional<InventoryReportOptions>> *out) -> QCoro::Task<void> {
        *out = co_await showInventoryReportOptions(ui, offer);
    }(&ui, offerSelected, &result);
    InventoryReportDialog *dialog = ui.openHostedDialog<InventoryReportDialog>();
    // A fatal assertion cannot be used in a function that returns a value, hence the null check
    // that follows.
    EXPECT_NE(dialog, nullptr);
    if (dialog)
        act(*dialog);
    // If `act` left the dialog open, the host closes it; otherwise the task would never end and
    // the wait below would fail.
    if (!result)
        ui.dismissHostedDialog();
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    return result.value_or(std::nullopt);
}

TEST(InventoryReportDialog, CreateAtOnceGivesTheInventoryPreset)
{
    const auto options = run(true, [](InventoryReportDialog &d) {
        EXPECT_EQ(d.presetNames(), QStringList({"Inventory", "Loans", "Value", "All fields"}));
        d.create();
    });
    ASSERT_TRUE(options);
    EXPECT_EQ(options->fields, kInventory);
    EXPECT_FALSE(options->html);
    EXPECT_FALSE(options->selectedOnly);
    EXPECT_EQ(options->scope, InventoryReportScope::all);
}

TEST(InventoryReportDialog, PresetsSetTheScopeAndReplaceTheFields)
{
    const auto options = run(false, [](InventoryReportDialog &d) {
        d.choosePreset(1);
        EXPECT_EQ(d.scope(), InventoryReportScope::currentLoans);
        // Scopes are chosen by their place in the label list, so 2 is the wishlist. The preset
        // stays at 1, and choosing it again must still put its scope back.
        d.chooseScope(2);
        EXPECT_EQ(d.scope(), InventoryReportScope::wishlist);
        EXPECT_EQ(d.presetIndex(), 1);
        d.choosePreset(1);
        EXPECT_EQ(d.scope(), InventoryReportScope::currentLoans);

        // Extra fields go with the next preset.
        d.setFieldChosen(QStringLiteral("Notes"), true);
        d.setFieldChosen(QStringLiteral("No such field"), true);
        EXPECT_TRUE(d.chosenFields().contains(QStringLiteral("Notes")));
        d.choosePreset(2);
        EXPECT_EQ(d.scope(), InventoryReportScope::all);
        EXPECT_EQ(d.chosenFields(), InventoryReportDialog::presetFields(QStringLiteral("Value")));
        d.create();
    });
    ASSERT_TRUE(options);
    // The size of the Value preset, which was the last one chosen.
    EXPECT_EQ(options->fields.size(), 10);
}

TEST(InventoryReportDialog, FieldButtonsKeepThePresetShown)
{
    const auto options = run(true, [](InventoryReportDialog &d) {
        d.clearFields();
        EXPECT_FALSE(d.canCreate());
        d.create(); // disabled: stays open
        d.setFieldChosen(QStringLiteral("Notes"), true);
        EXPECT_TRUE(d.canCreate());
        d.addAllFields();
        // Notes was ticked already and must not be added twice, so the total is the full 44;
        // unticking Title below leaves 43.
        EXPECT_EQ(d.chosenFields().size(), 44);
        // Ticked first, then the rest in report order.
        EXPECT_EQ(d.chosenFields().first(), QStringLiteral("Notes"));
        // The index still names the first preset although the fields no longer match it.
        EXPECT_EQ(d.presetIndex(), 0);
        d.setFieldChosen(QStringLiteral("Title"), false);
        d.setHtml(true);
        d.setSelectedOnly(true);
        d.create();
    });
    ASSERT_TRUE(options);
    EXPECT_EQ(options->fields.size(), 43);
    EXPECT_FALSE(options->fields.contains(QStringLiteral("Title")));
    EXPECT_TRUE(options->html);
    EXPECT_TRUE(options->selectedOnly);
}

TEST(InventoryReportDialog, SelectedOnlyNeedsTheOffer)
{
    const auto options = run(false, [](InventoryReportDialog &d) {
        // Without the offer the request is dropped, and the report still covers more than the
        // selection.
        d.setSelectedOnly(true);
        d.create();
    });
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->selectedOnly);
}

TEST(InventoryReportDialog, CancelAndDismissGiveNothing)
{
    EXPECT_FALSE(run(true, [](InventoryReportDialog &d) { d.cancel(); }));
    // Doing nothing leaves the dialog to be dismissed by `run`.
    EXPECT_FALSE(run(true, [](InventoryReportDialog &) {}));
    // With no host there is nowhere to show the dialog, and the task must still finish, with the
    // same empty answer as a cancel.
    EXPECT_FALSE(test::runTask(showInventoryReportOptions(nullptr, true)));
}

TEST(InventoryReportDialog, ScopeLabels)
{
    const InventoryReportDialog d;
    // Both label lists follow the same order, which the scope index relies on: reordering one
    // alone would mislabel a choice.
    EXPECT_EQ(d.scopeLabels(), QStringList({"All recorded copies", "Currently owned Library", "Wishlist",
                                            "Previously owned Library", "Current loans"}));
    EXPECT_EQ(d.scopeShortLabels(),
              QStringList({"All copies", "Owned now", "Wishlist", "Past ownership", "Current loans"}));
    // Ties the preset to the export's own field list, order included, so the two cannot drift
    // apart.
    EXPECT_EQ(InventoryReportDialog::presetFields(QStringLiteral("All fields")), ExportService::fieldNames());
}

} // namespace
} // namespace veltrane
