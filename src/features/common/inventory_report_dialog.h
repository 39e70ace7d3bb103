#pragma once

// The "Inventory report" options dialog: a preset, which copies, CSV or
// printable HTML, optionally only the selected copies, and the individual
// fields. It writes nothing; the caller hands its choices to ExportService.

#include "data/reports/inventory_report_scope.h"
#include "screen/ui_host.h"

#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

// What the dialog gives.
struct InventoryReportOptions {
    // Report field names, in the order they were added.
    QStringList fields;
    // False: CSV.
    bool html = false;
    bool selectedOnly = false;
    InventoryReportScope scope = InventoryReportScope::all;
};

class InventoryReportDialog : public HostedDialog {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showInventoryReportOptions.")

    Q_PROPERTY(QStringList presetNames READ presetNames CONSTANT)
    Q_PROPERTY(int presetIndex READ presetIndex NOTIFY changed)
    // The open list's labels, and the short ones the closed field shows.
    Q_PROPERTY(QStringList scopeLabels READ scopeLabels CONSTANT)
    Q_PROPERTY(QStringList scopeShortLabels READ scopeShortLabels CONSTANT)
    Q_PROPERTY(int scopeIndex READ scopeIndex NOTIFY changed)
    Q_PROPERTY(bool html READ html WRITE setHtml NOTIFY changed)
    Q_PROPERTY(bool offerSelected READ offerSelected CONSTANT)
    Q_PROPERTY(bool selectedOnly READ selectedOnly WRITE setSelectedOnly NOTIFY changed)
    // Every report field in report order, and the chosen ones.
    Q_PROPERTY(QStringList fieldNames READ fieldNames CONSTANT)
    Q_PROPERTY(QStringList chosenFields READ chosenFields NOTIFY changed)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY changed)

public:
    static const QUrl &source();
    // The presets in the order the drop-down lists them, and their fields.
    static const QStringList &presets();
    static QStringList presetFields(const QString &preset);
    static QString shortScopeLabel(InventoryReportScope scope);

    explicit InventoryReportDialog(bool offerSelected = false, QObject *parent = nullptr);

    QStringList presetNames() const { return presets(); }
    int presetIndex() const { return m_presetIndex; }
    QStringList scopeLabels() const;
    QStringList scopeShortLabels() const;
    int scopeIndex() const;
    InventoryReportScope scope() const { return m_scope; }
    bool html() const { return m_html; }
    void setHtml(bool html);
    bool offerSelected() const { return m_offerSelected; }
    bool selectedOnly() const { return m_selectedOnly; }
    void setSelectedOnly(bool selectedOnly);
    const QStringList &chosenFields() const { return m_fields; }
    static QStringList fieldNames();
    bool canCreate() const { return !m_fields.isEmpty(); }

    // Sets the preset, its scope and its fields, dropping any others.
    Q_INVOKABLE void choosePreset(int index);
    Q_INVOKABLE void chooseScope(int index);
    Q_INVOKABLE void setFieldChosen(const QString &name, bool chosen);
    // "All fields" and "Clear fields"; the preset shown stays.
    Q_INVOKABLE void addAllFields();
    Q_INVOKABLE void clearFields();
    // "Create report" (while a field is chosen) and "Cancel".
    Q_INVOKABLE void create();
    Q_INVOKABLE void cancel();

    // None unless "Create report" closed it.
    const std::optional<InventoryReportOptions> &result() const { return m_result; }

signals:
    void changed();

private:
    bool m_offerSelected = false;
    int m_presetIndex = 0;
    InventoryReportScope m_scope = InventoryReportScope::all;
    bool m_html = false;
    bool m_selectedOnly = false;
    QStringList m_fields;
    std::optional<InventoryReportOptions> m_result;
    bool m_closed = false;
};

// Shows the options over the calling view, offering "Selected copies only"
// when `offerSelected`; none when cancelled, dismissed or without a view.
QCoro::Task<std::optional<InventoryReportOptions>> showInventoryReportOptions(UiHost *ui, bool offerSelected);

} // namespace veltrane
