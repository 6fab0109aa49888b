/*
 * Implements the built application. It sets up plugins into a registry guarded by a lock, and
 * hands out window and web-view resource tables created on first use. On ready it claims the data
 * folder and creates each configured window, ending the process on failure; on exit it runs the
 * lifecycle's exit steps. Local asset requests are served on the worker runtime. IPC requests and
 * channel messages go through the application gate and the page documents.
 */
#include "shell/application.hpp"

#include <algorithm>
#include <thread>

#include "assets/serve.hpp"
#include "process/data_folder_owner.hpp"
#include "process/lifecycle.hpp"
#include "shell/builtin_plugins.hpp"
#include "shell/ipc_transport.hpp"

namespace orlavie::shell {
namespace {

std::size_t worker_count() {
  // hardware_concurrency may return 0 when unknown; the clamp turns that into 2, and 16 threads
  // into 8.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

}  // namespace

Application::Application(AppBuilder builder, config::GeneratedContext context,
                         std::vector<std::string> launch_arguments)
    : invoke_key_(std::move(builder.invoke_key)),
      bridge_script_(std::move(builder.bridge_script)),
      command_handler_(std::move(builder.command_handler)),
      setup_(std::move(builder.setup)),
      context_(std::move(context)),
      launch_arguments_(std::move(launch_arguments)),
      documents_(
          [](std::function<void()> task) {
            // Document tasks run at once when already on the main thread and are otherwise posted
            // to the event loop, so they run only on the main thread.
            if (platform::is_main_thread()) {
              task();
            } else {
              (void)platform::post_to_event_loop(std::move(task));
            }
          },
          [](std::string script) { platform::evaluate_in_main_webview(std::move(script)); }),
      runtime_(worker_count()) {}

Application::~Application() = default;

std::expected<void, std::string> Application::set_up_plugins(
    std::vector<std::unique_ptr<Plugin>> plugins) {
  auto set_up = [this](std::unique_ptr<Plugin> plugin) -> std::expected<void, std::string> {
    const auto& all = context_.config.plugins;
    const auto it = all.find(std::string(plugin->name()));
    // A plugin with no entry in the configuration gets a null JSON value as its settings.
    const nlohmann::json settings = it == all.end() ? nlohmann::json() : *it;
    if (auto ok = plugin->setup(*this, settings); !ok) {
      return std::unexpected("failed to set up plugin " + std::string(plugin->name()) + ": " +
                             ok.error());
    }
    // A plugin is registered only after its setup succeeded, and the first failure stops the rest
    // from being set up.
    const std::lock_guard lock(plugins_mutex_);
    plugins_.push_back(std::move(plugin));
    return {};
  };
  // Built-in plugins are registered before any builder plugin, and hand_to_plugin takes the first
  // registered plugin of a name.
  for (auto& plugin : make_builtin_plugins()) {
    if (auto ok = set_up(std::move(plugin)); !ok) return ok;
  }
  for (auto& plugin : plugins) {
    if (auto ok = set_up(std::move(plugin)); !ok) return ok;
  }
  return {};
}

std::optional<bool> Application::hand_to_plugin(std::string_view plugin_name, PluginCall& call) {
  const std::lock_guard lock(plugins_mutex_);
  const auto it = std::ranges::find_if(plugins_, [&](const auto& p) { return p->name() == plugin_name; });
  if (it == plugins_.end()) return std::nullopt;
  // The registry's lock stays held while the plugin handles the call, so handlers run one at a
  // time, and a handler must not call hand_to_plugin again on the same thread.
  return (*it)->handle(*this, call);
}

bool Application::handle_app_command(IpcCall& call, Responder& responder) {
  // An empty handler counts as not handled.
  return command_handler_ && command_handler_(call, responder);
}

ResourceTable& Application::window_resources(const std::string& label) {
  const std::lock_guard lock(resources_mutex_);
  auto& table = window_resources_[label];
  // The table for a label is made on first use; the returned reference outlives the lock and stays
  // valid as other labels are added.
  if (!table) table = std::make_unique<ResourceTable>();
  return *table;
}

ResourceTable& Application::webview_resources(const std::string& label) {
  const std::lock_guard lock(resources_mutex_);
  auto& table = webview_resources_[label];
  if (!table) table = std::make_unique<ResourceTable>();
  return *table;
}

void Application::release_page_resources() {
  // The window is about to go: a later copy must not bring it back, nor end for its sake.
  platform::stop_answering_hand_overs();
  app_resources_.clear();
  const std::lock_guard lock(resources_mutex_);
  for (auto& [label, table] : window_resources_) table->clear();
  platform::hide_windows();
  for (auto& [label, table] : webview_resources_) table->clear();
}

void Application::run() { platform::run_event_loop(*this); }

void Application::on_ready() {
  for (const auto& window : context_.config.windows) {
    if (!window.create) continue;
    auto folders = platform::make_data_folders(context_.config.identifier);
    if (!folders) platform::abnormal_end("Failed to setup app: " + folders.error());
    // The folder is claimed before the window is made, so a start that hands over or finds the
    // program open ends without showing a window.
    own_data_folder(folders->data, window);
    auto created =
        platform::create_main_window(window, context_.default_window_icon, *folders, *this);
    if (!created) platform::abnormal_end("Failed to setup app: " + created.error());
  }
  // The builder's setup step runs once, after every configured window was created.
  if (auto ok = setup_(*this); !ok) platform::abnormal_end("Failed to setup app: " + ok.error());
}

void Application::own_data_folder(const std::filesystem::path& folder,
                                  const config::WindowConfig& window) {
  // has_predecessor decides whether the successor wait runs; a taken lock lands in
  // data_folder_lock_ and is kept for the life of the process.
  const auto claim = process::claim_data_folder(
      process::real_claim_effects(folder, data_folder_lock_), platform::has_predecessor());
  if (!claim) platform::abnormal_end("Failed to setup app: " + claim.error());
  switch (*claim) {
    case process::Claim::Owned:
      // Should answering fail, a later copy tells its user that the program is already open,
      // which stays true.
      (void)platform::answer_hand_overs(folder, platform::present_main_window);
      return;
    // Both outcomes that do not own the folder end with 0; an owner that cannot be reached is
    // first reported in a dialog.
    case process::Claim::HandedOver:
      platform::terminate_process(0);
    case process::Claim::AlreadyOpen:
      platform::show_message_dialog(window.title, context_.default_window_icon,
                                    process::kAlreadyOpenText, process::kAlreadyOpenDetail);
      platform::terminate_process(0);
  }
}

void Application::on_exit_requested(std::optional<int> /*code*/) {
  // Nothing in this program holds an exit back. The window is about to go.
  platform::stop_answering_hand_overs();
}

void Application::on_exit(int code) {
  process::run_exit_steps(process::real_effects(*this), relaunch_requested_, code);
  platform::terminate_process(code);  // not reached: the exit steps end the process
}

void Application::serve_local_request(std::string url,
                                      std::function<void(platform::HttpResponse)> reply) {
  // The request is handled on a worker thread, and reply is called from there with the served
  // asset.
  runtime_.spawn([this, url = std::move(url), reply = std::move(reply)] {
    const auto& security = context_.config.security;
    assets::ServeSettings settings;
    settings.page_origin = kLocalOrigin;
    if (security.content_security_policy) settings.policy = *security.content_security_policy;
    settings.may_extend_script_src = security.may_extend_script_src;
    settings.may_extend_style_src = security.may_extend_style_src;
    // Settings are rebuilt from the security configuration for each request: the page origin is
    // the local one, and a policy is set only when one is configured.
    auto response = assets::serve_asset_request(url, *context_.assets, settings);
    reply(platform::HttpResponse{response.status, reason_phrase(response.status),
                                 std::move(response.headers), std::move(response.body)});
  });
}

bool Application::may_read_ipc_body(const platform::IpcHttpRequest& request) const {
  // IPC bodies are read only from requests that carry this application's invoke key, the same key
  // the bridge script was rendered with.
  return carries_invoke_key(request, invoke_key_);
}

void Application::handle_ipc_request(platform::IpcHttpRequest request,
                                     std::function<void(platform::HttpResponse)> reply) {
  answer_ipc_http_request(application_gate(*this), documents_, std::move(request),
                          std::move(reply));
}

void Application::handle_channel_message(std::string_view text, std::string_view webview_uri) {
  // Answers go to the main web view.
  answer_channel_message(application_gate(*this), documents_, text, webview_uri,
                         [](std::string script) {
                           platform::evaluate_in_main_webview(std::move(script));
                         });
}

void Application::end_page_document() { documents_.end_document(); }

}  // namespace orlavie::shell
