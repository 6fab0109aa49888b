#include "process/process_plugin.hpp"

#include <cstdint>
#include <optional>

#include "process/lifecycle.hpp"
#include "shell/application.hpp"

namespace orlavie::process {
namespace {

std::optional<int> exit_code_argument(const shell::InvokeBody& body) {
  const auto* args = std::get_if<nlohmann::json>(&body);
  if (args == nullptr || !args->is_object()) return std::nullopt;
  const auto code = args->find("code");
  if (code == args->end() || !code->is_number_integer()) return std::nullopt;
  const auto value = code->get<std::int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

class ProcessPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool handle(shell::Application& app, shell::PluginCall& call) override {
    if (call.command == "restart") {
      // Arguments are ignored. When the exit request cannot be posted the process relaunches
      // at once and the page gets no answer.
      if (restart_app(real_effects(app), app.relaunch_requested())) {
        call.responder.resolve(nlohmann::json(nullptr));
      }
      return true;
    }
    if (call.command == "exit") {
      const auto code = exit_code_argument(call.call.body);
      if (!code) {
        call.responder.reject("invalid args `code` for command `exit`: expected a 32-bit integer");
      } else if (exit_app(real_effects(app), *code)) {
        call.responder.resolve(nlohmann::json(nullptr));
      }
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<shell::Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace orlavie::process
