/*
 * Derives a text scale and a dark or light preference from the desktop and reports changes to
 * them. PortalDesktopSettings obtains values over D-Bus in two ways, by asynchronous reads and by
 * change signals, and both end in apply(), which stores a value and emits only if it differs.
 * DesktopSettings listens to such a source and to the application's own font and palette events,
 * and each of these leads to update(). There the source's value wins, and the font ratio or the
 * window colour fills in where the source has none.
 */
#include "platform/desktop_settings.h"

#include "platform/logging.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

#include <cmath>

namespace veltrane {

namespace {

const QString kSettingsService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kSettingsPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kInterfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString kTextScalingKey = QStringLiteral("text-scaling-factor");
const QString kAppearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// Values reach the parsers wrapped at least once by apply()'s callers, and a reply may hold a
// further variant inside, so all layers are stripped.
QVariant unwrapped(QVariant value)
{
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

// The type is checked first because QVariant would also convert a string such as "1.5" or a
// boolean to a number.
bool isNumber(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// The application font against the platform's default one: above 1 when
// the user asked for larger text through the platform's font settings.
qreal fontRatio()
{
    // Qt reports a non-positive point size for a font set in pixels and the reverse, so a ratio is
    // formed only between like units. 15 points against 10 gives 1.5; mixed units give 1.
    const QFont app = QGuiApplication::font();
    const QFont platform = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (app.pointSizeF() > 0 && platform.pointSizeF() > 0)
        return app.pointSizeF() / platform.pointSizeF();
    if (app.pixelSize() > 0 && platform.pixelSize() > 0)
        return qreal(app.pixelSize()) / platform.pixelSize();
    return 1;
}

bool paletteIsDark()
{
    // Lightness runs from 0 to 255, so a window colour of 127 counts as dark and 128 as light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

} // namespace

// --- PortalDesktopSettings ------------------------------------------------------

PortalDesktopSettings::PortalDesktopSettings(QDBusConnection bus, QObject *parent)
    : DesktopSettingsSource(parent), m_bus(std::move(bus))
{
    // Without a connected bus there is nothing to read or follow, so the set-up ends here.
    if (!m_bus.isConnected())
        return;
    // QtDBus refuses, without a word, to connect a slot whose argument type
    // it does not know yet; at start nothing has used a variant so far.
    qRegisterMetaType<QDBusVariant>();
    // From whoever emits it on the portal's path: QtDBus matches a signal
    // of a named sender by the owner it had when connecting, and the
    // portal is often started after us (on demand) or restarts.
    if (!m_bus.connect(QString(), kSettingsPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                       SLOT(settingChanged(QString,QString,QDBusVariant))))
        qCWarning(lcPlatform, "Cannot follow the desktop's settings: %s", qPrintable(m_bus.lastError().message()));
    // A portal that comes (again) may hold other values than the last one.
    auto *watcher =
        new QDBusServiceWatcher(kSettingsService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                // An empty new owner means the portal went away: the last known values stay in
                // force until one returns.
                if (!newOwner.isEmpty())
                    readAll();
            });
    // The first read comes after the subscription, so a change made between the two is not missed.
    readAll();
}

QDBusConnection PortalDesktopSettings::sessionBusIfRunning()
{
    // A bus is looked for through its address variable or its socket in the runtime folder, before
    // sessionBus() is asked, which might otherwise try to start one. With neither present, the
    // name returned belongs to no open connection, so isConnected() is false and the constructor
    // stops early.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/bus")))
            return QDBusConnection(QStringLiteral("veltrane-no-session-bus"));
    }
    return QDBusConnection::sessionBus();
}

std::optional<qreal> PortalDesktopSettings::textScaleFromValue(const QVariant &value)
{
    const QVariant v = unwrapped(value);
    if (!isNumber(v))
        return std::nullopt;
    const qreal scale = v.toDouble();
    // NaN, infinity, zero and negative factors count as no value, which makes update() fall back
    // to the font ratio.
    if (!std::isfinite(scale) || scale <= 0)
        return std::nullopt;
    return scale;
}

ColorSchemePreference PortalDesktopSettings::colorSchemeFromValue(const QVariant &value)
{
    const QVariant v = unwrapped(value);
    if (!isNumber(v))
        return ColorSchemePreference::none;
    // Only 1 and 2 express a preference; 0 and unknown numbers give none, and the palette then
    // decides.
    switch (v.toLongLong()) {
    case 1:
        return ColorSchemePreference::dark;
    case 2:
        return ColorSchemePreference::light;
    default:
        return ColorSchemePreference::none;
    }
}

void PortalDesktopSettings::readAll()
{
    read(kInterfaceGroup, kTextScalingKey);
    read(kAppearanceGroup, kColorSchemeKey);
}

void PortalDesktopSettings::read(const QString &group, const QString &key)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kSettingsService, kSettingsPath, kSettingsInterface, QStringLiteral("Read"));
    call << group << key;
    // The call does not block. The watcher is a child of this object, so destroying the settings
    // also drops the pending answer.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // A change signalled while the read was under way is newer than its answer.
    const ColorSchemePreference schemeAtStart = m_colorScheme;
    const std::optional<qreal> scaleAtStart = m_textScale;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, group, key, schemeAtStart, scaleAtStart](QDBusPendingCallWatcher *w) {
                // The watcher is still emitting this signal, so it is deleted later from the event
                // loop rather than here.
                w->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *w;
                // A portal that is absent or lacks the key leaves the stored value as it was.
                if (reply.isError())
                    return;
                // Only the value this key belongs to is compared. If the scale was 1.0 when the
                // read began and a signal has since set 1.25, a late answer of 1.0 is dropped.
                if (key == kTextScalingKey ? m_textScale != scaleAtStart : m_colorScheme != schemeAtStart)
                    return;
                apply(group, key, QVariant::fromValue(reply.value()));
            });
}

void PortalDesktopSettings::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // Wrapping the value again gives apply() the same shape as the read path, so one parser serves
    // both.
    apply(group, key, QVariant::fromValue(value));
}

void PortalDesktopSettings::apply(const QString &group, const QString &key, const QVariant &value)
{
    if (group == kInterfaceGroup && key == kTextScalingKey) {
        const std::optional<qreal> scale = textScaleFromValue(value);
        // Reading everything again after a portal restart thus emits only for real differences. A
        // value that does not parse is empty, so it clears an earlier scale.
        if (scale == m_textScale)
            return;
        m_textScale = scale;
        emit changed();
    } else if (group == kAppearanceGroup && key == kColorSchemeKey) {
        const ColorSchemePreference scheme = colorSchemeFromValue(value);
        if (scheme == m_colorScheme)
            return;
        m_colorScheme = scheme;
        emit changed();
    }
}

// --- FixedDesktopSettings -------------------------------------------------------

void FixedDesktopSettings::setTextScale(std::optional<qreal> scale)
{
    if (scale == m_textScale)
        return;
    m_textScale = scale;
    emit changed();
}

void FixedDesktopSettings::setColorScheme(ColorSchemePreference scheme)
{
    if (scheme == m_colorScheme)
        return;
    m_colorScheme = scheme;
    emit changed();
}

// --- DesktopSettings ------------------------------------------------------------

DesktopSettings::DesktopSettings(DesktopSettingsSource *source, QObject *parent)
    : QObject(parent), m_source(source)
{
    if (m_source)
        connect(m_source, &DesktopSettingsSource::changed, this, &DesktopSettings::update);
    // Qt delivers these font and palette changes as events to the application object, which is why
    // the filter sits there.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
    update();
}

DesktopSettings::~DesktopSettings()
{
    // The application object may already be gone at shutdown, in which case there is no filter
    // left to remove.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool DesktopSettings::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application sees the events of other objects too, so only those addressed to
    // the application itself count. The event is merely observed and still reaches its receiver.
    if (watched == QCoreApplication::instance()
        && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ApplicationFontChange))
        update();
    return QObject::eventFilter(watched, event);
}

void DesktopSettings::update()
{
    const std::optional<qreal> desktopScale = m_source ? m_source->textScale() : std::nullopt;
    const qreal scale = desktopScale ? *desktopScale : fontRatio();
    const ColorSchemePreference scheme = m_source ? m_source->colorScheme() : ColorSchemePreference::none;
    // An explicit light preference overrides a dark palette; the palette is consulted only when
    // there is no preference.
    const bool dark = scheme == ColorSchemePreference::none ? paletteIsDark()
                                                            : scheme == ColorSchemePreference::dark;
    // The tolerant comparison keeps rounding noise in a computed ratio from being reported as a
    // change.
    const bool scaleChanged = !qFuzzyCompare(scale, m_textScale);
    const bool darkChanged = dark != m_prefersDark;
    // Both fields are stored before either signal goes out, so a slot reacting to the first one
    // already reads the new value of the other.
    m_textScale = scale;
    m_prefersDark = dark;
    if (scaleChanged)
        emit textScaleChanged();
    if (darkChanged)
        emit prefersDarkChanged();
}

} // namespace veltrane
