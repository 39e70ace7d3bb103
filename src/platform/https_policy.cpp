#include "platform/https_policy.h"

#include <QNetworkReply>
#include <QPointer>
#include <QNetworkRequest>
#include <QTimer>

#include <atomic>

namespace veltrane {

namespace {

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// The reply to a refused request: finished before the caller sees it, with the
// policy's error. Its signals come on the next turn of the event loop, once
// the caller had the chance to connect.
class RefusedReply : public QNetworkReply {
public:
    RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        QNetworkReply::open(QIODevice::ReadOnly);
        setError(QNetworkReply::ProtocolUnknownError, httpsOnlyMessage());
        setFinished(true);
        QTimer::singleShot(0, this, [this] {
            emit errorOccurred(QNetworkReply::ProtocolUnknownError);
            emit finished();
        });
    }

    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

// QNetworkReply::setError is protected; the reply Qt made for a redirect it
// refused is not ours to subclass, so its text is set through a member
// pointer taken in a derived class (access is checked where it is named).
struct ReplyErrorAccess : QNetworkReply {
    using QNetworkReply::setError;
};

void rewordInsecureRedirect(QNetworkReply *reply)
{
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply](QNetworkReply::NetworkError code) {
        if (code != QNetworkReply::InsecureRedirectError)
            return;
        auto setError = &ReplyErrorAccess::setError;
        (reply->*setError)(code, httpsOnlyMessage());
    });
}

std::atomic_bool policyInstalled{false};

} // namespace

QString httpsOnlyMessage()
{
    return QStringLiteral("Only HTTPS connections are allowed.");
}

HttpsOnlyNetworkAccessManager::HttpsOnlyNetworkAccessManager(QObject *parent) : QNetworkAccessManager(parent)
{
    setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

QNetworkReply *HttpsOnlyNetworkAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                            QIODevice *outgoingData)
{
    if (!isHttps(request.url()))
        return new RefusedReply(op, request, this);

    // Redirects do not come back through here. Manual redirects come back as
    // new requests, and same-origin ones keep the scheme; any other policy
    // (including one the caller verifies itself) becomes "no less safe", so
    // HTTPS is never left for HTTP.
    QNetworkRequest guarded(request);
    if (m_tls)
        guarded.setSslConfiguration(*m_tls);
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    const bool keep = policy.isValid()
                      && (policy.toInt() == QNetworkRequest::ManualRedirectPolicy
                          || policy.toInt() == QNetworkRequest::SameOriginRedirectPolicy);
    if (!keep)
        guarded.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, guarded, outgoingData);
    // Connected before the caller can connect, so the caller sees the reworded error.
    rewordInsecureRedirect(reply);
    return reply;
}

void HttpsOnlyNetworkAccessManager::setTlsConfiguration(const QSslConfiguration &configuration)
{
    m_tls = configuration;
}

void installNativeHttpsPolicy()
{
    // The refusal lives in the client class itself, so there is nothing to
    // wrap: installing marks the process, once.
    bool expected = false;
    policyInstalled.compare_exchange_strong(expected, true);
}

bool nativeHttpsPolicyInstalled()
{
    return policyInstalled.load();
}

QNetworkAccessManager *newHttpClient(QObject *parent)
{
    return new HttpsOnlyNetworkAccessManager(parent);
}

void abortRunningReplies(QNetworkAccessManager *http)
{
    if (!http)
        return;
    QList<QPointer<QNetworkReply>> running;
    for (QNetworkReply *reply : http->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly))
        running.append(reply);
    // Guarded: a resumed call may finish (and let go of) other replies.
    for (const QPointer<QNetworkReply> &reply : std::as_const(running)) {
        if (reply && !reply->isFinished())
            reply->abort();
    }
}

} // namespace veltrane
