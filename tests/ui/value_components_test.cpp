// The value area's components on a page of their own, under Xvfb: the value
// panel in its states (not valued, available, stale, manual, busy), the
// places to buy, and the money editor shown by the real UI host, at three
// widths in both themes.
#include "app/qml_engine_setup.h"
#include "app/view_ui_host.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/outbox/book_sync_store.h"
#include "data/value/affiliate_service.h"
#include "features/value/book_value_panel_model.h"
#include "features/value/money_editor.h"
#include "features/value/purchase_options_model.h"
#include "platform/secure_store.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "theme/app_theme.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDateTime>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/ui/quick_items.h"
#include "util/async.h"

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::clickCentre;
using veltrane::test::findItems;
using veltrane::test::runTask;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::typeKeys;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// Holds reads of the stored sign-in while `hold` is set, so that a price
// check stays busy for its picture.
class HoldingSessionStore : public InMemorySecureStore {
public:
    // Polled by read on each pass of its loop, so clearing it lets a waiting read go on within
    // about 20 ms. It starts false, which lets everything SetUp does pass without delay.
    bool hold = false;
    // The key is taken by value because the coroutine may be suspended for long after the caller's
    // string has gone. One key is held back; reads of other keys go straight to the in-memory
    // store, so the rest of the page keeps working while a price check waits.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // Sleeping with co_await gives the thread back to the event loop. A blocking wait here
        // would freeze the window that is to be photographed, and the test could never clear the
        // flag.
        while (hold && key == QLatin1String("sessionEnvelopeV1"))
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        std::optional<QString> value = co_await InMemorySecureStore::read(std::move(key));
        co_return value;
    }
};

// Runs the editor beside the test, which meanwhile types and clicks in the window. The result is
// stored before the done flag is set, so a waiter that sees done may read the result. An empty
// result after done means the editor was left without saving or clearing. Both pointers are
// written when the editor closes, so their targets must still be alive then.
QCoro::Task<void> editMoney(ScreenContext *context, std::optional<MoneyEditResult> *result, bool *done)
{
    *result = co_await showMoneyEditor(context,
                                       QStringLiteral("Your value is kept when automatic prices refresh. Clear it "
                                                      "to use the edition estimate when one is available."),
                                       Money::parse(QStringLiteral("12.50")));
    *done = true;
}

// The page under test. C++ drives it through the root's properties: page picks the panels or the
// shop, dark sets both the Material theme and AppTheme, and the two aliases let property() reach
// the presenter and the Flickable. The Repeater's list stays empty until context is set. The grid
// has three columns from a content width of 1000: a 1280 window leaves 1280 - 48 = 1232 and gets
// three, a 700 window leaves 652 and gets one.
const char *kHarness = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane

ApplicationWindow {
    id: window

    property var context: null
    property var panels: []
    property var shopOptions: []
    property string page: "panels"
    property bool dark: true
    property alias presenter: presenter
    property alias scroll: scroll

    width: 1280
    height: 1000
    visible: true
    title: "Value components"
    font.family: AppTheme.bodyFamily
    color: AppTheme.current.page.background
    Material.theme: dark ? Material.Dark : Material.Light

    Binding { target: AppTheme; property: "appliedDark"; value: window.dark }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height + 48
        clip: true

        Item {
            id: content
            x: 24
            y: 24
            width: scroll.width - 48
            height: window.page === "panels" ? grid.implicitHeight : shop.implicitHeight

            GridLayout {
                id: grid
                visible: window.page === "panels"
                width: parent.width
                columns: width >= 1000 ? 3 : 1
                columnSpacing: 16
                rowSpacing: 24

                Repeater {
                    model: window.context ? window.panels : []
                    delegate: DetailSection {
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        title: "Value · " + modelData.name
                        BookValuePanel {
                            objectName: "panel-" + modelData.name
                            context: window.context
                            uuid: modelData.uuid
                            hasEstimatedValue: modelData.estimated
                        }
                    }
                }
            }

            PurchaseOptionsSection {
                id: shop
                visible: window.page === "shop"
                width: Math.min(parent.width, 640)
                context: window.context
                options: window.shopOptions
            }
        }
    }

    HostedDialogPresenter {
        id: presenter
        parent: Overlay.overlay
        anchors.fill: parent
    }
}
)";

// Owns everything the page needs, in an order that matters at both ends: the registry and its
// books come before the context, the context and engine before the QML root. Members are destroyed
// in reverse, so what the QML objects refer to outlives them.
class ValueComponents : public ::testing::Test {
protected:
    // A failed ASSERT leaves this method early and the test body is then skipped, but TearDown
    // still runs. That is why the store is created first and why panel() copes with a window that
    // is still null.
    void SetUp() override
    {
        // As main sets it: prices are in the application's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        store = std::make_shared<HoldingSessionStore>();
        // Has to be in the fixture before make() builds the registry. The test keeps its own typed
        // pointer to the same object, through which it can set hold later.
        fixture.secure = store;
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        registry = fixture.registry.get();
        // Comes before the QML is loaded, since the list of panels further down is built from the
        // uuids it collects.
        fillLibrary();

        context = std::make_unique<ScreenContext>(registry, &host, &navigator);
        AppTheme::loadFonts();
        prepareQmlEngine(engine);
        QQmlComponent component(&engine);
        component.setData(kHarness, QUrl(QStringLiteral("qrc:/value-components.qml")));
        // create() returns null when the harness does not compile or load, and the assertion after
        // it then prints the QML errors, which would otherwise be hard to find in an embedded
        // string.
        root.reset(component.create());
        ASSERT_TRUE(root) << component.errorString().toStdString();
        window = qobject_cast<QQuickWindow *>(root.get());
        ASSERT_NE(window, nullptr);
        // The presenter gets the same host as the context, so an editor opened through the context
        // appears in this window.
        root->property("presenter").value<QObject *>()->setProperty(
            "host", QVariant::fromValue(static_cast<ViewUiHost *>(&host)));

        QVariantList panels;
        for (const auto &[name, uuid] : uuids) {
            // True for the one copy that has an estimated value in its row, so the flag handed to
            // the panel agrees with the database.
            panels.append(QVariantMap{{QStringLiteral("name"), name},
                                      {QStringLiteral("uuid"), uuid},
                                      {QStringLiteral("estimated"), name == QLatin1String("manual")}});
        }
        // Set before context, because the Repeater takes this list once context is not null. In
        // this order the delegates are created once, with their uuid and their context both at
        // hand.
        root->setProperty("panels", panels);
        root->setProperty("context", QVariant::fromValue(context.get()));
        const AffiliateService shops(AffiliateConfig(QStringLiteral("tag-20"), QString(), QStringLiteral("store")));
        // The Google Play link, the currency and the price of 9.99 are what the first shop row is
        // later checked against, where they read "$9.99 · Verified eBook listing · Price via
        // Google Books".
        root->setProperty("shopOptions",
                          PurchaseOptionsModel::toVariantList(shops.optionsFor(
                              QStringLiteral("Frank Herbert"), QStringLiteral("9780441172719"), QStringLiteral("Dune"),
                              QStringLiteral("https://play.google.com/store/books/details?id=B00B7NPRY8"),
                              QStringLiteral("USD"), 9.99)));
    }

    void TearDown() override
    {
        // Let a held price check finish before the registry goes.
        store->hold = false;
        // Null when SetUp failed before the window existed or when the panel is not visible, as in
        // the test that switches to the shop page; there is no check to wait for then.
        if (BookValuePanelModel *busy = panel(QStringLiteral("busy")))
            waitUntil([&] { return !busy->busy(); });
        // The QML objects go while the context, the host and the engine they use are still alive.
        root.reset();
        QLocale::setDefault(previousLocale);
    }

    // Puts one book in the library for each panel state and notes its name and uuid in the same
    // order. Apart from the estimated value, the states come from the book's extensions alone, so
    // title and list can be equal for all of them.
    void fillLibrary()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Noon in local time keeps the day away from midnight, so the panel's evidence line reads
        // "Jan 5, 2026" whatever the machine's time zone.
        const qint64 observed = QDateTime(QDate(2026, 1, 5), QTime(12, 0)).toMSecsSinceEpoch();
        const Json automatic = {{"amount", "1234.50"},
                                {"currency", "USD"},
                                {"observedAt", observed},
                                {"source", "ShopIndex"},
                                {"sourceUrl", "https://prices.example.org/item/1"},
                                {"condition", "Very good"},
                                {"confidence", "High"},
                                {"shippingIncluded", true}};
        // Expires 86,400,000 ms from now, which is 24 hours, so the price cannot run out while the
        // test is under way.
        const Json available = {{"status", "available"}, {"automatic", automatic}, {"expiresAt", now + 86'400'000}};
        Json stale = available;
        stale["expiresAt"] = now - 1000;
        // The same price with a plain http link. It goes into the expired record, so one panel
        // shows both that an old price is not counted and that such a link gets no "View source".
        Json insecure = automatic;
        insecure["sourceUrl"] = "http://prices.example.org/item/1";
        // The status still says "available"; it is the expiry, one second in the past, that makes
        // the price stale.
        const Json staleRecord = {{"status", "available"}, {"automatic", insecure}, {"expiresAt", now - 1000}};

        // An empty estimated means that the column is left as the insert wrote it.
        struct Copy {
            const char *name;
            Json extensions;
            std::optional<double> estimated;
        };
        // The "manual" copy carries the automatic price of $1,234.50 as well as its own 25.0, so
        // seeing $25.00 in its panel proves that the owner's value wins and not merely that it is
        // shown.
        const std::vector<Copy> copies = {
            {"not valued", Json::object(), std::nullopt},
            {"available", {{"valuation", available}, {"format", "hardcover"}}, std::nullopt},
            {"stale", {{"valuation", staleRecord}, {"format", "paperback"}}, std::nullopt},
            {"manual", {{"valuation", available}, {"format", "mass_market"}}, 25.0},
            {"busy", {{"valuation", {{"status", "pending"}}}}, std::nullopt},
        };
        const std::shared_ptr<AppDatabase> db = registry->facet<LibraryFacet>().database();
        for (const Copy &copy : copies) {
            // Insert, extensions and estimate share one transaction, so no reader sees a book
            // without its valuation. runTask waits for each transaction to end before the next
            // copy, which keeps the uuids in the order of the copies.
            const QString uuid = runTask(toTask(db->transaction([copy](Connection &c) {
                const qint64 id = BooksTable::insertBook(
                    c, BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, false, {}));
                // insertBook gives back the row id, but the panels and the extensions go by uuid,
                // so the new row is read again. It was inserted in this same transaction, hence
                // the direct dereference.
                const QString uuid = BooksTable::getById(c, id)->uuid;
                BookSyncStore::updateExtensions(c, uuid, copy.extensions);
                if (copy.estimated)
                    c.execute("UPDATE books SET estimated_value = ? WHERE id = ?", *copy.estimated, id);
                return uuid;
            })));
            uuids.append({QString::fromUtf8(copy.name), uuid});
        }
    }

    // The model behind a panel, for tests that ask about its state and not its text. Null when
    // there is no window yet or the panel is not visible, so callers check it.
    BookValuePanelModel *panel(const QString &name) const
    {
        QQuickItem *item = window ? visibleItem(window, QStringLiteral("panel-") + name) : nullptr;
        return item ? item->property("panel").value<BookValuePanelModel *>() : nullptr;
    }
    // Gives an empty string when the panel is missing, the part is missing or its first match is
    // hidden. Comparing with "" therefore tests that a part is not shown, whichever way the QML
    // leaves it out.
    QString textIn(const QString &panelName, const QString &part) const
    {
        QQuickItem *item = visibleItem(window, QStringLiteral("panel-") + panelName);
        if (!item)
            return {};
        const QList<QQuickItem *> found = findItems(item, part);
        return found.isEmpty() || !found.first()->isVisible() ? QString() : found.first()->property("text").toString();
    }
    // Lets the window settle before returning, so a picture or a size read straight after a call
    // shows the new theme.
    void setDark(bool dark)
    {
        root->setProperty("dark", dark);
        settleWindow(window);
    }
    // The height stays at 1000 throughout, so the pictures differ in width alone and the scrolling
    // to the end has a fixed page size.
    void resize(int width)
    {
        window->resize(width, 1000);
        settleWindow(window);
    }

    // Initialised when the fixture is constructed, which is before SetUp changes the default, so
    // it holds the locale that TearDown puts back.
    const QLocale previousLocale;
    test::RegistryFixture fixture;
    std::shared_ptr<HoldingSessionStore> store;
    // Borrowed from the fixture, which owns it; null until make() has run.
    ProviderRegistry *registry = nullptr;
    // Panel name and book uuid, in the order of the copies and thus of the panels on the page.
    QList<std::pair<QString, QString>> uuids;
    ViewUiHost host;
    test::FakeNavigator navigator;
    std::unique_ptr<ScreenContext> context;
    QQmlEngine engine;
    // Declared after the engine so that it is destroyed before it, also when TearDown has not
    // reset it.
    std::unique_ptr<QObject> root;
    // The root object seen as a window. It is not owned here and must not be used once root has
    // been reset.
    QQuickWindow *window = nullptr;
};

// One width with three columns of panels and two with a single column; both tests take their
// pictures at these.
const int kWidths[] = {1280, 700, 420};

} // namespace

TEST_F(ValueComponents, ThePanelInItsStates)
{
    settleWindow(window);
    // The panels read their books asynchronously, so their first texts may not be final. Waiting
    // for the formatted "1234.50" and for the manual amount shows that values have arrived before
    // the plain comparisons below.
    ASSERT_TRUE(waitUntil([&] { return textIn("available", "book-value-amount") == "$1,234.50"; }));
    ASSERT_TRUE(waitUntil([&] { return textIn("manual", "book-value-amount") == "$25.00"; }));
    EXPECT_EQ(textIn("not valued", "book-value-amount"), "Not valued yet");
    EXPECT_EQ(textIn("not valued", "book-value-explanation"), "Check the price or add your own value.");
    EXPECT_EQ(textIn("not valued", "book-value-evidence"), "");
    EXPECT_EQ(textIn("available", "book-value-evidence"),
              "Very good · Hardcover · via ShopIndex · High confidence · Jan 5, 2026 · shipping included, tax not "
              "confirmed");
    // The expired price must not appear as the amount, though the evidence line further down still
    // tells where it came from.
    EXPECT_EQ(textIn("stale", "book-value-amount"), "Not valued yet");
    EXPECT_EQ(textIn("stale", "book-value-explanation"), "The last price is out of date, so it isn’t counted");
    EXPECT_NE(textIn("stale", "book-value-evidence"), "");
    EXPECT_EQ(textIn("manual", "book-value-explanation"), "Your own value · kept when prices refresh");
    EXPECT_EQ(textIn("manual", "book-value-edit"), "Edit value");
    EXPECT_EQ(textIn("available", "book-value-edit"), "Set value");
    // "View source" only for the https source.
    EXPECT_EQ(textIn("available", "book-value-source"), "View source");
    EXPECT_EQ(textIn("stale", "book-value-source"), "");
    EXPECT_EQ(textIn("stale", "book-value-format"), "");
    // The stored format "mass_market" has to come out under its display name.
    EXPECT_EQ(findItems(visibleItem(window, "panel-manual"), "book-value-format").first()->property("currentText"),
              "Mass-market paperback");

    // Busy: a price check waits for the sign-in.
    store->hold = true;
    BookValuePanelModel *busy = panel(QStringLiteral("busy"));
    ASSERT_NE(busy, nullptr);
    QQuickItem *check = findItems(visibleItem(window, "panel-busy"), "book-value-check").first();
    // Emits the signal directly, so it does not matter whether the button is scrolled into view.
    // The handler runs within this call, which is why busy() can be asserted on the next line
    // without waiting.
    QMetaObject::invokeMethod(check, "clicked");
    ASSERT_TRUE(busy->busy());
    EXPECT_EQ(check->property("text").toString(), "Checking…");
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(findItems(visibleItem(window, "panel-busy"), "book-value-format").first()->isEnabled());

    // Light comes last on purpose of the steps after the loop: the 340 wide picture is named
    // "light" and relies on the theme left here. The busy panel is held all the while, so its
    // state is in each of these pictures.
    for (bool dark : {true, false}) {
        setDark(dark);
        for (int width : kWidths) {
            resize(width);
            QQuickItem *buttons = findItems(visibleItem(window, "panel-available"), "book-value-buttons").first();
            // Even the narrowest of these widths, 420, still has room for two buttons side by
            // side.
            EXPECT_EQ(buttons->property("columns").toInt(), 2) << width;
            const QString name = QStringLiteral("value-panels-%1-%2").arg(width).arg(dark ? "dark" : "light");
            QObject *scroll = root->property("scroll").value<QObject *>();
            // Back to the top, since the pass before may have left the page scrolled to its end.
            scroll->setProperty("contentY", 0);
            settleWindow(window, std::chrono::milliseconds(100));
            saveScreenshot(window, name);
            // A page taller than the window needs a second picture. With a content height of 2600
            // in a window of 1000, contentY becomes 1600 and the last screenful is taken.
            if (scroll->property("contentHeight").toReal() > window->height()) {
                scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - window->height());
                settleWindow(window, std::chrono::milliseconds(100));
                saveScreenshot(window, name + QStringLiteral("-end"));
            }
        }
    }
    // A window narrower than 360 puts the buttons one above the other.
    resize(340);
    QQuickItem *buttons = findItems(visibleItem(window, "panel-available"), "book-value-buttons").first();
    EXPECT_EQ(buttons->property("columns").toInt(), 1);
    root->property("scroll").value<QObject *>()->setProperty("contentY", 0);
    settleWindow(window, std::chrono::milliseconds(100));
    saveScreenshot(window, QStringLiteral("value-panels-340-light"));

    // Large text does the same at any width.
    resize(1280);
    QQuickItem *available = visibleItem(window, "panel-available");
    EXPECT_EQ(findItems(available, "book-value-buttons").first()->property("columns").toInt(), 2);
    // Set on the one panel while the window stays at 1280, so the change from two columns to one
    // can come from the text scale alone. The binding is worked out at once, so no settling is
    // needed before the next check.
    available->setProperty("textScale", 1.31);
    EXPECT_EQ(findItems(available, "book-value-buttons").first()->property("columns").toInt(), 1);

    // Released, the check fails (signed out) with the one message.
    store->hold = false;
    // The read notices the cleared flag at its next poll; the check then goes on without a stored
    // sign-in and ends.
    ASSERT_TRUE(waitUntil([&] { return !busy->busy(); }));
    EXPECT_EQ(textIn("busy", "book-value-message"), "Could not check the price. Sign in and check your connection.");
}

TEST_F(ValueComponents, PlacesToBuyAndTheMoneyEditor)
{
    // Hides the grid of panels and shows the shop section in its place; the content height follows
    // the page chosen.
    root->setProperty("page", QStringLiteral("shop"));
    settleWindow(window);
    QQuickItem *note = visibleItem(window, QStringLiteral("purchase-commission-note"));
    ASSERT_NE(note, nullptr);
    QQuickItem *listing = visibleItem(window, QStringLiteral("purchase-option-0"));
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->property("subtitle").toString(), "$9.99 · Verified eBook listing · Price via Google Books");
    ASSERT_NE(visibleItem(window, QStringLiteral("purchase-listen")), nullptr);

    // A tap opens the shop through the UI host (which only checks the link
    // here: no test reaches a shop).
    bool first = true;
    // Six passes open the editor afresh each time. Every pass tries a refused amount; the first
    // then saves a valid one and the other five leave with Escape.
    for (bool dark : {true, false}) {
        setDark(dark);
        for (int width : kWidths) {
            resize(width);
            const QString suffix = QStringLiteral("%1-%2").arg(width).arg(dark ? "dark" : "light");
            saveScreenshot(window, QStringLiteral("value-shops-") + suffix);

            std::optional<MoneyEditResult> result;
            bool done = false;
            // The coroutine starts at once and suspends while the editor is open, so the test goes
            // on from here. The result and the flag are new in each pass, which keeps an earlier
            // answer from being taken for this one.
            auto task = editMoney(context.get(), &result, &done);
            ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("money-editor-field")); }));
            QQuickItem *field = visibleItem(window, QStringLiteral("money-editor-field"));
            // Being visible is not enough: typed keys go to the item with the focus, and would be
            // lost if sent before the field has it.
            ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
            EXPECT_EQ(field->property("text").toString(), "12.50");
            ASSERT_NE(visibleItem(window, QStringLiteral("money-editor-clear")), nullptr);
            // Selecting the text makes the typing replace it; otherwise the new digits would be
            // added to "12.50".
            QMetaObject::invokeMethod(field, "selectAll");
            typeKeys(window, QStringLiteral("12.345"));
            // Return submits. 12.345 has three decimal places, so the editor stays open with its
            // error and keeps the refused text for correction.
            QTest::keyClick(window, Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("money-editor-error")); }));
            EXPECT_EQ(visibleItem(window, QStringLiteral("money-editor-error"))->property("text").toString(),
                      "Enter an amount from 0 to 1,000,000 with at most two decimal places.");
            EXPECT_EQ(field->property("text").toString(), "12.345");
            settleWindow(window);
            saveScreenshot(window, QStringLiteral("value-money-editor-") + suffix);

            // Spaces around the number are accepted and one decimal is enough: " 1234.5 " is
            // 1,234.50, or 123450 cents.
            if (first) {
                QMetaObject::invokeMethod(field, "selectAll");
                typeKeys(window, QStringLiteral(" 1234.5 "));
                QTest::keyClick(window, Qt::Key_Return);
                ASSERT_TRUE(waitUntil([&] { return done; }));
                ASSERT_TRUE(result);
                ASSERT_TRUE(std::holds_alternative<SaveManualMoney>(*result));
                EXPECT_EQ(std::get<SaveManualMoney>(*result).money.cents(), 123450);
                first = false;
            } else {
                QTest::keyClick(window, Qt::Key_Escape);
                ASSERT_TRUE(waitUntil([&] { return done; }));
                EXPECT_FALSE(result);
            }
            // The closing editor must be gone before the next pass, or the look-ups there could
            // find the old field in place of the new one.
            ASSERT_TRUE(waitUntil([&] { return !visibleItem(window, QStringLiteral("money-editor")); }));
        }
    }

    // "Clear" wins over the edited text.
    std::optional<MoneyEditResult> result;
    bool done = false;
    auto task = editMoney(context.get(), &result, &done);
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("money-editor-clear")); }));
    typeKeys(window, QStringLiteral("9"));
    // The field holds edited text at this point, yet the result must be the clear request and not
    // an amount.
    QMetaObject::invokeMethod(visibleItem(window, QStringLiteral("money-editor-clear")), "clicked");
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<ClearManualMoney>(*result));
    ASSERT_TRUE(waitUntil([&] { return !visibleItem(window, QStringLiteral("money-editor")); }));

    // A click on "Cancel" ends it with nothing, whatever was typed.
    std::optional<MoneyEditResult> cancelled;
    bool ended = false;
    auto cancelRun = editMoney(context.get(), &cancelled, &ended);
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("money-editor-cancel")); }));
    typeKeys(window, QStringLiteral("9"));
    // A real mouse click at the button's centre, unlike the emitted signal used for "Clear", so
    // the button must also be reachable on screen.
    clickCentre(window, visibleItem(window, QStringLiteral("money-editor-cancel")));
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_FALSE(cancelled);
    ASSERT_TRUE(waitUntil([&] { return !visibleItem(window, QStringLiteral("money-editor")); }));
}
