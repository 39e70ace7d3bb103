/*
 * Measures the texts a view-model offers to QML and checks how a long one was cut. The search
 * starts at the object's properties and goes down through lists, maps and item models, carrying
 * one LongestText that is replaced whenever a longer string turns up. The path built on the way
 * says where that string was found.
 */
#include "support/shown_texts.h"

#include <QAbstractItemModel>
#include <QMetaProperty>
#include <QVariantList>
#include <QVariantMap>

namespace veltrane::test {

namespace {

bool isAddress(const QString &name)
{
    static const QStringList names = {QStringLiteral("link"), QStringLiteral("url"), QStringLiteral("coverUrl"),
                                      QStringLiteral("localCoverPath"), QStringLiteral("coverPreview"),
                                      QStringLiteral("coverSource")};
    return names.contains(name);
}

// Declared ahead because the two functions call each other: a role's value may itself hold a list,
// map or model.
void longestIn(const QVariant &value, const QString &where, LongestText &out);

void longestInModel(const QAbstractItemModel &model, const QString &where, LongestText &out)
{
    const QHash<int, QByteArray> roles = model.roleNames();
    for (int row = 0; row < model.rowCount(); ++row) {
        // Only column 0 of the top-level rows is read, under the names in roleNames().
        const QModelIndex index = model.index(row, 0);
        for (auto role = roles.cbegin(); role != roles.cend(); ++role)
            if (!isAddress(QString::fromUtf8(role.value())))
                longestIn(model.data(index, role.key()),
                      QStringLiteral("%1:%2:%3").arg(where).arg(row).arg(QString::fromUtf8(role.value())), out);
    }
}

void longestIn(const QVariant &value, const QString &where, LongestText &out)
{
    switch (value.typeId()) {
    case QMetaType::QString: {
        const qsizetype length = value.toString().size();
        // On a tie the first text found stays; if all are empty, `where` stays empty too.
        if (length > out.length)
            out = {where, length};
        return;
    }
    case QMetaType::QStringList: {
        const QStringList list = value.toStringList();
        for (qsizetype i = 0; i < list.size(); ++i)
            longestIn(list[i], QStringLiteral("%1[%2]").arg(where).arg(i), out);
        return;
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        for (qsizetype i = 0; i < list.size(); ++i)
            longestIn(list[i], QStringLiteral("%1[%2]").arg(where).arg(i), out);
        return;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            if (!isAddress(it.key()))
                longestIn(it.value(), where + QLatin1Char('.') + it.key(), out);
        return;
    }
    default:
        break;
    }
    // A null pointer or an object that is no item model fails the cast and adds nothing.
    if (value.canConvert<QObject *>())
        if (const auto *model = qobject_cast<const QAbstractItemModel *>(value.value<QObject *>()))
            longestInModel(*model, where, out);
}

} // namespace

LongestText longestShownText(const QObject &model)
{
    LongestText out;
    const QMetaObject *meta = model.metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QString name = QString::fromUtf8(property.name());
        if (name == QStringLiteral("objectName") || isAddress(name))
            continue;
        longestIn(property.read(&model), name, out);
    }
    // The object may be an item model itself, and its rows are not among its properties.
    if (const auto *items = qobject_cast<const QAbstractItemModel *>(&model))
        longestInModel(*items, QStringLiteral("rows"), out);
    return out;
}

::testing::AssertionResult showsStartOf(const QString &shown, const QString &stored, qsizetype limit)
{
    // Up to 24 units are enough to find the text among the screen's own words; the min keeps
    // first() within a shorter text.
    const QStringView head = QStringView(stored).first(std::min<qsizetype>(stored.size(), 24));
    const qsizetype at = shown.indexOf(head);
    if (at < 0)
        return ::testing::AssertionFailure() << "the start of the text is not shown";
    const qsizetype ellipsis = shown.indexOf(QChar(0x2026), at);
    if (ellipsis < 0)
        return ::testing::AssertionFailure() << "no \"…\" marks the cut";
    const qsizetype kept = ellipsis - at;
    // With a limit of 500, from 468 to 500 units before the ellipsis pass.
    if (kept > limit || kept < limit - 32)
        return ::testing::AssertionFailure() << kept << " units shown of a limit of " << limit;
    // Compares the whole kept part, beyond the 24 units searched for. first(kept) needs `stored`
    // to be that long, which a text longer than `limit` is, as kept is at most `limit` here.
    if (QStringView(shown).sliced(at, kept) != QStringView(stored).first(kept))
        return ::testing::AssertionFailure() << "what is shown is not the text's start";
    // The ellipsis counts among these 200 units.
    if (shown.size() - kept > 200)
        return ::testing::AssertionFailure() << shown.size() - kept << " more units around the cut text";
    return ::testing::AssertionSuccess();
}

} // namespace veltrane::test
