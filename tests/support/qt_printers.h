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

inline void PrintTo(QStringView text, std::ostream *os)
{
    // Quoted, with the characters a reader cannot see spelled out.
    *os << '"';
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\n': *os << "\\n"; break;
        case '\t': *os << "\\t"; break;
        case '\r': *os << "\\r"; break;
        case '"': *os << "\\\""; break;
        case '\\': *os << "\\\\"; break;
        default:
            if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
                || c.unicode() == 0xA0)
                *os << "\\u" << QString::number(c.unicode(), 16).rightJustified(4, u'0').toStdString();
            else
                *os << QString(c).toStdString();
        }
    }
    *os << '"';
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
