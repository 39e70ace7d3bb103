#pragma once

// The product server with state: accounts and their books, movement events
// and notifications, served through the sync paths on the fake product
// server (so scripting, late and lost replies and the request log work as
// there). Two clients on one account see each other's changes through it.
//
// What it keeps per account:
// - books: the accumulated record of each copy with its revision (from 1,
//   or from setCounterBase + 1), the revision at which each field last
//   changed, and its place in the account's change feed;
// - movement events and notifications, each with a place in its own feed;
// - every mutation it answered, with the answer.
//
// The server's inner rules are not told by the client's side; these are the
// team's guesses, and the tests rely on them only where a comment says so:
// - a mutationId answered once gets the same answer again, on "/api/sync.php"
//   and "/api/book-state.php" alike, and is applied only once;
// - a patch conflicts field by field: a field conflicts when the server
//   changed it after the patch's baseRevision to a value other than the
//   patch's; disjoint edits merge;
// - a sync reply's feed omits copies that the same request changed (their
//   records arrive in the acknowledgements); setEchoOwnChanges(true) echoes
//   them, as a server may;
// - refusals of a command: 404 "not_found" for a copy the server does not
//   have, 410 "gone" for a return of a loan that is not open, 409 "conflict"
//   (with `book` and `conflictingFields`) for a command that does not fit
//   the copy's ownership state, 422 "invalid_command" for a command that is
//   not well formed, 400 "bad_request" for an unknown action;
// - a batch above the limits is refused whole with 413
//   "sync_batch_too_large".
//
// The account paths ("/api/login.php", "/api/register.php",
// "/api/logout.php", "/api/delete.php") follow more guesses of the team:
// - registration refuses an address that is not well formed, or one already
//   taken, with 422 ("invalid_email", "email_taken"), and an empty password
//   with 422 "invalid_password"; addresses compare without regard to case;
// - a failed sign-in answers 401 "invalid_credentials" and a wrong password
//   on delete 401 "wrong_password": never "unauthorized", which would end
//   the client's stored sign-in;
// - every sign-in and registration issues a new token; earlier tokens stay
//   valid until signed out or revoked;
// - sign-out ends its token and answers {"ok": true}, for an unknown token too;
// - deletion removes the account with its state and every token of it.
// "/api/series-watch.php" keeps a watched set of series texts per account,
// also a guess: {"list": true} answers {"series": [...]} in the order first
// watched; {"series": text, "watching": boolean} adds or removes the text
// exactly as sent (case and blanks kept) and answers {"ok": true}; anything
// else is 400 "bad_request".
// The fixture account signs in with fixtureEmail and fixturePassword. Every
// token, address and password the fake learns is a test secret.
//
// Routes of other services (covers) can be added beside these on the same
// server with route().
#include "support/fake_product_server.h"
#include "util/json.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::test {

class FakeAccountServer : public FakeProductServer {
public:
    // The fixture account's user id.
    static qint64 fixtureUserId() { return 7; }

    // Serves the fixture account; more with addAccount.
    FakeAccountServer();

    void addAccount(const QString &token, qint64 userId);
    // The account of `token` (made by addAccount) signs in with these.
    void addLogin(const QString &email, const QString &password, const QString &token);

    // --- sign-in state --------------------------------------------------------
    // The server forgets the token: its next request meets 401 "unauthorized".
    void revokeToken(const QString &token);
    // The live tokens of the account of `email`, oldest first.
    QStringList tokensOf(const QString &email) const;
    // Every token this server issued or was given, ended ones too, oldest first.
    const QStringList &everyToken() const { return m_everyToken; }
    // The user id of the account of `email`, none when there is no such account.
    std::optional<qint64> userIdOf(const QString &email) const;

    // Entries per feed page (books, movements, notifications); 100 at start.
    void setPageSize(int entries) { m_pageSize = entries; }
    // Revisions and feed positions count on from `base` (0 at start: a new
    // copy's first revision is 1), for every account that has no state yet.
    void setCounterBase(qint64 base);
    // A sync request whose changes exceed either limit is refused with
    // "sync_batch_too_large" (bytes of the changes list's compact JSON).
    void setBatchLimits(std::optional<qint64> maxBytes, std::optional<int> maxPayloads = std::nullopt)
    {
        m_maxBatchBytes = maxBytes;
        m_maxBatchPayloads = maxPayloads;
    }
    void setEchoOwnChanges(bool echo) { m_echoOwnChanges = echo; }
    // The feed of `path` says there is more but never moves its cursor.
    void setStuckCursor(const QByteArray &path, bool stuck);

    // --- the server's state (the fixture account unless a token is given) --
    // The copy's record (with uuid and revision), or null.
    Json book(const QString &uuid, const QString &token = fixtureToken()) const;
    qint64 revision(const QString &uuid, const QString &token = fixtureToken()) const;
    int bookCount(const QString &token = fixtureToken()) const;
    // A copy added, or changed, by another device: laid over the record,
    // revision raised, the copy's feed position moved to the end.
    Json editFromAnotherDevice(const QString &uuid, const Json &fields, const QString &token = fixtureToken());
    // The copy's movement events, in the order they were made.
    QList<Json> movements(const QString &uuid, const QString &token = fixtureToken()) const;
    // A movement event made elsewhere (id, bookUuid, type, ...); gets a revision.
    Json addMovement(Json record, const QString &token = fixtureToken());
    // A notification (id, type, createdAt, ...); gets a revision.
    Json addNotification(Json record, const QString &token = fixtureToken());
    // How often a mutation was applied (0 or 1 for a well-behaved server).
    int applications(const QString &mutationId, const QString &token = fixtureToken()) const;
    // Notification ids each device said it stored, and read marks it sent.
    QStringList storedNotifications(const QString &deviceId, const QString &token = fixtureToken()) const;
    QStringList readMarks(const QString &deviceId, const QString &token = fixtureToken()) const;
    // The series texts the account watches, in the order first watched.
    QStringList watchedSeries(const QString &token = fixtureToken()) const;
    void setWatchedSeries(const QStringList &series, const QString &token = fixtureToken());

private:
    struct BookState {
        qint64 revision = 0;
        Json record;
        QMap<QString, qint64> fieldRevisions;
        qint64 position = 0;
    };
    struct FeedEntry {
        Json record;
        qint64 position = 0;
    };
    struct AccountState {
        qint64 userId = 0;
        qint64 position = 0;
        qint64 eventRevision = 0;
        std::map<QString, BookState> books;
        std::map<QString, FeedEntry> events;
        std::map<QString, FeedEntry> notices;
        QMap<QString, Json> syncAnswers;      // mutationId -> {"acknowledged"|"conflicts": entry}
        QMap<QString, HttpReply> stateAnswers; // mutationId -> the book-state reply
        QMap<QString, int> applied;
        QMap<QString, QStringList> stored; // deviceId -> ids
        QMap<QString, QStringList> read;   // deviceId -> ids
        QStringList watched;
    };

    struct Login {
        QString email;
        QString password;
        QString key; // of m_accounts
    };

    AccountState *account(const Json &body);
    // The account key of a token; a key is also its own (for the state queries).
    QString keyOf(const QString &token) const;
    QString issueToken(const QString &key);
    HttpReply signIn(const Json &body);
    HttpReply registerAccount(const Json &body);
    HttpReply logout(const Json &body);
    HttpReply deleteAccount(const Json &body);
    const AccountState &accountOf(const QString &token) const;
    AccountState &accountOf(const QString &token);
    // Lays `fields` over the copy (made when missing), raising its revision.
    const BookState &change(AccountState &account, const QString &uuid, const Json &fields);
    // One page of a feed (position and record of each entry, in any order).
    Json page(std::vector<std::pair<qint64, const Json *>> feed, const char *key, const QByteArray &path,
              qint64 cursor, qint64 head) const;
    static std::vector<std::pair<qint64, const Json *>> entries(const std::map<QString, FeedEntry> &feed);

    HttpReply sync(const Json &body);
    HttpReply bookState(const Json &body);
    HttpReply movementsPage(const Json &body);
    HttpReply notificationsPage(const Json &body);
    HttpReply acknowledge(const Json &body);
    HttpReply seriesWatch(const Json &body);

    QMap<QString, AccountState> m_accounts; // by key: the addAccount token, or "account:<user id>"
    QMap<QString, QString> m_tokens;        // live token -> account key, in issue order below
    QStringList m_issued;
    QStringList m_everyToken;
    QMap<QString, Login> m_logins;          // lower-case address -> login
    qint64 m_nextUserId = 100;
    int m_pageSize = 100;
    qint64 m_counterBase = 0;
    std::optional<qint64> m_maxBatchBytes;
    std::optional<int> m_maxBatchPayloads;
    bool m_echoOwnChanges = false;
    QSet<QByteArray> m_stuck;
};

} // namespace veltrane::test
