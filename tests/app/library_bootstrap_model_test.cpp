/*
 * Checks how the bootstrap model moves between loading, open and failed as the library selection
 * and the sign-in state change. The fixture builds a registry and a model on it, then records each
 * published status with its library id. Tests change the registry's state and wait with waitUntil,
 * because results arrive through the event loop. Those that count transitions first let the local
 * library open and then reset the record, so the start-up steps are left out.
 */
#include "app/library_bootstrap_model.h"
#include "data/models/library_scope.h"
#include "data/account/auth_controller.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::TempDir;
using veltrane::test::waitUntil;

namespace {

class LibraryBootstrapModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        chain = &fixture.make();
        // The signals are connected after construction, so the state the model starts in is not in
        // the record; the first test reads it directly.
        model = std::make_unique<LibraryBootstrapModel>(chain);
        // Every state the model passes through, checked as it is published.
        auto record = [this] {
            seen.append({model->status(), model->libraryId()});
            // The folder holding the database file must carry the library's id, as in
            // libraries/local-v1/library.sqlite. The |= keeps a mismatch on record even if a later
            // state is right again.
            if (model->status() == LibraryBootstrapModel::Open)
                mismatched |= QFileInfo(model->databaseFile()).absoluteDir().dirName() != model->libraryId();
        };
        QObject::connect(model.get(), &LibraryBootstrapModel::statusChanged, record);
        QObject::connect(model.get(), &LibraryBootstrapModel::libraryIdChanged, [this] { ++idChanges; });
    }

    bool openOn(const QString &id) const
    {
        return model->status() == LibraryBootstrapModel::Open && model->libraryId() == id;
    }

    AuthController &auth() const { return *chain->facet<AccountFacet>().authController(); }

    // Members are destroyed in reverse order, so the model goes before the fixture that holds the
    // registry it points to. Keep the fixture declared first.
    veltrane::test::RegistryFixture fixture;
    ProviderRegistry *chain = nullptr;
    std::unique_ptr<LibraryBootstrapModel> model;
    QList<QPair<LibraryBootstrapModel::Status, QString>> seen;
    bool mismatched = false;
    int idChanges = 0;
};

} // namespace

TEST_F(LibraryBootstrapModelTest, LoadsThenOpensTheLocalLibrary)
{
    // Read before any wait, so this is the state straight after construction.
    EXPECT_EQ(model->status(), LibraryBootstrapModel::Loading);
    EXPECT_TRUE(model->libraryId().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    EXPECT_EQ(model->databaseFile(), QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/local-v1/library.sqlite")));
    // A single change, from the empty id to local-v1.
    EXPECT_EQ(idChanges, 1);
}

TEST_F(LibraryBootstrapModelTest, ASwitchShowsTheLoadingPageAndNeverAMismatchedView)
{
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    // Only the record and the counter start afresh; mismatched is kept, so the check below covers
    // the start-up as well.
    seen.clear();
    idChanges = 0;

    chain->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("recovered-v1")); }));

    EXPECT_FALSE(mismatched);
    // Exactly two states: a brief return to the old library or a repeated signal would fail here.
    ASSERT_EQ(seen.size(), 2);
    // The new scope arrives before its file: the loading page stands between the views.
    EXPECT_EQ(seen[0].first, LibraryBootstrapModel::Loading);
    // The id is empty while loading, so a view bound to it cannot stay on the old library.
    EXPECT_TRUE(seen[0].second.isEmpty());
    EXPECT_EQ(seen[1].first, LibraryBootstrapModel::Open);
    EXPECT_EQ(seen[1].second, QStringLiteral("recovered-v1"));
    // Once to drop the old view, once to build the new one.
    EXPECT_EQ(idChanges, 2);
}

TEST_F(LibraryBootstrapModelTest, ASignInChangeThatKeepsTheLibraryKeepsTheView)
{
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    seen.clear();
    idChanges = 0;

    // Loading, then signed out again: still the local library.
    auth().publish(AuthController::State::loading());
    // Checked right after publishing, with no wait between, so even a brief drop to loading in
    // direct response would show.
    EXPECT_TRUE(openOn(QStringLiteral("local-v1")));
    auth().publish(AuthController::State::data(std::nullopt));
    // Waits until both the file and the scope hold a value, so the checks below look at the
    // settled state and not at a reload under way.
    ASSERT_TRUE(waitUntil([&] {
        return chain->facet<LibraryFacet>().libraryDatabaseFileProvider()->state().state() == AsyncState::value
               && chain->facet<LibraryFacet>().activeLibraryScopeProvider()->state().state() == AsyncState::value;
    }));

    EXPECT_TRUE(openOn(QStringLiteral("local-v1")));
    EXPECT_TRUE(seen.isEmpty());
    EXPECT_EQ(idChanges, 0);
}

TEST_F(LibraryBootstrapModelTest, AnInvalidStoredSessionShowsTheFailurePage)
{
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    // A session that is present but has user id 0: the model is expected to fail, not to fall back
    // to the local library as it does when signed out.
    AuthSession broken;
    broken.token = QStringLiteral("t");
    broken.userId = 0;
    broken.apiBase = QStringLiteral("https://books.example.com");
    auth().publish(AuthController::State::data(broken));

    ASSERT_TRUE(waitUntil([&] { return model->status() == LibraryBootstrapModel::Failed; }));
    // The id of the library that was open must not linger beside the failure.
    EXPECT_TRUE(model->libraryId().isEmpty());

    // A later valid state recovers without a restart of the chain.
    auth().sessionExpired();
    // The same model and registry reach the local library again, so Failed is not a final state.
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
}
