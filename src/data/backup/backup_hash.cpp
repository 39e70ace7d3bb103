/*
 * Feeds bytes piece by piece into one OpenSSL SHA-256 context, then turns the finished digest into
 * hex text; hex comes last because finishing ends the context's use.
 */
#include "data/backup/backup_hash.h"

#include <QByteArray>

#include <openssl/evp.h>

#include <new>

namespace veltrane {

Sha256Stream::Sha256Stream() : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(m_ctx); }

void Sha256Stream::add(const char *data, std::size_t size)
{
    // An empty piece never reaches OpenSSL, so its pointer may be null.
    if (size > 0)
        EVP_DigestUpdate(m_ctx, data, size);
}

QString Sha256Stream::hex()
{
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx, digest, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

} // namespace veltrane
