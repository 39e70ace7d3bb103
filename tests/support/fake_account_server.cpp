/*
 * Plays the account service in memory: routes registered in the constructor answer JSON requests
 * from one AccountState per account. A token leads through m_tokens to an account key, and the key
 * to the state. Books, movements and notices take their feed positions from one counter per
 * account, and page() cuts each feed by the client's cursor. sync() and bookState() remember their
 * answers by mutation id, so a repeated request is answered again without being applied again. The
 * test-side methods read and change the same state directly, without a request.
 */
#include "support/fake_account_server.h"

#include "support/json_replies.h"
#include "support/secrets_guard.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <vector>

namespace veltrane::test {

namespace {

// Gives a value only for a JSON integer that fits qint64; 5.0, "5" and a missing key all give
// nullopt. Unsigned values are tested first because is_number_integer() accepts them too, and
// 9223372036854775808 would otherwise wrap to a negative number.
std::optional<qint64> integerIn(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return std::nullopt;
    const Json &value = object[key];
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    return std::nullopt;
}

// Missing keys, other types and bodies that are not objects all read as an empty string, so
// callers need just one isEmpty() check and cannot tell these cases apart.
QString textIn(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return {};
    return toQ(object[key].get<std::string>());
}

// Midday UTC of a calendar day "yyyy-MM-dd", epoch milliseconds: the server
// keeps only the day the client sends, and records need a time.
Json dayStart(const Json &day)
{
    // "1970-01-02" gives 129600000: one day of 86400000 ms plus twelve hours of 43200000. Null, a
    // missing date and an impossible one such as "2024-02-30" give null, so a loan without a due
    // date keeps a null dueAt.
    if (!day.is_string())
        return nullptr;
    const QDate date = QDate::fromString(toQ(day.get<std::string>()), Qt::ISODate);
    if (!date.isValid())
        return nullptr;
    return QDateTime(date, QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
}

// These double as ownership states: bookState() writes the accepted type into the copy's
// ownershipState. A new entry therefore also becomes a state from which "reacquire" is allowed.
const QStringList kMovementTypes = {"loaned", "sold", "gifted", "donated", "lost"};

} // namespace

FakeAccountServer::FakeAccountServer()
{
    addAccount(fixtureToken(), fixtureUserId());
    route("/api/sync.php", [this](const HttpRequest &, const Json &body) { return sync(body); });
    route("/api/book-state.php", [this](const HttpRequest &, const Json &body) { return bookState(body); });
    route("/api/movements.php", [this](const HttpRequest &, const Json &body) { return movementsPage(body); });
    route("/api/notifications.php",
          [this](const HttpRequest &, const Json &body) { return notificationsPage(body); });
    route("/api/notifications-ack.php", [this](const HttpRequest &, const Json &body) { return acknowledge(body); });
    route("/api/series-watch.php", [this](const HttpRequest &, const Json &body) { return seriesWatch(body); });
    // The third argument is the account key, which for an account made by addAccount() is its
    // first token. Signing in with this login issues a further token for that same account.
    addLogin(fixtureEmail(), fixturePassword(), fixtureToken());
    route("/api/login.php", [this](const HttpRequest &, const Json &body) { return signIn(body); });
    route("/api/register.php", [this](const HttpRequest &, const Json &body) { return registerAccount(body); });
    route("/api/logout.php", [this](const HttpRequest &, const Json &body) { return logout(body); });
    route("/api/delete.php", [this](const HttpRequest &, const Json &body) { return deleteAccount(body); });
}

// The token serves twice, as a credential in m_tokens and as the key in m_accounts. Both counters
// start at m_counterBase, so the first change in a new account gets position m_counterBase + 1.
void FakeAccountServer::addAccount(const QString &token, qint64 userId)
{
    AccountState state;
    state.userId = userId;
    state.position = m_counterBase;
    state.eventRevision = m_counterBase;
    m_accounts.insert(token, std::move(state));
    m_tokens.insert(token, token);
    m_issued.append(token);
    m_everyToken.append(token);
}

void FakeAccountServer::addLogin(const QString &email, const QString &password, const QString &token)
{
    addTestSecret(email);
    addTestSecret(password);
    // Keyed in lower case, so sign-in ignores the case of the address, while the Login keeps the
    // spelling that signIn() sends back.
    m_logins.insert(email.toLower(), Login{email, password, token});
}

// The account and its data stay, and so does the entry in m_everyToken; the token merely stops
// opening the account.
void FakeAccountServer::revokeToken(const QString &token)
{
    m_tokens.remove(token);
    m_issued.removeAll(token);
}

QStringList FakeAccountServer::tokensOf(const QString &email) const
{
    const auto login = m_logins.constFind(email.toLower());
    if (login == m_logins.cend())
        return {};
    QStringList out;
    // m_issued is in order of issue, so the result runs from the oldest live token to the newest.
    for (const QString &token : m_issued)
        if (m_tokens.value(token) == login->key)
            out.append(token);
    return out;
}

std::optional<qint64> FakeAccountServer::userIdOf(const QString &email) const
{
    const auto login = m_logins.constFind(email.toLower());
    if (login == m_logins.cend() || !m_accounts.contains(login->key))
        return std::nullopt;
    return m_accounts[login->key].userId;
}

QString FakeAccountServer::keyOf(const QString &token) const
{
    if (const auto it = m_tokens.constFind(token); it != m_tokens.cend())
        return *it;
    // A token that is not live is tried as an account key. This lets a test go on inspecting an
    // account from addAccount() by its first token after that token was revoked, though account()
    // refuses requests that carry it.
    return token;
}

QString FakeAccountServer::issueToken(const QString &key)
{
    // Earlier tokens stay valid, so one account can be signed in on several devices at once.
    const QString token = QStringLiteral("tok-") + QUuid::createUuid().toString(QUuid::Id128);
    addTestSecret(token);
    m_tokens.insert(token, key);
    m_issued.append(token);
    m_everyToken.append(token);
    return token;
}

HttpReply FakeAccountServer::signIn(const Json &body)
{
    const QString email = textIn(body, "email");
    const auto login = m_logins.constFind(email.toLower());
    // An unknown address, a wrong password and a login whose account is missing get the same
    // reply.
    if (login == m_logins.cend() || login->password != textIn(body, "password") || !m_accounts.contains(login->key))
        return refusal(401, "invalid_credentials", "Wrong email or password.");
    const QString token = issueToken(login->key);
    return jsonReply({{"token", toStd(token)}, {"userId", m_accounts[login->key].userId}, {"email", toStd(login->email)}});
}

HttpReply FakeAccountServer::registerAccount(const Json &body)
{
    static const QRegularExpression address(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    const QString email = textIn(body, "email");
    const QString password = textIn(body, "password");
    // Registered as secrets before the checks, so the values of a refused registration are covered
    // too.
    addTestSecret(email);
    addTestSecret(password);
    if (!address.match(email).hasMatch())
        return refusal(422, "invalid_email", "Enter a valid email address.");
    if (m_logins.contains(email.toLower()))
        return refusal(422, "email_taken", "An account with this email already exists.");
    if (password.isEmpty())
        return refusal(422, "invalid_password", "Choose a password.");
    // Skips ids that addAccount() has taken: with the counter at 7 and accounts 7 and 8 present,
    // the new account gets 9 and the counter stands at 10.
    qint64 userId = m_nextUserId++;
    const auto taken = [this](qint64 id) {
        return std::any_of(m_accounts.cbegin(), m_accounts.cend(), [id](const AccountState &a) { return a.userId == id; });
    };
    while (taken(userId))
        userId = m_nextUserId++;
    // This key is not entered in m_tokens, so a request cannot use it as a token; just the token
    // issued below opens the account.
    const QString key = QStringLiteral("account:") + QString::number(userId);
    AccountState state;
    state.userId = userId;
    state.position = m_counterBase;
    state.eventRevision = m_counterBase;
    m_accounts.insert(key, std::move(state));
    m_logins.insert(email.toLower(), Login{email, password, key});
    const QString token = issueToken(key);
    return jsonReply({{"token", toStd(token)}, {"userId", userId}, {"email", toStd(email)}});
}

// Succeeds for an unknown token as well, so a repeated logout is no error. Other tokens of the
// account stay valid.
HttpReply FakeAccountServer::logout(const Json &body)
{
    revokeToken(textIn(body, "token"));
    return jsonReply({{"ok", true}});
}

HttpReply FakeAccountServer::deleteAccount(const Json &body)
{
    const auto token = m_tokens.constFind(textIn(body, "token"));
    if (token == m_tokens.cend())
        return refusal(401, "unauthorized", "Please sign in again.");
    // Copied, because revoking the tokens below removes the very entry that the iterator points
    // to.
    const QString key = *token;
    const auto login = std::find_if(m_logins.cbegin(), m_logins.cend(), [&](const Login &l) { return l.key == key; });
    // An account that has no login cannot be deleted this way, as there is no password to compare
    // with.
    if (login == m_logins.cend() || login->password != textIn(body, "password"))
        return refusal(401, "wrong_password", "The password is not correct.");
    m_logins.remove(login.key());
    m_accounts.remove(key);
    // keys() returns a list of its own, so revokeToken() may change m_tokens during the loop.
    for (const QString &t : m_tokens.keys(key))
        revokeToken(t);
    return jsonReply({{"ok", true}});
}

// Existing accounts are only ever raised: with base 1000, a position of 5 becomes 1000 and one of
// 2000 stays, so cursors already handed out remain valid. Books keep their revisions; one created
// afterwards starts at 1001.
void FakeAccountServer::setCounterBase(qint64 base)
{
    m_counterBase = base;
    for (AccountState &state : m_accounts) {
        state.position = std::max(state.position, base);
        state.eventRevision = std::max(state.eventRevision, base);
    }
}

// The path has to be spelled as the handlers pass it to page(), for instance "/api/movements.php".
void FakeAccountServer::setStuckCursor(const QByteArray &path, bool stuck)
{
    if (stuck)
        m_stuck.insert(path);
    else
        m_stuck.remove(path);
}

// Null means the token is unknown or revoked, which the handlers turn into a 401. Unlike
// accountOf(), this does not fall back to reading the token as an account key.
FakeAccountServer::AccountState *FakeAccountServer::account(const Json &body)
{
    const auto token = m_tokens.constFind(textIn(body, "token"));
    if (token == m_tokens.cend())
        return nullptr;
    const auto it = m_accounts.find(*token);
    return it == m_accounts.end() ? nullptr : &*it;
}

const FakeAccountServer::AccountState &FakeAccountServer::accountOf(const QString &token) const
{
    const auto it = m_accounts.constFind(keyOf(token));
    // Throws instead of returning an empty state, so a mistaken token in a test cannot pass for an
    // account without data.
    if (it == m_accounts.cend())
        throw std::runtime_error("the fake has no such account");
    return *it;
}

FakeAccountServer::AccountState &FakeAccountServer::accountOf(const QString &token)
{
    const auto it = m_accounts.find(keyOf(token));
    if (it == m_accounts.end())
        throw std::runtime_error("the fake has no such account");
    return *it;
}

// Every write to a book goes through here, from sync, movements or the test itself. The revision
// counts the changes of one book, the position those of the whole account. From zero, creating A,
// creating B and editing A leaves A at revision 2, position 3 and B at revision 1, position 2, so
// the feed lists B first.
const FakeAccountServer::BookState &FakeAccountServer::change(AccountState &account, const QString &uuid,
                                                               const Json &fields)
{
    auto [it, made] = account.books.try_emplace(uuid);
    BookState &state = it->second;
    state.revision = made ? m_counterBase + 1 : state.revision + 1;
    if (made)
        state.record = Json::object();
    for (auto f = fields.begin(); f != fields.end(); ++f) {
        // The server sets these two itself below, so values sent by a client have no effect.
        if (f.key() == "uuid" || f.key() == "revision")
            continue;
        state.record[f.key()] = f.value();
        // Noted for each field in the patch, even when its value stays the same; sync() compares
        // it with the client's base revision to find clashes.
        state.fieldRevisions.insert(toQ(f.key()), state.revision);
    }
    state.record["uuid"] = toStd(uuid);
    state.record["revision"] = state.revision;
    state.position = ++account.position;
    return state;
}

// The pairs point into the feed instead of copying its records, so they must be used before the
// feed changes. The order is that of the ids; page() sorts by position.
std::vector<std::pair<qint64, const Json *>> FakeAccountServer::entries(const std::map<QString, FeedEntry> &feed)
{
    std::vector<std::pair<qint64, const Json *>> out;
    out.reserve(feed.size());
    for (const auto &[id, entry] : feed)
        out.emplace_back(entry.position, &entry.record);
    return out;
}

Json FakeAccountServer::page(std::vector<std::pair<qint64, const Json *>> feed, const char *key,
                             const QByteArray &path, qint64 cursor, qint64 head) const
{
    // An empty page that promises more without moving the cursor, to see whether a client stops
    // asking.
    if (m_stuck.contains(path))
        return {{key, Json::array()}, {"nextCursor", cursor}, {"hasMore", true}};
    std::erase_if(feed, [cursor](const auto &entry) { return entry.first <= cursor; });
    std::sort(feed.begin(), feed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Json list = Json::array();
    // At least one entry per page, whatever m_pageSize says: with zero, a waiting feed would make
    // "more" true and feed[n - 1] would reach before its start.
    const size_t n = std::min(feed.size(), size_t(std::max(m_pageSize, 1)));
    for (size_t i = 0; i < n; ++i)
        list.push_back(*feed[i].second);
    const bool more = n < feed.size();
    // With positions 3, 5 and 9, page size 2 and head 10, cursor 0 gets 3 and 5 with nextCursor 5,
    // then cursor 5 gets 9 with nextCursor 10. The last page jumps to the head because other feeds
    // use up positions too, and max() keeps a cursor that is already further from going back.
    return {{key, std::move(list)}, {"nextCursor", more ? feed[n - 1].first : std::max(head, cursor)},
            {"hasMore", more}};
}

HttpReply FakeAccountServer::sync(const Json &body)
{
    AccountState *acc = account(body);
    if (!acc)
        return refusal(401, "unauthorized", "Please sign in again.");
    // A missing or non-integer version is nullopt, which differs from 3 and is refused as well.
    if (integerIn(body, "protocolVersion") != 3)
        return refusal(400, "unsupported_protocol", "Please update the app.");
    const Json changes = body.is_object() && body.contains("changes") && body["changes"].is_array()
        ? body["changes"]
        : Json::array();
    // Checked before anything is applied, so a refused batch leaves the account as it was and can
    // be sent again in smaller parts. The size is that of the changes written out again compactly,
    // not of the request body.
    if ((m_maxBatchPayloads && int(changes.size()) > *m_maxBatchPayloads)
        || (m_maxBatchBytes && qint64(changes.dump().size()) > *m_maxBatchBytes))
        return refusal(413, "sync_batch_too_large", "The sync batch is too large.");
    const qint64 cursor = integerIn(body, "cursor").value_or(0);

    Json acknowledged = Json::array();
    Json conflicts = Json::array();
    QSet<QString> changedHere;
    for (const Json &c : changes) {
        const QString uuid = textIn(c, "uuid");
        const QString mutationId = textIn(c, "mutationId");
        if (uuid.isEmpty() || mutationId.isEmpty())
            return refusal(400, "bad_request", "A change lacks its identity.");
        // A repeated mutation gets its first answer, with the record as it was then, conflicts
        // included. The stored object has a single key, which names the list its value belongs in.
        // The uuid is not added to changedHere, so the feed below can still bring the book's
        // present record.
        if (const auto answered = acc->syncAnswers.constFind(mutationId); answered != acc->syncAnswers.cend()) {
            (answered->contains("acknowledged") ? acknowledged : conflicts).push_back(answered->begin().value());
            continue;
        }
        const qint64 base = integerIn(c, "baseRevision").value_or(0);
        const Json patch = c.contains("patch") && c["patch"].is_object() ? c["patch"] : Json::object();
        const auto existing = acc->books.find(uuid);
        Json answer;
        // A base above 0 means the client has seen this book, so it is reported as gone with
        // revision 0 and a null record. With base 0 an unknown uuid is a new book and is created
        // further down.
        if (existing == acc->books.end() && base > 0) {
            // Known to the client but gone here.
            answer = {{"conflicts",
                       {{"uuid", toStd(uuid)}, {"mutationId", toStd(mutationId)}, {"revision", 0},
                         {"record", nullptr}, {"conflictingFields", Json::array()}}}};
        } else {
            Json clashing = Json::array();
            if (existing != acc->books.end()) {
                const BookState &state = existing->second;
                for (auto f = patch.begin(); f != patch.end(); ++f) {
                    // Clashes are judged by field. With base 4, a title changed at revision 5
                    // clashes if the patch holds another value, but not if it holds the same one;
                    // notes last changed at revision 3 can be overwritten. One clashing field
                    // holds back the whole patch.
                    const qint64 changedAt = state.fieldRevisions.value(toQ(f.key()), 0);
                    const bool differs = !state.record.contains(f.key()) || state.record[f.key()] != f.value();
                    if (changedAt > base && differs)
                        clashing.push_back(f.key());
                }
            }
            if (!clashing.empty()) {
                const BookState &state = existing->second;
                answer = {{"conflicts",
                           {{"uuid", toStd(uuid)}, {"mutationId", toStd(mutationId)}, {"revision", state.revision},
                             {"record", state.record}, {"conflictingFields", clashing}}}};
            } else {
                const BookState &state = change(*acc, uuid, patch);
                // Repeated mutations are answered earlier in the loop, so applications() stays at
                // 1 however often a change is sent.
                ++acc->applied[mutationId];
                changedHere.insert(uuid);
                answer = {{"acknowledged",
                           {{"uuid", toStd(uuid)}, {"mutationId", toStd(mutationId)}, {"revision", state.revision},
                             {"record", state.record}}}};
            }
        }
        acc->syncAnswers.insert(mutationId, answer);
        (answer.contains("acknowledged") ? acknowledged : conflicts).push_back(answer.begin().value());
    }

    std::vector<std::pair<qint64, const Json *>> feed;
    feed.reserve(acc->books.size());
    for (const auto &[uuid, state] : acc->books) {
        // Changes made by this request are left out unless echoing is on, as their records are
        // already in the acknowledgements. When no other page is waiting, nextCursor still moves
        // past them, because the head passed to page() is read after they were applied.
        if (state.position > cursor && (m_echoOwnChanges || !changedHere.contains(uuid)))
            feed.emplace_back(state.position, &state.record);
    }
    Json reply = page(std::move(feed), "changes", "/api/sync.php", cursor, acc->position);
    reply["acknowledged"] = std::move(acknowledged);
    reply["conflicts"] = std::move(conflicts);
    return jsonReply(reply);
}

HttpReply FakeAccountServer::bookState(const Json &body)
{
    AccountState *acc = account(body);
    if (!acc)
        return refusal(401, "unauthorized", "Please sign in again.");
    const QString mutationId = textIn(body, "mutationId");
    // Refusals are replayed too: a 404 or 409 stays the answer for its mutation id, even if the
    // book has changed since. Requests without an id are not remembered.
    if (const auto answered = acc->stateAnswers.constFind(mutationId); answered != acc->stateAnswers.cend())
        return *answered;
    const auto answer = [&](HttpReply reply) {
        if (!mutationId.isEmpty())
            acc->stateAnswers.insert(mutationId, reply);
        return reply;
    };
    const QString uuid = textIn(body, "uuid");
    const auto found = acc->books.find(uuid);
    if (found == acc->books.end())
        return answer(refusal(404, "not_found", "This book is no longer on the server."));
    const Json record = found->second.record;
    // A book that was never given an ownership state counts as active.
    const QString state = record.contains("ownershipState") && record["ownershipState"].is_string()
        ? toQ(record["ownershipState"].get<std::string>())
        : QStringLiteral("active");
    const auto clash = [&] {
        return answer(refusal(409, "conflict", "The copy changed on another device.",
                              {{"book", record}, {"conflictingFields", {"ownershipState"}}}));
    };

    const QString action = textIn(body, "action");
    Json event;
    QString newState;
    if (action == "movement") {
        const QString type = textIn(body, "movementType");
        const QString eventId = textIn(body, "eventId");
        if (!kMovementTypes.contains(type) || eventId.isEmpty())
            return answer(refusal(422, "invalid_command", "The movement is not valid."));
        // Just an active copy can leave, so a loaned one has to be returned before it can be sold.
        if (state != "active")
            return clash();
        // Optional values that were not sent are stored as null, so a movement record has the same
        // keys whatever its type.
        event = {{"id", toStd(eventId)},
                 {"bookUuid", toStd(uuid)},
                 {"type", toStd(type)},
                 {"destination", body.value("destination", Json())},
                 {"eventAt", dayStart(body.value("eventDate", Json()))},
                 {"eventDate", body.value("eventDate", Json())},
                 {"dueAt", dayStart(body.value("dueDate", Json()))},
                 {"dueDate", body.value("dueDate", Json())},
                 {"notes", body.value("notes", Json())},
                 {"amount", body.value("amount", Json())},
                 {"returnedAt", nullptr}};
        newState = type;
    } else if (action == "return") {
        const QString loanId = textIn(body, "loanEventId");
        const auto loan = acc->events.find(loanId);
        // The loan must exist, be of type "loaned", still be open and belong to this copy; failing
        // any of these gives the same 410. The copy's ownershipState is not consulted here.
        if (loan == acc->events.end() || loan->second.record.value("type", "") != "loaned"
            || !loan->second.record.value("returnedAt", Json()).is_null()
            || loan->second.record.value("bookUuid", "") != toStd(uuid))
            return answer(refusal(410, "gone", "This loan is no longer open."));
        // Keeps the loan's id, so the entry is replaced at the end and gets a new position.
        // Clients past the old position thus receive the loan again, now with returnedAt.
        event = loan->second.record;
        event["returnedAt"] = QDateTime::currentMSecsSinceEpoch();
        newState = QStringLiteral("active");
    } else if (action == "reacquire") {
        const QString eventId = textIn(body, "eventId");
        if (eventId.isEmpty())
            return answer(refusal(422, "invalid_command", "The movement is not valid."));
        // For a copy that has gone for good, such as a sold or lost one. A loaned copy comes back
        // through "return", which also closes its loan.
        if (state == "active" || state == "loaned")
            return clash();
        event = {{"id", toStd(eventId)},      {"bookUuid", toStd(uuid)},
                 {"type", "reacquired"},      {"destination", nullptr},
                 {"eventAt", dayStart(body.value("eventDate", Json()))},
                 {"eventDate", body.value("eventDate", Json())},
                 {"dueAt", nullptr},          {"dueDate", nullptr},
                 {"notes", nullptr},          {"amount", nullptr},
                 {"returnedAt", nullptr}};
        newState = QStringLiteral("active");
    } else {
        return answer(refusal(400, "bad_request", "Unknown action."));
    }

    // The book takes the next position and the event the one after: from 10 they get 11 and 12.
    // Both feeds therefore show the step to other devices.
    const BookState &changed = change(*acc, uuid, {{"ownershipState", toStd(newState)}});
    ++acc->applied[mutationId];
    event["revision"] = ++acc->eventRevision;
    const QString eventId = textIn(event, "id");
    acc->events[eventId] = FeedEntry{event, ++acc->position};
    return answer(jsonReply({{"revision", changed.revision}, {"book", changed.record}, {"movement", event}}));
}

HttpReply FakeAccountServer::movementsPage(const Json &body)
{
    AccountState *acc = account(body);
    if (!acc)
        return refusal(401, "unauthorized", "Please sign in again.");
    // A missing cursor reads from the start. The head is the account's, so this cursor also moves
    // on when nothing but books has changed.
    return jsonReply(page(entries(acc->events), "movements", "/api/movements.php", integerIn(body, "cursor").value_or(0),
                          acc->position));
}

HttpReply FakeAccountServer::notificationsPage(const Json &body)
{
    AccountState *acc = account(body);
    if (!acc)
        return refusal(401, "unauthorized", "Please sign in again.");
    return jsonReply(page(entries(acc->notices), "notifications", "/api/notifications.php",
                          integerIn(body, "cursor").value_or(0), acc->position));
}

HttpReply FakeAccountServer::acknowledge(const Json &body)
{
    AccountState *acc = account(body);
    if (!acc)
        return refusal(401, "unauthorized", "Please sign in again.");
    const QString device = textIn(body, "deviceId");
    for (const char *key : {"ids", "readIds"}) {
        if (!body.contains(key) || !body[key].is_array())
            return refusal(400, "bad_request", "Acknowledgements lack their lists.");
        // The string_view compares the text; comparing the bare pointers would not. Ids are
        // appended as they come, so one acknowledged twice is listed twice.
        QStringList &into = std::string_view(key) == "ids" ? acc->stored[device] : acc->read[device];
        for (const Json &id : body[key])
            into.append(toQ(id.get<std::string>()));
    }
    return jsonReply({{"ok", true}});
}

HttpReply FakeAccountServer::seriesWatch(const Json &body)
{
    AccountState *acc = account(body);
    if (!acc)
        return refusal(401, "unauthorized", "Please sign in again.");
    // A request to list ends here, and any "series" or "watching" beside it is ignored.
    if (body.contains("list") && body["list"] == true) {
        Json series = Json::array();
        for (const QString &text : acc->watched)
            series.push_back(toStd(text));
        return jsonReply({{"series", series}});
    }
    if (!body.contains("series") || !body["series"].is_string() || !body.contains("watching")
        || !body["watching"].is_boolean())
        return refusal(400, "bad_request", "A series and its watch state are needed.");
    const QString text = toQ(body["series"].get<std::string>());
    if (body["watching"].get<bool>()) {
        // Watching a series twice keeps one entry and dropping an unwatched one changes nothing,
        // so both requests can be repeated.
        if (!acc->watched.contains(text))
            acc->watched.append(text);
    } else {
        acc->watched.removeAll(text);
    }
    return jsonReply({{"ok", true}});
}

QStringList FakeAccountServer::watchedSeries(const QString &token) const
{
    return accountOf(token).watched;
}

void FakeAccountServer::setWatchedSeries(const QStringList &series, const QString &token)
{
    accountOf(token).watched = series;
}

Json FakeAccountServer::book(const QString &uuid, const QString &token) const
{
    const AccountState &acc = accountOf(token);
    const auto it = acc.books.find(uuid);
    return it == acc.books.end() ? Json() : it->second.record;
}

qint64 FakeAccountServer::revision(const QString &uuid, const QString &token) const
{
    const AccountState &acc = accountOf(token);
    const auto it = acc.books.find(uuid);
    // An unknown book has revision 0, the same number sync() reports for one that is gone.
    return it == acc.books.end() ? 0 : it->second.revision;
}

int FakeAccountServer::bookCount(const QString &token) const
{
    return int(accountOf(token).books.size());
}

// Uses change() as a real sync does, so field revisions rise and a device with an older base can
// run into a conflict. An unknown uuid creates the book.
Json FakeAccountServer::editFromAnotherDevice(const QString &uuid, const Json &fields, const QString &token)
{
    return change(accountOf(token), uuid, fields).record;
}

QList<Json> FakeAccountServer::movements(const QString &uuid, const QString &token) const
{
    std::vector<const FeedEntry *> events;
    for (const auto &[id, entry] : accountOf(token).events) {
        if (entry.record.value("bookUuid", "") == toStd(uuid))
            events.push_back(&entry);
    }
    // The map is ordered by id, so the order of events has to be restored from the positions. A
    // returned loan stands where its return put it.
    std::sort(events.begin(), events.end(), [](auto *a, auto *b) { return a->position < b->position; });
    QList<Json> out;
    for (const FeedEntry *e : events)
        out.append(e->record);
    return out;
}

// Adds or replaces just the feed entry; the copy's ownershipState stays as it is, unlike after a
// movement sent to bookState().
Json FakeAccountServer::addMovement(Json record, const QString &token)
{
    AccountState &acc = accountOf(token);
    record["revision"] = ++acc.eventRevision;
    acc.events[textIn(record, "id")] = FeedEntry{record, ++acc.position};
    return record;
}

Json FakeAccountServer::addNotification(Json record, const QString &token)
{
    AccountState &acc = accountOf(token);
    const QString id = textIn(record, "id");
    const auto old = acc.notices.find(id);
    // Notices count their revisions one by one, while movements share a counter: with base 0, a
    // new notice gets 1 and the same id added again gets 2, with a new position that brings it to
    // clients once more.
    record["revision"] = old == acc.notices.end() ? m_counterBase + 1
                                                  : old->second.record["revision"].get<qint64>() + 1;
    acc.notices[id] = FeedEntry{record, ++acc.position};
    return record;
}

int FakeAccountServer::applications(const QString &mutationId, const QString &token) const
{
    // Counts both sync changes and book-state commands; 0 means that the mutation was refused or
    // did not arrive.
    return accountOf(token).applied.value(mutationId, 0);
}

QStringList FakeAccountServer::storedNotifications(const QString &deviceId, const QString &token) const
{
    // Kept apart by device and in the order received; a device that has acknowledged nothing gives
    // an empty list.
    return accountOf(token).stored.value(deviceId);
}

QStringList FakeAccountServer::readMarks(const QString &deviceId, const QString &token) const
{
    return accountOf(token).read.value(deviceId);
}

} // namespace veltrane::test
