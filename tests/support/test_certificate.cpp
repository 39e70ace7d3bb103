/*
 * Makes a key and a self-signed certificate with OpenSSL, then passes both as PEM text through
 * memory to Qt's own types. The two configurations let a server present the certificate and a
 * client trust it. Any failed step that is checked throws, so a caller never gets a half-made
 * pair.
 */
#include "support/test_certificate.h"

#include <atomic>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDateTime>

#include <memory>
#include <stdexcept>

namespace veltrane::test {

namespace {

// The free function is a template argument, so the deleter holds no state. It must return void,
// which is why Bio uses BIO_free_all and not BIO_free.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "extension");
    // X509_add_ext adds a copy at the end (-1), so `ext` still frees its own.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

QByteArray drain(BIO *bio)
{
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer; the returned QByteArray copies the bytes and
    // outlives it.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

} // namespace

QSslConfiguration TestCertificate::serverConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

QSslConfiguration TestCertificate::clientConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({certificate});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

TestCertificate makeTestCertificate()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");

    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    // The mask keeps the serial within 31 bits, so it is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), long(QDateTime::currentSecsSinceEpoch() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"),
                               -1, -1, 0);
    // A name of its own per certificate: a client trusting two of them finds
    // each one's issuer by name, and two equal names would pick the wrong one.
    static std::atomic<int> made{0};
    const QByteArray unit = "test server " + QByteArray::number(++made);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(unit.constData()),
                               -1, -1, 0);
    // Copies the name, so it has to come after both entries are added; otherwise issuer and
    // subject would differ.
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    // The signature covers all fields set above, so nothing in the certificate may change after
    // it. X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    Bio certPem(BIO_new(BIO_s_mem()));
    Bio keyPem(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certPem.get(), cert.get()) == 1, "certificate PEM");
    check(PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");

    TestCertificate out;
    out.certificate = QSslCertificate(drain(certPem.get()), QSsl::Pem);
    out.key = QSslKey(drain(keyPem.get()), QSsl::Ec, QSsl::Pem);
    // Qt's constructors report unreadable PEM by a null object, not by throwing.
    check(!out.certificate.isNull() && !out.key.isNull(), "Qt could not read the certificate");
    return out;
}

} // namespace veltrane::test
