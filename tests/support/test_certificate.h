#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace veltrane::test {

// A self-signed server certificate made at test time: EC P-256, valid for
// "localhost" and 127.0.0.1 from an hour ago for a day.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;

    // For a QSslServer that presents this certificate.
    QSslConfiguration serverConfiguration() const;
    // For a client that trusts exactly this certificate and nothing else.
    QSslConfiguration clientConfiguration() const;
};

TestCertificate makeTestCertificate();

} // namespace veltrane::test
