#pragma once

// The rows of a review list for its ListView: one QVariantMap per row, read
// through fixed role names. While the same keys stay listed, a change
// updates rows in place, so the list keeps its scroll position and the
// delegates their state.

#include "features/common/keyed_rows_model.h"

#include <QByteArrayList>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class VariantRowsModel : public KeyedRowsModel<QVariant> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    // `roles`: the map keys, in role order; `key`: the one that names a row.
    VariantRowsModel(QByteArrayList roles, QString key, QObject *parent = nullptr);

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void update(const QVariantList &rows);
    const QVariantList &rows() const { return m_rows; }

private:
    QByteArrayList m_roles;
    QString m_key;
};

} // namespace veltrane
