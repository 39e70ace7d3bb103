#pragma once

// A list model over rows of one type for a ListView. While the same keys
// stay listed in the same order, a change updates the rows in place, so the
// list keeps its scroll position and the delegates their state; any other
// change resets the model.

#include <QAbstractListModel>
#include <QList>

#include <utility>

namespace veltrane {

template <typename Row>
class KeyedRowsModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }

protected:
    // `sameKey(a, b)`: whether two rows name the same item.
    template <typename SameKey>
    void replaceRows(QList<Row> next, SameKey sameKey)
    {
        bool kept = next.size() == m_rows.size();
        for (qsizetype i = 0; kept && i < next.size(); ++i)
            kept = sameKey(next[i], m_rows[i]);
        if (!kept) {
            beginResetModel();
            m_rows = std::move(next);
            endResetModel();
            return;
        }
        for (qsizetype i = 0; i < next.size(); ++i) {
            if (next[i] == m_rows[i])
                continue;
            m_rows[i] = std::move(next[i]);
            emit dataChanged(index(int(i)), index(int(i)));
        }
    }

    QList<Row> m_rows;
};

} // namespace veltrane
