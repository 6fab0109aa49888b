#include "lib.hpp"

#include <optional>
#include <string>
#include <vector>

#include "assets/embedded_table.hpp"
#include "config/generated_context.hpp"
#include "platform/platform.hpp"
#include "process/process_plugin.hpp"
#include "shell/app_builder.hpp"
#include "shell/application.hpp"
#include "updater/updater_plugin.hpp"

namespace orlavie {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace

void add_plugin_or_abort(shell::AppBuilder& builder, std::unique_ptr<shell::Plugin> plugin) {
  auto built = shell::build_plugin(std::move(plugin));
  if (!built) platform::abnormal_end("valid plugin: " + built.error());
  builder.add_plugin(std::move(*built));
}

void run_desktop_host(int argc, char** argv) {
  // Steps 1 to 3: the invoke key, the bridge script and the builder's defaults.
  auto builder = shell::AppBuilder::with_defaults();

  // Steps 4 and 5: the updater, then the process plugin.
  add_plugin_or_abort(builder, updater::make_updater_plugin());
  add_plugin_or_abort(builder, process::make_process_plugin());

  // Step 6: the generated context, on a thread of its own with a large stack.
  std::optional<config::GeneratedContext> context;
  auto joined = platform::run_on_thread_with_stack(
      "orlavie-context", kContextThreadStack,
      [&] { context.emplace(config::build_generated_context(assets::embedded_web_assets())); });
  if (!joined) platform::abnormal_end("unable to create thread with 8MiB stack: " + joined.error());

  // Step 7: build on the main thread.
  std::vector<std::string> launch_arguments(argv, argv + argc);
  auto app = std::move(builder).build(std::move(*context), std::move(launch_arguments));
  if (!app) platform::abnormal_end("erreur au démarrage de l'application Orlavie: " + app.error());

  // Step 8: the event loop takes over the main thread for good.
  (*app)->run();
}

}  // namespace orlavie
