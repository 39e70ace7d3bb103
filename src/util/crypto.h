#pragma once

#include <QByteArray>
#include <QString>

namespace veltrane {

// A random UUID version 4 from the operating system's cryptographic source,
// lower case with hyphens.
QString uuidV4();

// True for a lower-case or upper-case UUID version 4 text with hyphens.
bool isUuidV4(const QString &text);

// SHA-256 of the bytes as 64 lower-case hex digits.
QString sha256Hex(const QByteArray &bytes);

} // namespace veltrane
