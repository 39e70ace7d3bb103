// The screen-model base and the library session on a fixture registry: a
// follow lets go when its model dies or its context changes, a session stops
// being current on a library switch, and run reports what escaped a task.

#include "data/db/app_database.h"
#include "providers/library_facet.h"
#include "screen/library_session.h"
#include "support/registry_fixture.h"
#include "screen/screen_model.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QCoroTimer>

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::settleEvents;

// Counts the publications of the database entry it follows, and how often
// it was started on a context.
class CountingModel : public ScreenModel {
public:
    using ScreenModel::follow;
    using ScreenModel::run;

    int started = 0;
    ProviderRegistry *startedOn = nullptr;
    // Shared, so that a test can keep the count and read it after the model has been destroyed.
    // The follow's callback holds its own reference too, and does not touch the model.
    std::shared_ptr<int> heard = std::make_shared<int>(0);

protected:
    void onContext(ProviderRegistry *registry) override
    {
        ++started;
        startedOn = registry;
        // A context without a registry still counts as a start, but follows nothing.
        if (registry)
            follow(registry->facet<LibraryFacet>().databaseProvider(), [heard = heard] { ++*heard; });
    }
};

// The message is taken by value, so the coroutine's frame keeps it across the sleep. The sleep
// makes the failure arrive from the event loop, after the caller has gone on.
QCoro::Task<void> failWith(QString message)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    throw StateError(message);
}

class ScreenModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }

    // Chooses the library and then opens it, so the switch is complete on return. A failed
    // ASSERT_TRUE leaves this function but not the test that called it.
    void switchTo(const LibraryScope &scope, const QString &id)
    {
        fixture.registry->facet<LibraryFacet>().librarySelection()->set(scope);
        ASSERT_TRUE(fixture.openOn(id));
    }

    test::RegistryFixture fixture;
    // Declared after the fixture, so it is destroyed first: it was built on the fixture's
    // registry.
    std::unique_ptr<test::FakeScreenContext> context;
};

TEST_F(ScreenModelTest, StartsOncePerContextWhetherSetFromCodeOrCompletedByQml)
{
    CountingModel fromCode;
    fromCode.setContext(&context->context);
    // There was no classBegin, so setContext has started the model already; completing it must not
    // start it a second time.
    fromCode.componentComplete();
    EXPECT_EQ(fromCode.started, 1);
    EXPECT_EQ(fromCode.startedOn, fixture.registry.get());

    // Made by QML: the context arrives before the component is complete.
    CountingModel fromQml;
    // classBegin marks the model as still being built, which puts the start off until
    // componentComplete.
    fromQml.classBegin();
    fromQml.setContext(&context->context);
    EXPECT_EQ(fromQml.started, 0);
    fromQml.componentComplete();
    EXPECT_EQ(fromQml.started, 1);
}

TEST_F(ScreenModelTest, AFollowLetsGoWhenTheContextChangesOrTheModelDies)
{
    auto model = std::make_unique<CountingModel>();
    model->setContext(&context->context);
    // A copy of the pointer, needed for the last check, where the model is gone.
    const std::shared_ptr<int> heard = model->heard;
    fixture.registry->facet<LibraryFacet>().databaseProvider()->invalidate();
    EXPECT_EQ(*heard, 1);

    // A context without a registry: the old follow ends, nothing new starts.
    test::FakeScreenContext empty(nullptr);
    model->setContext(&empty.context);
    // The call with a null registry is the second start, hence 2 here although nothing is
    // followed.
    EXPECT_EQ(model->started, 2);
    EXPECT_EQ(model->startedOn, nullptr);
    fixture.registry->facet<LibraryFacet>().databaseProvider()->invalidate();
    EXPECT_EQ(*heard, 1);

    // Back on the registry: one follow again, not two.
    model->setContext(&context->context);
    fixture.registry->facet<LibraryFacet>().databaseProvider()->invalidate();
    // Had the first follow survived the change of context, this one invalidate would have been
    // heard twice and the count would be 3.
    EXPECT_EQ(*heard, 2);

    model.reset();
    fixture.registry->facet<LibraryFacet>().databaseProvider()->invalidate();
    EXPECT_EQ(*heard, 2);
}

TEST_F(ScreenModelTest, APopFollowHearsTheViewsPopsUntilTheContextChanges)
{
    struct PopModel : ScreenModel {
        QStringList popped;
        void onContext(ProviderRegistry *) override
        {
            followPops([this](const QString &location) { popped << location; });
        }
    } model;
    model.setContext(&context->context);
    emit context->navigator.aboutToPop(QStringLiteral("/book/7"));
    EXPECT_EQ(model.popped, QStringList{QStringLiteral("/book/7")});

    // Another view: the first one's pops are no longer this model's.
    test::FakeScreenContext other(fixture.registry.get());
    model.setContext(&other.context);
    emit context->navigator.aboutToPop(QStringLiteral("/book/8"));
    emit other.navigator.aboutToPop(QStringLiteral("/book/9"));
    // The pop of /book/8 came from the view the model had left, so it is missing between 7 and 9.
    EXPECT_EQ(model.popped, (QStringList{QStringLiteral("/book/7"), QStringLiteral("/book/9")}));
}

TEST_F(ScreenModelTest, ASessionEndsOnALibrarySwitchAndWhenTheDatabaseIsOpenedAnew)
{
    const LibrarySession local = context->context.session();
    ASSERT_TRUE(local.isOpen());
    EXPECT_EQ(local.database(), fixture.registry->facet<LibraryFacet>().database());
    ASSERT_TRUE(local.scope().has_value());
    EXPECT_EQ(local.scope()->id(), QStringLiteral("local-v1"));
    EXPECT_TRUE(local.stillCurrent());
    EXPECT_TRUE(local.settled());

    switchTo(LibraryScope::recovered(), QStringLiteral("recovered-v1"));
    EXPECT_FALSE(local.stillCurrent());
    EXPECT_EQ(local.database(), nullptr) << "a session must not keep a closed library open";
    EXPECT_EQ(local.repository(), nullptr);

    const LibrarySession recovered = context->context.session();
    EXPECT_TRUE(recovered.stillCurrent());
    // The generation tells two sessions apart even when both come from the same context.
    EXPECT_NE(recovered.generation(), local.generation());
    // The same file opened anew is another database.
    fixture.registry->facet<LibraryFacet>().databaseProvider()->invalidate();
    EXPECT_FALSE(recovered.stillCurrent());
}

TEST_F(ScreenModelTest, AScopeBeingChosenAnewKeepsTheSessionUntilItSettlesElsewhere)
{
    const LibrarySession local = context->context.session();
    // Just the selection is set here, without openOn as in switchTo, so the checks below see the
    // time between the choice and the new library.
    fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    // The old library stays open while the new one is found.
    EXPECT_FALSE(local.settled());
    EXPECT_TRUE(local.stillCurrent());
    // waitUntil runs an event loop, which lets the new scope settle; until then the session stays
    // current.
    ASSERT_TRUE(test::waitUntil([&] { return local.settled(); }));
    EXPECT_FALSE(local.stillCurrent());
}

TEST_F(ScreenModelTest, ServicesBuiltOnASessionHoldItsDatabase)
{
    std::shared_ptr<BookRepository> repository;
    // Weak, so that watching the database does not keep it alive and expired() shows when its last
    // owner is gone.
    std::weak_ptr<AppDatabase> database;
    {
        // The block ends the session before the switch, which leaves the repository as the holder
        // that the checks below are about.
        const LibrarySession local = context->context.session();
        repository = local.repository();
        database = local.database();
        EXPECT_NE(local.syncStore(), nullptr);
        EXPECT_NE(local.movements(), nullptr);
        EXPECT_NE(local.organizationUndo(), nullptr);
    }
    ASSERT_NE(repository, nullptr);
    switchTo(LibraryScope::recovered(), QStringLiteral("recovered-v1"));
    EXPECT_FALSE(database.expired());
    repository.reset();
    // Expiry right after the reset shows that the repository was the last owner: neither the
    // registry nor the ended session still held the old database.
    EXPECT_TRUE(database.expired());
}

TEST_F(ScreenModelTest, AHandedDownDatabaseIsTheSessionsOnlyWhenItIsTheOneTaken)
{
    const LibrarySession local = context->context.session();
    const std::shared_ptr<AppDatabase> handed = local.database();
    EXPECT_TRUE(local.holds(handed));
    // No database is nobody's, not even a session's that has none.
    EXPECT_FALSE(local.holds(nullptr));
    EXPECT_FALSE(LibrarySession().holds(nullptr));

    switchTo(LibraryScope::recovered(), QStringLiteral("recovered-v1"));
    const LibrarySession recovered = context->context.session();
    EXPECT_FALSE(recovered.holds(handed)) << "the last library's database";
    EXPECT_TRUE(recovered.holds(recovered.database()));
}

TEST_F(ScreenModelTest, WithoutARegistryNothingIsCurrent)
{
    EXPECT_FALSE(LibrarySession().stillCurrent());
    EXPECT_FALSE(LibrarySession().isOpen());

    const LibrarySession local = context->context.session();
    // The session outlives its registry here and has to answer false instead of reaching for it.
    fixture.registry.reset();
    EXPECT_FALSE(local.stillCurrent());
}

TEST_F(ScreenModelTest, RunShowsWhatEscapedATaskWhileTheModelStands)
{
    auto model = std::make_unique<CountingModel>();
    model->setContext(&context->context);
    model->run(failWith(QStringLiteral("boom")), QStringLiteral("Testing"));
    // failWith raises after a 1 ms sleep, so the snack bar needs the event loop to run before it
    // can appear.
    ASSERT_TRUE(test::waitUntil([&] { return !context->ui.snackBars.isEmpty(); }));
    EXPECT_FALSE(context->ui.snackBars.first().text.isEmpty());
    EXPECT_FALSE(context->ui.snackBars.first().text.contains(QStringLiteral("boom")))
        << "a technical message is never shown";

    // A starter that raises before it hands over a task.
    model->run([]() -> QCoro::Task<void> { throw StateError(QStringLiteral("early")); }, QStringLiteral("Testing"));
    // No waiting this time: the starter throws inside the call to run, so the second snack bar is
    // there when run returns.
    EXPECT_EQ(context->ui.snackBars.size(), 2);

    // Gone with its view: logged only.
    model->run(failWith(QStringLiteral("late")), QStringLiteral("Testing"));
    // The model goes while the task is still in its 1 ms sleep, since no event loop has run in
    // between. The 50 ms below give the failure time to arrive and show nothing.
    model.reset();
    settleEvents(50);
    EXPECT_EQ(context->ui.snackBars.size(), 2);
}

} // namespace
} // namespace veltrane
