// The tracking screen's model on a registry's local library: the modes and
// their chips, the empty states, the rows' texts on the injected clock, and
// bringing copies back (also several at once and across a library switch).

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/movements/movement_service.h"
#include "features/tracking/tracking_screen_model.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "support/model_tester.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/drain.h"
#include "support/fake_screen_context.h"
#include "support/long_text_copy.h"
#include "support/registry_fixture.h"
#include "support/shown_texts.h"
#include "util/async.h"
#include "util/json.h"
#include "util/text.h"

#include <QMap>

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::runTask;
using test::waitUntil;

// 2024-06-15T12:00:00Z, the registry's now.
constexpr qint64 kTrackingNow = 1718452800000;
// One day in milliseconds, 24 × 60 × 60 × 1000. The tests add or subtract it from kTrackingNow to
// place events and due dates.
constexpr qint64 kTrackingDay = 86'400'000;

// Opens a fresh local library on a registry whose clock the test controls, with helpers that
// record movements through the service and read the model's rows by key. The members' order
// matters: they are destroyed in reverse, so the model goes before the context it points at, the
// context before the registry, and clockMs after the registry whose clock reads it.
class TrackingScreenModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before make(), which builds the registry with these options. The clock reads clockMs
        // through this at each call instead of copying it, so a test that assigns clockMs later
        // moves the registry's now as well.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.clock = [this] { return QDateTime::fromMSecsSinceEpoch(clockMs, Qt::UTC); };
        };
        // Shared counter of the syncs that were asked for. Movements recorded by lend() and
        // dispose() do not count, so a test reads the number of successful restores straight from
        // it.
        fixture.syncTriggers = std::make_shared<int>(0);
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }
    // Releases the database also when a failed ASSERT left the test between hold and release;
    // otherwise the held jobs would still be waiting while the members are destroyed.
    void TearDown() override { m_hold.release(); }

    void open(bool currentLoansOnly = false)
    {
        // The filter is set before the context, so the first list the model loads is already the
        // filtered one. Then the test waits, since the rows arrive asynchronously.
        model.setCurrentLoansOnly(currentLoansOnly);
        model.setContext(&context->context);
        ASSERT_TRUE(waitUntil([&] { return loaded(); }));
    }
    bool loaded() { return model.body() == QStringLiteral("loaded"); }
    std::shared_ptr<MovementService> movements() { return fixture.registry->facet<BooksFacet>().movementService(); }
    // Adds a copy and lends it to Sam ten days before now. Without dueAt the loan has no due date.
    // runTask drives the coroutine to its end, so the movement is stored when this returns.
    Book lend(const QString &title, std::optional<qint64> dueAt)
    {
        const Book book = fixture.addBook(title);
        MovementDetails details;
        details.eventAt = QDateTime::fromMSecsSinceEpoch(kTrackingNow - 10 * kTrackingDay);
        if (dueAt)
            details.dueAt = QDateTime::fromMSecsSinceEpoch(*dueAt);
        details.destination = QStringLiteral("Sam");
        runTask(movements()->recordMovement(book.uuid, OwnershipState::loaned, details));
        return book;
    }
    // Adds a copy and records it as sold, lost, gifted or donated two days before now, with an
    // amount of 12.50. This is later than the loans of lend(), which decides the order in the
    // history.
    Book dispose(const QString &title, OwnershipState state)
    {
        const Book book = fixture.addBook(title);
        MovementDetails details;
        details.eventAt = QDateTime::fromMSecsSinceEpoch(kTrackingNow - 2 * kTrackingDay);
        details.amount = Money::parse(QStringLiteral("12.50"));
        runTask(movements()->recordMovement(book.uuid, state, details));
        return book;
    }
    // Runs raw SQL on the open library, past the services, for states that the services would not
    // write themselves, such as a broken record.
    void sql(std::string statement) { test::execute(*fixture.registry->facet<LibraryFacet>().database(), std::move(statement)); }
    // Jobs of the database wait until released.
    void holdDatabase() { m_hold.hold(*fixture.registry->facet<LibraryFacet>().database()); }
    // Finds a row by its key, or gives an empty map if there is none. The away list uses the
    // copy's uuid as key, while a history row stands for an event and has a key of its own.
    QVariantMap row(const QString &key)
    {
        for (const QVariant &item : model.rows())
            if (item.toMap().value(QStringLiteral("key")) == key)
                return item.toMap();
        return {};
    }
    // The keys in the order shown, so that comparing them with a list checks the order of the rows
    // too.
    QStringList keys()
    {
        QStringList out;
        for (const QVariant &item : model.rows())
            out << item.toMap().value(QStringLiteral("key")).toString();
        return out;
    }

    // The registry's now; a test may move it.
    qint64 clockMs = kTrackingNow;
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    TrackingScreenModel model;
    // Watches the row model from before the first load. It has to stand after model, whose
    // rowModel() its initializer uses.
    test::ModelTester rowsTester{model.rowModel()};
    test::DatabaseHold m_hold;
};

TEST_F(TrackingScreenModelTest, AwayRowsShowTheirStateAndLoanOnTheInjectedClock)
{
    // One loan was due a day ago and one is due in a day, so on the injected clock exactly the
    // first is overdue.
    const Book late = lend(QStringLiteral("Late"), kTrackingNow - kTrackingDay);
    const Book fine = lend(QStringLiteral("Fine"), kTrackingNow + kTrackingDay);
    const Book sold = dispose(QStringLiteral("Sold one"), OwnershipState::sold);
    open();
    // Both loans come before the sold copy here, although the sale is the newest movement; the
    // history below puts the sale first.
    ASSERT_EQ(keys(), (QStringList{late.uuid, fine.uuid, sold.uuid}));
    EXPECT_EQ(model.awayChip(), QStringLiteral("Away from your shelf (3)"));
    EXPECT_EQ(model.historyChip(), QStringLiteral("Movement history (3)"));

    const QVariantMap overdue = row(late.uuid);
    EXPECT_EQ(overdue["pill"], QStringLiteral("On loan"));
    EXPECT_EQ(overdue["highlighted"], true);
    EXPECT_EQ(overdue["buttonLabel"], QStringLiteral("Mark returned"));
    EXPECT_TRUE(overdue["details"].toString().contains(QStringLiteral(" · Sam · Overdue ")))
        << overdue["details"].toString().toStdString();
    // A loan that is not yet due keeps its date in the details, but is not highlighted.
    EXPECT_EQ(row(fine.uuid)["highlighted"], false);
    EXPECT_TRUE(row(fine.uuid)["details"].toString().contains(QStringLiteral(" · Due ")));

    const QVariantMap gone = row(sold.uuid);
    EXPECT_EQ(gone["pill"], QStringLiteral("Sold"));
    EXPECT_EQ(gone["buttonLabel"], QStringLiteral("Back on my shelf"));
    EXPECT_EQ(gone["details"], QString()) << "only a loan's details show in the away list";

    model.showHistory();
    ASSERT_TRUE(waitUntil([&] { return loaded() && model.rows().size() == 3; }));
    // The history begins with the newest event: the sale was two days ago, the two loans ten days
    // ago.
    const QVariantMap event = model.rows().first().toMap();
    EXPECT_EQ(event["title"], QStringLiteral("Sold one"));
    EXPECT_TRUE(event["details"].toString().endsWith(QStringLiteral(" · $12.50 USD")));
}

// The movement editor stores a due date as its local midnight; the loan is
// due all of that day and overdue from the next local midnight, at the day's
// edges too. Read at noon of one day and at 01:00 of the next.
TEST_F(TrackingScreenModelTest, ALoanIsOverdueFromTheDayAfterItsDueDate)
{
    // The calendar day of now in the machine's own time zone, because due dates are counted in
    // local days. All the times below are built from it, so that the cases do not depend on where
    // the test runs.
    const QDate first = QDateTime::fromMSecsSinceEpoch(kTrackingNow).date();
    const QDateTime noon(first, QTime(12, 0), Qt::LocalTime);
    const QDateTime nextOneAm(first.addDays(1), QTime(1, 0), Qt::LocalTime);
    // Each case gives a due time and whether the loan is overdue at the two readings. Only the
    // local day of the due time counts: 10:00 has passed at noon, yet the loan is still due. Two
    // hours before 01:00 is 23:00 of the first day, so that loan is overdue at the second reading,
    // while 03:00 of the next day is not.
    const struct {
        const char *name;
        QDateTime due;
        bool overdueAtNoon;
        bool overdueNextDay;
    } cases[] = {
        {"midnight of the day", first.startOfDay(), false, true},
        {"two hours before noon", noon.addSecs(-7200), false, true},
        {"two hours after noon", noon.addSecs(7200), false, true},
        {"midnight of the day before", first.addDays(-1).startOfDay(), true, true},
        {"midnight of the next day", first.addDays(1).startOfDay(), false, false},
        {"two hours before 01:00 of the next day", nextOneAm.addSecs(-7200), false, true},
        {"two hours after 01:00 of the next day", nextOneAm.addSecs(7200), false, false},
    };
    // Leads from the uuid of each lent copy to its case's name, so that the loop below can find
    // the row of a case.
    QMap<QString, const char *> names;
    for (const auto &c : cases)
        names.insert(lend(QString::fromLatin1(c.name), c.due.toMSecsSinceEpoch()).uuid, c.name);
    clockMs = noon.toMSecsSinceEpoch();
    open();
    ASSERT_EQ(keys().size(), qsizetype(std::size(cases)));

    // The clock moves from noon to 01:00 without a reload in between. The rows are read again for
    // each case, so their texts and highlights have to follow the clock at the time of reading.
    for (const QDateTime &now : {noon, nextOneAm}) {
        clockMs = now.toMSecsSinceEpoch();
        for (const auto &c : cases) {
            // key() searches by value and compares the char pointers, not the characters. That
            // works because the map was filled with the very pointers of this array.
            const QVariantMap shown = row(names.key(c.name));
            const bool overdue = now == noon ? c.overdueAtNoon : c.overdueNextDay;
            const QString when = now == noon ? QStringLiteral(" at noon") : QStringLiteral(" the next day");
            EXPECT_EQ(shown["highlighted"], overdue) << c.name << when.toStdString();
            EXPECT_TRUE(shown["details"].toString().contains(overdue ? QStringLiteral(" · Overdue ")
                                                                     : QStringLiteral(" · Due ")))
                << c.name << when.toStdString() << ": " << shown["details"].toString().toStdString();
        }
    }
}

TEST_F(TrackingScreenModelTest, LabelsOfTypesAndStates)
{
    // One function labels both the types of movements and the states of copies, and keeps near
    // ones apart: "reacquired" is "Back on your shelf", "active" is "On your shelf".
    const QList<std::pair<QString, QString>> cases = {
        {"loaned", "On loan"},  {"sold", "Sold"},          {"gifted", "Given away"},         {"donated", "Donated"},
        {"lost", "Lost"},       {"reacquired", "Back on your shelf"}, {"active", "On your shelf"},
        {"borrowed", "Borrowed"}, {"", ""}};
    for (const auto &[name, label] : cases)
        EXPECT_EQ(TrackingScreenModel::label(name), label) << name.toStdString();
}

TEST_F(TrackingScreenModelTest, CurrentLoansOnlyUntilTheChipIsCleared)
{
    // A loan without a due date is still a current loan, while the lost copy is away but not lent,
    // so the filter hides it.
    const Book lent = lend(QStringLiteral("Lent"), std::nullopt);
    const Book lost = dispose(QStringLiteral("Lost"), OwnershipState::lost);
    open(true);
    EXPECT_TRUE(model.loansOnly());
    EXPECT_EQ(keys(), QStringList{lent.uuid});
    model.clearCurrentLoans();
    EXPECT_FALSE(model.loansOnly());
    // The flag changes at once, but the rows come with the next load, so the full list has to be
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return loaded() && keys() == (QStringList{lent.uuid, lost.uuid}); }));
}

TEST_F(TrackingScreenModelTest, EmptyStatesOfEachMode)
{
    open();
    // The library has no movement at all yet, which is a different empty state from having a
    // history with nothing away.
    EXPECT_EQ(model.emptyState(), QStringLiteral("away-library"));
    model.showHistory();
    ASSERT_TRUE(waitUntil([&] { return loaded(); }));
    EXPECT_EQ(model.emptyState(), QStringLiteral("history"));

    // A gift that came back leaves two movements and no copy away. Waiting for the count of 2 in
    // the chip makes sure that the model has seen both before the empty state is read.
    const Book book = dispose(QStringLiteral("Gift"), OwnershipState::gifted);
    runTask(movements()->reacquire(book.uuid));
    model.showAway();
    ASSERT_TRUE(waitUntil([&] { return loaded() && model.historyChip() == QStringLiteral("Movement history (2)"); }));
    EXPECT_EQ(model.emptyState(), QStringLiteral("away-history"));
    // With the loans filter on, the empty list reports "away-library" again, although the history
    // still has its two events.
    model.setCurrentLoansOnly(true);
    ASSERT_TRUE(waitUntil([&] { return loaded(); }));
    EXPECT_EQ(model.emptyState(), QStringLiteral("away-library"));
}

TEST_F(TrackingScreenModelTest, AnEventOfARemovedCopyCannotBeOpened)
{
    const Book book = dispose(QStringLiteral("Gone"), OwnershipState::donated);
    // Marks the copy as deleted but leaves its movement in place, and does so before open(), so
    // that the first load already sees it.
    sql("UPDATE books SET deleted = 1");
    open();
    model.showHistory();
    ASSERT_TRUE(waitUntil([&] { return loaded() && model.rows().size() == 1; }));
    const QVariantMap event = model.rows().first().toMap();
    EXPECT_EQ(event["title"], QStringLiteral("Removed copy"));
    EXPECT_EQ(event["openable"], false);
    // openRow() has to refuse by itself, not just rely on a disabled row, so it is called
    // directly; the navigator must stay unvisited.
    model.openRow(event["key"].toString());
    EXPECT_TRUE(context->navigator.visited.isEmpty());
}

TEST_F(TrackingScreenModelTest, AWrongTypedFieldOfAServerRecordReadsAsAbsent)
{
    const Book book = lend(QStringLiteral("Odd"), kTrackingNow - kTrackingDay);
    // Makes the due date a string, the destination a number and the amount an object with a
    // numeric amount. The inner json() is needed, as json_set would otherwise store that text as a
    // string instead of an object.
    sql(R"(UPDATE book_movements SET record = json_set(record, '$.dueAt', 'soon', '$.destination', 7,
           '$.amount', json('{"amount": 5}')))");
    open();
    const QVariantMap odd = row(book.uuid);
    // The loan was a day overdue before the change. With an unreadable due date it counts as
    // having none, so there is neither highlight nor date, while the copy stays on loan and can
    // still be returned.
    EXPECT_EQ(odd["highlighted"], false);
    EXPECT_FALSE(odd["details"].toString().contains(QStringLiteral("Due")));
    EXPECT_EQ(odd["buttonLabel"], QStringLiteral("Mark returned"));
}

TEST_F(TrackingScreenModelTest, RestoringBringsCopiesBack)
{
    const Book lent = lend(QStringLiteral("Lent"), kTrackingNow - kTrackingDay);
    const Book sold = dispose(QStringLiteral("Sold"), OwnershipState::sold);
    open();
    // The same call ends a loan and brings back a sold copy. Each success asks for one sync, hence
    // the 2 below.
    runTask(model._restore(lent.uuid));
    runTask(model._restore(sold.uuid));
    ASSERT_TRUE(waitUntil([&] { return loaded() && keys().isEmpty(); }));
    EXPECT_EQ(model.errorText(), QString());
    EXPECT_EQ(*fixture.syncTriggers, 2);
    const QList<BookMovement> history = runTask(movements()->forBook(sold.uuid));
    // The newest movement comes first: bringing a copy back adds a "reacquired" event after the
    // sale and does not remove the sale.
    EXPECT_EQ(history.first().type(), QStringLiteral("reacquired"));
}

TEST_F(TrackingScreenModelTest, ALoanWithoutItsSingleRecordAsksForSync)
{
    const Book book = lend(QStringLiteral("Twice"), std::nullopt);
    // Copies the loan under a second event id, so that the copy has two open loan records and it
    // is unclear which one a return would close. The id inside the record is changed along with
    // the column, to keep the two alike.
    sql("INSERT INTO book_movements(event_id, uuid, revision, record) SELECT 'second', uuid, 0, "
        "json_set(record, '$.id', 'second') FROM book_movements");
    open();
    EXPECT_EQ(row(book.uuid)["buttonLabel"], QStringLiteral("Mark returned"));
    runTask(model._restore(book.uuid));
    // The restore is refused with a message and leaves nothing behind: the row is no longer saving
    // and no sync was started.
    EXPECT_EQ(model.errorText(), QStringLiteral("Sync to recover the open loan record before returning it."));
    EXPECT_FALSE(model.isSaving(book.uuid));
    EXPECT_EQ(*fixture.syncTriggers, 0);
}

TEST_F(TrackingScreenModelTest, SeveralCopiesSaveAtOnceAndStayBusyThroughUpdates)
{
    const Book one = dispose(QStringLiteral("One"), OwnershipState::sold);
    const Book two = dispose(QStringLiteral("Two"), OwnershipState::lost);
    open();
    // With the database held, neither write can end, so both copies are seen saving at the same
    // time.
    holdDatabase();
    model.restore(one.uuid);
    model.restore(two.uuid);
    model.restore(one.uuid); // ignored while saving
    EXPECT_EQ(row(one.uuid)["buttonLabel"], QStringLiteral("Saving…"));
    EXPECT_EQ(row(two.uuid)["saving"], true);
    m_hold.release();
    ASSERT_TRUE(waitUntil([&] { return loaded() && keys().isEmpty(); }));
    // Two syncs for three calls: the repeated restore of the first copy did not start a second
    // write.
    EXPECT_EQ(*fixture.syncTriggers, 2);
    EXPECT_EQ(model.errorText(), QString());
}

TEST_F(TrackingScreenModelTest, ALibrarySwitchResetsTheScreen)
{
    const Book sold = dispose(QStringLiteral("Sold"), OwnershipState::sold);
    open();
    model.showHistory();
    ASSERT_TRUE(waitUntil([&] { return loaded() && model.history(); }));
    model.showAway();
    ASSERT_TRUE(waitUntil([&] { return loaded(); }));
    // Holds the library that is open now, so that the restore is still under way when the screen
    // moves to the other library.
    holdDatabase();
    // Keeps the old database at hand, since after the switch the facet's database() gives the new
    // one and the old one still has to be drained.
    const std::shared_ptr<AppDatabase> local = fixture.registry->facet<LibraryFacet>().database();
    const int syncsBefore = *fixture.syncTriggers;
    model.restore(sold.uuid);
    ASSERT_TRUE(model.isSaving(sold.uuid));
    fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    m_hold.release();
    // The restore's write on the library left behind has ended, and what
    // its end would have done on the new one has reached it.
    ASSERT_TRUE(test::drainDatabase(*local));
    ASSERT_TRUE(test::drainDatabase(*fixture.registry->facet<LibraryFacet>().database()));
    // The count from before the restore is the reference: a write that ends after the switch must
    // not act on the new library, neither by a sync nor by an error or a busy row.
    EXPECT_EQ(*fixture.syncTriggers, syncsBefore) << "the late end starts no sync";
    EXPECT_FALSE(model.isSaving(sold.uuid));
    EXPECT_FALSE(model.history());
    EXPECT_EQ(model.page(), 0);
    EXPECT_EQ(model.errorText(), QString());
    // The sale stayed in the old library, so the new one shows the empty state of a library
    // without movements.
    ASSERT_TRUE(waitUntil([&] { return loaded() && model.emptyState() == QStringLiteral("away-library"); }));
}

TEST_F(TrackingScreenModelTest, AFailedFeedOffersRetry)
{
    // The record is not valid JSON, so loading the history fails. The test sets the context itself
    // instead of calling open(), which would wait for a successful load.
    sql("INSERT INTO book_movements(event_id, uuid, revision, record) VALUES('bad', 'x', 0, '{broken')");
    model.setContext(&context->context);
    model.showHistory();
    ASSERT_TRUE(waitUntil([&] { return model.body() == QStringLiteral("failed"); }));
    // Removes the cause first; reload() then has to lead out of the failed state.
    sql("DELETE FROM book_movements");
    model.reload();
    ASSERT_TRUE(waitUntil([&] { return loaded(); }));
}

} // namespace
// A loaned copy of mebibyte texts, lent with a destination and notes as
// long: both modes show the start of each and lay out no whole one.
TEST_F(TrackingScreenModelTest, LongTextsOfACopyAndItsLoanAreShownCut)
{
    // Writes the copy and its loan straight to the library and returns the full texts, with which
    // the shown starts are compared.
    const test::LongTextCopy copy =
        test::sql(*fixture.registry->facet<LibraryFacet>().database(), test::writeLongTextCopy);
    open();
    QVariantMap away = row(copy.book.uuid);
    // Stops here if the row is missing, since the checks below would otherwise compare empty
    // texts.
    ASSERT_FALSE(away.isEmpty());
    EXPECT_TRUE(test::showsStartOf(away[QStringLiteral("title")].toString(), copy.book.title, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(away[QStringLiteral("details")].toString(), copy.destination, kShownLineLength));
    // Looks through all texts the model shows, not just the two checked above; where names the
    // longest one if the limit is exceeded.
    test::LongestText longest = test::longestShownText(model);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();

    model.showHistory();
    ASSERT_TRUE(waitUntil([&] { return loaded() && !row(QStringLiteral("long-text-loan")).isEmpty(); }));
    const QVariantMap history = row(QStringLiteral("long-text-loan"));
    EXPECT_TRUE(test::showsStartOf(history[QStringLiteral("title")].toString(), copy.book.title, kShownLineLength));
    // Notes have a cut length of their own, kShownTextLength, while titles and details are cut as
    // single lines.
    EXPECT_TRUE(test::showsStartOf(history[QStringLiteral("notes")].toString(), copy.loanNotes, kShownTextLength));
    longest = test::longestShownText(model);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
}

} // namespace veltrane
