/*
 * Makes and checks random identifiers and hashes bytes; libsodium supplies the randomness, Qt the
 * SHA-256.
 */
#include "util/crypto.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <sodium.h>

#include <stdexcept>

namespace veltrane {

namespace {
void ensureSodium()
{
    // The static runs sodium_init() once, even with concurrent callers; a failure is remembered,
    // so later calls throw too.
    static const bool ok = sodium_init() >= 0;
    if (!ok)
        throw std::runtime_error("The cryptographic library could not start.");
}
} // namespace

QString uuidV4()
{
    ensureSodium();
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Keeps the low four bits and sets the version digit: 0xAB becomes 0x4B.
    b[6] = (b[6] & 0x0F) | 0x40;
    // Forces the top two bits to 10: 0xFF becomes 0xBF, giving the 8, 9, a or b that isUuidV4()
    // requires.
    b[8] = (b[8] & 0x3F) | 0x80;
    const QByteArray hex = QByteArray(reinterpret_cast<const char *>(b), 16).toHex();
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-'
                               + hex.mid(16, 4) + '-' + hex.mid(20, 12));
}

bool isUuidV4(const QString &text)
{
    // Anchored whole: a plain "$" would also accept a trailing line feed.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}")));
    return re.match(text).hasMatch();
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace veltrane
