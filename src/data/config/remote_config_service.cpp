/*
 * Downloads and parses the configuration under one overall deadline. fetchConfig() starts the
 * request, suspends until the reply finishes or the timer aborts it, then passes the body through
 * status, JSON and field checks. Each check that fails gives an empty result, so callers get a
 * complete configuration or none. The service's members are read only before the wait.
 */
#include "data/config/remote_config_service.h"

#include "data/config/server_origin.h"
#include "platform/https_policy.h"
#include "util/json.h"

#include <QCoroNetworkReply>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace veltrane {

namespace {

// Aborted first: a reply deleted while it runs never resumes its awaiter.
struct AbortingDeleter {
    void operator()(QNetworkReply *reply) const
    {
        if (!reply->isFinished())
            reply->abort();
        // Deferred because the coroutine can resume from inside the reply's own finished signal.
        reply->deleteLater();
    }
};

} // namespace

RemoteConfigService::RemoteConfigService(QNetworkAccessManager *http, QString origin,
                                         std::chrono::milliseconds fetchLimit)
    : m_http(http), m_origin(origin.isEmpty() ? builtInServerOrigin() : std::move(origin)), m_fetchLimit(fetchLimit)
{
}

RemoteConfigService::~RemoteConfigService()
{
    // A fetch still waiting resumes (and gives nothing) before its reply goes.
    abortRunningReplies(m_http.get());
}

QCoro::Task<std::optional<AppConfig>> RemoteConfigService::fetchConfig() const
{
    std::unique_ptr<QNetworkReply, AbortingDeleter> reply(
        m_http->get(QNetworkRequest(QUrl(m_origin + QStringLiteral("/config.json")))));

    auto timedOut = std::make_shared<bool>(false);
    QTimer deadline;
    deadline.setSingleShot(true);
    // The flag is set before abort(), which finishes the reply and so resumes the wait below; the
    // flag then marks the result as late.
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), [timedOut, r = QPointer<QNetworkReply>(reply.get())] {
        *timedOut = true;
        if (r)
            r->abort();
    });
    // A reply that has already finished needs no deadline, and the await below continues without
    // suspending.
    if (!reply->isFinished())
        deadline.start(m_fetchLimit);
    co_await reply.get();
    deadline.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A reply without an HTTP status is refused, as is a successful one other than 200, such as
    // 204.
    if (*timedOut || reply->error() != QNetworkReply::NoError || !status.isValid() || status.toInt() != 200)
        co_return std::nullopt;
    const std::optional<Json> document = tryParseJson(reply->readAll());
    if (!document || !document->is_object())
        co_return std::nullopt;
    try {
        co_return AppConfig::fromJson(*document);
    } catch (const std::exception &) {
        // A value of the wrong kind: the whole document is refused.
        co_return std::nullopt;
    }
}

} // namespace veltrane
