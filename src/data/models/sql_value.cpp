/*
 * Renders a SQL value as readable text by visiting the variant, with one overload for each type it
 * can hold.
 */
#include "data/models/sql_value.h"

namespace veltrane {

QString sqlValueText(const SqlValue &v)
{
    struct Visitor {
        QString operator()(std::monostate) const { return QStringLiteral("NULL"); }
        QString operator()(qint64 i) const { return QString::number(i); }
        // Seventeen significant digits tell any two doubles apart: 0.1 prints as
        // 0.10000000000000001.
        QString operator()(double d) const { return QString::number(d, 'g', 17); }
        QString operator()(const QString &s) const { return QLatin1Char('\'') + s + QLatin1Char('\''); }
        QString operator()(const QByteArray &b) const
        {
            return QStringLiteral("x'") + QString::fromLatin1(b.toHex()) + QLatin1Char('\'');
        }
    };
    return std::visit(Visitor{}, v);
}

} // namespace veltrane
