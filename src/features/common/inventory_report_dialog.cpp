/*
 * Holds the choices behind the report options dialog and turns them into one
 * InventoryReportOptions. The setters and the preset, scope and field methods change the members
 * and emit changed(), on which the QML properties are read again. create() and cancel() set
 * m_closed before asking to close, and from then on these methods ignore further calls.
 * showInventoryReportOptions() makes the object, waits while the host shows it and returns
 * result(), which only create() fills, so a dismissal gives the same empty answer as cancel().
 */
#include "features/common/inventory_report_dialog.h"

#include "data/reports/export_service.h"

#include <QPointer>

#include <QCoroTask>

#include <memory>

namespace veltrane {

const QUrl &InventoryReportDialog::source()
{
    static const QUrl url(QStringLiteral(VELTRANE_QML_DIR "InventoryReportDialog.qml"));
    return url;
}

const QStringList &InventoryReportDialog::presets()
{
    static const QStringList names{QStringLiteral("Inventory"), QStringLiteral("Loans"), QStringLiteral("Value"),
                                   QStringLiteral("All fields")};
    return names;
}

// Matches the names spelled in presets(); any other name gives an empty list. The fields must be
// spelled as in ExportService::fieldNames(), since setFieldChosen() ignores names it does not find
// there and could not untick them.
QStringList InventoryReportDialog::presetFields(const QString &preset)
{
    if (preset == QLatin1String("Inventory"))
        return {QStringLiteral("Title"), QStringLiteral("Authors"), QStringLiteral("Shelf"),
                QStringLiteral("Named shelf"), QStringLiteral("Physical location"), QStringLiteral("Tags"),
                QStringLiteral("Status"), QStringLiteral("Ownership"), QStringLiteral("Effective value"),
                QStringLiteral("Value currency"), QStringLiteral("Loan due")};
    if (preset == QLatin1String("Loans"))
        return {QStringLiteral("Title"), QStringLiteral("Authors"), QStringLiteral("Ownership"),
                QStringLiteral("Loan destination"), QStringLiteral("Loan date"), QStringLiteral("Loan due"),
                QStringLiteral("Loan returned"), QStringLiteral("Movement history")};
    if (preset == QLatin1String("Value"))
        return {QStringLiteral("Title"), QStringLiteral("Authors"), QStringLiteral("ISBN"),
                QStringLiteral("Ownership"), QStringLiteral("Effective value"), QStringLiteral("Value currency"),
                QStringLiteral("Value source"), QStringLiteral("Value status"), QStringLiteral("Value reason"),
                QStringLiteral("Valuation evidence")};
    if (preset == QLatin1String("All fields"))
        return ExportService::fieldNames();
    return {};
}

QString InventoryReportDialog::shortScopeLabel(InventoryReportScope scope)
{
    switch (scope.value()) {
    case InventoryReportScope::all: return QStringLiteral("All copies");
    case InventoryReportScope::owned: return QStringLiteral("Owned now");
    case InventoryReportScope::wishlist: return QStringLiteral("Wishlist");
    case InventoryReportScope::history: return QStringLiteral("Past ownership");
    case InventoryReportScope::currentLoans: return QStringLiteral("Current loans");
    }
    return {};
}

// Starts in the state choosePreset(0) would give: index 0, all copies and the "Inventory" fields.
InventoryReportDialog::InventoryReportDialog(bool offerSelected, QObject *parent)
    : HostedDialog(parent), m_offerSelected(offerSelected), m_fields(presetFields(presets().first()))
{
}

QStringList InventoryReportDialog::scopeLabels() const
{
    QStringList labels;
    for (const InventoryReportScope::Value scope : InventoryReportScope::values())
        labels.append(ExportService::scopeLabel(scope));
    return labels;
}

// Walks values() just as scopeLabels() does, so one index fits both lists.
QStringList InventoryReportDialog::scopeShortLabels() const
{
    QStringList labels;
    for (const InventoryReportScope::Value scope : InventoryReportScope::values())
        labels.append(shortScopeLabel(scope));
    return labels;
}

int InventoryReportDialog::scopeIndex() const
{
    // Uses the enum number as the list index, which is right only while values() lists the scopes
    // in enum order from 0.
    return int(m_scope.value());
}

void InventoryReportDialog::setHtml(bool html)
{
    if (m_closed || m_html == html)
        return;
    m_html = html;
    emit changed();
}

void InventoryReportDialog::setSelectedOnly(bool selectedOnly)
{
    if (m_closed || !m_offerSelected || m_selectedOnly == selectedOnly)
        return;
    m_selectedOnly = selectedOnly;
    emit changed();
}

QStringList InventoryReportDialog::fieldNames()
{
    return ExportService::fieldNames();
}

void InventoryReportDialog::choosePreset(int index)
{
    if (m_closed || index < 0 || index >= presets().size())
        return;
    m_presetIndex = index;
    // A preset also replaces a scope chosen by hand: "Loans" narrows to current loans, the others
    // go back to all copies.
    m_scope = presets()[index] == QLatin1String("Loans") ? InventoryReportScope::currentLoans
                                                         : InventoryReportScope::all;
    m_fields = presetFields(presets()[index]);
    emit changed();
}

void InventoryReportDialog::chooseScope(int index)
{
    const auto scopes = InventoryReportScope::values();
    if (m_closed || index < 0 || index >= int(scopes.size()))
        return;
    m_scope = scopes[std::size_t(index)];
    emit changed();
}

void InventoryReportDialog::setFieldChosen(const QString &name, bool chosen)
{
    // The last test skips calls that change nothing, so ticking "Title" twice lists it once.
    if (m_closed || !ExportService::fieldNames().contains(name) || m_fields.contains(name) == chosen)
        return;
    // A ticked field goes to the end: unticking and ticking "Title" in the "Inventory" preset
    // moves it from first place to last.
    if (chosen)
        m_fields.append(name);
    else
        m_fields.removeAll(name);
    emit changed();
}

void InventoryReportDialog::addAllFields()
{
    if (m_closed)
        return;
    // Fields already chosen keep their places; the missing ones follow in report order.
    for (const QString &name : ExportService::fieldNames())
        if (!m_fields.contains(name))
            m_fields.append(name);
    emit changed();
}

void InventoryReportDialog::clearFields()
{
    if (m_closed || m_fields.isEmpty())
        return;
    m_fields.clear();
    emit changed();
}

void InventoryReportDialog::create()
{
    if (m_closed || !canCreate())
        return;
    m_closed = true;
    // The values follow the struct's member order. The two bools stand side by side, so swapping
    // them would still compile.
    m_result = InventoryReportOptions{m_fields, m_html, m_offerSelected && m_selectedOnly, m_scope};
    requestClose();
}

void InventoryReportDialog::cancel()
{
    if (m_closed)
        return;
    m_closed = true;
    requestClose();
}

QCoro::Task<std::optional<InventoryReportOptions>> showInventoryReportOptions(UiHost *ui, bool offerSelected)
{
    const QPointer<UiHost> host(ui);
    if (!host)
        co_return std::nullopt;
    // Deleted later: the view's dialog may still be bound to it while it closes.
    std::unique_ptr<InventoryReportDialog, void (*)(InventoryReportDialog *)> dialog(
        new InventoryReportDialog(offerSelected), [](InventoryReportDialog *d) { d->deleteLater(); });
    co_await host->showHostedDialog(InventoryReportDialog::source(), dialog.get());
    // The result is copied out before the unique_ptr leaves scope and schedules the dialog's
    // deletion.
    co_return dialog->result();
}

} // namespace veltrane
