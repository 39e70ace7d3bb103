// The application view with "System" chosen follows the desktop's colour
// scheme while it runs: a portal stand-in on a bus of the test's own emits
// SettingChanged exactly as the desktop's portal does, and the view's theme
// switches through the same chain as in main (the portal source, the
// desktop settings, AppTheme.systemDark, the view's model).
#include "app/qml_engine_setup.h"
#include "app/veltrane_app_model.h"
#include "platform/desktop_settings.h"
#include "support/async.h"
#include "support/private_bus.h"
#include "support/ui/fake_view_services.h"
#include "theme/app_theme.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

// Read of org.freedesktop.portal.Settings, answering with the value wrapped
// in one more variant, as the portal does.
class ColourPortal : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit ColourPortal(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    uint scheme = 0;
    int reads = 0;

public slots:
    QDBusVariant Read(const QString &group, const QString &key)
    {
        ++reads;
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(1.0)));
    }
};

// (ssv), the value a uint32 inside the variant, broadcast by the connection
// that owns the portal's name; a Read afterwards answers the new value.
void changeScheme(QDBusConnection &portal, ColourPortal *settings, uint scheme)
{
    settings->scheme = scheme;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.Settings"),
                                                     QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
    ASSERT_TRUE(portal.send(signal));
}

} // namespace

TEST(DesktopColourScheme, TheViewFollowsTheDesktopLiveWithSystemChosen)
{
    test::PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "no dbus-daemon";
    QDBusConnection portal = bus.connect(QStringLiteral("portal-side"));
    QObject portalObject;
    auto *settingsPortal = new ColourPortal(&portalObject);
    settingsPortal->scheme = 1; // prefer dark
    ASSERT_TRUE(portal.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portalObject));
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    PortalDesktopSettings source(bus.connect(QStringLiteral("app-side")));
    DesktopSettings desktop(&source);
    QQmlEngine engine;
    prepareQmlEngine(engine);
    AppTheme::useDesktopSettings(engine, &desktop);

    test::FakeViewServices services;
    services.setMode(QStringLiteral("system"));
    QQmlComponent component(&engine);
    component.setData("import Veltrane.app\nimport Veltrane.theme\n"
                      "VeltraneAppModel { platformDark: AppTheme.systemDark }",
                      QUrl(QStringLiteral("qrc:/colour-scheme-test.qml")));
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{QStringLiteral("services"), QVariant::fromValue<QObject *>(&services)}}));
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto *model = qobject_cast<VeltraneAppModel *>(object.get());
    ASSERT_NE(model, nullptr);

    // The value read at the start, then each change as it is signalled.
    ASSERT_TRUE(waitUntil([&] { return model->dark(); }));
    changeScheme(portal, settingsPortal, 2);
    EXPECT_TRUE(waitUntil([&] { return !model->dark(); }, std::chrono::seconds(5)));
    changeScheme(portal, settingsPortal, 1);
    EXPECT_TRUE(waitUntil([&] { return model->dark(); }, std::chrono::seconds(5)));

    // A mode of its own is not moved by the desktop.
    services.setMode(QStringLiteral("light"));
    changeScheme(portal, settingsPortal, 2);
    changeScheme(portal, settingsPortal, 1);
    test::settleEvents(100);
    EXPECT_FALSE(model->dark());
}

#include "desktop_colour_scheme_test.moc"
