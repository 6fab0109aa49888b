#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/generated_context.hpp"
#include "platform/platform.hpp"
#include "platform/window.hpp"
#include "shell/app_builder.hpp"
#include "shell/page_documents.hpp"
#include "shell/plugin.hpp"
#include "shell/resource_table.hpp"
#include "shell/worker_runtime.hpp"

namespace orlavie::shell {

// The local origin the web view loads the embedded application from, and the IPC endpoint's.
inline constexpr std::string_view kLocalScheme = "orlavie";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "orlavie://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// The built application: owns the configuration, the plugins, the page resources and the
// worker runtime, and receives the event loop's notifications.
class Application final : public platform::EventLoopHandler, public platform::WebViewHost {
 public:
  Application(AppBuilder builder, config::GeneratedContext context,
              std::vector<std::string> launch_arguments);
  ~Application() override;

  const std::string& invoke_key() const { return invoke_key_; }
  const std::string& bridge_script() const override { return bridge_script_; }
  const config::GeneratedContext& context() const { return context_; }
  const std::vector<std::string>& launch_arguments() const { return launch_arguments_; }
  WorkerRuntime& runtime() { return runtime_; }
  // The main web view's documents, and the queues of their channels.
  PageDocuments& documents() { return documents_; }

  // Registers and sets up the shell's built-in plugins, then the builder's plugins in order.
  std::expected<void, std::string> set_up_plugins(std::vector<std::unique_ptr<Plugin>> plugins);

  // The command access table, read under its lock.
  template <typename F>
  auto with_access_table(F&& f) const {
    const std::lock_guard lock(access_mutex_);
    return f(context_.permissions);
  }

  // Hands a call to the registered plugin of that name, under the registry's lock. Empty when
  // there is no such plugin; otherwise whether the plugin knew the command.
  std::optional<bool> hand_to_plugin(std::string_view plugin_name, PluginCall& call);

  // The application command handler (handles nothing in this program).
  bool handle_app_command(IpcCall& call, Responder& responder);

  // Page resources: one application-wide table, one per window and one per web view.
  ResourceTable& app_resources() { return app_resources_; }
  ResourceTable& window_resources(const std::string& label);
  ResourceTable& webview_resources(const std::string& label);
  // Clears every table and hides the windows.
  void release_page_resources();

  std::atomic<bool>& relaunch_requested() { return relaunch_requested_; }

  // Runs the event loop on the main thread for good.
  [[noreturn]] void run();

  // EventLoopHandler
  void on_ready() override;
  void on_exit_requested(std::optional<int> code) override;
  [[noreturn]] void on_exit(int code) override;

  // WebViewHost
  bool may_read_ipc_body(const platform::IpcHttpRequest& request) const override;
  void serve_local_request(std::string url,
                           std::function<void(platform::HttpResponse)> reply) override;
  void handle_ipc_request(platform::IpcHttpRequest request,
                          std::function<void(platform::HttpResponse)> reply) override;
  void handle_channel_message(std::string_view text, std::string_view webview_uri) override;
  void end_page_document() override;

 private:
  // Takes the data folder for this process; ends the process when another copy owns it.
  void own_data_folder(const std::filesystem::path& folder, const config::WindowConfig& window);

  std::string invoke_key_;
  std::string bridge_script_;
  CommandHandler command_handler_;
  SetupStep setup_;
  config::GeneratedContext context_;
  std::vector<std::string> launch_arguments_;

  mutable std::mutex access_mutex_;
  std::mutex plugins_mutex_;
  std::vector<std::unique_ptr<Plugin>> plugins_;

  std::mutex resources_mutex_;
  ResourceTable app_resources_;
  std::map<std::string, std::unique_ptr<ResourceTable>, std::less<>> window_resources_;
  std::map<std::string, std::unique_ptr<ResourceTable>, std::less<>> webview_resources_;

  std::atomic<bool> relaunch_requested_{false};
  // This process's claim on the web view's data folder, held until it ends.
  std::optional<platform::FolderLock> data_folder_lock_;
  PageDocuments documents_;
  WorkerRuntime runtime_;
};

}  // namespace orlavie::shell
