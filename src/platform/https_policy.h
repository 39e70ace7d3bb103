#pragma once

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace veltrane {

// The text of every refused non-HTTPS request.
QString httpsOnlyMessage();

// An HTTP client that talks HTTPS only: any other URL (http, file, data, ftp,
// a relative one) gets an already-finished error reply before a connection
// is made, and a redirect from HTTPS to a less safe address fails with the
// same text.
class HttpsOnlyNetworkAccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit HttpsOnlyNetworkAccessManager(QObject *parent = nullptr);

    // The TLS settings every request of this client gets (its trusted
    // certificates, say), for a harness that trusts its own test server
    // only. Without it requests keep their own (the system's trust).
    void setTlsConfiguration(const QSslConfiguration &configuration);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *outgoingData = nullptr) override;

private:
    std::optional<QSslConfiguration> m_tls;
};

// Makes the HTTPS-only policy the process's: installs once per process; a
// second call changes nothing. Called first by main.
void installNativeHttpsPolicy();
bool nativeHttpsPolicyInstalled();

// A new HTTP client for a service of the application. Every client of the
// application is made here, so each one obeys the HTTPS-only policy.
QNetworkAccessManager *newHttpClient(QObject *parent = nullptr);

// Aborts the client's replies still running. A service calls it as it goes:
// the replies would otherwise outlive it, their awaiting calls suspended for
// ever; aborted, each call resumes now and fails as unreachable.
void abortRunningReplies(QNetworkAccessManager *http);

} // namespace veltrane
