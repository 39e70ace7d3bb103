#pragma once

// What the form's tests share: a registry over a temporary library whose
// lookups go to the loopback fake of the metadata services and whose image
// picker is scripted, a screen context whose dialogs can run a step of the
// test before they answer, and pictures made on the spot.

#include "data/books/book_repository.h"
#include "data/covers/cover_asset_store.h"
#include "features/add/add_edit_book_screen.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_cover_picker.h"
#include "support/fake_lookup_server.h"
#include "support/fake_screen_context.h"
#include "support/fake_ui_host.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QImage>

#include <functional>
#include <memory>

namespace veltrane::test {

struct AddFormFixture {
    FakeLookupServer lookup;
    RegistryFixture fixture;
    std::shared_ptr<FakeCoverPicker> picker = std::make_shared<FakeCoverPicker>();
    DialogHookUiHost ui;
    FakeNavigator navigator;
    std::unique_ptr<ScreenContext> context;
    TempDir pictures;

    bool start()
    {
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return lookup.newClient(); };
            options.lookup = lookup.settings();
            options.coverPicker = picker;
        };
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            return false;
        context = std::make_unique<ScreenContext>(fixture.registry.get(), &ui, &navigator);
        // The form stands on another page, so closing it pops.
        navigator.depth = 2;
        return true;
    }
    ProviderRegistry &registry() { return *fixture.registry; }
    BookRepository &books() { return *registry().facet<BooksFacet>().bookRepository(); }
    QList<Book> copies() { return runTask(books().getAll()); }
    bool closed() const { return navigator.depth == 1; }

    // A form opened as the route "/add" would open it; an edit has loaded.
    std::unique_ptr<AddEditBookScreen> openForm(const QString &list = QStringLiteral("library"),
                                                const QVariant &isbn = {}, const QVariant &edit = {})
    {
        auto form = std::make_unique<AddEditBookScreen>();
        form->setContext(context.get());
        form->open(list, isbn, edit);
        waitUntil([&] { return !form->loading(); });
        return form;
    }

    // A picture of that size, as a PNG file.
    QString picture(const QString &name, int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = pictures.file(name);
        image.save(path, "PNG");
        return path;
    }

    // The files in the open library's drafts folder.
    QStringList drafts()
    {
        return QDir(registry().facet<BooksFacet>().coverAssetStore()->folder() + QStringLiteral("/drafts"))
            .entryList(QDir::Files | QDir::NoDotAndDotDot);
    }
};

} // namespace veltrane::test
