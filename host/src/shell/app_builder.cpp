/*
 * Assembles an application from a builder. with_defaults draws the invoke key and renders the
 * bridge script with it. add_plugin keeps one plugin per name, and the last one added wins. build
 * checks the thread, creates the event loop and moves the builder into the Application, then sets
 * up the plugins. build consumes the builder, so its plugin list is moved out first.
 */
#include "shell/app_builder.hpp"

#include <algorithm>
#include <array>

#include "shell/application.hpp"
#include "shell/bridge_script.hpp"
#include "shell/z85.hpp"

namespace orlavie::shell {

std::expected<std::unique_ptr<Plugin>, std::string> build_plugin(std::unique_ptr<Plugin> plugin) {
  static constexpr std::array<std::string_view, 2> kReserved{"core", kShellName};
  const std::string_view name = plugin->name();
  // Core and the shell's own name are refused, so no plugin can take either of them.
  if (std::ranges::find(kReserved, name) != kReserved.end()) {
    return std::unexpected("plugin name `" + std::string(name) + "` is reserved");
  }
  return plugin;
}

AppBuilder AppBuilder::with_defaults() {
  AppBuilder builder;
  builder.invoke_key = draw_invoke_key();
  builder.bridge_script = render_bridge_script(
      bridge_script_template(),
      BridgeScriptValues{std::string(kArgsEncoder), std::string(kOsName),
                         std::string(kChannelFetchCommand), builder.invoke_key});
  builder.command_handler = [](IpcCall&, Responder&) { return false; };
  builder.setup = [](Application&) -> std::expected<void, std::string> { return {}; };
  return builder;
}

AppBuilder& AppBuilder::add_plugin(std::unique_ptr<Plugin> plugin) {
  std::erase_if(plugins, [&](const auto& p) { return p->name() == plugin->name(); });
  plugins.push_back(std::move(plugin));
  return *this;
}

std::expected<std::unique_ptr<Application>, std::string> AppBuilder::build(
    config::GeneratedContext context, std::vector<std::string> launch_arguments) && {
  if (!event_loop_on_any_thread && !platform::is_main_thread()) {
    return std::unexpected("the event loop must be created on the main thread");
  }
  if (auto loop = platform::create_event_loop(); !loop) return std::unexpected(loop.error());
  auto plugin_list = std::move(plugins);
  // The plugins were moved out above, so the builder handed over carries none; they reach the
  // application only through set_up_plugins, after the built-in ones.
  auto app = std::make_unique<Application>(std::move(*this), std::move(context),
                                           std::move(launch_arguments));
  if (auto setup = app->set_up_plugins(std::move(plugin_list)); !setup) {
    return std::unexpected(setup.error());
  }
  return app;
}

}  // namespace orlavie::shell
