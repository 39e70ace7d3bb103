// The title search screen over a registry whose searches go to the loopback
// fake: the debounce, the generation, what the results area shows and the
// add sheet.
#include "features/search/book_search_screen_model.h"

#include "features/scan/book_add_sheet.h"
#include "data/books/book_repository.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "util/json.h"
#include "util/text.h"

#include <QCoroTask>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::HttpReply;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// The tests talk only to the model, while the fake server stands at the far end of the registry's
// HTTP clients. A test scripts replies on the fake, changes the text with edit(), either lets the
// debounce run out or calls search() to skip it, and then waits for the model's state to settle
// before it checks anything. One registry, one context and one model are made afresh for each
// test.
class BookSearchScreenTest : public ::testing::Test {
protected:
    BookSearchScreenTest()
    {
        // The hook is set before make(), which builds the registry. Its inner lambda keeps `this`
        // and reads the fake when a client is made, so the fake has to live as long as the
        // registry does.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return fake.newClient(); };
            // A short limit, so a slow answer reads as a time-out; long enough
            // that a dropped connection is reported first on a loaded machine
            // under the sanitizers (600 ms was not).
            options.lookup = fake.settings(std::chrono::milliseconds(3000));
        };
        registry = &fixture.make();
        // GoogleTest's ASSERT macros can't be used in a constructor, so a library that fails to
        // open is recorded here and the test body still runs.
        EXPECT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(registry);
        model = std::make_unique<BookSearchScreenModel>();
        model->setContext(&context->context);
        // Much shorter than the default to keep the waits brief. type() doesn't return to the
        // event loop between its edits, so even 60 ms leaves a typed word as one burst.
        model->setDebounceMs(60);
    }

    // A cue of the add sheet plays on after it closed: let it end before the
    // registry goes.
    ~BookSearchScreenTest() override { settleEvents(100); }

    // The field's edits of typing `text` one character at a time.
    void type(const QString &text)
    {
        // "dunes" becomes five edits: "d", "du", "dun", "dune", "dunes". Counting starts at 1, so
        // an empty text makes no edit at all. left() counts UTF-16 units, so a letter outside the
        // basic plane would be cut in half on the way.
        for (qsizetype i = 1; i <= text.size(); ++i)
            model->edit(text.left(i));
    }

    QStringList titles() const
    {
        QStringList out;
        for (const BookInfo &info : model->results())
            out.append(info.title());
        return out;
    }

    // Reads what reached the server, not what the model holds. FullyDecoded undoes the percent
    // escapes, so the result compares directly with the typed text; with no search so far it is a
    // null string.
    QString lastQueryText() const
    {
        const QList<QByteArray> queries = fake.volumeQueries();
        if (queries.isEmpty())
            return {};
        return QUrlQuery(QString::fromUtf8(queries.last())).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    }

    // Members are destroyed from the last to the first: the model goes before the context it was
    // given, the context before the registry it points at, and the fake server last, after every
    // client that may still talk to it.
    FakeLookupServer fake;
    test::RegistryFixture fixture;
    // Borrowed: the fixture owns the registry.
    ProviderRegistry *registry = nullptr;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<BookSearchScreenModel> model;
};

} // namespace

TEST_F(BookSearchScreenTest, QuickKeystrokesSendOneRequestForTheLastText)
{
    // The fixture overrides the delay, so the default is checked through the constant.
    EXPECT_EQ(BookSearchScreenModel::kDebounceMs, 450);
    EXPECT_EQ(model->shown(), QStringLiteral("guide"));
    fake.searchResults(QStringLiteral("dunes"), {FakeLookupServer::volume(FakeLookupServer::isbn13(1), "Dune")});
    type(QStringLiteral("dunes"));
    // Checked before the event loop has had a turn: the timer is set, and nothing has been sent
    // for the shorter prefixes.
    EXPECT_TRUE(model->debouncePending());
    EXPECT_EQ(fake.searchRequests(), 0);
    ASSERT_TRUE(waitUntil([&] { return model->shown() == QStringLiteral("results"); }));
    // Five edits and one request: each edit restarted the wait instead of adding a search of its
    // own.
    EXPECT_EQ(fake.searchRequests(), 1);
    EXPECT_EQ(lastQueryText(), QStringLiteral("dunes"));
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Dune")});
    EXPECT_TRUE(model->searched());
    EXPECT_FALSE(model->searching());

    // An edit drops the list at once.
    model->edit(QStringLiteral("dune"));
    // Read straight after the edit with no wait, so the old titles can't stand under the new text
    // even for the length of the debounce.
    EXPECT_TRUE(model->results().isEmpty());
    EXPECT_FALSE(model->searched());
}

TEST_F(BookSearchScreenTest, ShortOrBlankTextSendsNothing)
{
    // One letter outside the basic plane is one character, as the lookup
    // service counts it, though it takes two UTF-16 units.
    for (const char *text : {"d", " d ", "   ", "", "\U0001D507", " \U0001D507 "}) {
        // The blanks around a text don't count: " d " is one character and "   " is none, both
        // under the minimum of two.
        model->edit(QString::fromUtf8(text));
        EXPECT_FALSE(model->debouncePending()) << text;
        // A search that goes is under way from its start.
        model->search();
        // search() skips the debounce, so it has to apply the minimum length itself. Reading
        // searching() at once is enough, because a search that was accepted would already be
        // reported.
        EXPECT_FALSE(model->searching()) << text;
    }
    EXPECT_EQ(fake.searchRequests(), 0);
    EXPECT_EQ(model->shown(), QStringLiteral("guide"));

    // Two such letters are two characters: searched.
    model->edit(QString::fromUtf8("\U0001D507\U0001D532"));
    // Four UTF-16 units but two characters, which just meets the minimum.
    EXPECT_TRUE(model->debouncePending());
    // No reply was scripted for this text, so the test waits for the request and the end of the
    // search, whatever its outcome.
    ASSERT_TRUE(waitUntil([&] { return fake.searchRequests() == 1 && !model->searching(); }));
}

TEST_F(BookSearchScreenTest, AnAnswerForAnOlderTextIsNotShown)
{
    // The 300 ms delay lets Emma's answer overtake this one, yet stays well under the 3000 ms
    // limit, so Dune ends as a real answer and not as a time-out. The later pause of 450 ms is
    // long enough for it to arrive.
    fake.search(QStringLiteral("dune"),
                HttpReply::json(FakeLookupServer::volumes({FakeLookupServer::volume(FakeLookupServer::isbn13(2), "Dune")}))
                    .after(300));
    fake.searchResults(QStringLiteral("emma"), {FakeLookupServer::volume(FakeLookupServer::isbn13(3), "Emma")});
    model->edit(QStringLiteral("dune"));
    model->search();
    // Dune's request must have reached the server before the text changes; otherwise there would
    // be no late answer to ignore.
    ASSERT_TRUE(waitUntil([&] { return fake.searchRequests() == 1; }));
    EXPECT_EQ(model->shown(), QStringLiteral("searching"));

    model->edit(QStringLiteral("emma"));
    model->search();
    ASSERT_TRUE(waitUntil([&] { return model->shown() == QStringLiteral("results"); }));
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Emma")});
    // Dune's answer arrives later and changes nothing.
    settleEvents(450);
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Emma")});
    EXPECT_FALSE(model->searching());
}

TEST_F(BookSearchScreenTest, WhatTheResultsAreaShowsForEachOutcome)
{
    // One outcome of a search: the reply scripted for `query`, then the state and the message
    // expected once it has ended. `name` only labels a failure; `errorText` is empty unless
    // `shown` is "error".
    struct Case {
        const char *name;
        QString query;
        HttpReply reply;
        QString shown;
        QString errorText;
    };
    // An empty list and a missing "items" key both count as no matches, not as a malformed reply.
    // The slow reply takes 6000 ms against a limit of 3000 ms, so the client gives up first. Each
    // query is different, so no case can pick up another's reply.
    const Case cases[] = {
        {"no matches", "nothing here", HttpReply::json(R"({"totalItems":0,"items":[]})"), "nothing", ""},
        {"without items", "no items", HttpReply::json(R"({"totalItems":0})"), "nothing", ""},
        {"a time-out", "slow query", HttpReply::json(R"({"items":[]})").after(6000), "error",
         "The book provider took too long."},
        {"offline", "dropped query", HttpReply::dropped(), "error", "Check your connection and try again."},
        {"rate limited", "busy query", HttpReply::json("{}", 429), "error",
         "The book provider is busy. Try again later."},
    };
    // All cases share one model, which also shows that an outcome leaves nothing behind for the
    // next. The order matters at the end: the last text, "busy query", is the one retried below.
    for (const Case &c : cases) {
        fake.search(c.query, c.reply);
        model->edit(c.query);
        model->search();
        // Works as a wait only because searching() is true as soon as search() returns; the state
        // to wait for differs from case to case.
        ASSERT_TRUE(waitUntil([&] { return !model->searching(); })) << c.name;
        EXPECT_EQ(model->shown(), c.shown) << c.name;
        EXPECT_EQ(model->errorText(), c.errorText) << c.name;
    }
    // "Retry" searches the same text again.
    const int before = fake.searchRequests();
    // Replaces the 429 scripted for the same text, so the retry can succeed.
    fake.searchResults(QStringLiteral("busy query"), {FakeLookupServer::volume(FakeLookupServer::isbn13(4), "Busy")});
    model->search();
    ASSERT_TRUE(waitUntil([&] { return model->shown() == QStringLiteral("results"); }));
    // Compared with a count taken after the loop, so the requests of the earlier cases don't
    // matter.
    EXPECT_EQ(fake.searchRequests(), before + 1);
    EXPECT_EQ(model->errorText(), QString());
}

TEST_F(BookSearchScreenTest, ResultsCarryTheirSharpCoverOrNoneAndOpenTheSheetForTheShelf)
{
    // The list name decides three things checked below: the title, the list the sheet saves to and
    // the address for adding by hand.
    model->setListName(QStringLiteral("wishlist"));
    EXPECT_EQ(model->title(), QStringLiteral("Find a wishlist book"));
    // The thumbnail address is plain http on purpose: the row must offer it as https.
    const Json covered = FakeLookupServer::volume(
        FakeLookupServer::isbn13(5), "Covered",
        {{"imageLinks", {{"thumbnail", "http://books.example.org/c?id=1&zoom=1&edge=curl"}}}});
    const Json bare = FakeLookupServer::volume(FakeLookupServer::isbn13(6), "Bare");
    fake.searchResults(QStringLiteral("cover"), {covered, bare});
    model->edit(QStringLiteral("cover"));
    model->search();
    ASSERT_TRUE(waitUntil([&] { return model->results().size() == 2; }));
    const QVariantList rows = model->resultList();
    EXPECT_TRUE(rows[0].toMap()["coverUrl"].toString().startsWith(QStringLiteral("https://")));
    EXPECT_EQ(rows[1].toMap()["coverUrl"].toString(), QString());
    // The volume names no author, so the row fills in a text instead of leaving the line blank.
    EXPECT_EQ(rows[1].toMap()["authorLine"].toString(), QStringLiteral("Unknown author"));

    // Row 1 is "Bare"; taking the second row shows that the index is used.
    model->showResult(1);
    BookAddSheet *sheet = context->ui.openHostedDialog<BookAddSheet>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), QStringLiteral("Bare"));
    EXPECT_EQ(sheet->list(), BookList::wishlist);
    // Cancel: no snack bar, the results stay.
    sheet->cancel();
    settleEvents(50);
    EXPECT_TRUE(context->ui.snackBars.isEmpty());
    EXPECT_EQ(model->results().size(), 2);

    model->addManually();
    // value(0) gives an empty string when nothing was visited, so a missing visit fails the
    // comparison instead of reading past the end of the list.
    EXPECT_EQ(context->navigator.visited.value(0), QStringLiteral("/add?list=wishlist"));
}

TEST_F(BookSearchScreenTest, SavingFromTheSheetShowsBookSavedAndKeepsTheResults)
{
    fake.searchResults(QStringLiteral("emma"), {FakeLookupServer::volume(FakeLookupServer::isbn13(7), "Emma"),
                                                FakeLookupServer::volume(FakeLookupServer::isbn13(8), "Emma II")});
    model->edit(QStringLiteral("emma"));
    model->search();
    ASSERT_TRUE(waitUntil([&] { return model->results().size() == 2; }));

    model->showResult(0);
    BookAddSheet *sheet = context->ui.openHostedDialog<BookAddSheet>();
    ASSERT_NE(sheet, nullptr);
    sheet->add();
    // The save finishes later than add() returns, and the snack bar is the sign that it is done.
    ASSERT_TRUE(waitUntil([&] { return !context->ui.snackBars.isEmpty(); }));
    EXPECT_EQ(context->ui.snackBars[0].text, QStringLiteral("Book saved."));
    EXPECT_EQ(context->ui.snackBars[0].effectiveDurationMs(), 4000);
    EXPECT_EQ(model->results().size(), 2);

    // The same edition again: the sheet reports the duplicate; "Open
    // existing copy" closes it without a snack bar.
    model->showResult(0);
    sheet = context->ui.openHostedDialog<BookAddSheet>();
    ASSERT_NE(sheet, nullptr);
    sheet->add();
    // The first save put this edition in the library, so the second add stops at the duplicate and
    // the sheet stays open with it.
    ASSERT_TRUE(waitUntil([&] { return sheet->hasDuplicate(); }));
    sheet->openExisting();
    settleEvents(50);
    // Still the one from the first save: neither the duplicate nor leaving through it adds a
    // message.
    EXPECT_EQ(context->ui.snackBars.size(), 1);
}

// A reply whose edition has a title, an author and a description of a
// mebibyte each: the results and the add sheet show their start, and the
// copy added from it is saved whole.
TEST_F(BookSearchScreenTest, AnEditionOfMebibyteTextsIsShownCutAndSavedWhole)
{
    const QString title = test::mebibyteText(QStringLiteral("Title "));
    const QString author = test::mebibyteText(QStringLiteral("Author "));
    const QString description = test::mebibyteText(QStringLiteral("Description "));
    fake.searchResults(QStringLiteral("long"),
                       {FakeLookupServer::volume(FakeLookupServer::isbn13(9), title,
                                                 {{"authors", {toStd(author)}}, {"description", toStd(description)}})});
    model->edit(QStringLiteral("long"));
    model->search();
    // The reply carries three texts of a mebibyte each, so the wait is given a generous 20
    // seconds.
    ASSERT_TRUE(waitUntil([&] { return model->results().size() == 1; }, std::chrono::seconds(20)));
    // Looks over the texts the model shows, not just the two checked by name below; `where` tells
    // which one was too long.
    const test::LongestText longest = test::longestShownText(*model);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
    const QVariantMap row = model->resultList().value(0).toMap();
    EXPECT_TRUE(test::showsStartOf(row["title"].toString(), title, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(row["authorLine"].toString(), author, kShownLineLength));

    model->showResult(0);
    BookAddSheet *sheet = context->ui.openHostedDialog<BookAddSheet>();
    ASSERT_NE(sheet, nullptr);
    const test::LongestText inSheet = test::longestShownText(*sheet);
    EXPECT_LE(inSheet.length, test::kShownAtMost) << inSheet.where.toStdString();
    EXPECT_TRUE(test::showsStartOf(sheet->title(), title, kShownLineLength));
    // The description has its own limit, separate from the one for single lines such as the title.
    EXPECT_TRUE(test::showsStartOf(sheet->description(), description, kShownTextLength));
    sheet->add();
    ASSERT_TRUE(waitUntil([&] { return !context->ui.snackBars.isEmpty(); }, std::chrono::seconds(20)));
    // Read back through the repository, because the model and the sheet give only cut texts.
    const QList<Book> saved = runTask(registry->facet<BooksFacet>().bookRepository()->getAll());
    ASSERT_EQ(saved.size(), 1);
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, which would print both mebibyte strings on a
    // failure.
    EXPECT_TRUE(saved[0].title == title) << "the title was not saved whole";
    EXPECT_TRUE(saved[0].description == description) << "the description was not saved whole";
}
