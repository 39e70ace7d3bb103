// The review of this device's other libraries over a real registry: the
// candidates with their marks and issues, imports library by library into
// the open library, the state once an outcome stands, a source that cannot
// be read, and a library switch in the middle of an import.
#include "features/review/library_recovery_screen_model.h"

#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/libraries/library_scope_store.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "support/model_tester.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/fake_screen_context.h"
#include "support/legacy_fixture.h"
#include "support/long_text_copy.h"
#include "support/registry_fixture.h"
#include "support/shown_texts.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// The job's result, waited for on this thread's event loop.
template <typename T>
T finished(QFuture<T> future)
{
    return runTask(toTask(std::move(future)));
}

// The local Dune and the account's book share this ISBN, which is what marks the local copy as
// already in the account; in the test that signs in, their titles differ.
const QString kRecoveryIsbn = QStringLiteral("9780441013593");
const QString kRecoveryApiBase = QStringLiteral("https://books.example.com/api");
// Stands alone as the page's error text, and also follows the count of imported copies when an
// import stops early.
const QString kRecoveryGeneral =
    QStringLiteral("Could not finish this action. Your existing books are safe. Try again or contact support.");
const QString kRecoveryCarried = QStringLiteral(
    "Past loans and moves stay on this device and in full backups. Current loans and anything new sync to your "
    "account.");

// How a source copy stands: its state and the open loans its history holds.
struct RecoverySourceCopy {
    QString title;
    std::optional<QString> isbn = std::nullopt;
    // State and open loans are set separately, so a test can build copies that contradict
    // themselves. Loaned with one open loan can be imported; loaned with none or with two has no
    // clear current loan; active with one disagrees with its own history.
    OwnershipState state = OwnershipState::active;
    int openLoans = 0;
};

// Every descriptor this process holds open on a file in `folder`.
QStringList recoveryFilesOpenUnder(const QString &folder)
{
    QStringList out;
    // The links in /proc/self/fd name resolved paths, so the folder is resolved as well before
    // prefixes are compared. The folder must exist: for a missing one canonicalFilePath() is
    // empty, and every target starts with an empty prefix.
    const QString prefix = QFileInfo(folder).canonicalFilePath();
    // QDir::System also keeps links that lead to no regular file, such as one to a file deleted
    // while it is still open.
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
        const QString target = fd.symLinkTarget();
        if (target.startsWith(prefix))
            out << target;
    }
    return out;
}

// Library folders are written first, then start() builds the registry over them, signIn() moves on
// to the account's library where a test wants it, and openPage() loads the list. A failed ASSERT
// in a helper leaves only that helper, not the test that called it.
class LibraryRecoveryTest : public ::testing::Test {
protected:
    // Only the counter of triggered syncs is made here. The registry waits for start(), so that a
    // test can put its libraries on disk first.
    void SetUp() override { fixture.syncTriggers = std::make_shared<int>(0); }

    QString docs(const QString &relative) const { return QDir(fixture.docs.path()).filePath(relative); }

    // A library folder with its copies; a recovered one gets its record.
    void addLibrary(const QString &id, const QList<RecoverySourceCopy> &copies)
    {
        if (id != QStringLiteral("local-v1"))
            test::writeBytes(docs(QStringLiteral("libraries/%1/recovery.json").arg(id)),
                             R"({"version":1,"completedAt":"2026-01-01T00:00:00Z"})");
        // SQLite creates a missing database file but not a missing folder, so the folder has to
        // exist before the database is opened.
        QDir().mkpath(docs(QStringLiteral("libraries/") + id));
        AppDatabase db(docs(QStringLiteral("libraries/%1/library.sqlite").arg(id)));
        for (const RecoverySourceCopy &copy : copies) {
            BooksCompanion row = BooksCompanion::insert(copy.title, BookList::library, false);
            // The uuid is chosen here because the loan events below must name the same book.
            row.uuid = uuidV4();
            row.isbn = copy.isbn;
            row.ownershipState = copy.state;
            // The book and its loans are written in one job, with the row captured by value.
            // Waiting for each job before the next copy lets the row ids follow the list, which
            // the expected titles read with ORDER BY id rely on.
            finished(db.run([row, loans = copy.openLoans](Connection &c) {
                BooksTable::insertBook(c, row);
                for (int i = 0; i < loans; ++i) {
                    // The null returnedAt keeps the loan open. Each pass has an event id of its
                    // own, so openLoans = 2 leaves two current loans on one book.
                    const Json event = {{"id", toStd(uuidV4())}, {"bookUuid", toStd(row.uuid.value())},
                                        {"type", "loaned"},      {"eventAt", qint64(1'700'000'000'000)},
                                        {"returnedAt", nullptr}, {"revision", 1}};
                    // The columns repeat the event's id, book and revision beside the JSON record,
                    // so a change to one has to be made in both.
                    c.execute("INSERT INTO book_movements(event_id, uuid, revision, record) VALUES(?, ?, 1, ?)",
                              toQ(event["id"].get<std::string>()), row.uuid.value(), dumpJsonQ(event));
                }
            }));
        }
        // Waiting for the close means this connection is gone before the registry or the page
        // opens the same file.
        finished(db.close());
    }

    void start(const QString &openOn = QStringLiteral("local-v1"))
    {
        fixture.make();
        // The sign-in state must settle before a library is opened, since which library is open
        // depends on the account.
        ASSERT_TRUE(waitUntil([&] { return auth().state().isSettled(); }));
        ASSERT_TRUE(fixture.openOn(openOn));
    }

    void signIn() { ASSERT_TRUE(fixture.signIn(kRecoveryApiBase)); }

    void openPage()
    {
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        screen = std::make_unique<LibraryRecoveryScreenModel>();
        // The tester is attached before the page gets its context, so it watches the model from
        // its empty state through the first load and every later change.
        candidatesTester = std::make_unique<test::ModelTester>(screen->candidateModel());
        screen->setContext(&context->context);
        screen->componentComplete();
        // Leaving "loading" is all that is awaited: the page may have ended in "loaded" or in
        // "failed", and the test checks which.
        ASSERT_TRUE(waitUntil([&] { return screen->body() != QStringLiteral("loading"); }));
    }

    // "title|subtitle|checkable" per candidate.
    QStringList shownRows() const
    {
        QStringList out;
        for (const RecoveryCandidate &candidate : screen->candidates())
            out << candidate.book.title + u'|' + LibraryRecoveryScreenModel::subtitleOf(candidate) +
                       (screen->isCheckable(candidate) ? QStringLiteral("|on") : QStringLiteral("|off"));
        return out;
    }

    int rowOf(const QString &title) const
    {
        // The first match wins, so titles looked up this way must be unique among the candidates;
        // an unknown title gives -1.
        for (qsizetype i = 0; i < screen->candidates().size(); ++i)
            if (screen->candidates()[i].book.title == title)
                return int(i);
        return -1;
    }

    void tick(const QStringList &titles)
    {
        for (const QString &title : titles)
            screen->setSelected(rowOf(title), true);
    }

    // Titles of the open library's live copies, oldest row first.
    QStringList openTitles() const
    {
        QStringList out;
        // The database is asked for anew on each call, so after a library switch this reads the
        // library that is open now.
        for (const Book &book : finished(fixture.registry->facet<LibraryFacet>().database()->run([](Connection &c) {
                 Statement s = c.query("SELECT * FROM books WHERE deleted = 0 ORDER BY id");
                 return BooksTable::readAll(s);
             })))
            out << book.title;
        return out;
    }

    QStringList titlesIn(const QString &file) const
    {
        // Opens a connection of its own by path, which also reaches libraries that are not the
        // open one, and closes it before returning.
        AppDatabase db(file);
        QStringList out;
        for (const Book &book : finished(db.run([](Connection &c) {
                 Statement s = c.query("SELECT * FROM books WHERE deleted = 0 ORDER BY id");
                 return BooksTable::readAll(s);
             })))
            out << book.title;
        finished(db.close());
        return out;
    }

    QList<LibraryScope> available() const
    {
        // The store's order is not fixed by the tests. They take it from here and build their
        // expectations on it, with the local library as its first entry.
        const auto store = fixture.registry->facet<SettingsFacet>().libraryScopeStoreProvider()->state().value();
        return runTask(store->available());
    }

    AuthController &auth() const { return *fixture.registry->facet<AccountFacet>().authController(); }

    // Members are destroyed in reverse order: the tester before the model it watches, the page
    // before its context, and the context before the registry it points into.
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<LibraryRecoveryScreenModel> screen;
    std::unique_ptr<test::ModelTester> candidatesTester;
};

} // namespace

TEST_F(LibraryRecoveryTest, WithNoOtherBooksTheButtonIsDisabledAndTheExplanationNamesTheAccountLibrary)
{
    start();
    openPage();
    EXPECT_EQ(screen->body(), QStringLiteral("loaded"));
    EXPECT_TRUE(screen->candidates().isEmpty());
    // Zero takes the plural; only a count of one reads "copy".
    EXPECT_EQ(screen->importLabel(), QStringLiteral("Import 0 selected copies"));
    EXPECT_FALSE(screen->canImport());
    EXPECT_EQ(screen->explanation(),
              QStringLiteral("Choose books to copy into your account library. Books already in your account are "
                             "marked; choosing one adds another copy. The originals stay on this device. ") +
                  kRecoveryCarried);
    EXPECT_TRUE(screen->message().isEmpty());
}

TEST_F(LibraryRecoveryTest, ListsMarksAndImportsLibraryByLibrary)
{
    // This id has 64 characters, the other is a plain name; both kinds of folder must be listed as
    // recovered libraries.
    const QString first = QStringLiteral("ab").repeated(32);
    const QString second = QStringLiteral("recovered-v1");
    addLibrary(QStringLiteral("local-v1"),
               {{QStringLiteral("Dune"), kRecoveryIsbn},
                {QStringLiteral("Lent, no record"), std::nullopt, OwnershipState::loaned, 0},
                {QStringLiteral("Lent twice"), std::nullopt, OwnershipState::loaned, 2},
                {QStringLiteral("On the shelf, lent"), std::nullopt, OwnershipState::active, 1},
                {QStringLiteral("Lent once"), std::nullopt, OwnershipState::loaned, 1}});
    addLibrary(first, {{QStringLiteral("Emma")}});
    addLibrary(second, {{QStringLiteral("Persuasion")}});
    start();
    signIn();
    // Added after the sign-in, so it lands in the account's library. Its title differs from the
    // local Dune and it is on the wishlist, so the mark must come from the ISBN alone and must
    // count wishlist books too.
    fixture.addBook(QStringLiteral("Dune (account)"), BookList::wishlist, {.isbn = kRecoveryIsbn});
    openPage();

    EXPECT_TRUE(screen->explanation().startsWith(QStringLiteral("Choose books to copy into reader@example.com. ")));
    const QString missing = QStringLiteral(
        "Current loan details are missing or ambiguous. Keep this original in its recovered library; add a "
        "separate copy to your account and record the loan details manually.");
    const QString disagrees = QStringLiteral(
        "Loan history disagrees with this copy’s ownership. Resolve the open loan in the original library before "
        "importing.");
    // An issue switches a row off, while the mark for a book already in the account leaves it on.
    // No open loan and two open loans give the same issue text.
    QStringList localRows = {
        QStringLiteral("Dune|Local library · Already in your account; adds another copy|on"),
        QStringLiteral("Lent, no record|Local library · ") + missing + QStringLiteral("|off"),
        QStringLiteral("Lent twice|Local library · ") + missing + QStringLiteral("|off"),
        QStringLiteral("On the shelf, lent|Local library · ") + disagrees + QStringLiteral("|off"),
        QStringLiteral("Lent once|Local library|on"),
    };
    const QStringList rows = shownRows();
    // Five local copies and two recovered ones. The size is asserted because rows 5 and 6 are read
    // by index below.
    ASSERT_EQ(rows.size(), 7) << rows.join(u'\n').toStdString();
    // The local library first, its books in the order its query gives.
    QStringList localShown = rows.mid(0, 5);
    // Both lists are sorted, so this compares what the five rows say and not their order.
    localShown.sort();
    localRows.sort();
    EXPECT_EQ(localShown, localRows);
    // The recovered libraries follow in the order the store lists them.
    QStringList recoveredOrder;
    for (const LibraryScope &scope : available().mid(1))
        recoveredOrder << (scope.id() == first ? QStringLiteral("Emma") : QStringLiteral("Persuasion"));
    EXPECT_EQ((QStringList{screen->candidates()[5].book.title, screen->candidates()[6].book.title}), recoveredOrder);
    EXPECT_EQ(LibraryRecoveryScreenModel::subtitleOf(screen->candidates()[5]), QStringLiteral("Recovered library"));

    // A copy with an issue cannot be ticked; the others can, and untick.
    screen->setSelected(rowOf(QStringLiteral("Lent twice")), true);
    // Still zero: the page ignored the tick on a copy that has an issue.
    EXPECT_EQ(screen->importLabel(), QStringLiteral("Import 0 selected copies"));
    tick({QStringLiteral("Lent once")});
    EXPECT_EQ(screen->importLabel(), QStringLiteral("Import 1 selected copy"));
    screen->setSelected(rowOf(QStringLiteral("Lent once")), false);
    // Ticked in an order unlike that of the libraries, so the order of the written copies checked
    // below cannot come from the ticks.
    tick({QStringLiteral("Persuasion"), QStringLiteral("Dune"), QStringLiteral("Emma")});
    EXPECT_EQ(screen->importLabel(), QStringLiteral("Import 3 selected copies"));
    ASSERT_TRUE(screen->canImport());

    QStringList stepped;
    // The hook runs before the copies of the given library are written. The outer lambda does its
    // work at the call and returns a coroutine without captures, so no coroutine frame depends on
    // captures held in a lambda object.
    screen->setLibraryStepHook([&stepped](LibraryScope scope) -> QCoro::Task<void> {
        stepped << scope.id();
        return []() -> QCoro::Task<void> { co_return; }();
    });
    runTask(screen->_importSelected());

    EXPECT_EQ(screen->message(), QStringLiteral("Imported 3 copies. Your original libraries are unchanged. ") + kRecoveryCarried);
    // One sync for the whole import, not one for each of the three libraries.
    EXPECT_EQ(*fixture.syncTriggers, 1);
    EXPECT_FALSE(screen->importing());
    // The selection is kept after the import, so the label still counts three although the button
    // is disabled.
    EXPECT_EQ(screen->importLabel(), QStringLiteral("Import 3 selected copies"));
    EXPECT_FALSE(screen->canImport());
    // The list stays, every box now disabled.
    EXPECT_EQ(screen->candidates().size(), 7);
    for (const RecoveryCandidate &candidate : screen->candidates())
        EXPECT_FALSE(screen->isCheckable(candidate)) << candidate.book.title.toStdString();
    // This copy could be ticked before the import. Had the page accepted it now, the label would
    // count four.
    screen->setSelected(rowOf(QStringLiteral("Lent once")), true);
    EXPECT_EQ(screen->importLabel(), QStringLiteral("Import 3 selected copies"));

    // Library by library, in the store's order: the copies were written so.
    QStringList expected = {QStringLiteral("Dune (account)"), QStringLiteral("Dune")};
    // The account's own book was there first and the local library is copied before the recovered
    // ones.
    expected += recoveredOrder;
    EXPECT_EQ(openTitles(), expected);
    QStringList order;
    for (const LibraryScope &scope : available())
        order << scope.id();
    EXPECT_EQ(stepped, order);
    // The originals stay where they were.
    EXPECT_EQ(titlesIn(docs(QStringLiteral("libraries/recovered-v1/library.sqlite"))),
              QStringList{QStringLiteral("Persuasion")});
    // The account's library is the open one here, so a descriptor left under local-v1 could only
    // come from reading it as a source.
    EXPECT_TRUE(recoveryFilesOpenUnder(docs(QStringLiteral("libraries/local-v1"))).isEmpty());
}

TEST_F(LibraryRecoveryTest, TheOpenLocalLibraryListsItsOwnBooksAndCopiesThemIntoItself)
{
    addLibrary(QStringLiteral("local-v1"), {{QStringLiteral("Dune"), kRecoveryIsbn}, {QStringLiteral("Emma")}});
    start();
    openPage();
    // Source and open library are the same, so Dune finds its own ISBN and is marked. Emma has no
    // ISBN and stays unmarked, although its title is there as well.
    EXPECT_EQ(shownRows(), (QStringList{QStringLiteral("Dune|Local library · Already in your account; adds another copy|on"),
                                        QStringLiteral("Emma|Local library|on")}));
    tick({QStringLiteral("Dune"), QStringLiteral("Emma")});
    runTask(screen->_importSelected());
    EXPECT_EQ(screen->message().left(26), QStringLiteral("Imported 2 copies. Your or"));
    // The copies get new rows after the originals: two books become four, and nothing is merged or
    // replaced.
    EXPECT_EQ(openTitles(), (QStringList{QStringLiteral("Dune"), QStringLiteral("Emma"), QStringLiteral("Dune"),
                                          QStringLiteral("Emma")}));
}

// A listed book whose texts hold a mebibyte: its row shows the title's start.
TEST_F(LibraryRecoveryTest, ALongTitleIsListedByItsStart)
{
    start();
    const test::LongTextCopy copy =
        test::sql(*fixture.registry->facet<LibraryFacet>().database(), test::writeLongTextCopy);
    openPage();
    ASSERT_EQ(screen->candidates().size(), 1);
    const test::LongestText longest = test::longestShownText(*screen);
    EXPECT_LE(longest.length, test::kShownAtMost) << longest.where.toStdString();
    // The title is read through the model's role, found by its name, so the check covers what a
    // view would receive and not the candidate itself.
    const QAbstractItemModel &rows = *screen->candidateModel();
    EXPECT_TRUE(test::showsStartOf(rows.index(0, 0).data(rows.roleNames().key("title")).toString(), copy.book.title,
                                   kShownLineLength));
}

TEST_F(LibraryRecoveryTest, ASourceThatCannotBeOpenedShowsTheErrorStateAndStaysClosed)
{
    const QString broken = QStringLiteral("cd").repeated(32);
    addLibrary(QStringLiteral("local-v1"), {{QStringLiteral("Dune")}});
    test::writeBytes(docs(QStringLiteral("libraries/%1/recovery.json").arg(broken)), R"({"version":1})");
    // 33 bytes repeated 200 times give 6600 bytes of text. The content matters: SQLite would take
    // an empty file for a new, empty database, but it refuses this one when it reads the header.
    test::writeBytes(docs(QStringLiteral("libraries/%1/library.sqlite").arg(broken)),
                     QByteArray("this is no database, only words; ").repeated(200));
    start();
    openPage();
    EXPECT_EQ(screen->body(), QStringLiteral("failed"));
    EXPECT_EQ(screen->errorText(), kRecoveryGeneral);
    // One unreadable source fails the whole page, so the readable local Dune is not listed either.
    EXPECT_TRUE(screen->candidates().isEmpty());
    EXPECT_EQ(recoveryFilesOpenUnder(docs(QStringLiteral("libraries/") + broken)), QStringList());
}

TEST_F(LibraryRecoveryTest, ASwitchDuringAnImportStopsBeforeTheNextLibrary)
{
    const QString first = QStringLiteral("ab").repeated(32);
    const QString second = QStringLiteral("cd").repeated(32);
    addLibrary(first, {{QStringLiteral("Emma")}});
    addLibrary(second, {{QStringLiteral("Persuasion")}});
    start();
    signIn();
    // Taken before the switch, since afterwards the registry's database is the local one.
    const QString accountFile = fixture.registry->facet<LibraryFacet>().database()->file();
    openPage();
    tick({QStringLiteral("Emma"), QStringLiteral("Persuasion")});

    // Once one recovered library was copied, the local library is opened.
    const QString later = available().last().id();
    bool switched = false;
    screen->setLibraryStepHook([&](LibraryScope scope) -> QCoro::Task<void> {
        // The last library in the store's order is the trigger, so by then the other recovered
        // library has already been copied.
        if (scope.id() == later) {
            fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
            // The switch is completed inside the hook, so the import resumes with another library
            // open. The result is kept in a flag because ASSERT cannot be used in a lambda that
            // returns a value.
            switched = fixture.openOn(QStringLiteral("local-v1"));
        }
        return []() -> QCoro::Task<void> { co_return; }();
    });
    runTask(screen->_importSelected());

    ASSERT_TRUE(switched);
    EXPECT_EQ(screen->message(), QStringLiteral("Imported 1 copy before stopping. ") + kRecoveryGeneral);
    // A stopped import triggers no sync, even though one copy was written.
    EXPECT_EQ(*fixture.syncTriggers, 0);
    EXPECT_FALSE(screen->importing());
    // The copy made before the switch stays in the account's library, and the local library
    // receives nothing. Which title it is depends on the store's order.
    EXPECT_EQ(titlesIn(accountFile), QStringList{later == second ? QStringLiteral("Emma") : QStringLiteral("Persuasion")});
    EXPECT_TRUE(openTitles().isEmpty());
}
