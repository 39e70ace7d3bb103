#pragma once

// Small helpers of the tests that build their own files and case tables.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cctype>
#include <string>

namespace veltrane::test {

// Writes `bytes` to `path` (replacing it) and gives the path; an empty path when it cannot.
inline QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// A table case's name as Google Test accepts it: letters, digits and underscores.
inline std::string caseName(std::string name)
{
    for (char &ch : name)
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

} // namespace veltrane::test
