/*
 * Checks how the desktop's text scale and colour scheme reach the application, from single D-Bus
 * values up to a live portal. The first test feeds raw values to the static converters, the next
 * two drive DesktopSettings over a settable source or none, and the rest run PortalDesktopSettings
 * against a fake portal on a private bus. On the bus, reads and signals arrive through the event
 * loop, so those tests poll with waitUntil before they check a result. Where no bus daemon runs,
 * the bus tests skip themselves.
 */
#include "platform/desktop_settings.h"

#include "support/async.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include "support/private_bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

// Nests the value in the given number of QDBusVariant layers: wrapped(2.0, 2) is a variant holding
// a variant holding 2.0, and zero layers would return the value unchanged.
QVariant wrapped(const QVariant &value, int times)
{
    QVariant v = value;
    for (int i = 0; i < times; ++i)
        v = QVariant::fromValue(QDBusVariant(v));
    return v;
}

} // namespace

TEST(PortalDesktopSettings, ValuesAsThePortalSendsThem)
{
    struct ScaleRow {
        const char *name;
        QVariant value;
        std::optional<qreal> want;
    };
    // A scale counts only as a finite number above zero; everything else must come out as nullopt,
    // never as a number to multiply by. The text "1.5" is refused although QVariant could convert
    // it to a double, while the integer 2 is accepted as 2.0.
    const ScaleRow scales[] = {
        {"double", 1.5, 1.5},
        {"wrapped once (SettingChanged)", wrapped(1.25, 1), 1.25},
        {"wrapped twice (Read)", wrapped(2.0, 2), 2.0},
        {"whole number", wrapped(2, 1), 2.0},
        {"zero", 0.0, std::nullopt},
        {"negative", -1.0, std::nullopt},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {"infinite", std::numeric_limits<double>::infinity(), std::nullopt},
        {"text", wrapped(QStringLiteral("1.5"), 1), std::nullopt},
        {"nothing", QVariant(), std::nullopt},
    };
    for (const ScaleRow &row : scales) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PortalDesktopSettings::textScaleFromValue(row.value), row.want);
    }

    struct SchemeRow {
        const char *name;
        QVariant value;
        ColorSchemePreference want;
    };
    // The scheme travels as an unsigned number: 1 is dark, 2 is light, and 0 is no preference. A
    // signed 1 without any wrapping is taken too, whereas an unlisted number such as 3, a text or
    // an empty variant falls back to none.
    const SchemeRow schemes[] = {
        {"no preference", wrapped(0u, 2), ColorSchemePreference::none},
        {"prefer dark", wrapped(1u, 2), ColorSchemePreference::dark},
        {"prefer light", wrapped(2u, 1), ColorSchemePreference::light},
        {"signed", 1, ColorSchemePreference::dark},
        {"unknown value", wrapped(3u, 1), ColorSchemePreference::none},
        {"text", wrapped(QStringLiteral("prefer-dark"), 1), ColorSchemePreference::none},
        {"nothing", QVariant(), ColorSchemePreference::none},
    };
    for (const SchemeRow &row : schemes) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PortalDesktopSettings::colorSchemeFromValue(row.value), row.want);
    }
}

TEST(DesktopSettings, TheDesktopsAnswerWinsAndIsFollowedLive)
{
    // The source is declared first, so it is destroyed after the settings object that was given
    // its address.
    FixedDesktopSettings source;
    source.setTextScale(1.5);
    source.setColorScheme(ColorSchemePreference::dark);
    DesktopSettings settings(&source);
    EXPECT_DOUBLE_EQ(settings.textScale(), 1.5);
    EXPECT_TRUE(settings.prefersDark());

    // The spies start after the initial values are in place, so they count only what changes from
    // here on.
    QSignalSpy scaleSpy(&settings, &DesktopSettings::textScaleChanged);
    QSignalSpy darkSpy(&settings, &DesktopSettings::prefersDarkChanged);
    // Each setting has its own signal: a new scale must not announce a colour change, nor the
    // other way round below.
    source.setTextScale(2.0);
    EXPECT_DOUBLE_EQ(settings.textScale(), 2.0);
    EXPECT_EQ(scaleSpy.count(), 1);
    EXPECT_EQ(darkSpy.count(), 0);

    source.setColorScheme(ColorSchemePreference::light);
    EXPECT_FALSE(settings.prefersDark());
    EXPECT_EQ(darkSpy.count(), 1);
    EXPECT_EQ(scaleSpy.count(), 1);
}

// Without an answer from the desktop: the application font against the
// platform's default, and the palette's window colour, both followed live.
TEST(DesktopSettings, WithoutAnAnswerTheApplicationFontAndPaletteDecide)
{
    // Font and palette belong to the whole process, so both are kept here and put back at the end
    // for the tests that follow. The checks between are all EXPECT, which lets a failing one still
    // reach the restoring lines.
    const QFont originalFont = QGuiApplication::font();
    const QPalette originalPalette = QGuiApplication::palette();
    FixedDesktopSettings source;
    DesktopSettings settings(&source);
    // A null source must behave like a source that has not answered: both rely on the font and
    // palette alone.
    DesktopSettings sourceless(nullptr);

    // Starting from a white window makes the switch to dark below a real change whatever palette
    // the platform began with, so exactly one signal can be expected.
    QPalette light = originalPalette;
    light.setColor(QPalette::Window, Qt::white);
    QGuiApplication::setPalette(light);
    EXPECT_FALSE(settings.prefersDark());

    QSignalSpy darkSpy(&settings, &DesktopSettings::prefersDarkChanged);
    QPalette dark = originalPalette;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    QGuiApplication::setPalette(dark);
    EXPECT_TRUE(settings.prefersDark());
    EXPECT_TRUE(sourceless.prefersDark());
    EXPECT_EQ(darkSpy.count(), 1);

    // A preference of the desktop overrides the palette, and "no preference" hands back to it.
    source.setColorScheme(ColorSchemePreference::light);
    EXPECT_FALSE(settings.prefersDark());
    source.setColorScheme(ColorSchemePreference::none);
    EXPECT_TRUE(settings.prefersDark());

    // The font has not been touched yet, so its ratio to the default is 1.0.
    EXPECT_DOUBLE_EQ(settings.textScale(), 1.0);
    QFont larger = originalFont;
    // One and a half times the default point size must read as a scale of 1.5; the comparison
    // leaves room for rounding in the multiplication and division.
    larger.setPointSizeF(originalFont.pointSizeF() * 1.5);
    QGuiApplication::setFont(larger);
    EXPECT_NEAR(settings.textScale(), 1.5, 1e-9);
    EXPECT_NEAR(sourceless.textScale(), 1.5, 1e-9);
    // The desktop's own scale, once it answers, replaces the ratio.
    source.setTextScale(1.25);
    EXPECT_DOUBLE_EQ(settings.textScale(), 1.25);

    QGuiApplication::setFont(originalFont);
    QGuiApplication::setPalette(originalPalette);
    // Only the sourceless object is checked here, because the other one still has the source's
    // answer of 1.25, which hides the font.
    EXPECT_DOUBLE_EQ(sourceless.textScale(), 1.0);
}

namespace {

// The portal's Settings interface, as far as the application uses it.
class FakePortal : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // The adaptor becomes a child of the object it serves, which then deletes it; the tests
    // therefore keep only a plain pointer to it.
    explicit FakePortal(QObject *parent) : QDBusAbstractAdaptor(parent) {}

    // Keyed as "group/key", for example "org.freedesktop.appearance/color-scheme". A key that was
    // not inserted is answered with an invalid QVariant inside the wrapping.
    QHash<QString, QVariant> values;
    // Counts every Read call, also one for a key without a value, so a test can tell that both
    // settings were asked for.
    int reads = 0;

public slots:
    QDBusVariant Read(const QString &group, const QString &key)
    {
        ++reads;
        // Read answers with the value wrapped once more, as the portal does.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(values.value(group + QLatin1Char('/') + key))));
    }

signals:
    // Emitting this on the adaptor sends it out on the connection where the parent object is
    // registered.
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
};

using test::PrivateBus;

} // namespace

TEST(PortalDesktopSettings, ReadsThePortalAndFollowsItsChanges)
{
    PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "no dbus-daemon";

    QDBusConnection service = bus.connect(QStringLiteral("portal-side"));
    ASSERT_TRUE(service.isConnected());
    QObject portalObject;
    auto *portal = new FakePortal(&portalObject);
    // The values are stored before the service name is taken, so the very first read already finds
    // them.
    portal->values.insert(QStringLiteral("org.gnome.desktop.interface/text-scaling-factor"), 1.5);
    portal->values.insert(QStringLiteral("org.freedesktop.appearance/color-scheme"), 1u);
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portalObject));
    // The name comes last: once it appears on the bus, the object behind it can already answer.
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    PortalDesktopSettings settings(bus.connect(QStringLiteral("app-side")));
    // Nothing is known until the portal answers; the answers come without blocking.
    EXPECT_EQ(settings.textScale(), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return settings.textScale().has_value(); }));
    EXPECT_EQ(settings.textScale(), 1.5);
    ASSERT_TRUE(waitUntil([&] { return settings.colorScheme() == ColorSchemePreference::dark; }));
    // One read for the scale and one for the scheme; a higher count would mean a setting was asked
    // for twice.
    EXPECT_EQ(portal->reads, 2);

    // Created after both first answers have arrived, so it counts only changes brought by signals.
    // The three expected at the end are light, scale 1.0 and no preference; the font name adds
    // none.
    QSignalSpy changed(&settings, &DesktopSettingsSource::changed);
    emit portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                QDBusVariant(2u));
    ASSERT_TRUE(waitUntil([&] { return settings.colorScheme() == ColorSchemePreference::light; }));
    emit portal->SettingChanged(QStringLiteral("org.gnome.desktop.interface"),
                                QStringLiteral("text-scaling-factor"), QDBusVariant(1.0));
    ASSERT_TRUE(waitUntil([&] { return settings.textScale() == 1.0; }));
    // Other settings of the portal leave both alone.
    emit portal->SettingChanged(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("font-name"),
                                QDBusVariant(QStringLiteral("Sans 20")));
    // Sent after the font name on the same connection, and D-Bus keeps that order. Once this
    // change is seen, the font name has been delivered as well, so the checks below prove it was
    // ignored without a fixed wait.
    emit portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                QDBusVariant(0u));
    ASSERT_TRUE(waitUntil([&] { return settings.colorScheme() == ColorSchemePreference::none; }));
    EXPECT_EQ(settings.textScale(), 1.0);
    EXPECT_EQ(changed.count(), 3);
}

TEST(PortalDesktopSettings, WithoutAPortalNothingIsAnswered)
{
    PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "no dbus-daemon";
    PortalDesktopSettings settings(bus.connect(QStringLiteral("lonely")));
    // The read fails at once on a bus without the service; give it the time anyway.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(settings.textScale(), std::nullopt);
    // The scheme has no separate "unanswered" state here: a missing portal looks the same as one
    // that reports no preference.
    EXPECT_EQ(settings.colorScheme(), ColorSchemePreference::none);

    // No bus at all.
    PortalDesktopSettings unconnected(QDBusConnection(QStringLiteral("never-connected")));
    // A connection looked up by a name nobody opened is a disconnected one; the object must still
    // construct and simply stay without an answer.
    EXPECT_EQ(unconnected.textScale(), std::nullopt);
}

namespace {

// The signal as the desktop's portal emits it: from the connection that
// owns the portal's name, broadcast, (ssv) with the value a uint32.
void emitColorScheme(QDBusConnection &portal, uint value)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.Settings"),
                                                     QStringLiteral("SettingChanged"));
    // The inner QDBusVariant gives the third argument the D-Bus type variant; a bare uint would go
    // out with the signature ssu instead of ssv.
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
    // A failed assertion leaves only this helper, not the calling test, which would then fail in
    // its own wait for the change.
    ASSERT_TRUE(portal.send(signal));
}

} // namespace

// The portal often starts after the application (on demand) or restarts:
// each portal that comes is read, and its signals, exactly as the desktop's
// portal emits them, are followed.
TEST(PortalDesktopSettings, FollowsAPortalThatStartsOrRestartsLater)
{
    PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "no dbus-daemon";
    PortalDesktopSettings settings(bus.connect(QStringLiteral("app-side")));
    DesktopSettings desktop(&settings);
    // Gives a first read time to fail before any portal exists, so that the later answers can come
    // only from noticing a portal start.
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(settings.colorScheme(), ColorSchemePreference::none);

    struct Start {
        const char *connection;
        uint scheme;
        bool dark;
    };
    // The first portal says dark and the second says light. Each round ends on its own starting
    // scheme, so the second begins with dark still in force and passes only if the new portal is
    // really read.
    for (const Start &start : {Start{"portal-first", 1, true}, Start{"portal-again", 2, false}}) {
        SCOPED_TRACE(start.connection);
        QDBusConnection portal = bus.connect(QString::fromLatin1(start.connection));
        QObject portalObject;
        auto *adaptor = new FakePortal(&portalObject);
        adaptor->values.insert(QStringLiteral("org.freedesktop.appearance/color-scheme"), start.scheme);
        ASSERT_TRUE(portal.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portalObject));
        ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        EXPECT_TRUE(waitUntil([&] { return desktop.prefersDark() == start.dark; }, std::chrono::seconds(5)));
        // The adaptor is new in each round, so its count starts at zero and two reads belong to
        // this start alone.
        EXPECT_TRUE(waitUntil([&] { return adaptor->reads == 2; }, std::chrono::seconds(5)));

        // Signals the opposite scheme and then the original: the first round sends 2 and then 1,
        // the second sends 1 and then 2. Both must be followed, which shows the subscription holds
        // for the restarted portal too.
        emitColorScheme(portal, start.dark ? 2 : 1);
        EXPECT_TRUE(waitUntil([&] { return desktop.prefersDark() != start.dark; }, std::chrono::seconds(5)));
        emitColorScheme(portal, start.scheme);
        EXPECT_TRUE(waitUntil([&] { return desktop.prefersDark() == start.dark; }, std::chrono::seconds(5)));
        // Giving up the name plays the portal's exit, and the next round's registration is then
        // its restart.
        portal.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        portal.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    }
}

#include "desktop_settings_test.moc"
