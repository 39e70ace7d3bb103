/*
 * Serves QVariantMap rows to a view through roles numbered by their place in m_roles; data() and
 * roleNames() must count alike.
 */
#include "features/review/variant_rows_model.h"

#include <QVariantMap>

namespace veltrane {

VariantRowsModel::VariantRowsModel(QByteArrayList roles, QString key, QObject *parent)
    : KeyedRowsModel(parent), m_roles(std::move(roles)), m_key(std::move(key))
{
}

QVariant VariantRowsModel::data(const QModelIndex &index, int role) const
{
    // Undoes the numbering of roleNames(): Qt::UserRole + 2 gives column 1, the second name.
    const int column = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() >= m_rows.size() || column < 0 || column >= m_roles.size())
        return {};
    return m_rows.at(index.row()).toMap().value(QString::fromLatin1(m_roles.at(column)));
}

QHash<int, QByteArray> VariantRowsModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (qsizetype i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + int(i), m_roles.at(i));
    return names;
}

void VariantRowsModel::update(const QVariantList &rows)
{
    // Only the key decides whether two rows are the same; their other values may differ.
    replaceRows(rows, [this](const QVariant &a, const QVariant &b) {
        return a.toMap().value(m_key) == b.toMap().value(m_key);
    });
}

} // namespace veltrane
