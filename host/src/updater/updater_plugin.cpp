/*
 * Makes the "updater" plugin: setup validates its settings once, and handle takes the page's
 * check, download, download_and_install and install commands. Each call gets a context built on
 * the calling thread from the application's configuration and the stored settings, handed with its
 * body and reply callbacks to a task spawned on the runtime. The HTTP client and the
 * single-installer guard live in the plugin and are shared by every call.
 */
#include "updater/updater_plugin.hpp"

#include <memory>

#include "config/build_settings.hpp"
#include "platform/platform.hpp"
#include "shell/application.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/settings.hpp"

namespace orlavie::updater {
namespace {

// The name and version by which the update service knows the updater's requests.
std::string user_agent(const config::Configuration& config) {
  // For version 0.10.2 this gives "orlavie-updater/0.10.2".
  return "orlavie-updater/" + config.version;
}

// Turns an outcome into the page's answer: the value together with the outcome's undelivered part,
// or a rejection carrying the error.
template <typename T>
void answer(shell::Responder& responder, shell::Outcome<T> outcome) {
  if (outcome) {
    responder.respond({true, std::move(*outcome), std::move(outcome.undelivered)});
  } else {
    responder.reject(std::move(outcome.error()));
  }
}

class UpdaterPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  // settings_ is assigned only when parsing succeeds; otherwise the reason is returned unchanged.
  std::expected<void, std::string> setup(shell::Application& /*app*/,
                                         const nlohmann::json& settings) override {
    auto parsed = parse_updater_settings(settings);
    if (!parsed) return std::unexpected(parsed.error());
    settings_ = std::move(*parsed);
    return {};
  }

  bool handle(shell::Application& app, shell::PluginCall& call) override {
    const std::string& command = call.command;
    if (command != "check" && command != "download_and_install" && command != "download" &&
        command != "install") {
      // Returning false reports that this plugin did not take the call.
      return false;
    }
    // A command starts on a worker and returns at once: its transfers wait on the network
    // thread, and it answers from a worker when they end. "install" has nothing to download and
    // runs whole on the worker.
    auto& resources = app.webview_resources(call.caller.webview);
    const shell::ChannelScope channels{app.documents().channels(), call.call.document};
    // The responder moves into a shared pointer so that every copy of reply and reply_on_failure
    // captured by the spawned task answers through the same one.
    auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
    auto body = std::move(call.call.body);
    const UpdateThreads threads{client_, app.runtime()};
    const auto reply = [responder](auto outcome) { answer(*responder, std::move(outcome)); };
    // On success the installer runs and the process has ended: nothing answers.
    const auto reply_on_failure = [responder](std::expected<void, std::string> installed) {
      if (!installed) responder->reject(std::move(installed.error()));
    };
    if (command == "check") {
      app.runtime().spawn([context = check_context(app), body = std::move(body), &resources,
                           threads,
                           reply] { run_check_command(body, context, resources, threads, reply); });
      return true;
    }
    // `command` is a reference into the call, but capturing it by value copies the text, so the
    // task does not rely on the call outliving handle.
    app.runtime().spawn([command, context = command_context(app), body = std::move(body),
                         &resources, channels, threads, reply, reply_on_failure] {
      if (command == "download") {
        run_download_command(body, resources, context, threads, reply, channels);
      } else if (command == "download_and_install") {
        run_download_and_install_command(body, resources, context, threads, reply_on_failure,
                                         channels);
      } else {
        // install runs synchronously on the worker, and its result goes straight to
        // reply_on_failure.
        reply_on_failure(run_install_command(body, resources, context));
      }
    });
    return true;
  }

 private:
  // Gathers by value what a check needs from the settings, the configuration and the platform, so
  // the task holds its own copy.
  CheckContext check_context(const shell::Application& app) const {
    const auto& config = app.context().config;
    CheckContext context;
    context.endpoints = settings_.endpoints;
    context.current_version = app.context().package.version;
    context.current_version_text = config.version;
    context.os_name = std::string(platform::os_name());
    context.arch = std::string(platform::arch_name());
    context.installer_kind = installer_kind_or_unknown(config.installer.kind);
    context.user_agent = user_agent(config);
    context.root_certificates = std::string(config::build_settings().test_root_certificates);
    context.executable_path = platform::own_executable_path();
    context.app_name = config.product_name;
    context.pubkey = settings_.pubkey;
    context.install_mode = settings_.install_mode;
    context.launch_arguments = app.launch_arguments();
    return context;
  }

  UpdateCommandContext command_context(shell::Application& app) const {
    const auto& config = app.context().config;
    UpdateCommandContext context;
    context.single_installer = single_installer_;
    context.download.user_agent = user_agent(config);
    context.download.root_certificates =
        std::string(config::build_settings().test_root_certificates);
    // install_effects builds the effects when called, not now, handing real_install_effects a
    // callback that releases the page's resources through `app`, held by reference.
    context.install_effects = [&app] {
      return real_install_effects([&app] { app.release_page_resources(); });
    };
    return context;
  }

  UpdaterSettings settings_;
  // One client for every command; each call's UpdateThreads is built from it and the runtime.
  HttpClient client_;
  // One for the whole program, so that however the page's commands come, one installer starts.
  std::shared_ptr<SingleInstaller> single_installer_ = std::make_shared<SingleInstaller>();
};

}  // namespace

std::unique_ptr<shell::Plugin> make_updater_plugin() {
  return std::make_unique<UpdaterPlugin>();
}

}  // namespace orlavie::updater
