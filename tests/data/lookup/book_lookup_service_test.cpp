// The book lookup against the loopback fake of its three services: the
// provider chain, the cache and its lifetimes, request sharing, time limits
// and transport failures, the mappings and the title search.
#include "data/lookup/book_lookup_service.h"
#include "platform/https_policy.h"
#include "support/async.h"
#include "support/deep_json.h"
#include "support/fake_lookup_server.h"
#include "util/json.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using namespace std::chrono_literals;
using veltrane::test::FakeLookupServer;
using veltrane::test::HttpReply;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// Both forms carry the same nine digits, 044101359. Only the check digit differs, 3 as an ISBN-13
// and 7 as an ISBN-10, so tests can ask for one edition in either form.
const QString kDune = QStringLiteral("9780441013593"); // ISBN-10 0441013597

// Each test gets its own fake server, clock and service. The service reads the time through `now`,
// so cache entries age only when a test calls advance(), while the request limit passed to make()
// runs in real time.
class LookupServiceTest : public ::testing::Test {
protected:
    // Gives a service with an empty cache that talks to the same fake. The clock lambda captures
    // the fixture, so a service made here must not be used after the fixture is gone.
    std::shared_ptr<BookLookupService> make(QString key = {}, std::chrono::milliseconds limit = 6s)
    {
        return std::make_shared<BookLookupService>(std::move(key), fake.newClient(),
                                                   fake.settings(limit, [this] { return now; }));
    }
    BookLookupOutcome lookup(const QString &isbn) { return runTask(service->lookupOutcome(isbn)); }
    BookSearchOutcome search(const QString &query) { return runTask(service->searchOutcome(query)); }
    // Moves only the clock that the service reads. Nothing sleeps, so a day of cache lifetime
    // costs no test time.
    void advance(std::chrono::seconds by) { now = now.addSecs(by.count()); }

    FakeLookupServer fake;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
    // Must stay below `fake` and `now`: members are initialized in declaration order and make()
    // uses both. Destruction runs in reverse, so the service goes before the server it talks to.
    std::shared_ptr<BookLookupService> service = make();
};

// A Google volume of Dune with `item` keys beside "volumeInfo".
Json duneVolume(const Json &volumeInfo = Json::object(), const Json &item = Json::object())
{
    // Keys in `volumeInfo` can replace the defaults as well as add to them: a test that passes
    // {"title": "Dune, second item"} gets that title instead of "Dune".
    return FakeLookupServer::volume(kDune, QStringLiteral("Dune"), volumeInfo, item);
}

} // namespace

// A cached answer looks the same as a fetched one, so the request counts are what show whether the
// cache was used.
TEST_F(LookupServiceTest, AnIsbn10AndItsIsbn13ShareOneCacheEntryForADay)
{
    fake.found(kDune, QStringLiteral("Dune"));
    const BookLookupOutcome first = lookup(QStringLiteral("0-441-01359-7"));
    ASSERT_EQ(first.status(), LookupStatus::found);
    EXPECT_EQ(first.value()->isbn(), kDune);
    EXPECT_EQ(first.value()->title(), QStringLiteral("Dune"));
    EXPECT_EQ(first.value()->source(), QStringLiteral("Google Books"));
    EXPECT_TRUE(first.message().isEmpty());
    EXPECT_FALSE(first.retryAfter());

    // One second short of 24 hours (86,400 s). The entry still answers, and the text with blanks
    // inside and around it leads to the same entry as the hyphenated ISBN-10 above.
    advance(86'399s);
    const BookLookupOutcome again = lookup(QStringLiteral(" 978 0441 01359 3 "));
    EXPECT_EQ(again.status(), LookupStatus::found);
    EXPECT_EQ(fake.googleRequests(kDune), 1);
    EXPECT_EQ(fake.openLibraryRequests(kDune), 0);

    // The age is now exactly 86,400 s and the entry no longer counts: the lifetime excludes its
    // end point. The second Google request shows it.
    advance(1s);
    EXPECT_EQ(lookup(kDune).status(), LookupStatus::found);
    EXPECT_EQ(fake.googleRequests(kDune), 2);
}

TEST_F(LookupServiceTest, TextThatIsNoIsbnIsRefusedWithoutARequestAndNotCached)
{
    // Each text breaks a different rule: twelve digits fit neither form, 9780441013594 should end
    // in 3 and 0441013598 in 7, and the last one holds a valid ISBN-10 behind a word, which is not
    // searched for inside the text.
    for (const char *text : {"036000291452", "9780441013594", "", "0441013598", "isbn 0441013597"}) {
        SCOPED_TRACE(text);
        const BookLookupOutcome outcome = lookup(QString::fromLatin1(text));
        EXPECT_EQ(outcome.status(), LookupStatus::invalidIsbn);
        EXPECT_EQ(outcome.message(), QStringLiteral("Check the ISBN format and checksum."));
        EXPECT_FALSE(outcome.value());
    }
    // Counts requests of all kinds after the whole loop, so a refusal that first asked a provider
    // would show here.
    EXPECT_EQ(fake.requests(), 0);
}

TEST_F(LookupServiceTest, GoogleItemsWithoutTheIsbnFallThroughToOpenLibraryThroughItsRedirect)
{
    const QString other = FakeLookupServer::isbn13(1);
    // The reply is well formed but neither item can be tied to the ISBN asked for: one names
    // another edition, the other names none. That makes the Google step a miss, not a failure, and
    // no item is taken on trust because it came first.
    fake.googleItems(kDune, {FakeLookupServer::volume(other, QStringLiteral("Not Dune")),
                             Json{{"volumeInfo", {{"title", "No identifiers"}}}}});
    // List members of the wrong type are skipped, so the publisher is the first text after the 7,
    // "Chilton Books", and not "Ace". The authors are only references to other records, and the
    // result below has no authors.
    fake.foundOnOpenLibrary(kDune, FakeLookupServer::edition(kDune, QStringLiteral("Dune"),
                                                             {{"publishers", {7, "Chilton Books", "Ace"}},
                                                              {"publish_date", "1965"},
                                                              {"number_of_pages", 412},
                                                              {"series", {"Dune Chronicles"}},
                                                              {"authors", {{{"key", "/authors/OL1A"}}}}}));
    const BookLookupOutcome outcome = lookup(kDune);
    ASSERT_EQ(outcome.status(), LookupStatus::found) << outcome.message().toStdString();
    const BookInfo &info = *outcome.value();
    EXPECT_EQ(info.isbn(), kDune);
    EXPECT_EQ(info.title(), QStringLiteral("Dune"));
    EXPECT_TRUE(info.authors().isEmpty());
    EXPECT_TRUE(info.categories().isEmpty());
    EXPECT_FALSE(info.description());
    EXPECT_EQ(info.publisher(), QStringLiteral("Chilton Books"));
    EXPECT_EQ(info.publishedDate(), QStringLiteral("1965"));
    EXPECT_EQ(info.pageCount(), 412);
    EXPECT_EQ(info.series(), QStringLiteral("Dune Chronicles"));
    EXPECT_FALSE(info.seriesNumber());
    // The edition above holds no cover member. The address is built from the cover host in the
    // settings, here the fake's port, and the ISBN-13.
    EXPECT_EQ(info.coverUrl(), QStringLiteral("https://127.0.0.1:%1/b/isbn/%2-L.jpg").arg(fake.server().port()).arg(kDune));
    EXPECT_EQ(info.source(), QStringLiteral("Open Library edition"));
    EXPECT_EQ(fake.googleRequests(kDune), 1);
    EXPECT_EQ(fake.openLibraryRequests(kDune), 1);
}

TEST_F(LookupServiceTest, RedirectsAreFollowedOverHttpsOnlyAndNotForEver)
{
    // Two hops in a row: the edition path leads to first.json, which leads to second.json, where
    // the edition is. Google has nothing set for these ISBNs, which the fake answers as a miss, so
    // each lookup reaches Open Library.
    const QString twoHops = FakeLookupServer::isbn13(51);
    fake.server().route("/books/first.json", HttpReply::redirect("/books/second.json", 301));
    fake.server().route("/books/second.json", HttpReply::json(QByteArray::fromStdString(
                                                  FakeLookupServer::edition(twoHops, QStringLiteral("Dune")).dump())));
    fake.openLibrary(twoHops, HttpReply::redirect("/books/first.json"));
    EXPECT_EQ(lookup(twoHops).status(), LookupStatus::found);

    // The target is the same host and port, and only the scheme drops to plain http. That alone
    // stops the chain, with a provider failure and no request for plain.json.
    const QString downgrade = FakeLookupServer::isbn13(52);
    fake.openLibrary(downgrade, HttpReply::redirect(QStringLiteral("http://127.0.0.1:%1/books/plain.json")
                                                        .arg(fake.server().port())
                                                        .toLatin1()));
    const BookLookupOutcome refused = lookup(downgrade);
    EXPECT_EQ(refused.status(), LookupStatus::providerError);
    EXPECT_EQ(fake.server().count("/books/plain.json"), 0);

    // The path redirects to itself, so only a limit can end the chain. The count of 6 is the first
    // request plus five redirects followed.
    const QString loop = FakeLookupServer::isbn13(53);
    fake.openLibrary(loop, HttpReply::redirect(FakeLookupServer::editionPath(loop)));
    EXPECT_EQ(lookup(loop).status(), LookupStatus::providerError);
    EXPECT_EQ(fake.openLibraryRequests(loop), 6);
}

// The ISBN-13 list names another book, so the match has to come from the ISBN-10 list. There the
// number 42 is skipped, and "0-441-01359-7" is compared as an edition, not as text, with the
// ISBN-13 asked for.
TEST_F(LookupServiceTest, AnOpenLibraryEditionListedUnderItsIsbn10Matches)
{
    fake.foundOnOpenLibrary(kDune,
                            {{"title", "Dune"}, {"isbn_13", {"9780000000002"}}, {"isbn_10", {42, "0-441-01359-7"}}},
                            false);
    EXPECT_EQ(lookup(kDune).status(), LookupStatus::found);
}

// An edition that cannot be used counts as a miss even though the provider answered properly. With
// Google missing as well, the lookup ends as notFound and not as a provider failure.
TEST_F(LookupServiceTest, AnOpenLibraryEditionWithoutTitleOrMatchingIsbnIsNotFound)
{
    enum class Lists { theIsbn, anotherIsbn, nothing };
    struct Case {
        const char *name;
        Json title; // null: absent
        Lists lists;
    };
    // A title of the wrong type is treated like an absent one here. The Google mapping is
    // stricter: there a numeric title is a providerError.
    const Case cases[] = {
        {"no title", nullptr, Lists::theIsbn},
        {"a title that is a number", 12, Lists::theIsbn},
        {"another ISBN only", "Dune", Lists::anotherIsbn},
        {"no ISBN lists", "Dune", Lists::nothing},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has an ISBN of its own. All cases share one service, so a repeated ISBN would
        // be answered from the cache of the case before.
        const QString isbn = FakeLookupServer::isbn13(100 + n++);
        Json edition = Json::object();
        if (!c.title.is_null())
            edition["title"] = c.title;
        // The braces make a list with one member. For `anotherIsbn` that member is a valid ISBN
        // that no case asks for; for `nothing` the key is left out altogether.
        if (c.lists != Lists::nothing)
            edition["isbn_13"] = {toStd(c.lists == Lists::theIsbn ? isbn : FakeLookupServer::isbn13(999))};
        fake.foundOnOpenLibrary(isbn, edition);
        const BookLookupOutcome outcome = lookup(isbn);
        EXPECT_EQ(outcome.status(), LookupStatus::notFound);
        EXPECT_EQ(outcome.message(), QStringLiteral("No matching edition was found."));
        EXPECT_FALSE(outcome.value());
    }
}

// A rate limit is cached for as long as it tells the caller to wait, so a caller who comes back in
// time finds the entry expired and a new request going out.
TEST_F(LookupServiceTest, RetryAfterSetsTheWaitAndTheCacheTime)
{
    struct Case {
        const char *name;
        std::optional<QByteArray> header;
        std::chrono::seconds expected;
    };
    // Whole numbers are clamped to the range 1 to 3600 seconds: 0 and -5 become 1, and 86400
    // becomes 3600. A header that is absent or not a whole number gives 60, so "2.5" is not cut
    // down to 2.
    const Case cases[] = {
        {"120", QByteArray("120"), 120s},
        {"0", QByteArray("0"), 1s},
        {"86400", QByteArray("86400"), 3600s},
        {"absent", std::nullopt, 60s},
        {"not a number", QByteArray("abc"), 60s},
        {"an HTTP date", QByteArray("Wed, 21 Oct 2026 07:28:00 GMT"), 60s},
        {"a real number", QByteArray("2.5"), 60s},
        {"negative", QByteArray("-5"), 1s},
        // Whole numbers too long to hold still have a side.
        {"twenty digits", QByteArray("99999999999999999999"), 3600s},
        {"twenty digits with a plus", QByteArray("+99999999999999999999"), 3600s},
        {"twenty digits below zero", QByteArray("-99999999999999999999"), 1s},
    };
    int n = 0;
    // The clock runs on from one case to the next and is never set back. That does no harm, as
    // each case looks only at its own ISBN.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString isbn = FakeLookupServer::isbn13(200 + n++);
        fake.rateLimited(isbn, c.header);
        const BookLookupOutcome outcome = lookup(isbn);
        EXPECT_EQ(outcome.status(), LookupStatus::rateLimited);
        EXPECT_EQ(outcome.message(), QStringLiteral("The book provider is busy. Try again later."));
        EXPECT_EQ(outcome.retryAfter(), c.expected);
        EXPECT_FALSE(outcome.value());
        // A rate limit on Google does not end the chain. Open Library is still asked, has nothing,
        // and so the Google status is what the caller gets.
        EXPECT_EQ(fake.openLibraryRequests(isbn), 1);

        // For a wait of 120 s the entry is read at 119 s and must answer, then at 120 s and must
        // be gone. For a wait of 1 s this moves the clock by nothing and checks a repeat at the
        // same instant.
        advance(c.expected - 1s);
        EXPECT_EQ(lookup(isbn).status(), LookupStatus::rateLimited);
        EXPECT_EQ(fake.googleRequests(isbn), 1);
        advance(1s);
        // The outcome is of no interest here, since the fake still answers with the rate limit.
        // Only the added Google request matters.
        lookup(isbn);
        EXPECT_EQ(fake.googleRequests(isbn), 2);
    }
}

TEST_F(LookupServiceTest, AGoogleTimeOutLetsOpenLibraryFindTheEdition)
{
    // Replaces the fixture's service before anything is asked. The limit holds for each request by
    // itself, so the time lost on Google is not taken from Open Library's.
    service = make({}, 300ms);
    // The reply is due after 5 s against a limit of 300 ms, so the order of the two cannot swap by
    // chance on a slow machine.
    fake.timesOut(kDune, 5000);
    fake.foundOnOpenLibrary(kDune, FakeLookupServer::edition(kDune, QStringLiteral("Dune")));
    const BookLookupOutcome outcome = lookup(kDune);
    ASSERT_EQ(outcome.status(), LookupStatus::found);
    EXPECT_EQ(outcome.value()->source(), QStringLiteral("Open Library edition"));
    EXPECT_TRUE(outcome.value()->authors().isEmpty());
}

// When neither provider finds the edition, a failure of the Google step is reported first, then a
// failure of Open Library. The edition is reported as not found only if both truly missed.
TEST_F(LookupServiceTest, FailuresBecomeTheirStatusAndMessageAndAGoogleFailureWins)
{
    // One pair of replies and what the lookup must make of them. The two replies in a case often
    // fail in different ways, so that the expected status tells which of them was reported.
    struct Case {
        const char *name;
        HttpReply google;
        HttpReply openLibrary;
        LookupStatus status;
        const char *message;
        // Each request of a lookup has this long: short only where a reply
        // is late on purpose (by ten times as much), else the default, so
        // that a loaded machine's handshake never reads as a time-out.
        std::chrono::milliseconds limit = 6s;
    };
    const char *unavailable = "The book provider is temporarily unavailable.";
    const char *offline = "Check your connection and try again.";
    const char *slow = "The book provider took too long.";
    // These two are the plain misses, an empty result from Google and a 404 from Open Library.
    // Paired with a failure, they leave that failure as the only thing to report.
    const HttpReply none = HttpReply::json(R"({"totalItems":0})");
    const HttpReply missing = HttpReply::text("not found", 404);
    // The pairs are chosen to cross over: Google 500 with a dropped Open Library gives
    // providerError, while Google dropped with Open Library 503 gives offline. A rule that ranked
    // failures by kind would get one of them wrong.
    const Case cases[] = {
        {"Google 500, Open Library 404", HttpReply::text("oops", 500), missing, LookupStatus::providerError,
         unavailable},
        {"Google 500, Open Library dropped", HttpReply::text("oops", 500), HttpReply::dropped(),
         LookupStatus::providerError, unavailable},
        {"Google dropped, Open Library 503", HttpReply::dropped(), HttpReply::text("busy", 503), LookupStatus::offline,
         offline},
        {"Google slow, Open Library 500", none.after(3000), HttpReply::text("oops", 500), LookupStatus::timeout, slow,
         300ms},
        {"Google miss, Open Library dropped", none, HttpReply::dropped(), LookupStatus::offline, offline},
        {"Google miss, Open Library slow", none, missing.after(3000), LookupStatus::timeout, slow, 300ms},
        {"malformed JSON", HttpReply::json("{\"items\": ["), missing, LookupStatus::providerError, unavailable},
        {"a JSON array", HttpReply::json("[]"), missing, LookupStatus::providerError, unavailable},
        {"items not a list", HttpReply::json(R"({"items":{}})"), missing, LookupStatus::providerError, unavailable},
        {"an item not an object", HttpReply::json(R"({"items":[1]})"), missing, LookupStatus::providerError,
         unavailable},
        {"a status 201", HttpReply::json("{}", 201), missing, LookupStatus::providerError, unavailable},
        {"Open Library malformed", none, HttpReply::json("{"), LookupStatus::providerError, unavailable},
        // A miss but for a member nested past any real reply.
        {"nested objects", HttpReply::json(QByteArray::fromStdString(test::withMember(
                               R"({"totalItems":0})", "x", test::nestedJson(100000, test::Nesting::objects)))),
         missing, LookupStatus::providerError, unavailable},
        {"nested arrays", HttpReply::json(QByteArray::fromStdString(test::withMember(
                              R"({"totalItems":0})", "x", test::nestedJson(100000, test::Nesting::arrays)))),
         missing, LookupStatus::providerError, unavailable},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case may need its own limit, so each builds a new service. The clock belongs to the
        // fixture and carries on.
        service = make({}, c.limit);
        const QString isbn = FakeLookupServer::isbn13(300 + n++);
        fake.google(isbn, c.google);
        fake.openLibrary(isbn, c.openLibrary);
        const BookLookupOutcome outcome = lookup(isbn);
        EXPECT_EQ(outcome.status(), c.status);
        EXPECT_EQ(outcome.message(), QString::fromLatin1(c.message));
        EXPECT_FALSE(outcome.value());
        EXPECT_FALSE(outcome.retryAfter());
        // Failures are kept for 60 seconds.
        const int asked = fake.requests();
        // At 59 s the failure still comes from the cache, so the total count of requests may not
        // move. One second later the entry has reached 60 s and the chain runs again.
        advance(59s);
        EXPECT_EQ(lookup(isbn).status(), c.status);
        EXPECT_EQ(fake.requests(), asked);
        advance(1s);
        lookup(isbn);
        // Only growth is checked, because the number of requests differs by case: a dropped
        // connection may be attempted more than once.
        EXPECT_GT(fake.requests(), asked);
    }
}

// Both are failures to connect, before any HTTP status exists, and so they are told to the user as
// a connection problem and not as a provider's fault.
TEST_F(LookupServiceTest, AClosedPortAndAnUntrustedCertificateAreOffline)
{
    // Listening lets the system pick a free port, and closing gives it up again. The number is
    // read in between, as a closed server has no port to report.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closed = probe.serverPort();
    probe.close();
    LookupSettings settings = fake.settings();
    // Both hosts have to point at the closed port. With only Google moved, Open Library would
    // still be reached on the fake.
    settings.googleBooksHost = settings.openLibraryHost = QStringLiteral("127.0.0.1:%1").arg(closed);
    auto refused = std::make_shared<BookLookupService>(QString(), fake.newClient(), settings);
    const BookLookupOutcome outcome = runTask(refused->lookupOutcome(kDune));
    EXPECT_EQ(outcome.status(), LookupStatus::offline);
    EXPECT_EQ(outcome.message(), QStringLiteral("Check your connection and try again."));

    // The fake is ready to answer with the edition, so an offline status can only come from the
    // connection being turned down.
    fake.found(kDune, QStringLiteral("Dune"));
    // Built with the ordinary client instead of the fake's own, which is the only difference from
    // make(). The fake's certificate is therefore not accepted.
    auto untrusting = std::make_shared<BookLookupService>(QString(), newHttpClient(), fake.settings());
    EXPECT_EQ(runTask(untrusting->lookupOutcome(kDune)).status(), LookupStatus::offline);
    EXPECT_EQ(runTask(untrusting->searchOutcome(QStringLiteral("dune"))).status(), LookupStatus::offline);
    // The handshake fails before a request is sent, so the server never sees one. The first half
    // of the test talked to the closed port and adds nothing here.
    EXPECT_EQ(fake.googleRequests(kDune), 0);
}

// Callers are matched by edition and not by text: the ISBN-13, the ISBN-10 and the hyphenated form
// all wait on the same chain.
TEST_F(LookupServiceTest, ConcurrentLookupsOfOneIsbnShareOneChain)
{
    // Google has nothing set and misses at once, so the chain goes on to Open Library and stops
    // there until the test releases it.
    fake.hold(kDune);
    QList<BookLookupOutcome> outcomes;
    // The inner lambda is a coroutine and a temporary. Captures would live in the lambda object
    // and be gone once it suspends, so everything it needs is passed as parameters, which are kept
    // in the coroutine's own frame.
    auto wait = [&](QString isbn) -> QCoro::Task<void> {
        return [](BookLookupService *s, QString text, QList<BookLookupOutcome> *out) -> QCoro::Task<void> {
            QCoro::Task<BookLookupOutcome> task = s->lookupOutcome(text);
            out->append(co_await std::move(task));
        }(service.get(), std::move(isbn), &outcomes);
    };
    auto first = wait(kDune);
    // Makes sure the chain is under way before the others call. Without the wait the test would
    // not show that they joined it in its second step.
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount(kDune) == 1; }));
    auto second = wait(QStringLiteral("0441013597"));
    auto third = wait(QStringLiteral("978-0-441-01359-3"));
    fake.release(kDune, HttpReply::json(QByteArray::fromStdString(
                            FakeLookupServer::edition(kDune, QStringLiteral("Dune")).dump())));
    // All three outcomes must arrive from the single reply released above, and each caller gets a
    // full outcome of its own.
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 3; }));
    for (const BookLookupOutcome &o : outcomes) {
        EXPECT_EQ(o.status(), LookupStatus::found);
        EXPECT_EQ(o.value()->source(), QStringLiteral("Open Library edition"));
    }
    EXPECT_EQ(fake.googleRequests(kDune), 1);
    EXPECT_EQ(fake.openLibraryRequests(kDune), 1);
    // The chain is over and its outcome cached.
    EXPECT_EQ(lookup(kDune).status(), LookupStatus::found);
    // One request to Google and one to Open Library in all. The fourth lookup added none, so it
    // was answered by the cache and not by a chain left over.
    EXPECT_EQ(fake.requests(), 2);
}

// A chain that failed must not be handed to later callers once its cached outcome has expired, or
// the ISBN could never recover.
TEST_F(LookupServiceTest, AFailedChainIsDroppedAndCachedLikeAnyOutcome)
{
    fake.offline(kDune);
    fake.hold(kDune);
    // The Google step fails (every attempt dropped), Open Library waits.
    auto first = service->lookupOutcome(kDune);
    // A request held at Open Library means that the Google step has already failed, since the
    // steps run one after the other.
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount(kDune) == 1; }));
    // No reply is passed, so Open Library gives its own answer, a miss as nothing is set. The
    // offline status below is therefore Google's, remembered across the second step.
    fake.release(kDune);
    EXPECT_EQ(runTask(std::move(first)).status(), LookupStatus::offline);
    const int asked = fake.requests();
    EXPECT_EQ(lookup(QStringLiteral("0441013597")).status(), LookupStatus::offline);
    EXPECT_EQ(fake.requests(), asked);
    // Reaches the end of the 60 seconds that a failure is kept. The route now finds the edition,
    // and the found status shows that a new chain was started.
    advance(60s);
    fake.found(kDune, QStringLiteral("Dune"));
    EXPECT_EQ(lookup(kDune).status(), LookupStatus::found);
}

TEST_F(LookupServiceTest, TheGoogleMappingReadsVolumeInfoSeriesAndSale)
{
    // The author 3 is skipped and the two names around it are kept in order. Of the two images the
    // thumbnail is preferred to the small one.
    const Json volumeInfo = {
        {"authors", {"Frank Herbert", 3, "Brian Herbert"}},
        {"description", "Desert planet."},
        {"publisher", "Ace"},
        {"publishedDate", "2005-08"},
        {"pageCount", 528},
        {"categories", {"Fiction"}},
        {"imageLinks",
         {{"thumbnail", "http://books.google.com/books/content?id=B1hSG45JCX4C&printsec=frontcover&img=1&zoom=5&edge=curl"},
          {"smallThumbnail", "https://example.org/small.jpg"}}},
        // Beside volumeInfo only: these are not read from here.
        {"seriesInfo", {{"seriesTitle", "Wrong"}}},
    };
    // The series title comes from shortSeriesBookTitle, there being no seriesTitle, and the number
    // is accepted as text. The sale holds only a list price, which gives its currency but not its
    // amount.
    const Json item = {
        {"seriesInfo", {{"shortSeriesBookTitle", "Dune Chronicles"}, {"bookDisplayNumber", "3"}}},
        {"saleInfo", {{"listPrice", {{"amount", 9.99}, {"currencyCode", "EUR"}}}, {"buyLink", "https://shop.example/d"}}},
    };
    fake.googleItems(kDune, {duneVolume(volumeInfo, item)});
    const BookLookupOutcome outcome = lookup(kDune);
    ASSERT_EQ(outcome.status(), LookupStatus::found) << outcome.message().toStdString();
    const BookInfo &info = *outcome.value();
    EXPECT_EQ(info.authors(), QStringList({QStringLiteral("Frank Herbert"), QStringLiteral("Brian Herbert")}));
    EXPECT_EQ(info.description(), QStringLiteral("Desert planet."));
    EXPECT_EQ(info.publisher(), QStringLiteral("Ace"));
    EXPECT_EQ(info.publishedDate(), QStringLiteral("2005-08"));
    EXPECT_EQ(info.pageCount(), 528);
    EXPECT_EQ(info.categories(), QStringList({QStringLiteral("Fiction")}));
    // The expected value is computed by the function that rewrites cover addresses, so this line
    // checks that the mapping applies it to the thumbnail. The next line checks by itself that
    // http became https.
    EXPECT_EQ(info.coverUrl(), sharpCoverUrl(QStringLiteral("http://books.google.com/books/content?id=B1hSG45JCX4C"
                                                            "&printsec=frontcover&img=1&zoom=5&edge=curl")));
    EXPECT_TRUE(info.coverUrl()->startsWith(QStringLiteral("https://")));
    EXPECT_EQ(info.series(), QStringLiteral("Dune Chronicles"));
    EXPECT_EQ(info.seriesNumber(), 3.0);
    // The list price of 9.99 is not taken over as the price. The amount is read from retailPrice,
    // as the case "a retail price" in the next test shows.
    EXPECT_FALSE(info.priceAmount());
    EXPECT_EQ(info.priceCurrency(), QStringLiteral("EUR"));
    EXPECT_EQ(info.buyLink(), QStringLiteral("https://shop.example/d"));
}

// Draws the line between a value that is ignored and one that fails the whole reply. A series
// number that cannot be read leaves the field empty; a wrong type in the other members tried here
// is a providerError.
TEST_F(LookupServiceTest, SeriesNumbersPricesAndTitlesByJsonType)
{
    struct Case {
        const char *name;
        Json volumeInfo;
        Json item;
        LookupStatus status;
        std::optional<double> seriesNumber = std::nullopt;
        std::optional<double> price = std::nullopt;
    };
    // A series number may be a fraction or text, but "nan" is refused although number parsers
    // commonly accept it. The page count must be a JSON integer: 5.0 is a real number and fails,
    // even though its value is whole.
    const Case cases[] = {
        {"number 2.5", {}, {{"seriesInfo", {{"bookDisplayNumber", 2.5}}}}, LookupStatus::found, 2.5},
        {"text 3", {}, {{"seriesInfo", {{"bookDisplayNumber", "3"}}}}, LookupStatus::found, 3.0},
        {"a word", {}, {{"seriesInfo", {{"bookDisplayNumber", "three"}}}}, LookupStatus::found},
        {"not a number", {}, {{"seriesInfo", {{"bookDisplayNumber", "nan"}}}}, LookupStatus::found},
        {"a retail price", {}, {{"saleInfo", {{"retailPrice", {{"amount", 7}, {"currencyCode", "USD"}}}}}},
         LookupStatus::found, std::nullopt, 7.0},
        {"a page count 5.0", {{"pageCount", 5.0}}, {}, LookupStatus::providerError},
        {"a page count as text", {{"pageCount", "5"}}, {}, LookupStatus::providerError},
        {"a title that is a number", {{"title", 1984}}, {}, LookupStatus::providerError},
        {"a price as text", {}, {{"saleInfo", {{"retailPrice", {{"amount", "7"}}}}}}, LookupStatus::providerError},
        {"imageLinks a list", {{"imageLinks", {"x"}}}, {}, LookupStatus::providerError},
        {"seriesInfo a text", {}, {{"seriesInfo", "Dune"}}, LookupStatus::providerError},
        {"volumeInfo a text", {}, {{"volumeInfo", "Dune"}}, LookupStatus::providerError},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString isbn = FakeLookupServer::isbn13(400 + n++);
        // The case's keys are laid over a volume that otherwise matches, so the odd member alone
        // decides. The last case replaces volumeInfo whole, identifiers included, and must still
        // fail instead of passing for an item without an ISBN.
        Json item = FakeLookupServer::volume(isbn, QStringLiteral("Dune"), c.volumeInfo, c.item);
        fake.googleItems(isbn, {item});
        const BookLookupOutcome outcome = lookup(isbn);
        // A mapping failure is the Google step's failure; Open Library's miss
        // does not override it.
        EXPECT_EQ(outcome.status(), c.status);
        // A failed outcome holds no value, so the two checks below would dereference an empty
        // optional.
        if (c.status != LookupStatus::found)
            continue;
        EXPECT_EQ(outcome.value()->seriesNumber(), c.seriesNumber);
        EXPECT_EQ(outcome.value()->priceAmount(), c.price);
    }
}

// A missing title only disqualifies its item, and the search goes on within the same reply. A
// title of the wrong type would fail the Google step instead.
TEST_F(LookupServiceTest, AQualifyingItemWithoutTitleIsPassedOver)
{
    Json untitled = duneVolume();
    // The identifiers stay, so this item matches the ISBN and is passed over for its title alone.
    untitled["volumeInfo"].erase("title");
    fake.googleItems(kDune, {untitled, duneVolume({{"title", "Dune, second item"}})});
    const BookLookupOutcome outcome = lookup(kDune);
    ASSERT_EQ(outcome.status(), LookupStatus::found);
    EXPECT_EQ(outcome.value()->title(), QStringLiteral("Dune, second item"));
    EXPECT_EQ(fake.openLibraryRequests(kDune), 0);
}

// The encoding is that of HTML forms: a blank becomes "+", so a real plus has to become %2B. The
// key "k+y z/1" thus goes out as "k%2By+z%2F1", and "é" as its two UTF-8 bytes, %C3%A9.
TEST_F(LookupServiceTest, RequestsCarryTheFormEncodedKeyAndQuery)
{
    service = make(QStringLiteral("k+y z/1"));
    lookup(kDune);
    // The blanks around the query are cut before it is encoded. Otherwise they would show as "+"
    // at both ends of the expected text.
    search(QStringLiteral("  C++ primer  "));
    search(QStringLiteral("café & co"));
    EXPECT_EQ(fake.volumeQueries(),
              QList<QByteArray>({"q=isbn:9780441013593&projection=full&key=k%2By+z%2F1",
                                 "q=C%2B%2B+primer&maxResults=10&projection=full&key=k%2By+z%2F1",
                                 "q=caf%C3%A9+%26+co&maxResults=10&projection=full&key=k%2By+z%2F1"}));

    // An empty key leaves the parameter out altogether instead of sending "key=". The fake keeps
    // the queries of both services in one list, hence last().
    auto keyless = make();
    runTask(keyless->lookupOutcome(FakeLookupServer::isbn13(5)));
    EXPECT_EQ(fake.volumeQueries().last(), QByteArray("q=isbn:9780000000057&projection=full"));
}

TEST_F(LookupServiceTest, ATitleSearchGivesTheTitledVolumesInReplyOrder)
{
    // Five items of which three are kept: the second has no title and the third no volumeInfo, and
    // both are dropped without failing the reply. The last has no ISBN but stays, because a search
    // needs only a title.
    fake.searchResults(QStringLiteral("dune"),
                       {FakeLookupServer::volume(FakeLookupServer::isbn13(1), QStringLiteral("Dune")),
                        Json{{"volumeInfo", {{"authors", {"Nobody"}}}}},
                        Json{{"kind", "books#volume"}},
                        FakeLookupServer::volume(FakeLookupServer::isbn13(2), QStringLiteral("Dune Messiah"),
                                                 {{"industryIdentifiers",
                                                   {{{"type", "ISBN_10"}, {"identifier", "0-441-17269-7"}},
                                                    {{"type", "OTHER"}, {"identifier", "X"}}}}}),
                        Json{{"volumeInfo", {{"title", "No ISBN"}}}}});
    // The blanks are trimmed before the request, so this reaches the reply that was set for
    // "dune".
    const BookSearchOutcome outcome = search(QStringLiteral(" dune "));
    ASSERT_EQ(outcome.status(), LookupStatus::found);
    ASSERT_EQ(outcome.value()->size(), 3);
    EXPECT_EQ(outcome.value()->at(0).title(), QStringLiteral("Dune"));
    EXPECT_EQ(outcome.value()->at(0).isbn(), FakeLookupServer::isbn13(1));
    EXPECT_EQ(outcome.value()->at(1).isbn(), QStringLiteral("0-441-17269-7")); // as stored
    EXPECT_FALSE(outcome.value()->at(2).isbn());
    EXPECT_TRUE(outcome.message().isEmpty());
    // Neither kept nor shared.
    search(QStringLiteral("dune"));
    // Unlike a lookup, the same search run again goes to the provider again, even with the clock
    // standing still.
    EXPECT_EQ(fake.searchRequests(), 2);
}

TEST_F(LookupServiceTest, TitleSearchesThatFindNothingOrFail)
{
    // Without a `reply` the query must be refused before any request. `emptyList` tells an empty
    // list from no value at all: a search that finds nothing has the first, a failed one the
    // second.
    struct Case {
        const char *name;
        const char *query;
        std::optional<HttpReply> reply;
        LookupStatus status;
        const char *message;
        bool emptyList;
    };
    const char *invalid = "The provider returned an invalid response.";
    // Two messages share the status providerError. Text that is not JSON, or a bad HTTP status,
    // reads as "temporarily unavailable"; JSON that parses but has the wrong shape reads as "an
    // invalid response". The query " a " is one letter once trimmed.
    const Case cases[] = {
        {"one letter", " a ", std::nullopt, LookupStatus::notFound, "Enter at least two characters.", true},
        {"blanks", "    ", std::nullopt, LookupStatus::notFound, "Enter at least two characters.", true},
        {"no items", "zz", HttpReply::json(R"({"totalItems":0})"), LookupStatus::notFound,
         "No matching books were found.", true},
        {"untitled items only", "yy", HttpReply::json(R"({"items":[{"volumeInfo":{}}]})"), LookupStatus::notFound,
         "No matching books were found.", true},
        {"a JSON array", "xx", HttpReply::json("[1]"), LookupStatus::providerError, invalid, false},
        {"an item not an object", "ww", HttpReply::json(R"({"items":["a"]})"), LookupStatus::providerError, invalid,
         false},
        {"a title of the wrong type", "vv", HttpReply::json(R"({"items":[{"volumeInfo":{"title":[]}}]})"),
         LookupStatus::providerError, invalid, false},
        {"malformed JSON", "uu", HttpReply::json("{"), LookupStatus::providerError,
         "The book provider is temporarily unavailable.", false},
        {"a 503", "tt", HttpReply::text("busy", 503), LookupStatus::providerError,
         "The book provider is temporarily unavailable.", false},
        {"dropped", "ss", HttpReply::dropped(), LookupStatus::offline, "Check your connection and try again.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs over all cases, so each compares with its own starting value.
        const int before = fake.searchRequests();
        if (c.reply)
            fake.search(QString::fromLatin1(c.query), *c.reply);
        const BookSearchOutcome outcome = search(QString::fromLatin1(c.query));
        EXPECT_EQ(outcome.status(), c.status);
        EXPECT_EQ(outcome.message(), QString::fromLatin1(c.message));
        EXPECT_EQ(outcome.value().has_value(), c.emptyList);
        if (outcome.value()) {
            EXPECT_TRUE(outcome.value()->isEmpty());
        }
        if (c.reply) {
            // At least one and not exactly one, because a dropped connection may be attempted
            // again.
            EXPECT_GE(fake.searchRequests(), before + 1);
        } else {
            EXPECT_EQ(fake.searchRequests(), before);
        }
    }

    // The body alone would pass for a reply without items, so it is the 429 that decides. There is
    // no Retry-After header, and the wait is the same 60 seconds that a lookup would give.
    fake.search(QStringLiteral("busy"), HttpReply::json("{}", 429));
    const BookSearchOutcome limited = search(QStringLiteral("busy"));
    EXPECT_EQ(limited.status(), LookupStatus::rateLimited);
    EXPECT_EQ(limited.retryAfter(), 60s);
}

// Disposal is put off while a chain runs. The chain holds the service alive, and the service keeps
// its client, until the callers have their outcome.
TEST_F(LookupServiceTest, DisposalLetsTheRunningLookupFinishThenClosesTheClient)
{
    fake.hold(kDune);
    auto running = service->lookupOutcome(kDune);
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount(kDune) == 1; }));
    service->dispose();
    EXPECT_TRUE(service->isDisposed());
    // The held request still needs the client, so it cannot be closed yet. The idle case below has
    // it gone at once.
    EXPECT_NE(service->httpClient(), nullptr);

    // No new lookups or searches, but a caller may join the running one.
    const QString other = FakeLookupServer::isbn13(7);
    // An edition that is neither cached nor being looked up would need a new chain, and after
    // disposal that is answered with offline.
    EXPECT_EQ(lookup(other).status(), LookupStatus::offline);
    EXPECT_EQ(search(QStringLiteral("dune")).status(), LookupStatus::offline);
    auto joined = service->lookupOutcome(QStringLiteral("0441013597"));

    // The service's owner lets go: the running chain keeps it.
    std::weak_ptr<BookLookupService> weak = service;
    // From here the fixture's own pointer is null, so lookup() and search() may not be called
    // again in this test. The weak pointer watches the service without keeping it.
    service.reset();
    ASSERT_FALSE(weak.expired());
    fake.release(kDune, HttpReply::json(QByteArray::fromStdString(
                            FakeLookupServer::edition(kDune, QStringLiteral("Dune")).dump())));
    // Both callers, the one from before disposal and the one who joined after it, get the edition
    // from the same released reply.
    EXPECT_EQ(runTask(std::move(running)).status(), LookupStatus::found);
    EXPECT_EQ(runTask(std::move(joined)).status(), LookupStatus::found);
    // Nothing holds the service once the chain is over. A reference kept by the finished chain
    // would show here as a leak.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(fake.googleRequests(other), 0);
}

TEST_F(LookupServiceTest, AnIdleServiceClosesItsClientAtDisposal)
{
    // Fills the cache with a miss, as nothing is set on the fake. It matters below: without a
    // cached outcome a disposed service answers offline, so notFound proves that the cache was
    // read.
    lookup(kDune);
    ASSERT_NE(service->httpClient(), nullptr);
    service->dispose();
    EXPECT_EQ(service->httpClient(), nullptr);
    // Cached outcomes still answer.
    EXPECT_EQ(lookup(kDune).status(), LookupStatus::notFound);
    // The cached outcome has no edition to give, so the short form returns nothing.
    EXPECT_EQ(runTask(service->lookupByIsbn(kDune)), std::nullopt);
}

// This form drops the status and the message. A rate limit and an invalid ISBN both come back as
// an empty optional, so a caller who must tell them apart needs lookupOutcome().
TEST_F(LookupServiceTest, LookupByIsbnGivesOnlyAFoundEdition)
{
    fake.found(kDune, QStringLiteral("Dune"));
    const std::optional<BookInfo> found = runTask(service->lookupByIsbn(QStringLiteral("0441013597")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->title(), QStringLiteral("Dune"));
    fake.rateLimited(FakeLookupServer::isbn13(9));
    EXPECT_FALSE(runTask(service->lookupByIsbn(FakeLookupServer::isbn13(9))));
    EXPECT_FALSE(runTask(service->lookupByIsbn(QStringLiteral("123"))));
}

// The enrichment records store these names as text, "found" or "rateLimited" for example, so a
// changed name also changes what is written to the library database.
TEST(LookupStatusTest, NamesInDeclarationOrder)
{
    const QStringList names = {QStringLiteral("found"),   QStringLiteral("notFound"),    QStringLiteral("invalidIsbn"),
                               QStringLiteral("offline"), QStringLiteral("timeout"),     QStringLiteral("rateLimited"),
                               QStringLiteral("providerError")};
    // The index is cast straight to the enum, so the list above must follow the declaration: a
    // status inserted or moved shifts the numbers and fails here.
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(lookupStatusName(LookupStatus(i)), names[i]);
}
