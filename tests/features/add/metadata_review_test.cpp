// The review of looked-up details: the rows' texts, the selection it starts
// with and gives back, and the ways it closes without one.
#include "features/add/metadata_review.h"

#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_screen_context.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

// Only publisher starts ticked, so a review applied without touching anything should give back
// that one key. Title has a current value, publisher has none, and cover is the one entry with an
// address.
MetadataChoices reviewChoices()
{
    return {
        {QStringLiteral("title"), MetadataChoice{QStringLiteral("Title"), QStringLiteral("Dune"),
                                                 QStringLiteral("Dune Messiah"), false, std::nullopt}},
        {QStringLiteral("publisher"),
         MetadataChoice{QStringLiteral("Publisher"), QString(), QStringLiteral("Ace"), true, std::nullopt}},
        {QStringLiteral("cover"),
         MetadataChoice{QStringLiteral("Cover"), QString(), QStringLiteral("Use the edition cover shown below"),
                        false, QStringLiteral("http://books.google.com/broken.jpg")}},
    };
}

// An empty result alone can't tell a review still open from one closed without a choice, so done
// carries the ending separately.
struct ReviewRun {
    bool done = false;
    std::optional<QSet<QString>> result;
};

// The choices are taken by value so the coroutine frame owns them across the suspension; context
// and out are plain pointers and must outlive the task.
QCoro::Task<void> runReview(ScreenContext *context, MetadataChoices choices, ReviewRun *out)
{
    out->result = co_await reviewMetadata(context, std::move(choices));
    // Set last, so a test that has seen done can read result.
    out->done = true;
}

class MetadataReviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.make();
        screen = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }
    void TearDown() override
    {
        // Reviews left open by a failed assertion end here, while run and the screen they point to
        // still exist.
        while (screen->ui.dismissHostedDialog()) {
        }
        test::settleEvents(10);
    }
    MetadataReviewDialog *start()
    {
        // A fresh run is needed when a test opens a second review, since the done of the first
        // would satisfy the next wait at once.
        run = ReviewRun{};
        driver = runReview(&screen->context, reviewChoices(), &run);
        return screen->ui.openHostedDialog<MetadataReviewDialog>();
    }

    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> screen;
    ReviewRun run;
    // Declared last so that it is destroyed before run and screen, into which a started review
    // holds pointers.
    QCoro::Task<void> driver = []() -> QCoro::Task<void> { co_return; }();
};

} // namespace

TEST_F(MetadataReviewTest, RowsReadCurrentAndSuggestionInTheGivenOrder)
{
    MetadataReviewDialog *dialog = start();
    ASSERT_NE(dialog, nullptr);
    const QVariantList rows = dialog->rows();
    ASSERT_EQ(rows.size(), 3);
    const QVariantMap title = rows[0].toMap();
    EXPECT_EQ(title["key"].toString(), QStringLiteral("title"));
    EXPECT_EQ(title["currentLine"].toString(), QStringLiteral("Current: Dune"));
    EXPECT_EQ(title["suggestionLine"].toString(), QStringLiteral("Suggestion: Dune Messiah"));
    EXPECT_FALSE(title["hasCover"].toBool());
    EXPECT_EQ(rows[1].toMap()["currentLine"].toString(), QStringLiteral("Current: Empty"));
    EXPECT_TRUE(rows[1].toMap()["selected"].toBool());
    // The picture through the sharpened address.
    EXPECT_TRUE(rows[2].toMap()["hasCover"].toBool());
    EXPECT_TRUE(rows[2].toMap()["coverUrl"].toString().startsWith(QStringLiteral("https://")));
}

TEST_F(MetadataReviewTest, ApplyGivesTheTickedKeysEvenNone)
{
    MetadataReviewDialog *dialog = start();
    ASSERT_NE(dialog, nullptr);
    dialog->setSelected(QStringLiteral("publisher"), false);
    // A key with no row must not enter the result, which would otherwise hold "unknown" below.
    dialog->setSelected(QStringLiteral("unknown"), true);
    dialog->apply();
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    ASSERT_TRUE(run.result.has_value());
    // Applying with nothing ticked gives a set that is present but empty, unlike a dismissal,
    // which gives no set.
    EXPECT_TRUE(run.result->isEmpty());

    dialog = start();
    // A cover whose picture fails to load can still be chosen.
    dialog->setSelected(QStringLiteral("cover"), true);
    dialog->setSelected(QStringLiteral("title"), true);
    dialog->setSelected(QStringLiteral("title"), false);
    dialog->apply();
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    // Publisher was ticked from the start, cover was added, and title was ticked and then
    // unticked.
    EXPECT_EQ(run.result, (QSet<QString>{QStringLiteral("publisher"), QStringLiteral("cover")}));
}

TEST_F(MetadataReviewTest, KeepMyDraftAndADismissalGiveNone)
{
    MetadataReviewDialog *dialog = start();
    ASSERT_NE(dialog, nullptr);
    dialog->keepDraft();
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    EXPECT_FALSE(run.result.has_value());

    dialog = start();
    ASSERT_NE(dialog, nullptr);
    // A tick made before the dismissal must be lost with it.
    dialog->setSelected(QStringLiteral("title"), true);
    ASSERT_TRUE(screen->ui.dismissHostedDialog());
    ASSERT_TRUE(waitUntil([&] { return run.done; }));
    EXPECT_FALSE(run.result.has_value());
}
