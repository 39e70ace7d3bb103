#pragma once

// The real application window on its Library shelf over a generated library
// of 250 plain copies (seed 1607: none on the wishlist, loaned, departed or
// removed, and no covers, so no picture comes from the network), for the
// tests of what the shelf and the dialogs it opens do.

#include "app/view_ui_host.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "features/shelf/shelf_screen_model.h"
#include "providers/library_facet.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "theme/app_theme.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDir>
#include <QList>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>

namespace veltrane::test {

class ShelfWindowTest : public ::testing::Test, protected SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        live = runTask(preparePlainLibrary(fixture.docs.path()), std::chrono::seconds(60));
        ASSERT_GE(live.size(), 200);
        // The application's start: a few seconds quiet, up to twenty on a
        // loaded machine.
        ASSERT_TRUE(openWindow({.ready = [this] { return shelf() && shelf()->pageState() == ShelfScreenModel::Rows; },
                                .timeout = std::chrono::seconds(60)}));
        context = shelfPage()->property("context").value<ScreenContext *>();
        ASSERT_NE(context, nullptr);
        database = registry->facet<LibraryFacet>().database();
        ASSERT_NE(database, nullptr);
    }

    void TearDown() override { closeOpenPopup(); }

    QQuickItem *shelfPage() const { return item(QStringLiteral("shelf-page-library")); }
    ShelfScreenModel *shelf() const
    {
        QQuickItem *page = shelfPage();
        return page ? page->property("screen").value<ShelfScreenModel *>() : nullptr;
    }

    ViewUiHost *host() const { return qobject_cast<ViewUiHost *>(context->uiHost()); }
    // The model of the hosted dialog on show, when it is a `Model`.
    template <typename Model>
    Model *openModel() const
    {
        return host() ? qobject_cast<Model *>(host()->hostedDialog().value(QStringLiteral("model")).value<QObject *>())
                      : nullptr;
    }

    QList<qint64> live; // the live Library copies, ascending id
    ScreenContext *context = nullptr;
    std::shared_ptr<AppDatabase> database;

private:
    static QList<qint64> fillPlainLibrary(Connection &c)
    {
        LibraryProfile profile;
        profile.copies = 250;
        profile.seed = 1607;
        profile.wishlistPercent = 0;
        profile.loanedPercent = 0;
        profile.departedPercent = 0;
        profile.removedPercent = 0;
        generateLibrary(c, profile);
        QList<qint64> ids;
        c.transaction([&] {
            c.execute("UPDATE books SET cover_url=NULL, local_cover_path=NULL");
            for (qint64 id : c.queryList("SELECT id FROM books WHERE deleted=0 AND list=0 ORDER BY id",
                                         [](Statement &s) { return s.int64(0); }))
                ids.append(id);
            return 0;
        });
        return ids;
    }

    static QCoro::Task<QList<qint64>> preparePlainLibrary(QString documents)
    {
        const QString folder = QDir(documents).filePath(QStringLiteral("libraries/local-v1"));
        QDir().mkpath(folder);
        AppDatabase db(QDir(folder).filePath(QStringLiteral("library.sqlite")));
        auto fill = db.run([](Connection &c) { return fillPlainLibrary(c); });
        co_return co_await fill;
    }
};

} // namespace veltrane::test
