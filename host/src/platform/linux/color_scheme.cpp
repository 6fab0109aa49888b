#include "platform/linux/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "platform/linux/glib_owner.hpp"

namespace orlavie::platform::linux_theme {
namespace {

using linux_glib::GErrorPtr;
using linux_glib::GObjectPtr;
using linux_glib::GVariantPtr;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
// A portal that is running answers at once; one that is not is not started for us, so a short
// wait only covers a busy bus and keeps the window's creation quick.
constexpr int kReadTimeoutMs = 500;

void apply(std::optional<bool> dark) {
  if (!dark) return;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               *dark ? TRUE : FALSE, nullptr);
}

void on_setting_changed(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                        const gchar* /*path*/, const gchar* /*interface*/, const gchar* /*signal*/,
                        GVariant* parameters, gpointer /*data*/) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* raw = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &raw);
  const GVariantPtr value(raw);
  if (std::strcmp(ns, kAppearanceNamespace) != 0 || std::strcmp(key, kColorSchemeKey) != 0) return;
  apply(prefers_dark_from_portal_value(value.get()));
}

}  // namespace

std::optional<bool> prefers_dark_from_portal_value(GVariant* value) {
  GVariantPtr held(g_variant_ref(value));
  for (;;) {
    if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_UINT32)) {
      return g_variant_get_uint32(held.get()) == 1;
    }
    if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT)) {
      held.reset(g_variant_get_variant(held.get()));
    } else if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_TUPLE) &&
               g_variant_n_children(held.get()) == 1) {
      held.reset(g_variant_get_child_value(held.get(), 0));
    } else {
      return std::nullopt;
    }
  }
}

void follow_desktop_color_scheme() {
  // Connecting without an address would make GLib try to launch a bus through the X server.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  GError* raw_error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  const GErrorPtr bus_error(raw_error);
  if (!bus) return;

  raw_error = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, kSettingsInterface, "Read",
      g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kReadTimeoutMs, nullptr, &raw_error));
  const GErrorPtr read_error(raw_error);
  if (!reply) return;
  apply(prefers_dark_from_portal_value(reply.get()));

  // The subscription and the connection it lives on last as long as the run.
  g_dbus_connection_signal_subscribe(bus.get(), kPortalName, kSettingsInterface, "SettingChanged",
                                     kPortalPath, kAppearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_setting_changed, nullptr, nullptr);
  static GDBusConnection* const kept = bus.release();
  (void)kept;
}

}  // namespace orlavie::platform::linux_theme
