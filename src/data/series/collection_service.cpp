/*
 * Asks the server which series the signed-in account watches, and changes that for one series.
 * Listing and setting both look for a stored sign-in first and then go through postGuarded, which
 * reads the session afresh, compares it with the library scope, posts, and checks again before it
 * lets the reply out. Failures of these checks reach the caller as ApiException.
 */
#include "data/series/collection_service.h"

#include "data/api/api_client.h"
#include "data/api/api_exception.h"
#include "data/settings/settings_store.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroTask>

namespace veltrane {

namespace {

const QString kSeriesWatchPath = QStringLiteral("/api/series-watch.php");

// Each step runs on what it was handed, not on the service: the registry may
// drop the service (a library switch) while a request is out.
QCoro::Task<Json> postGuarded(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings,
                              LibraryScope scope, StillAliveCheck stillAlive, Json body)
{
    // Without a settings store the session stays empty and the call throws before anything is
    // sent. A session that is set therefore also proves settings is not null, which the isCurrent
    // call after the post relies on.
    std::optional<AuthSession> session;
    if (settings)
        session = co_await settings->session();
    // The order counts: session and api are tested before they are dereferenced at the end. An
    // empty stillAlive counts as still alive.
    const bool ownLibrary = session && api && !(stillAlive && !stillAlive()) && isAccountLibraryOf(*api, *session, scope);
    if (!ownLibrary)
        throw ApiException(QStringLiteral("Select your account library for this action."));

    Json request = Json::object();
    request["token"] = toStd(session->token);
    // A token key inside the body is dropped, so the stored sign-in's token is the one sent. The
    // values are moved out, and body is not used again afterwards.
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "token")
            request[it.key()] = std::move(it.value());
    Json reply = co_await api->post(kSeriesWatchPath, std::move(request));
    // The post may have taken a while, so both conditions are asked again; the stored session is
    // read only if the service is still held. A throw here drops the reply but does not undo what
    // the server has already done with the request.
    bool current = !(stillAlive && !stillAlive());
    if (current)
        current = co_await settings->isCurrent(*session);
    if (!current)
        throw ApiException(QStringLiteral("The account changed. Reload this library."));
    co_return reply;
}

QSet<QString> seriesIn(const Json &reply)
{
    QSet<QString> out;
    const auto series = reply.find("series");
    if (series == reply.end() || series->is_null())
        return out;
    if (!series->is_array())
        throw ApiException(QStringLiteral("The server's series reply is not a list."));
    // An entry that is not a string is kept as its JSON text, so the number 7 and the string "7"
    // end up as one member of the set.
    for (const Json &item : *series)
        out.insert(item.is_string() ? toQ(item.get<std::string>()) : toQ(item.dump()));
    return out;
}

QCoro::Task<QSet<QString>> listWatched(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings,
                                       LibraryScope scope, StillAliveCheck stillAlive)
{
    std::optional<AuthSession> session;
    if (settings)
        session = co_await settings->session();
    // Being signed out is an ordinary answer here, whereas postGuarded would throw. A sign-out
    // between this read and the one in postGuarded still ends in its exception.
    if (!session)
        co_return QSet<QString>();
    Json body = Json::object();
    body["list"] = true;
    const Json reply = co_await postGuarded(std::move(api), std::move(settings), std::move(scope),
                                            std::move(stillAlive), std::move(body));
    co_return seriesIn(reply);
}

QCoro::Task<void> setWatching(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings,
                              LibraryScope scope, StillAliveCheck stillAlive, QString series, bool watching)
{
    std::optional<AuthSession> session;
    if (settings)
        session = co_await settings->session();
    if (!session)
        throw ApiException(QStringLiteral("Sign in to watch a series."));
    Json body = Json::object();
    body["series"] = toStd(series);
    body["watching"] = watching;
    co_await postGuarded(std::move(api), std::move(settings), std::move(scope), std::move(stillAlive),
                         std::move(body));
}

} // namespace

CollectionService::CollectionService(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings,
                                     LibraryScope scope, StillAliveCheck stillAlive)
    : m_api(std::move(api)), m_settings(std::move(settings)), m_scope(std::move(scope)),
      m_stillAlive(std::move(stillAlive))
{
}

QCoro::Task<QSet<QString>> CollectionService::watchedSeries() const
{
    // Not a coroutine itself: the members are copied into the parameters of listWatched at the
    // call, so the task does not touch this object when it resumes. A co_await in this method
    // would bring that dependence back.
    return listWatched(m_api, m_settings, m_scope, m_stillAlive);
}

QCoro::Task<void> CollectionService::setSeriesWatching(QString series, bool watching) const
{
    return setWatching(m_api, m_settings, m_scope, m_stillAlive, std::move(series), watching);
}

QCoro::Task<Json> CollectionService::guardedPost(Json body) const
{
    return postGuarded(m_api, m_settings, m_scope, m_stillAlive, std::move(body));
}

} // namespace veltrane
