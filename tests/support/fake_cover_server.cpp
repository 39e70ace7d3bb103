/*
 * Stores and serves pictures held in memory under the SHA-256 hex of their bytes. A request passes
 * its checks in a fixed order: a JSON object, then a non-empty token, then a known action; the
 * first that fails decides the refusal. A put stores through seed(), so uploaded and seeded
 * pictures are found by get in the same way. Only successful replies reach the reply edit, since
 * refusals return before it.
 */
#include "support/fake_cover_server.h"
#include "support/json_replies.h"

#include "util/crypto.h"
#include "util/json.h"

namespace veltrane::test {

namespace {

// Guess: the server names a stored picture's type from its first bytes.
QString sniffMime(const QByteArray &bytes)
{
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return QStringLiteral("image/jpeg");
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return QStringLiteral("image/png");
    // Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped; 4 + 4 + 4 gives the
    // minimum of 12.
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        return QStringLiteral("image/webp");
    return {};
}

} // namespace

void FakeCoverServer::mount(LoopbackHttpsServer &https)
{
    https.route(path, [this](const HttpRequest &request) { return serve(request); });
}

QString FakeCoverServer::seed(const QByteArray &bytes, const QString &mime)
{
    const QString hash = sha256Hex(bytes);
    // The same bytes stored again keep one entry, and the later media type replaces the earlier.
    // The type is taken as given here; only a put sniffs it.
    m_covers.insert(hash, Stored{bytes, mime});
    return hash;
}

HttpReply FakeCoverServer::serve(const HttpRequest &request)
{
    const std::optional<Json> parsed = tryParseJson(QString::fromUtf8(request.body));
    if (!parsed || !parsed->is_object())
        return refusal(400, "invalid_request", "Invalid request.");
    const Json &body = *parsed;
    // Guess: any non-empty token is a signed-in account; an empty one is refused.
    const auto token = body.find("token");
    if (token == body.end() || !token->is_string() || token->get_ref<const std::string &>().empty())
        return refusal(401, "unauthorized", "Sign in again.");
    const std::string action = body.value("action", std::string());

    Json reply;
    if (action == "put") {
        // Counted before the content is checked, so refused puts count too.
        ++m_puts;
        const auto content = body.find("content");
        if (content == body.end() || !content->is_string())
            return refusal(422, "invalid_cover", "The cover could not be read.");
        const QByteArray encoded = QByteArray::fromStdString(content->get<std::string>());
        // Without the abort option, Qt would skip invalid characters and store different bytes
        // instead of refusing them.
        const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        // Guess: the server keeps at most 512 KiB and only the three web types.
        if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() > 512 * 1024)
            return refusal(422, "invalid_cover", "The cover could not be read.");
        const QString mime = sniffMime(decoded.decoded);
        if (mime.isEmpty())
            return refusal(422, "invalid_cover", "The cover could not be read.");
        const QString hash = seed(decoded.decoded, mime);
        reply = Json{{"cover", {{"sha256", toStd(hash)}, {"mime", toStd(mime)}}}};
    } else if (action == "get") {
        ++m_gets;
        const QString hash = toQ(body.value("sha256", std::string()));
        const auto it = m_covers.constFind(hash);
        // Guess: an unknown cover is a 404 with the error "not_found".
        if (it == m_covers.cend())
            return refusal(404, "not_found", "Cover not found.");
        reply = Json{{"cover",
                      {{"content", it->bytes.toBase64().toStdString()},
                       {"sha256", toStd(hash)},
                       {"mime", toStd(it->mime)}}}};
    } else {
        return refusal(400, "invalid_action", "Unknown action.");
    }
    // The edit works on the finished reply, after a put has already been stored.
    if (m_edit)
        m_edit(body, reply);
    return jsonReply(reply);
}

} // namespace veltrane::test
