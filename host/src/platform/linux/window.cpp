// The window "main": a GTK window whose only child is a WebKitGTK web view showing the embedded
// application from the local origin.
#include "platform/window.hpp"

#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/linux/color_scheme.hpp"
#include "platform/linux/event_loop.hpp"
#include "platform/linux/glib_owner.hpp"
#include "platform/linux/web_requests.hpp"
#include "platform/platform.hpp"
#include "shell/application.hpp"

namespace orlavie::platform {
namespace {

using linux_glib::GBytesPtr;
using linux_glib::GCharPtr;
using linux_glib::GObjectPtr;

// The message channel's document-creation script. It runs before the bridge script, which
// falls back to this channel when a request to the IPC endpoint fails. The handler, its
// postMessage and String are taken before any page script runs: the bridge's texts carry the
// invoke key, and a page that replaced any of them later would otherwise be handed every text.
constexpr const char* kChannelScript = R"js((() => {
  const handler = window.webkit.messageHandlers.orlavie;
  const post = handler.postMessage.bind(handler);
  const toText = String;
  Object.defineProperty(window, "__ORLAVIE_POST__", {
    value: Object.freeze({postMessage: (text) => post(toText(text))}),
  });
})();)js";
constexpr const char* kChannelHandler = "orlavie";

// The window and its web view, once created. Main thread only.
struct MainWindow {
  GtkWidget* window = nullptr;    // GTK owns top-level windows until they are destroyed
  WebKitWebView* view = nullptr;  // owned by the window
};
MainWindow g_main;

std::string scheme_of(std::string_view origin) {
  return std::string(origin.substr(0, origin.find(':')));
}

// The engine takes a folder it cannot write without a word: the page opens, and what it stores
// is gone at the next start.
std::expected<void, std::string> make_folder(const std::filesystem::path& folder,
                                             std::string_view kind) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && !std::filesystem::is_directory(folder, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    return std::unexpected("failed to create the web view " + std::string(kind) + " " +
                           folder.string() + ": " + ec.message());
  }
  if (access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    return std::unexpected("failed to write to the web view " + std::string(kind) + " " +
                           folder.string() + ": " + std::system_category().message(errno));
  }
  return {};
}

int pixels(double logical) {
  return static_cast<int>(std::lround(logical));
}

void set_icon(GtkWindow* window, const config::IconImage& icon) {
  const std::size_t needed = static_cast<std::size_t>(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < needed) return;
  const GBytesPtr bytes(g_bytes_new(icon.rgba.data(), needed));
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
  gtk_window_set_icon(window, pixbuf.get());
}

// GTK sizes are logical pixels: the scale factor (GDK_SCALE) turns them into physical ones.
GtkWidget* create_window(const config::WindowConfig& config,
                         const std::optional<config::IconImage>& icon) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, pixels(config.width), pixels(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = pixels(config.min_width.value_or(0));
    geometry.min_height = pixels(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  if (icon) set_icon(window, *icon);
  return widget;
}

// --- Web view signals ---------------------------------------------------------------------

// Every navigation is allowed; a request for a new window opens nothing.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                     gpointer /*data*/) {
  return nullptr;
}

// Whether a script string is longer than kMaxChannelMessageSize in UTF-8, as far as its length in
// UTF-16 code units, which the engine keeps, can tell without copying it out: each unit takes at
// least one byte.
bool plainly_too_long(JSCValue* text) {
  const GObjectPtr<JSCValue> length(jsc_value_object_get_property(text, "length"));
  return !length || !jsc_value_is_number(length.get()) ||
         jsc_value_to_double(length.get()) > static_cast<double>(kMaxChannelMessageSize);
}

// Any page in the view can post here, a remote one included, and without the invoke key: the
// shell reads the text as untrusted.
void on_channel_message(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                        gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value) || plainly_too_long(value)) return;
  const GCharPtr text(jsc_value_to_string(value));
  const char* uri = g_main.view != nullptr ? webkit_web_view_get_uri(g_main.view) : nullptr;
  static_cast<WebViewHost*>(data)->handle_channel_message(text.get(), uri != nullptr ? uri : "");
}

// Zoom stays at 100 %: Ctrl with the wheel and Ctrl with plus, minus or 0 are swallowed before
// the engine sees them, and any other change is undone.
gboolean on_scroll(GtkWidget* /*view*/, GdkEventScroll* event, gpointer /*data*/) {
  return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

gboolean on_key_press(GtkWidget* /*window*/, GdkEventKey* event, gpointer /*data*/) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

// A committed load replaces the page's document; the end of its web process ends it too.
void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebViewHost*>(data)->end_page_document();
}

void on_web_process_terminated(WebKitWebView* /*view*/,
                               WebKitWebProcessTerminationReason /*reason*/, gpointer data) {
  static_cast<WebViewHost*>(data)->end_page_document();
}

void on_zoom_changed(WebKitWebView* view, GParamSpec* /*spec*/, gpointer /*data*/) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

// Files dropped from outside are the shell's own window event. Nothing in this program listens
// for it, so the drop is accepted (GTK_DEST_DEFAULT_ALL finishes it) and goes no further.
void on_drop(GtkWidget* /*window*/, GdkDragContext* /*context*/, gint /*x*/, gint /*y*/,
             GtkSelectionData* /*data*/, guint /*info*/, guint /*time*/, gpointer /*user*/) {}

void on_window_destroyed(GtkWidget* /*window*/, gpointer /*data*/) {
  g_main = {};
  linux_loop::last_window_closed();
}

void add_start_script(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script =
      webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The web view, configured and wired, not yet placed in a window. The caller owns the returned
// reference.
std::expected<GObjectPtr<WebKitWebView>, std::string> create_web_view(
    const DataFolders& folders, const config::WindowConfig& config, WebViewHost& host) {
  const std::string data_folder = folders.data.string();
  const std::string cache_folder = folders.cache.string();
  const GObjectPtr<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                      "base-cache-directory", cache_folder.c_str(), nullptr));
  const GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(data.get()));
  // Without a storage file the engine keeps HTTP cookies in memory only.
  const std::string cookies = (folders.data / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context.get()),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // The preferred colour scheme follows GtkSettings, which follow_desktop_color_scheme keeps in
  // line with the desktop. The engine draws no status bar of its own and keeps its default
  // context menu as long as no handler asks otherwise; zoom is held by the handlers below.
  const GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_enable_javascript(settings.get(), config.scripts_enabled ? TRUE : FALSE);
  // A page restored from the back-forward cache would come back without running the bridge
  // again, holding the token of a document that has ended: every step in history loads anew.
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);

  const GObjectPtr<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());

  auto* raw_view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "settings", settings.get(),
      "user-content-manager", content.get(), "website-policies", policies.get(), nullptr));
  GObjectPtr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_ref_sink(raw_view)));

  g_signal_connect(view.get(), "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view.get(), "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view.get(), "load-changed", G_CALLBACK(on_load_changed), &host);
  g_signal_connect(view.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &host);

  add_start_script(content.get(), kChannelScript);
  g_signal_connect(content.get(), "script-message-received::orlavie",
                   G_CALLBACK(on_channel_message), &host);
  if (webkit_user_content_manager_register_script_message_handler(content.get(), kChannelHandler) ==
      FALSE) {
    return std::unexpected("failed to register the web view's message channel");
  }

  linux_web::register_schemes(context.get(), host, scheme_of(shell::kLocalOrigin),
                              scheme_of(shell::kIpcOrigin));
  add_start_script(content.get(), host.bridge_script().c_str());

  g_signal_connect(view.get(), "scroll-event", G_CALLBACK(on_scroll), nullptr);
  g_signal_connect(view.get(), "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
  return view;
}

// What a page sends can be megabytes long: a message, an address, a body, and the copies and
// values made from it while it is read. Left to itself, the allocator raises its bounds for
// mapping a block of its own and for giving back the top of a heap once such a block is freed,
// and then keeps what any page once sent. Held at 128 KiB, both bounds stay where they start:
// large blocks are returned to the system when they are freed, whichever thread frees them.
void give_back_large_blocks() {
  constexpr int kBound = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kBound);
  mallopt(M_TRIM_THRESHOLD, kBound);
}

void hide_main_window() {
  if (g_main.window == nullptr) return;
  gtk_widget_hide(g_main.window);
  // The exit steps may end the process before the loop runs again.
  gdk_display_flush(gdk_display_get_default());
}

}  // namespace

std::expected<DataFolders, std::string> make_data_folders(std::string_view identifier) {
  DataFolders folders{local_data_dir() / identifier, local_cache_dir() / identifier};
  if (auto ok = make_folder(folders.data, "data folder"); !ok) return std::unexpected(ok.error());
  if (auto ok = make_folder(folders.cache, "cache folder"); !ok) return std::unexpected(ok.error());
  return folders;
}

std::expected<void, std::string> create_main_window(const config::WindowConfig& window,
                                                    const std::optional<config::IconImage>& icon,
                                                    const DataFolders& folders, WebViewHost& host) {
  give_back_large_blocks();  // before the page can send anything

  GtkWidget* widget = create_window(window, icon);
  linux_theme::follow_desktop_color_scheme();
  auto view = create_web_view(folders, window, host);
  if (!view) {
    gtk_widget_destroy(widget);
    return std::unexpected(view.error());
  }

  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view->get()));
  const std::string page = std::string(shell::kLocalOrigin) + "/" + window.url;
  webkit_web_view_load_uri(view->get(), page.c_str());

  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  g_main = {widget, view->get()};
  if (window.visible) {
    gtk_widget_show_all(widget);
    if (window.focus) gtk_window_present(GTK_WINDOW(widget));
  }
  gtk_widget_grab_focus(GTK_WIDGET(view->get()));

  // Drops from outside go to the window, not to the page.
  gtk_drag_dest_unset(GTK_WIDGET(view->get()));
  static const GtkTargetEntry kUriList{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(widget, GTK_DEST_DEFAULT_ALL, &kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drop), nullptr);
  return {};
}

bool present_main_window() {
  if (g_main.window == nullptr || gtk_widget_get_visible(g_main.window) == FALSE) return false;
  gtk_window_present(GTK_WINDOW(g_main.window));
  return true;
}

void show_message_dialog(std::string_view title, const std::optional<config::IconImage>& icon,
                         std::string_view text, std::string_view detail) {
  const std::string primary(text);
  const std::string secondary(detail);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  if (icon) set_icon(GTK_WINDOW(dialog), *icon);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  gdk_display_flush(gdk_display_get_default());
}

void evaluate_in_main_webview(std::string script) {
  const auto evaluate = [script = std::move(script)] {
    if (g_main.view == nullptr) return;
    webkit_web_view_evaluate_javascript(g_main.view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  };
  if (is_main_thread()) {
    evaluate();
  } else {
    (void)post_to_event_loop(evaluate);
  }
}

void hide_windows() {
  if (is_main_thread()) {
    hide_main_window();
  } else {
    (void)post_to_event_loop(hide_main_window);
  }
}

}  // namespace orlavie::platform
