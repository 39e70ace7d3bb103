#pragma once

// QML's picture loader makes network clients of its own, which trust a
// loopback fake only through the process's default TLS settings: this adds
// the fake's certificate to them for as long as it lives.
#include <QSslCertificate>
#include <QSslConfiguration>

namespace veltrane::test {

class DefaultTlsTrust {
public:
    explicit DefaultTlsTrust(const QSslCertificate &certificate) : m_saved(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusting = m_saved;
        trusting.setCaCertificates(trusting.caCertificates() << certificate);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~DefaultTlsTrust() { QSslConfiguration::setDefaultConfiguration(m_saved); }
    DefaultTlsTrust(const DefaultTlsTrust &) = delete;
    DefaultTlsTrust &operator=(const DefaultTlsTrust &) = delete;

private:
    QSslConfiguration m_saved;
};

} // namespace veltrane::test
