#pragma once

#include <QString>

#include <optional>

namespace veltrane {

// How the user wants the application to look.
enum class ThemeMode { system, light, dark };

// The stored text of a mode: "system", "light" or "dark".
QString themeModeName(ThemeMode mode);
// The mode of a stored text: "light" and "dark" select those, any other text
// the system's.
ThemeMode themeModeFromName(const QString &name);

} // namespace veltrane
