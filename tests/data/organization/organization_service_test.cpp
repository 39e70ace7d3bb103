/*
 * Runs the organization service and its undo service against a fixture database and checks stored
 * details, timestamps and queued sync patches after each step. An assign turns an action into a
 * patch, may be guarded by an earlier preview, and may be recorded under a receipt. Undo later
 * reads that receipt, compares the recorded values with the live ones and restores the fields that
 * still match. A receipt therefore has to be begun before the assigns that name it, and once a run
 * has finished it, it takes no further copies.
 */
#include "data/organization/organization_service.h"
#include "data/organization/organization_undo_service.h"

#include "data/books/repository_fixture.h"
#include "support/failure.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

using namespace veltrane;

using veltrane::test::runTask;

namespace {

using FieldOp = OrganizationFieldOperation;
using TagOp = OrganizationTagOperation;

// Failures are compared by their full text, so rewording one of these messages in the services
// breaks the tests that expect it.
const QString kChangedElsewhere = QStringLiteral("Organization changed elsewhere. Reopen the editor.");
const QString kLibraryChanged = QStringLiteral("The active library changed.");
const QString kReceiptEnded = QStringLiteral("This organization operation has ended. Create a new preview.");

// Leaves the operations at their defaults, which set both texts and replace the tags. A blank text
// given here therefore clears the field instead of leaving it alone.
Organization orgSetAll(const QString &shelf, const QString &location, const QStringList &tags)
{
    return Organization(shelf, location, tags);
}

// Both texts are preserved, so the resulting patch can name nothing but the tags.
Organization orgTagsOnly(const QStringList &tags, TagOp op)
{
    return Organization({}, {}, tags, FieldOp::preserve, FieldOp::preserve, op);
}

Organization orgShelfOnly(const QString &shelf)
{
    return Organization(shelf, {}, {}, FieldOp::set, FieldOp::preserve, TagOp::preserve);
}

// One copy's stored state as far as an organize or undo can touch it.
struct OrgCopyState {
    // Merged view of the copy as BookSyncStore reports it, not the raw extension record.
    Json details;
    qint64 updatedAt = 0;
    // Queued patches joined in sequence order, one per line, so an added, dropped or reordered
    // entry makes two states differ.
    std::string outbox;

    // Compares the timestamp and the outbox as well as the details, so "nothing was written" also
    // means that no row was touched and nothing was queued.
    bool operator==(const OrgCopyState &) const = default;
};

// Puts both services on the fixture's database and wraps their tasks in blocking helpers. The undo
// service reads time through a lambda over `clock`, so a test moves time by changing that field;
// `clock` is declared before `undo` so that it is initialized before the lambda can be called.
class OrganizationServiceTest : public veltrane::test::RepositoryFixture {
protected:
    OrganizationService service{*db};
    // Microseconds since the epoch; the history test divides by 1000 to compare it with a
    // millisecond value. It stands still until a test advances it.
    qint64 clock = 1'700'000'000'000'000;
    OrganizationUndoService undo{*db, [this] { return clock; }};

    // Returns the uuid alone, since the tests read the copy again after each change. Empty
    // extensions skip the extra write.
    QString addCopy(const QString &title, const Json &extensions = Json::object())
    {
        const Book book = add(title);
        if (!extensions.empty())
            setExtensions(book.uuid, extensions);
        return book.uuid;
    }
    Json details(const QString &uuid)
    {
        return sql([uuid](Connection &c) { return BookSyncStore::details(c, uuid); });
    }
    // An absent key and a stored null both come back as null, so a null result does not tell which
    // of the two the details hold.
    Json value(const QString &uuid, const char *key)
    {
        const Json d = details(uuid);
        return d.contains(key) ? d[key] : Json(nullptr);
    }
    OrgCopyState state(const QString &uuid)
    {
        return sql([uuid](Connection &c) {
            OrgCopyState s;
            s.details = BookSyncStore::details(c, uuid);
            // The row lookup is dereferenced directly, so the uuid must belong to an existing
            // book.
            s.updatedAt = BooksTable::getByUuid(c, uuid)->updatedAt;
            Statement q = c.query("SELECT patch FROM sync_outbox WHERE uuid = ? ORDER BY sequence", uuid);
            while (q.step())
                s.outbox += q.utf8(0) + "\n";
            return s;
        });
    }
    // An edit made elsewhere (another screen, a synced change).
    void editElsewhere(const QString &uuid, const char *patch)
    {
        // Goes through the repository and not the organization service, so no preview is checked
        // and no receipt learns of the edit.
        runTask(repo.applyPatch(uuid, Json::parse(patch)));
    }
    // True means the copy was changed. False covers both an action that would change nothing and a
    // copy already handled under the given receipt; refusals are thrown as StateError.
    bool assign(const QString &uuid, const Organization &organization, std::optional<Json> expected = std::nullopt,
                OrganizationAssignOptions options = {})
    {
        return runTask(service.assign(uuid, organization, std::move(expected), std::move(options)));
    }
    QString assignFailure(const QString &uuid, const Organization &organization,
                          std::optional<Json> expected = std::nullopt, OrganizationAssignOptions options = {})
    {
        // The arguments are moved inside the lambda, so it is good for one call only.
        return veltrane::test::failureOf<StateError>([&] { assign(uuid, organization, std::move(expected), std::move(options)); });
    }
    QString begin() { return runTask(undo.begin()).id; }
    Json record(const QString &receiptId)
    {
        return sql([receiptId](Connection &c) { return OrganizationUndoService::_read(c, receiptId).value(); });
    }
    // Sorted by id and not by age, which lets the result be compared directly with a sorted list
    // of ids.
    QStringList receiptIds()
    {
        return sql([](Connection &c) {
            QStringList ids;
            Statement s = c.query("SELECT id FROM organization_receipts ORDER BY id");
            while (s.step())
                ids << s.text(0);
            return ids;
        });
    }
    // Without a check the run proceeds with no question about the active library.
    OrganizationUndoResult process(const QString &receiptId, OrganizationUndoService::ActiveCheck isActive = {})
    {
        return runTask(undo._process(receiptId, std::move(isActive)));
    }
};

TEST_F(OrganizationServiceTest, AssignWritesThePatchThroughTheRepository)
{
    const QString uuid = addCopy("Dune");
    EXPECT_TRUE(assign(uuid, orgSetAll(" Fiction ", "Den", {"sf", "classic"})));
    const Json d = details(uuid);
    EXPECT_EQ(d["shelfName"], "Fiction");
    EXPECT_EQ(d["physicalLocation"], "Den");
    EXPECT_EQ(d["tags"], Json::parse(R"(["sf","classic"])"));
    // The extension record and the last outbox entry are checked separately from the details: the
    // trimmed "Fiction" has to be stored locally and also queued for sync.
    const Json ext = *extensions(uuid);
    EXPECT_EQ(ext["shelfName"], "Fiction");
    const Json queued = outbox().back().patch;
    EXPECT_EQ(queued["shelfName"], "Fiction");
    EXPECT_EQ(queued["tags"], Json::parse(R"(["sf","classic"])"));

    // The same action again changes nothing and writes nothing.
    const OrgCopyState before = state(uuid);
    // "Fiction" without blanks equals what " Fiction " stored, because the comparison uses the
    // cleaned value.
    EXPECT_FALSE(assign(uuid, orgSetAll("Fiction", "Den", {"sf", "classic"})));
    EXPECT_EQ(state(uuid), before);

    // Blanks under set clear the shelf.
    EXPECT_TRUE(assign(uuid, orgShelfOnly("   ")));
    EXPECT_TRUE(value(uuid, "shelfName").is_null());
    EXPECT_EQ(value(uuid, "physicalLocation"), "Den");
}

TEST_F(OrganizationServiceTest, PreviewGuardsAgainstChangesMadeElsewhere)
{
    const QString uuid = addCopy("Dune", Json::parse(R"({"shelfName":"Hall","tags":["a"]})"));
    // This snapshot stays fixed with shelf "Hall" and tags ["a"] while the copy changes below;
    // each later assign is judged against it.
    const Json preview = details(uuid);

    editElsewhere(uuid, R"({"shelfName":"Den"})");
    const OrgCopyState edited = state(uuid);
    // Preview "Hall", current "Den" and wanted "Attic" are three different values, so writing
    // would overwrite an edit the user never saw.
    EXPECT_EQ(assignFailure(uuid, orgShelfOnly("Attic"), preview), kChangedElsewhere);
    EXPECT_EQ(state(uuid), edited);
    // Already the value the action writes: no conflict, nothing to change.
    EXPECT_FALSE(assign(uuid, orgShelfOnly("Den"), preview));

    editElsewhere(uuid, R"({"tags":["a","b"]})");
    EXPECT_FALSE(assign(uuid, orgTagsOnly({"a", "b"}, TagOp::replace), preview));
    // append and remove depend on the tags the preview saw.
    EXPECT_EQ(assignFailure(uuid, orgTagsOnly({"b"}, TagOp::append), preview), kChangedElsewhere);
    // Appending "b" or removing "c" would leave the current ["a","b"] as it is, yet both are
    // refused. For these operations the preview's tags must match the current ones, even if the
    // outcome would equal the current value.
    EXPECT_EQ(assignFailure(uuid, orgTagsOnly({"c"}, TagOp::remove), preview), kChangedElsewhere);
    // A field the action leaves alone is not checked.
    EXPECT_TRUE(assign(uuid, Organization({}, QStringLiteral("Box 3"), {}, FieldOp::preserve, FieldOp::set,
                                          TagOp::preserve),
                       preview));

    // A preview without a shelf and a current empty shelf name are the same.
    const QString blank = addCopy("Emma", Json::parse(R"({"shelfName":""})"));
    // The empty object stands for a preview with no shelf. It matches the stored "" because both
    // reduce to null, so the assign goes ahead.
    EXPECT_TRUE(assign(blank, orgShelfOnly("Hall"), Json::object()));
    EXPECT_EQ(value(blank, "shelfName"), "Hall");
}

TEST_F(OrganizationServiceTest, RefusesRemovedCopiesAndAnInactiveLibrary)
{
    const QString uuid = addCopy("Dune");
    // The row stays in the table with its deleted flag set. The service answers for it exactly as
    // for a uuid that was never there.
    const Book removed = setColumns(add("Emma"), "deleted = 1");
    EXPECT_EQ(assignFailure(removed.uuid, orgShelfOnly("Hall")), "This copy was removed.");
    EXPECT_EQ(assignFailure(QStringLiteral("no-such-copy"), orgShelfOnly("Hall")), "This copy was removed.");

    const OrgCopyState before = state(uuid);
    // The options hold the activity check first and the receipt id second. A check that is false
    // at once stops the assign before anything changes.
    EXPECT_EQ(assignFailure(uuid, orgShelfOnly("Hall"), std::nullopt, {[] { return false; }, {}}), kLibraryChanged);
    EXPECT_EQ(state(uuid), before);

    // Turning false after the write rolls the write back, receipt entry too.
    const QString receipt = begin();
    int asked = 0;
    bool onInterfaceThread = true;
    // Answers true on the first call and false afterwards, which places the library switch between
    // the check before the write and the one after it. The thread flag is combined with its
    // earlier value, so a single call on a wrong thread leaves it false.
    const auto activeOnce = [&] {
        onInterfaceThread = onInterfaceThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        return ++asked == 1;
    };
    EXPECT_EQ(assignFailure(uuid, orgShelfOnly("Hall"), std::nullopt, {activeOnce, receipt}), kLibraryChanged);
    // Exactly two questions are expected, one on each side of the write; a further call or a
    // missing one would shift the moment at which the switch is seen.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(onInterfaceThread);
    EXPECT_EQ(state(uuid), before);
    // The receipt entry shares the transaction with the copy's change. If it survived the
    // rollback, a retry under this receipt would take the copy as already handled.
    EXPECT_TRUE(record(receipt)["copies"].empty());
}

TEST_F(OrganizationServiceTest, ReceiptRecordsEveryHandledCopy)
{
    const QString changed = addCopy("Dune", Json::parse(R"({"shelfName":"","physicalLocation":"Den"})"));
    // Shelf and location already match the action below, but the tags do not, so this copy still
    // counts as changed.
    const QString same = addCopy("Emma", Json::parse(R"({"shelfName":"Hall","physicalLocation":"Den"})"));
    const QString receipt = begin();
    const Organization action(QStringLiteral("Hall"), QStringLiteral("Den"), {"new"});

    EXPECT_TRUE(assign(changed, action, std::nullopt, {{}, receipt}));
    EXPECT_TRUE(assign(same, action, std::nullopt, {{}, receipt}));
    const Organization nothing(QStringLiteral("Hall"), QStringLiteral("Den"), {"new"});
    const QString untouched = addCopy("Ulysses", Json::parse(R"({"shelfName":"Hall","physicalLocation":"Den",
                                                                "tags":["new"]})"));
    // Nothing differs, so the result is false, yet the copy still gets an entry with empty fields.
    // Undo later counts such a copy as unchanged.
    EXPECT_FALSE(assign(untouched, nothing, std::nullopt, {{}, receipt}));

    const Json copies = record(receipt)["copies"];
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies.begin().key(), toStd(changed)); // in capture order
    // Only fields whose value changes are recorded, so the location, already "Den", is missing.
    // Values are kept in canonical form: the stored "" appears as null and the absent tags as [].
    EXPECT_EQ(dumpJson(copies[toStd(changed)]["fields"]),
              R"({"shelfName":{"before":null,"after":"Hall","status":"pending"},)"
              R"("tags":{"before":[],"after":["new"],"status":"pending"}})");
    EXPECT_EQ(copies[toStd(changed)]["title"], "Dune");
    EXPECT_TRUE(copies[toStd(changed)]["copyNumber"].is_number_integer());
    EXPECT_EQ(dumpJson(copies[toStd(untouched)]["fields"]), "{}");
    EXPECT_EQ(copies[toStd(untouched)]["done"], false);

    // Handled once under a receipt, a copy is not written again under it.
    editElsewhere(changed, R"({"shelfName":"Den"})");
    // The action would write "Hall" over "Den", but the entry from the first assign makes this a
    // quiet no-op and not a failure. Repeating a batch under one receipt therefore cannot
    // overwrite an edit made in between.
    EXPECT_FALSE(assign(changed, action, std::nullopt, {{}, receipt}));
    EXPECT_EQ(value(changed, "shelfName"), "Den");

    // A finished or unknown receipt refuses further copies.
    process(receipt);
    const QString late = addCopy("Late");
    // Both a finished receipt and an id that does not exist give the same message, and the copy is
    // left unwritten.
    EXPECT_EQ(assignFailure(late, action, std::nullopt, {{}, receipt}), kReceiptEnded);
    EXPECT_EQ(assignFailure(late, action, std::nullopt, {{}, QStringLiteral("gone")}), kReceiptEnded);
    EXPECT_TRUE(value(late, "shelfName").is_null());
}

TEST_F(OrganizationServiceTest, TwentyNewestReceiptsAreKeptTiesByGreaterId)
{
    QStringList made;
    for (int i = 0; i < 20; ++i) {
        made << begin();
        clock += 1;
    }
    // The first twenty receipts lie one microsecond apart, at offsets 0 to 19. This one, at offset
    // 20, makes twenty-one, so the one at offset 0 has to go.
    made << begin();
    QStringList kept = receiptIds();
    EXPECT_EQ(kept.size(), 20);
    EXPECT_FALSE(kept.contains(made.first()));

    // Every receipt made at one instant: the smallest id goes first.
    clock += 10;
    // These twenty share one later instant, so between them they push out the twenty receipts kept
    // from before.
    QStringList sameInstant;
    for (int i = 0; i < 20; ++i)
        sameInstant << begin();
    std::sort(sameInstant.begin(), sameInstant.end());
    EXPECT_EQ(receiptIds(), sameInstant);
    const QString newest = begin();
    kept = receiptIds();
    EXPECT_EQ(kept.size(), 20);
    // With equal times only the id decides, and a new receipt's id need not be the greatest. The
    // newest may thus be the one dropped, which is why the minimum is taken over both.
    const QString smallest = std::min(sameInstant.first(), newest);
    EXPECT_FALSE(kept.contains(smallest));
    EXPECT_TRUE(kept.contains(newest) || newest == smallest);
}

TEST_F(OrganizationServiceTest, UndoRestoresOnlyFieldsThatStillMatch)
{
    const QString conflicted = addCopy("Dune");
    const QString removed = addCopy("Emma");
    // Already holds what the action writes, so its receipt entry will have no fields.
    const QString unchanged = addCopy("Ulysses", Json::parse(R"({"shelfName":"Hall","tags":["new"]})"));
    const QString receipt = begin();
    const Organization action(QStringLiteral("Hall"), {}, {"new"}, FieldOp::set, FieldOp::preserve, TagOp::replace);
    for (const QString &uuid : {conflicted, removed, unchanged})
        assign(uuid, action, std::nullopt, {{}, receipt});

    // From here the first copy differs from the receipt in its shelf only; its tags are still the
    // applied ["new"].
    editElsewhere(conflicted, R"({"shelfName":"Den"})");
    runTask(repo.applyPatch(removed, Json::parse(R"({"deleted":true})")));

    // The review sees the same as the run will do.
    OrganizationInspectionPage page = runTask(undo.inspect(receipt, 0));
    // The third copy has an entry but no changed fields, so the inspection neither counts nor
    // lists it.
    EXPECT_EQ(page.copyCount, 2);
    ASSERT_EQ(page.copies.size(), 2);
    EXPECT_EQ(page.copies[0].title, "Dune");
    ASSERT_EQ(page.copies[0].fields.size(), 2);
    EXPECT_EQ(page.copies[0].fields[0].key, "shelfName");
    EXPECT_EQ(page.copies[0].fields[0].status, "skipped");
    EXPECT_EQ(page.copies[0].fields[0].note, "A later edit changed this field.");
    EXPECT_TRUE(page.copies[0].fields[0].before.is_null());
    EXPECT_EQ(page.copies[0].fields[0].applied, "Hall");
    // A field reports three values: what it held before the action, what the action applied, and
    // what is there now. It can be restored when the last two agree, so "Hall" against "Den" is
    // skipped.
    EXPECT_EQ(page.copies[0].fields[0].current, "Den");
    EXPECT_EQ(page.copies[0].fields[1].status, "restorable");
    EXPECT_EQ(page.copies[0].fields[1].note, "Still matches the applied change.");
    EXPECT_EQ(page.copies[1].fields[0].status, "skipped");
    EXPECT_EQ(page.copies[1].fields[0].note, "This copy was removed or is missing.");

    const OrganizationUndoResult result = process(receipt);
    // The numbers add up to four for three copies. "Dune" counts as restored for its tags and also
    // as skipped for its shelf, "Emma" is skipped, and "Ulysses" is unchanged.
    EXPECT_EQ(result.description(), "1 copies restored; 1 unchanged; 2 with skipped fields; 0 failed.");
    EXPECT_EQ(value(conflicted, "shelfName"), "Den");
    EXPECT_EQ(value(conflicted, "tags"), Json::array()); // from no tags back to the empty list
    EXPECT_NE(state(conflicted).outbox.find(R"("tags":[])"), std::string::npos); // queued for sync

    const Json fields = record(receipt)["copies"][toStd(conflicted)]["fields"];
    // A conflict is a final answer like a restore: neither field is left pending, so the receipt
    // can be finished.
    EXPECT_EQ(fields["shelfName"]["status"], "conflicted");
    EXPECT_EQ(fields["tags"]["status"], "restored");
    EXPECT_EQ(record(receipt)["finished"], true);

    page = runTask(undo.inspect(receipt, 0));
    // After the run the stored status is reported in place of a fresh comparison with the live
    // value, hence "conflicted" where the earlier page said "skipped".
    EXPECT_EQ(page.copies[1].fields[0].status, "conflicted");
    EXPECT_EQ(page.copies[1].fields[0].note, "This field was already reviewed.");

    // Finished: gone from the history, and a second run does nothing.
    EXPECT_TRUE(runTask(undo.history()).isEmpty());
    // A run on a finished receipt returns zero counts; it does not repeat the earlier totals.
    EXPECT_EQ(process(receipt), OrganizationUndoResult{});
}

TEST_F(OrganizationServiceTest, HistoryListsReceiptsWithCopiesLeftToUndo)
{
    const QString uuid = addCopy("Dune", Json::parse(R"({"shelfName":"Hall"})"));
    const QString nothingChanged = begin();
    // The shelf is already "Hall", so this receipt holds an entry without fields and has nothing
    // to undo. It must not show up in the history.
    assign(uuid, orgShelfOnly("Hall"), std::nullopt, {{}, nothingChanged});
    clock += 5;
    const QString older = begin();
    assign(uuid, orgShelfOnly("Den"), std::nullopt, {{}, older});
    clock += 5;
    const QString newer = begin();
    assign(uuid, orgShelfOnly("Attic"), std::nullopt, {{}, newer});

    const QList<OrganizationHistory> history = runTask(undo.history());
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0].id, newer);
    // The older receipt stays listed although the newer one has since replaced its "Den" with
    // "Attic". The history counts copies not yet processed and does not test whether their fields
    // could still be restored.
    EXPECT_EQ(history[1].id, older);
    EXPECT_EQ(history[0].openCopies, 1);
    // The clock has not moved since the newest receipt was begun, so its creation time is the
    // current value cut down to milliseconds.
    EXPECT_EQ(history[0].createdAt.toMSecsSinceEpoch(), clock / 1000);
    EXPECT_EQ(history[0].createdAt.timeSpec(), Qt::UTC);

    // No copy with fields: counts 0 copies, and an unknown id is an empty page.
    EXPECT_EQ(runTask(undo.inspect(nothingChanged, 0)).copyCount, 0);
    const OrganizationInspectionPage unknown = runTask(undo.inspect(QStringLiteral("gone"), 0));
    // The missing creation time is what tells an unknown receipt from a known one with nothing to
    // show. A negative offset, by contrast, is refused as an argument error.
    EXPECT_FALSE(unknown.createdAt.has_value());
    EXPECT_EQ(process(QStringLiteral("gone")), OrganizationUndoResult{});
    EXPECT_EQ(veltrane::test::failureOf<ArgumentError>([&] { runTask(undo.inspect(newer, -1)); }), "Invalid inspection page.");
}

TEST_F(OrganizationServiceTest, InspectionPagesHoldTwentyCopies)
{
    const QString receipt = begin();
    for (int i = 0; i < 45; ++i)
        assign(addCopy(QStringLiteral("Copy %1").arg(i)), orgShelfOnly("Hall"), std::nullopt, {{}, receipt});
    QList<int> sizes;
    for (int offset : {0, 20, 40, 60}) {
        const OrganizationInspectionPage page = runTask(undo.inspect(receipt, offset));
        // The count covers the whole receipt and not the page, so it stays 45 even at offset 60,
        // where the page is empty.
        EXPECT_EQ(page.copyCount, 45);
        EXPECT_TRUE(page.createdAt.has_value());
        sizes << int(page.copies.size());
    }
    EXPECT_EQ(sizes, QList<int>({20, 20, 5, 0}));
    // Offsets count copies from zero in the order they were assigned, so the second page starts
    // with "Copy 20".
    EXPECT_EQ(runTask(undo.inspect(receipt, 20)).copies.first().title, "Copy 20");
}

TEST_F(OrganizationServiceTest, CopyFailingHalfWayThroughItsUndoLeavesNothingOfItself)
{
    const QString first = addCopy("Dune");
    const QString failing = addCopy("Emma");
    const QString last = addCopy("Ulysses");
    const QString receipt = begin();
    for (const QString &uuid : {first, failing, last})
        assign(uuid, orgSetAll("Hall", "Den", {"a"}), std::nullopt, {{}, receipt});
    const OrgCopyState before = state(failing);

    // The copy's row and extension record are written, then its outbox
    // entry fails.
    const std::string uuid = toStd(failing);
    // The trigger covers inserts and updates, so the failure strikes whichever way the outbox
    // entry is written, and its WHEN clause confines it to one copy. Temporary triggers belong to
    // their connection, so it has to be created on the one the undo writes with.
    sql([uuid](Connection &c) {
        for (const char *event : {"INSERT", "UPDATE"}) {
            c.exec(std::string("CREATE TEMP TRIGGER fail_outbox_") + event + " BEFORE " + event +
                   " ON sync_outbox WHEN NEW.uuid = '" + uuid + "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
        }
    });
    // The counts are restored, unchanged, skipped and failed. The copy after the failing one is
    // still restored, so one copy's failure does not end the run.
    EXPECT_EQ(process(receipt), (OrganizationUndoResult{2, 0, 0, 1}));
    EXPECT_EQ(state(failing), before);
    EXPECT_TRUE(value(first, "shelfName").is_null());
    EXPECT_TRUE(value(last, "shelfName").is_null());
    Json copies = record(receipt)["copies"];
    // The failed copy keeps its pending fields and holds the receipt open, which is what makes a
    // retry possible.
    EXPECT_EQ(copies[uuid]["done"], false);
    EXPECT_EQ(copies[uuid]["fields"]["shelfName"]["status"], "pending");
    EXPECT_EQ(record(receipt)["finished"], false);
    const QList<OrganizationHistory> history = runTask(undo.history());
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0].openCopies, 1);

    // A later run tries the failed copy again and skips the done ones.
    sql([](Connection &c) { c.exec("DROP TRIGGER fail_outbox_INSERT; DROP TRIGGER fail_outbox_UPDATE;"); });
    // Only the retried copy is counted; the two restored by the earlier run do not appear again.
    EXPECT_EQ(process(receipt), (OrganizationUndoResult{1, 0, 0, 0}));
    EXPECT_TRUE(value(failing, "shelfName").is_null());
    EXPECT_EQ(record(receipt)["finished"], true);
}

TEST_F(OrganizationServiceTest, UndoStopsWholeWhenTheLibraryChanges)
{
    const QString first = addCopy("Dune");
    const QString second = addCopy("Emma");
    const QString receipt = begin();
    for (const QString &uuid : {first, second})
        assign(uuid, orgShelfOnly("Hall"), std::nullopt, {{}, receipt});
    const Json recordBefore = record(receipt);

    // The library changes once the run has begun.
    bool active = true;
    bool onInterfaceThread = true;
    // Hands back the old value and stores false, so the first answer is true and later ones are
    // false.
    const auto switchAfterFirstAnswer = [&] {
        onInterfaceThread = onInterfaceThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        return std::exchange(active, false);
    };
    EXPECT_EQ(veltrane::test::failureOf<StateError>([&] { process(receipt, switchAfterFirstAnswer); }),
              kLibraryChanged);
    EXPECT_TRUE(onInterfaceThread);
    // Unlike a failure in a single copy, a library change undoes the whole run, including restores
    // already made and the receipt's own statuses.
    EXPECT_EQ(value(first, "shelfName"), "Hall"); // the first copy's restore is rolled back too
    EXPECT_EQ(record(receipt), recordBefore);
    EXPECT_EQ(veltrane::test::failureOf<StateError>([&] { process(receipt, [] { return false; }); }),
              kLibraryChanged);

    // The check before the record is written decides on its own.
    EXPECT_EQ(veltrane::test::failureOf<StateError>([&] {
                  sql([receipt](Connection &c) {
                      // This form works on a given connection and takes two checks. The first
                      // keeps answering true, so the failure can only come from the second.
                      OrganizationUndoService::_process(c, receipt, [] { return true; }, [] { return false; });
                  });
              }),
              kLibraryChanged);
    EXPECT_EQ(value(second, "shelfName"), "Hall");
    EXPECT_EQ(record(receipt), recordBefore);
    // The three stopped runs left the receipt untouched, so the same id still restores both
    // copies.
    EXPECT_EQ(process(receipt, [] { return true; }), (OrganizationUndoResult{2, 0, 0, 0}));
}

} // namespace

namespace {

// A uuid no JSON path can name still gets its receipt entry, in order.
TEST_F(OrganizationServiceTest, ReceiptTakesCopiesWhoseUuidHoldsAQuote)
{
    BooksCompanion extra;
    // The double quote would end a quoted key in an SQLite JSON path, so the entry has to be found
    // and written without building a path from the uuid.
    extra.uuid = QStringLiteral(R"(odd"uuid)");
    const Book odd = addClean(QStringLiteral("Odd"), BookList::library, extra);
    const QString plain = addCopy("Plain");
    const QString receipt = begin();
    EXPECT_TRUE(assign(odd.uuid, orgShelfOnly("Hall"), std::nullopt, {{}, receipt}));
    EXPECT_TRUE(assign(plain, orgShelfOnly("Hall"), std::nullopt, {{}, receipt}));
    // Recognizing the copy as already handled depends on finding its entry under the quoted key;
    // "Den" must not be written.
    EXPECT_FALSE(assign(odd.uuid, orgShelfOnly("Den"), std::nullopt, {{}, receipt}));

    const Json copies = record(receipt)["copies"];
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies.begin().key(), R"(odd"uuid)");
    EXPECT_EQ(copies[R"(odd"uuid)"]["fields"]["shelfName"]["after"], "Hall");
    EXPECT_EQ(process(receipt), (OrganizationUndoResult{2, 0, 0, 0}));
    EXPECT_TRUE(value(odd.uuid, "shelfName").is_null());
}

} // namespace

namespace {

// The undo run's lean read gives what the copy's details give.
TEST_F(OrganizationServiceTest, LiveValuesAgreeWithTheCopysDetails)
{
    struct Case {
        const char *name;
        const char *extensions; // nullptr: no extension record
        const char *shadow;     // nullptr: no server copy
    };
    // The cases vary which of the two sources exists. The fourth has an explicit null and an empty
    // list over filled server values, to catch a reader that mistakes a cleared field for an
    // absent one.
    const std::vector<Case> cases = {
        {"neither", nullptr, nullptr},
        {"extension only", R"({"shelfName":"Hall","tags":["a","b"],"format":"paperback"})", nullptr},
        {"server copy only", nullptr, R"({"shelfName":"Den","physicalLocation":"Box","tags":["x"]})"},
        {"extension over server copy", R"({"shelfName":null,"tags":[]})",
         R"({"shelfName":"Den","physicalLocation":"Box","tags":["x"]})"},
        {"empty texts", R"({"shelfName":"","physicalLocation":""})", nullptr},
    };
    for (const Case &c : cases) {
        const Book copy = addClean(QString::fromLatin1(c.name));
        if (c.extensions) {
            const std::string text = c.extensions;
            const QString uuid = copy.uuid;
            sql([uuid, text](Connection &conn) {
                // Writes the JSON text straight into the table, so nulls and empty strings reach
                // the reader exactly as given.
                conn.execute("INSERT OR REPLACE INTO book_extensions(uuid, record) VALUES(?, ?)", uuid, text);
            });
        }
        if (c.shadow)
            setShadow(copy.uuid, 1, Json::parse(c.shadow));
        const QString uuid = copy.uuid;
        const std::optional<Json> live =
            sql([uuid](Connection &conn) { return OrganizationUndoService::_liveValues(conn, uuid); });
        // Has to be an ASSERT, because the optional is dereferenced in the loop below.
        ASSERT_TRUE(live.has_value()) << c.name;
        const Json d = details(copy.uuid);
        for (const char *key : {"shelfName", "physicalLocation", "tags"}) {
            // Absent and null are treated as equal on both sides, so the lean read may leave out a
            // key that the details hold as null.
            EXPECT_EQ(live->contains(key) ? (*live)[key] : Json(nullptr), d.contains(key) ? d[key] : Json(nullptr))
                << c.name << " " << key;
        }
    }

    const Book removed = setColumns(add("Removed"), "deleted = 1");
    const QString gone = removed.uuid;
    // No value at all, as opposed to an object without keys, is how the read reports a copy that
    // is deleted or does not exist.
    EXPECT_FALSE(sql([gone](Connection &c) { return OrganizationUndoService::_liveValues(c, gone); }).has_value());
    EXPECT_FALSE(sql([](Connection &c) { return OrganizationUndoService::_liveValues(c, "missing"); }).has_value());
}

} // namespace
