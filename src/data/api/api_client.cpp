#include "data/api/api_client.h"

#include "data/api/api_exception.h"
#include "data/api/auth_session.h"
#include "data/logging.h"
#include "data/models/library_scope.h"
#include "platform/https_policy.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroNetworkReply>
#include <QCoroTask>
#include <QDebug>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace veltrane {

namespace {

ApiException unreachable()
{
    return ApiException(QStringLiteral("Could not reach the server. Check your connection."), std::nullopt,
                        QStringLiteral("network_error"));
}

// Errors that mean the reply never arrived whole (the connection, TLS, a
// proxy, the protocol, our own abort), as opposed to the ones Qt derives
// from a 4xx or 5xx status, which leave a reply to read.
bool transportFailure(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    if (code == QNetworkReply::NoError)
        return false;
    if (code < 100)
        return true;
    switch (error) {
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
        return true;
    default:
        return false;
    }
}

std::optional<QString> textAt(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQ(it->get<std::string>());
}

// Deletes a reply later, aborting it first: a reply deleted while it still
// runs would never resume a coroutine waiting for it.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// The certificate chain leads to no authority this system trusts: a
// self-signed server, or one behind an intercepting proxy.
bool unknownAuthority(const QList<QSslError> &errors)
{
    return std::any_of(errors.cbegin(), errors.cend(), [](const QSslError &e) {
        switch (e.error()) {
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
            return true;
        default:
            return false;
        }
    });
}

// Scheme and host alone: the base address may carry a path or user info
// that do not belong in a log.
QString serverForLog(const QUrl &url)
{
    return url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
}

// A request body that can be read once only. Qt sends a request again by
// itself when its connection closes before the reply, which for a POST the
// server may already have carried out (an account deleted, then refused as
// unknown); a body that cannot be rewound once read turns that into a
// failed reply instead.
class OneShotBody : public QIODevice {
public:
    explicit OneShotBody(QByteArray bytes) : m_bytes(std::move(bytes)) { open(QIODevice::ReadOnly); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_bytes.size() - m_read + QIODevice::bytesAvailable(); }
    // Before the first byte left, a rewind changes nothing.
    bool reset() override { return m_read == 0 && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min(maxSize, qint64(m_bytes.size()) - m_read);
        std::memcpy(data, m_bytes.constData() + m_read, size_t(n));
        m_read += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    qint64 m_read = 0;
};

} // namespace

ApiClient::ApiClient(QString baseUrl, QNetworkAccessManager *http, UnauthorizedHook onUnauthorized,
                     std::chrono::milliseconds requestLimit)
    : m_baseUrl(std::move(baseUrl)), m_http(http), m_onUnauthorized(std::move(onUnauthorized)),
      m_requestLimit(requestLimit), m_certificateRefusalLogged(std::make_shared<bool>(false))
{
}

ApiClient::~ApiClient()
{
    // The replies are the client's children and would go with it, leaving
    // their awaiting calls suspended for ever.
    abortRunningReplies(m_http.get());
}

QCoro::Task<Json> ApiClient::post(QString path, Json body) const
{
    // Everything the call needs after its first wait is taken now: the
    // client may be gone by then.
    const UnauthorizedHook onUnauthorized = m_onUnauthorized;
    const std::shared_ptr<bool> certificateRefusalLogged = m_certificateRefusalLogged;
    std::optional<QString> token;
    if (body.is_object())
        token = textAt(body, "token");

    QByteArray payload;
    try {
        payload = QByteArray::fromStdString(body.dump());
    } catch (const nlohmann::json::exception &) {
        // Text that is not UTF-8 cannot be sent as JSON.
        throw unreachable();
    }

    const QUrl url(m_baseUrl + path);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A 3xx is a reply like any other: following it would resend the body
    // (and its token) somewhere the caller did not name.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Sent once: no re-send by Qt (see OneShotBody). With its length known
    // and buffering off, Qt reads the body straight from the device.
    request.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto *device = new OneShotBody(std::move(payload));
    ReplyPtr reply(m_http->post(request, device));
    device->setParent(reply.get());
    // The user is told only that the server cannot be reached; whoever helps
    // them needs to know that it was the certificate.
    auto untrusted = std::make_shared<bool>(false);
    QObject::connect(reply.get(), &QNetworkReply::sslErrors, reply.get(),
                     [untrusted](const QList<QSslError> &errors) { *untrusted = *untrusted || unknownAuthority(errors); });

    // Our own deadline: the transfer time-out of Qt limits only idle time.
    auto timedOut = std::make_shared<bool>(false);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(),
                     [timedOut, r = QPointer<QNetworkReply>(reply.get())] {
                         *timedOut = true;
                         if (r)
                             r->abort();
                     });
    if (!reply->isFinished())
        deadline.start(m_requestLimit);

    co_await reply.get();
    deadline.stop();

    // The status before error(): Qt sets error() for a 4xx or 5xx as well,
    // and those replies are to be read.
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (*untrusted && reply->error() == QNetworkReply::SslHandshakeFailedError && !*certificateRefusalLogged) {
        *certificateRefusalLogged = true;
        qCWarning(lcData).noquote() << "The certificate of" << serverForLog(url)
                             << "was refused: no trusted authority signed it.";
    }
    if (*timedOut || !statusAttribute.isValid() || transportFailure(reply->error()))
        throw unreachable();
    const int status = statusAttribute.toInt();

    const QByteArray raw = reply->readAll();
    std::optional<Json> decoded = tryParseJson(raw);
    if (!decoded || !decoded->is_object())
        throw ApiException(QStringLiteral("Unexpected server response (%1).").arg(status), status);
    Json object = std::move(*decoded);

    const auto error = object.find("error");
    const bool hasError = error != object.end() && !error->is_null();
    if (status < 400 && !hasError)
        co_return object;

    const std::optional<QString> code = textAt(object, "error");
    if (status == 401 && code == QStringLiteral("unauthorized") && onUnauthorized) {
        try {
            co_await onUnauthorized(token);
        } catch (...) {
            // The refusal is raised all the same; a sign-in that could not be
            // expired stays until the next refusal.
        }
    }

    QString message = textAt(object, "message")
                          .value_or(code.value_or(QStringLiteral("Request failed (%1).").arg(status)));
    throw ApiException(message, status, code, object);
}

QCoro::Task<QString> requestWishlistLink(std::shared_ptr<const ApiClient> client, QString token)
{
    Json body = Json::object();
    body["token"] = toStd(token);
    const Json reply = co_await client->post(QStringLiteral("/api/share.php"), std::move(body));
    const std::optional<QString> url = textAt(reply, "url");
    if (!url)
        throw InvalidDataError(QStringLiteral("The share reply carried no link."));
    co_return *url;
}

bool isAccountLibraryOf(const ApiClient &api, const AuthSession &session, const LibraryScope &scope)
{
    try {
        return LibraryScope::normalizeApiBase(api.baseUrl()) == session.apiBase
            && scope.id() == LibraryScope::account(session.apiBase, session.userId).id();
    } catch (const VeltraneError &) {
        return false;
    }
}

} // namespace veltrane
