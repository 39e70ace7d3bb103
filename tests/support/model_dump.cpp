/*
 * Prints QVariant values and list models as text that stays the same between runs, and checks such
 * text against golden files. dumpModel and dumpEntries gather named fields and hand them to
 * writeFields, which unfolds maps through writeField and prints other values with dumpValue.
 * matchesGolden compares bytes and builds a line diff only on a mismatch; in update mode it writes
 * the file instead and compares nothing.
 */
#include "support/model_dump.h"

#include "support/qt_printers.h"

#include <QAbstractItemModel>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaType>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace veltrane::test {

namespace {

// Looks at the stored type rather than at what the value could convert to, so other associative
// containers are not unfolded.
bool isMap(const QVariant &value)
{
    const int type = value.metaType().id();
    return type == QMetaType::QVariantMap || type == QMetaType::QVariantHash;
}

// A map's entries ordered by key (a hash has no order of its own).
QList<std::pair<QString, QVariant>> mapEntries(const QVariant &value)
{
    QList<std::pair<QString, QVariant>> out;
    if (value.metaType().id() == QMetaType::QVariantHash) {
        const QVariantHash hash = value.toHash();
        QStringList keys = hash.keys();
        keys.sort();
        for (const QString &key : keys)
            out.append({key, hash.value(key)});
    } else {
        // A QVariantMap already iterates in key order, the same order the sort gives a hash's
        // keys, so equal contents print alike from either type.
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            out.append({it.key(), it.value()});
    }
    return out;
}

// Declared ahead because writeField and writeFields call each other, one level deeper for each
// nested map.
void writeFields(QString &out, const QList<std::pair<QString, QVariant>> &fields, int depth);

// A map with entries becomes a heading with its entries two spaces further in. An empty map falls
// through to the last line and prints as "name = {}". Maps inside a list are not unfolded here, as
// dumpValue prints the whole list on one line.
void writeField(QString &out, const QString &name, const QVariant &value, int depth)
{
    const QString indent(depth * 2, u' ');
    if (isMap(value)) {
        const auto entries = mapEntries(value);
        if (!entries.isEmpty()) {
            out += indent + name + QStringLiteral(":\n");
            writeFields(out, entries, depth + 1);
            return;
        }
    }
    out += indent + name + QStringLiteral(" = ") + dumpValue(value) + u'\n';
}

void writeFields(QString &out, const QList<std::pair<QString, QVariant>> &fields, int depth)
{
    for (const auto &[name, value] : fields)
        writeField(out, name, value, depth);
}

QList<QByteArray> splitLines(const QByteArray &text)
{
    // Splitting "a\nb\n" gives "a", "b" and an empty piece, which is dropped. Only one is dropped,
    // so a blank line at the end of the text still counts, and an empty text has no lines.
    QList<QByteArray> lines = text.split('\n');
    // A final newline ends the last line; it starts no empty one.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString shownLine(char mark, QByteArray line)
{
    // Makes a carriage return visible; otherwise lines that differ only in their line endings
    // would look the same in the diff.
    line.replace("\r", "\\r");
    return QLatin1Char(mark) + QString::fromUtf8(line);
}

// A line diff through the longest common subsequence, with two lines of
// context around each change.
QString lineDiff(const QByteArray &expected, const QByteArray &actual)
{
    const QList<QByteArray> a = splitLines(expected);
    const QList<QByteArray> b = splitLines(actual);
    const size_t n = size_t(a.size());
    const size_t m = size_t(b.size());
    // common[i][j] is the length of the longest common subsequence of a from line i and b from
    // line j. The extra row and column stay zero and stand for an empty tail. The table has (n +
    // 1) * (m + 1) entries, so its memory grows with the product of both line counts.
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
    // Filled from the end, since each entry needs its neighbours at i + 1 and j + 1.
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m; j-- > 0;)
            common[i][j] = a[qsizetype(i)] == b[qsizetype(j)] ? common[i + 1][j + 1] + 1
                                                              : std::max(common[i + 1][j], common[i][j + 1]);
    }
    struct Line {
        char mark;
        QByteArray text;
    };
    std::vector<Line> script;
    size_t i = 0;
    size_t j = 0;
    // Walks both texts forward, dropping the golden's line when that keeps at least as long a
    // common rest. Ties go to "-", so a changed line shows the old text first: x, y, z against x,
    // q, z gives " x", "-y", "+q", " z". Testing j == m first keeps the lookup at j + 1 inside the
    // table.
    while (i < n || j < m) {
        if (i < n && j < m && a[qsizetype(i)] == b[qsizetype(j)]) {
            script.push_back({' ', a[qsizetype(i++)]});
            ++j;
        } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
            script.push_back({'-', a[qsizetype(i++)]});
        } else {
            script.push_back({'+', b[qsizetype(j++)]});
        }
    }
    constexpr int kContext = 2;
    std::vector<bool> shown(script.size(), false);
    for (size_t k = 0; k < script.size(); ++k) {
        if (script[k].mark == ' ')
            continue;
        // Clamped at zero because the unsigned subtraction would wrap for the first two lines. A
        // change at 5 marks 3 to 7, and overlapping ranges merge.
        const size_t from = k >= size_t(kContext) ? k - kContext : 0;
        const size_t to = std::min(script.size(), k + kContext + 1);
        for (size_t s = from; s < to; ++s)
            shown[s] = true;
    }
    QString out;
    bool skipped = false;
    for (size_t k = 0; k < script.size(); ++k) {
        if (!shown[k]) {
            skipped = true;
            continue;
        }
        // The dots stand only between shown parts, not before the first or after the last.
        if (skipped && !out.isEmpty())
            out += QStringLiteral("...\n");
        skipped = false;
        out += shownLine(script[k].mark, script[k].text) + u'\n';
    }
    // splitLines hides a missing final newline, so without this note texts differing only there
    // would give an empty diff.
    if (expected.endsWith('\n') != actual.endsWith('\n'))
        out += QStringLiteral("(one of them lacks the final newline)\n");
    return out;
}

} // namespace

QString dumpValue(const QVariant &value)
{
    // A null QString held in a variant is still valid and prints as a quoted text, not as null.
    if (!value.isValid())
        return QStringLiteral("null");
    switch (value.metaType().id()) {
    case QMetaType::Nullptr:
        return QStringLiteral("null");
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return value.toString();
    case QMetaType::Double:
    case QMetaType::Float:
        // The shortest digits that read back as the same double: 0.1 stays 0.1, and 2.0 prints as
        // 2, just like an integer.
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QString:
        return quotedForReader(value.toString());
    case QMetaType::QByteArray:
        // Latin-1 maps each byte to one character, so bytes that are not valid UTF-8 are kept
        // apart.
        return u'b' + quotedForReader(QString::fromLatin1(value.toByteArray()));
    case QMetaType::QUrl:
        return u'<' + value.toUrl().toString() + u'>';
    case QMetaType::QDateTime:
        return value.toDateTime().toString(Qt::ISODateWithMs);
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant &item : value.toList())
            items.append(dumpValue(item));
        return u'[' + items.join(QStringLiteral(", ")) + u']';
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QStringList items;
        for (const auto &[key, item] : mapEntries(value))
            items.append(key + QStringLiteral(": ") + dumpValue(item));
        return u'{' + items.join(QStringLiteral(", ")) + u'}';
    }
    default:
        break;
    }
    // Objects print by class and object name, because an address would change from run to run.
    if (value.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
        const QObject *object = value.value<QObject *>();
        if (!object)
            return QStringLiteral("null");
        return u'<' + QString::fromLatin1(object->metaObject()->className())
            + (object->objectName().isEmpty() ? QString() : u' ' + quotedForReader(object->objectName())) + u'>';
    }
    // A type without a string conversion yields an empty text here, so two different values of it
    // print alike.
    return u'<' + QString::fromLatin1(value.typeName()) + QStringLiteral("> ") + quotedForReader(value.toString());
}

QString dumpEntries(const DumpEntries &entries)
{
    QString out;
    writeFields(out, entries, 0);
    return out;
}

QString dumpModel(const QAbstractItemModel &model, const QList<QByteArray> &roles)
{
    const QHash<int, QByteArray> names = model.roleNames();
    QList<int> ids;
    // Names are resolved before any row is read, so an unknown role throws even when the model is
    // empty.
    for (const QByteArray &name : roles) {
        const QList<int> found = names.keys(name);
        if (found.isEmpty())
            throw std::invalid_argument("the model has no role named " + name.toStdString());
        ids.append(found.first());
    }
    QString out;
    // Reads top-level rows in column 0 only; child rows of a tree would not appear.
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        QList<std::pair<QString, QVariant>> fields;
        for (qsizetype k = 0; k < roles.size(); ++k)
            fields.append({QString::fromLatin1(roles[k]), model.data(index, ids[k])});
        out += QStringLiteral("row %1:\n").arg(row);
        writeFields(out, fields, 1);
    }
    return out;
}

::testing::AssertionResult matchesGolden(const QByteArray &actual, const QString &path)
{
    const QString file = QStringLiteral(VELTRANE_TESTS_SOURCE_DIR "/") + path;
    // Being set is enough, whatever the value: even 0 switches to writing.
    if (qEnvironmentVariableIsSet("VELTRANE_UPDATE_GOLDEN")) {
        // Opening a file for writing does not create its directory, so a golden in a new folder
        // needs this first.
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(actual) != actual.size())
            return ::testing::AssertionFailure() << "could not write the golden file " << file.toStdString();
        return ::testing::AssertionSuccess();
    }
    QFile in(file);
    // A missing golden fails the test and prints the whole text seen, so a new test cannot pass
    // without its file.
    if (!in.open(QIODevice::ReadOnly))
        return ::testing::AssertionFailure() << "no golden file " << path.toStdString()
                                             << " (VELTRANE_UPDATE_GOLDEN=1 writes it); the test saw:\n"
                                             << actual.toStdString();
    const QByteArray expected = in.readAll();
    if (expected == actual)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path.toStdString() << " differs from what the test saw (-golden +seen):\n"
                                         << lineDiff(expected, actual).toStdString();
}

::testing::AssertionResult matchesGolden(const QString &actual, const QString &path)
{
    // Golden files hold UTF-8, which is also how shownLine decodes their lines.
    return matchesGolden(actual.toUtf8(), path);
}

} // namespace veltrane::test
