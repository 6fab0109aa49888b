#pragma once
// The window "main" and its web view, as the platform layer creates them for the shell.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/configuration.hpp"

namespace orlavie::platform {

struct HttpResponse {
  int status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the bridge sends is small: a call's arguments are a JSON object of a few members, or raw
// bytes. Whatever a page sends beyond these sizes is not read: an IPC request's body (JSON text
// or bytes), and a message-channel text in UTF-8, where a byte argument costs up to four
// characters ("255,") and the call's members come around it.
inline constexpr std::size_t kMaxIpcBodySize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxChannelMessageSize = 4 * kMaxIpcBodySize + 64 * 1024;

// How the platform handed over an IPC request's body.
enum class IpcBody {
  Read,        // `body` holds all of it
  NotRead,     // the host did not let it be read (WebViewHost::may_read_ipc_body)
  ReadFailed,  // the engine reported an error while it was read
  TooLarge,    // longer than kMaxIpcBodySize; reading stopped there and `body` is empty
};

// A request to the IPC endpoint as it arrived from the web view.
struct IpcHttpRequest {
  std::string uri;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes, so that a call's raw-bytes argument is moved into the call, not copied.
  std::vector<std::uint8_t> body;
  std::string webview_uri;  // the top-level address of the calling web view
  IpcBody body_state = IpcBody::Read;
};

// What the web view needs from the shell. The platform calls these on the main thread; `reply`
// may be called from any thread, and the platform finishes the request on the main thread.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual const std::string& bridge_script() const = 0;
  virtual void serve_local_request(std::string url, std::function<void(HttpResponse)> reply) = 0;
  // Whether the body of `request` (handed over without it) may be read. The engine cannot hand
  // over every body a page can give a request, and fails hard on some, so the host lets only
  // the bodies of its own bridge's requests be read.
  virtual bool may_read_ipc_body(const IpcHttpRequest& request) const = 0;
  virtual void handle_ipc_request(IpcHttpRequest request,
                                  std::function<void(HttpResponse)> reply) = 0;
  // A text that arrived over the web view's native message channel, valid for the length of the
  // call. A text that is plainly longer than kMaxChannelMessageSize never gets here.
  virtual void handle_channel_message(std::string_view text, std::string_view webview_uri) = 0;
  // The page's document has gone: a load committed in its place, or its web process ended.
  virtual void end_page_document() = 0;
};

// The web view's data folder, which holds the page's storage, and its cache folder.
struct DataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// The folders named `identifier` in the user's data and cache folders, made when they are
// missing. Fails when either cannot be made, or exists but cannot be written.
std::expected<DataFolders, std::string> make_data_folders(std::string_view identifier);

// Creates the window and its web view over `folders` (main thread, first ready notification). On
// failure nothing of the window remains.
std::expected<void, std::string> create_main_window(const config::WindowConfig& window,
                                                    const std::optional<config::IconImage>& icon,
                                                    const DataFolders& folders, WebViewHost& host);

// Brings the main window to the front (main thread); false when there is none, or it was hidden
// because the program is ending.
bool present_main_window();

// Shows `text`, with `detail` below it, in a dialog of its own titled `title` (main thread), and
// returns once the user has closed it.
void show_message_dialog(std::string_view title, const std::optional<config::IconImage>& icon,
                         std::string_view text, std::string_view detail);

// Runs `script` in the main web view's page: at once on the main thread, from any other thread
// on the main thread's next turn. Nothing happens when there is no web view.
void evaluate_in_main_webview(std::string script);

// Hides every window (exit steps, before an installer starts).
void hide_windows();

}  // namespace orlavie::platform
