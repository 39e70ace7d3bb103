// The window is named for the page on show, with each page's own title:
// "My Library — Veltrane" on the shelf, "Insights — Veltrane" on the
// insights page, and back to the shelf's name when the page is left.
#include "features/shell/home_shell_model.h"
#include "screen/screen_context.h"

#include <QQuickWindow>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

class WindowTitle : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
    }
    void TearDown() override { closeOpenPopup(); }

    // Waits for the title; the last one seen when it does not come.
    ::testing::AssertionResult titleBecomes(const QString &want)
    {
        if (waitUntil([&] { return window->title() == want; }, std::chrono::seconds(20)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the title is " << window->title().toStdString();
    }
};

} // namespace

TEST_F(WindowTitle, NamesThePageOnShow)
{
    const QString shelf = QStringLiteral("My Library \u2014 Veltrane");
    EXPECT_TRUE(titleBecomes(shelf));

    struct Row {
        const char *location;
        const char *title;
    };
    const Row rows[] = {
        {"/stats", "Insights \u2014 Veltrane"},
        {"/add", "Add book \u2014 Veltrane"},
        {"/library", "Library \u2014 Veltrane"},
        {"/search?list=wishlist", "Find a wishlist book \u2014 Veltrane"},
        {"/tracking", "Shelf tracking \u2014 Veltrane"},
        {"/backup", "Backup and restore \u2014 Veltrane"},
        {"/settings", "Settings \u2014 Veltrane"},
        {"/no-such-page", "Page not found \u2014 Veltrane"},
    };
    ScreenContext *context = homeShell()->context();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.location);
        context->push(QString::fromUtf8(row.location));
        EXPECT_TRUE(titleBecomes(QString::fromUtf8(row.title)));
        ASSERT_TRUE(context->pop());
        EXPECT_TRUE(titleBecomes(shelf));
    }

    // Two pages deep, then back one at a time.
    context->push(QStringLiteral("/settings"));
    ASSERT_TRUE(titleBecomes(QStringLiteral("Settings \u2014 Veltrane")));
    context->push(QStringLiteral("/backup"));
    EXPECT_TRUE(titleBecomes(QStringLiteral("Backup and restore \u2014 Veltrane")));
    ASSERT_TRUE(context->pop());
    EXPECT_TRUE(titleBecomes(QStringLiteral("Settings \u2014 Veltrane")));
    ASSERT_TRUE(context->pop());
    EXPECT_TRUE(titleBecomes(shelf));

    // Within the home shell: the destination on show names it.
    homeShell()->selectDestination(HomeShellModel::Insights);
    EXPECT_TRUE(titleBecomes(QStringLiteral("Insights \u2014 Veltrane")));
    homeShell()->selectDestination(HomeShellModel::Library);
    EXPECT_TRUE(titleBecomes(shelf));
}
