/*
 * Routes the process plugin's restart and exit calls to the lifecycle functions, building the real
 * effects from the application for each call. exit_code_argument reads and range-checks the exit
 * code before any exit step runs. A call is answered only when its exit request was posted;
 * otherwise the process ends or relaunches before it can answer.
 */
#include "process/process_plugin.hpp"

#include <cstdint>
#include <limits>

#include "shell/application.hpp"

namespace orlavie::process {
namespace {

class ProcessPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool handle(shell::Application& app, shell::PluginCall& call) override {
    if (call.command == "restart") {
      run_restart_command(real_effects(app), app.relaunch_requested(), call);
      return true;
    }
    if (call.command == "exit") {
      run_exit_command(real_effects(app), call);
      return true;
    }
    // False tells the caller that the command is not one of this plugin's.
    return false;
  }
};

}  // namespace

std::unique_ptr<shell::Plugin> make_process_plugin() {
  return std::make_unique<ProcessPlugin>();
}

std::expected<int, std::string> exit_code_argument(const shell::InvokeBody& body) {
  const auto invalid = [] {
    return std::unexpected(
        std::string("invalid args `code` for command `exit`: expected a 32-bit integer"));
  };
  const auto* args = std::get_if<nlohmann::json>(&body);
  if (args == nullptr || !args->is_object()) return invalid();
  const auto code = args->find("code");
  if (code == args->end() || !code->is_number_integer()) return invalid();
  // Unsigned values are compared with the int32 maximum as uint64, so a large one such as
  // 3000000000 is rejected rather than narrowed.
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return invalid();
    }
    return static_cast<int>(value);
  }
  const auto value = code->get<std::int64_t>();
  // For example, -2147483649 is below the minimum and rejected, while -1 passes.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return invalid();
  }
  return static_cast<int>(value);
}

void run_exit_command(const LifecycleEffects& effects, shell::PluginCall& call) {
  const auto code = exit_code_argument(call.call.body);
  // An invalid code is rejected before any exit step runs, so the process keeps running.
  if (!code) {
    call.responder.reject(code.error());
  } else if (exit_app(effects, *code)) {
    call.responder.resolve(nlohmann::json(nullptr));
  }
}

void run_restart_command(const LifecycleEffects& effects, std::atomic<bool>& relaunch_requested,
                         shell::PluginCall& call) {
  if (restart_app(effects, relaunch_requested)) call.responder.resolve(nlohmann::json(nullptr));
}

}  // namespace orlavie::process
