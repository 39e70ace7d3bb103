#pragma once

// The server's private cover store, faked: covers kept in memory by the
// SHA-256 of their bytes, answering "/api/private-cover.php" (actions "put"
// and "get"). It is mounted as a route on a loopback HTTPS server, so it
// shares one origin with the product or account fake that owns that server.
//
// Where the product leaves the server's side open, the fake follows what the
// client expects and says so below ("Guess:").

#include "support/https_server.h"
#include "util/json_fwd.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

namespace veltrane::test {

class FakeCoverServer {
public:
    static constexpr const char *path = "/api/private-cover.php";

    // Changes a reply object before it is sent (tests of the client's checks).
    using ReplyEdit = std::function<void(const Json &request, Json &reply)>;

    FakeCoverServer() = default;
    FakeCoverServer(const FakeCoverServer &) = delete;
    FakeCoverServer &operator=(const FakeCoverServer &) = delete;

    // Routes the cover path of `https` to this store. The store must outlive
    // the server's use of the route.
    void mount(LoopbackHttpsServer &https);

    // The reply to one request of the cover path.
    HttpReply serve(const HttpRequest &request);

    // Stores bytes under their hash as the media type given and gives the
    // hash (covers "uploaded from another device").
    QString seed(const QByteArray &bytes, const QString &mime = QStringLiteral("image/jpeg"));
    bool contains(const QString &sha256) const { return m_covers.contains(sha256); }
    QByteArray bytesOf(const QString &sha256) const { return m_covers.value(sha256).bytes; }
    int size() const { return int(m_covers.size()); }

    // Requests seen per action.
    int puts() const { return m_puts; }
    int gets() const { return m_gets; }

    void setReplyEdit(ReplyEdit edit) { m_edit = std::move(edit); }

private:
    struct Stored {
        QByteArray bytes;
        QString mime;
    };

    QHash<QString, Stored> m_covers;
    ReplyEdit m_edit;
    int m_puts = 0;
    int m_gets = 0;
};

} // namespace veltrane::test
