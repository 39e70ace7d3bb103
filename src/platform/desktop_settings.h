#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <optional>

namespace veltrane {

// The desktop's colour-scheme preference.
enum class ColorSchemePreference { none, dark, light };

// What the desktop itself says about text size and colour scheme, where it
// says anything. The application asks through this interface so that tests
// hand in their own answers and never reach a real desktop.
class DesktopSettingsSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The desktop's text scaling factor (1 for normal text); none when the
    // desktop has no such setting or has not answered.
    virtual std::optional<qreal> textScale() const = 0;
    virtual ColorSchemePreference colorScheme() const = 0;

signals:
    // Either answer changed.
    void changed();
};

// The XDG desktop portal's settings (org.freedesktop.portal.Settings) on a
// D-Bus connection: "text-scaling-factor" of org.gnome.desktop.interface and
// "color-scheme" of org.freedesktop.appearance, read without blocking at
// the start and whenever the portal (re)starts, and followed through the
// portal's SettingChanged signal. Without a bus or a portal both stay
// unanswered.
class PortalDesktopSettings : public DesktopSettingsSource {
    Q_OBJECT
public:
    explicit PortalDesktopSettings(QDBusConnection bus = sessionBusIfRunning(), QObject *parent = nullptr);

    // The session bus when its address is known; otherwise a connection
    // that is not connected, since libdbus would first try to launch a bus
    // of its own (through the X server), a pause at start for a bus that
    // holds no portal.
    static QDBusConnection sessionBusIfRunning();

    std::optional<qreal> textScale() const override { return m_textScale; }
    ColorSchemePreference colorScheme() const override { return m_colorScheme; }

    // The portal's values as they arrive (Read wraps them in one more
    // variant than SettingChanged does; both are accepted). Anything else
    // reads as no answer.
    static std::optional<qreal> textScaleFromValue(const QVariant &value);
    static ColorSchemePreference colorSchemeFromValue(const QVariant &value);

public slots:
    // The portal's SettingChanged signal (QtDBus connects public slots only).
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void readAll();
    void read(const QString &group, const QString &key);
    void apply(const QString &group, const QString &key, const QVariant &value);

    QDBusConnection m_bus;
    std::optional<qreal> m_textScale;
    ColorSchemePreference m_colorScheme = ColorSchemePreference::none;
};

// A source with values set by hand: tests, and the platforms without one.
class FixedDesktopSettings : public DesktopSettingsSource {
    Q_OBJECT
public:
    using DesktopSettingsSource::DesktopSettingsSource;

    std::optional<qreal> textScale() const override { return m_textScale; }
    ColorSchemePreference colorScheme() const override { return m_colorScheme; }

    void setTextScale(std::optional<qreal> scale);
    void setColorScheme(ColorSchemePreference scheme);

private:
    std::optional<qreal> m_textScale;
    ColorSchemePreference m_colorScheme = ColorSchemePreference::none;
};

// The text scale and brightness the application follows: the desktop's
// answer where it gives one, else the application's own: the ratio of the
// application font to the platform's default font, and whether the
// application palette's window colour is dark. Both follow their sources
// live.
class DesktopSettings : public QObject {
    Q_OBJECT
public:
    // `source` may be null (no desktop settings at all) and must outlive
    // this object otherwise.
    explicit DesktopSettings(DesktopSettingsSource *source, QObject *parent = nullptr);
    ~DesktopSettings() override;

    qreal textScale() const { return m_textScale; }
    bool prefersDark() const { return m_prefersDark; }

signals:
    void textScaleChanged();
    void prefersDarkChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update();

    DesktopSettingsSource *m_source;
    qreal m_textScale = 1;
    bool m_prefersDark = false;
};

} // namespace veltrane
