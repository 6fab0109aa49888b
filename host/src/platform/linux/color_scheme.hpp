#pragma once
// The page's preferred colour scheme follows the desktop's light or dark setting. WebKitGTK
// derives it from GtkSettings' "gtk-application-prefer-dark-theme"; the desktop's own choice
// comes from the settings portal when one answers on the session bus.

#include <glib.h>

#include <optional>

namespace orlavie::platform::linux_theme {

// Reads a value of the portal's "org.freedesktop.appearance" "color-scheme" setting, as Read,
// ReadOne or SettingChanged deliver it (a uint32, possibly wrapped in variants or a one-element
// tuple): whether the dark theme is preferred. 1 means dark; 0 (no preference), 2 (light) and
// unknown numbers mean light, as the portal asks. Empty when the value is not a number.
std::optional<bool> prefers_dark_from_portal_value(GVariant* value);

// Reads the portal's setting once and follows its changes for the rest of the run, applying it
// to GtkSettings. Without a session bus or a portal that answers, GtkSettings' own value stands.
// Main thread only.
void follow_desktop_color_scheme();

}  // namespace orlavie::platform::linux_theme
