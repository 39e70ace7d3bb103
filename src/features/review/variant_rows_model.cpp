#include "features/review/variant_rows_model.h"

#include <QVariantMap>

namespace veltrane {

VariantRowsModel::VariantRowsModel(QByteArrayList roles, QString key, QObject *parent)
    : QAbstractListModel(parent), m_roles(std::move(roles)), m_key(std::move(key))
{
}

int VariantRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant VariantRowsModel::data(const QModelIndex &index, int role) const
{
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
    const auto keyOf = [this](const QVariant &row) { return row.toMap().value(m_key); };
    bool sameKeys = rows.size() == m_rows.size();
    for (qsizetype i = 0; sameKeys && i < rows.size(); ++i)
        sameKeys = keyOf(rows[i]) == keyOf(m_rows[i]);
    if (!sameKeys) {
        beginResetModel();
        m_rows = rows;
        endResetModel();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i] == m_rows[i])
            continue;
        m_rows[i] = rows[i];
        emit dataChanged(index(int(i)), index(int(i)));
    }
}

} // namespace veltrane
