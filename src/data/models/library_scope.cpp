/*
 * Gives each library an id, either a fixed name or a digest of the server address and user number.
 * For an account, the address is first brought to one normal spelling, then joined with the user
 * number and hashed, so different spellings of one server lead to the same library. Input that
 * does not fit is refused with ArgumentError before a scope is built. A change to the normal form
 * or to the hashed text changes the ids of existing accounts.
 */
#include "data/models/library_scope.h"

#include "util/crypto.h"
#include "util/errors.h"
#include "util/text.h"

#include <QUrl>

#include <algorithm>

namespace veltrane {

namespace {

// Neither fixed id has the digest form, so isDigestId refuses both and no account id can equal
// them.
const QString kLocalId = QStringLiteral("local-v1");
const QString kRecoveredId = QStringLiteral("recovered-v1");

[[noreturn]] void invalidBase()
{
    throw ArgumentError(
        QStringLiteral("Use an HTTPS server URL without credentials, query or fragment."));
}

// The authority as typed: QUrl forgets an empty user-info ("https://@host"),
// so credentials are looked for in the raw text.
QString rawAuthority(const QString &text)
{
    const qsizetype start = text.indexOf(QLatin1String("://"));
    if (start < 0)
        return {};
    const qsizetype from = start + 3;
    qsizetype end = text.size();
    for (const QChar stop : {QChar(u'/'), QChar(u'?'), QChar(u'#')}) {
        const qsizetype at = text.indexOf(stop, from);
        if (at >= 0 && at < end)
            end = at;
    }
    return text.mid(from, end - from);
}

// remove_dot_segments of RFC 3986, section 5.2.4. Unlike
// QUrl::NormalizePathSegments it keeps empty segments ("//") as they are.
QString removeDotSegments(QString input)
{
    QString output;
    // Cuts the output back to before its last slash: "/a/b" becomes "/a". With nothing left to cut
    // it stays empty, so ".." cannot climb above the root.
    const auto dropLastSegment = [&output] {
        const qsizetype slash = output.lastIndexOf(u'/');
        output.truncate(slash < 0 ? 0 : slash);
    };
    // Each turn shortens the input, so the loop ends. For "/a/b/../c" the output grows to "/a/b",
    // falls back to "/a" at "/../", and ends as "/a/c".
    while (!input.isEmpty()) {
        if (input.startsWith(QLatin1String("../"))) {
            input.remove(0, 3);
        } else if (input.startsWith(QLatin1String("./"))) {
            input.remove(0, 2);
        } else if (input.startsWith(QLatin1String("/./"))) {
            // Removes two of the three characters; the slash that stays starts the next segment.
            input.remove(0, 2);
        } else if (input == QLatin1String("/.")) {
            input = QStringLiteral("/");
        } else if (input.startsWith(QLatin1String("/../"))) {
            input.remove(0, 3);
            dropLastSegment();
        } else if (input == QLatin1String("/..")) {
            input = QStringLiteral("/");
            dropLastSegment();
        } else if (input == QLatin1String(".") || input == QLatin1String("..")) {
            input.clear();
        } else {
            // Searching from 1 skips the segment's own leading slash. For "//b" that finds the
            // second slash at once and copies a lone "/", which keeps the empty segment.
            qsizetype next = input.indexOf(u'/', input.startsWith(u'/') ? 1 : 0);
            if (next < 0)
                next = input.size();
            output += input.left(next);
            input.remove(0, next);
        }
    }
    return output;
}

} // namespace

QString kindName(LibraryKind kind)
{
    switch (kind) {
    case LibraryKind::local:
        return QStringLiteral("local");
    case LibraryKind::account:
        return QStringLiteral("account");
    case LibraryKind::recovered:
        return QStringLiteral("recovered");
    }
    // Reached only by a value outside the enumerators; such a kind has an empty name.
    return {};
}

// Takes the id as given and leaves the address and user number empty; account() fills those in
// afterwards.
LibraryScope::LibraryScope(QString id, LibraryKind kind) : m_id(std::move(id)), m_kind(kind) {}

LibraryScope LibraryScope::local()
{
    return LibraryScope(kLocalId, LibraryKind::local);
}

LibraryScope LibraryScope::recovered()
{
    return LibraryScope(kRecoveredId, LibraryKind::recovered);
}

LibraryScope LibraryScope::account(const QString &apiBase, qint64 userId)
{
    if (userId < 1)
        throw ArgumentError(QStringLiteral("Invalid account identity"));
    const QString base = normalizeApiBase(apiBase);
    // The line feed keeps the two parts apart: without it, a base ending in "/1" with user 23
    // would hash the same text as one ending in "/12" with user 3.
    const QString identity = base + QLatin1Char('\n') + QString::number(userId);
    LibraryScope scope(sha256Hex(identity.toUtf8()), LibraryKind::account);
    scope.m_apiBase = base;
    scope.m_userId = userId;
    return scope;
}

LibraryScope LibraryScope::recoveredAccount(const QString &id)
{
    if (!isDigestId(id))
        throw ArgumentError(QStringLiteral("Invalid recovery directory"));
    // The digest cannot be turned back into its address and user number, so this scope carries
    // neither.
    return LibraryScope(id, LibraryKind::recovered);
}

bool LibraryScope::isDigestId(const QString &text)
{
    // A plain scan: a regular expression's "$" would also accept a trailing
    // line feed, which must never reach a folder name.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

QString LibraryScope::normalizeApiBase(const QString &text)
{
    const QString trimmed = trimText(text);
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https"))
        invalidBase();
    if (url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        invalidBase();
    // userInfo() finds filled-in credentials; the raw text also shows an empty one before the "@".
    if (!url.userInfo().isEmpty() || rawAuthority(trimmed).contains(u'@'))
        invalidBase();

    // Dot segments go first because resolving them can leave a trailing slash: "/api/v1/.."
    // becomes "/api/", then "/api". A bare "/" becomes empty, so a root address reads the same
    // with or without it.
    QString path = removeDotSegments(url.path(QUrl::FullyEncoded));
    while (path.endsWith(u'/'))
        path.chop(1);

    QString host = url.host(QUrl::FullyEncoded).toLower();
    // host() gives an IPv6 address without its brackets; they are put back so that its colons
    // cannot be confused with the one before a port.
    if (host.contains(u':'))
        host = QLatin1Char('[') + host + QLatin1Char(']'); // IPv6 literal

    QString result = QStringLiteral("https://") + host;
    const int port = url.port();
    // port() is -1 when none was typed. Dropping 443, the HTTPS default, makes "Host:443/api/" and
    // "host/api" come out alike.
    if (port >= 0 && port != 443)
        result += QLatin1Char(':') + QString::number(port);
    return result + path;
}

} // namespace veltrane
