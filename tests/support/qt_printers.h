#pragma once

// How Google Test prints Qt's value types in a failure: as their text, not
// as the raw bytes of the object (cut after 32 of them). Found by argument-
// dependent lookup, so the precompiled headers of the test binaries bring it
// to every test file.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <QVariant>

#include <ostream>

namespace veltrane::test {

// A text quoted for a reader, with the characters one cannot see spelled
// out: line ends and tabs, controls and format characters, and every blank
// but the plain space (a no-break space would pass for one).
inline QString quotedForReader(QStringView text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        default:
            // A surrogate is half of a visible character, kept as it is.
            if (!c.isSurrogate() && (!c.isPrint() || (c.isSpace() && c != u' ')))
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + u'"';
}

} // namespace veltrane::test

inline void PrintTo(QStringView text, std::ostream *os)
{
    *os << veltrane::test::quotedForReader(text).toStdString();
}

inline void PrintTo(const QString &text, std::ostream *os) { PrintTo(QStringView(text), os); }

inline void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    *os << "QByteArray(" << bytes.size() << " bytes: \"" << bytes.left(200).toStdString()
        << (bytes.size() > 200 ? "\"…)" : "\")");
}

inline void PrintTo(const QUrl &url, std::ostream *os) { *os << "QUrl(\"" << url.toString().toStdString() << "\")"; }

inline void PrintTo(const QDateTime &time, std::ostream *os)
{
    *os << "QDateTime(" << (time.isValid() ? time.toString(Qt::ISODateWithMs).toStdString() : "invalid") << ")";
}

inline void PrintTo(const QVariant &value, std::ostream *os)
{
    if (!value.isValid()) {
        *os << "QVariant(invalid)";
        return;
    }
    *os << "QVariant(" << value.typeName() << ", ";
    if (value.canConvert<QString>())
        PrintTo(value.toString(), os);
    else
        *os << "…";
    *os << ")";
}
