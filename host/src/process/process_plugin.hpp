#pragma once
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "process/lifecycle.hpp"
#include "shell/plugin.hpp"

namespace orlavie::process {

// "process": restart and exit of the application.
std::unique_ptr<shell::Plugin> make_process_plugin();

// The `code` argument of the exit commands: a 32-bit signed integer in the call's JSON object.
std::expected<int, std::string> exit_code_argument(const shell::InvokeBody& body);

// "exit", of the "process" plugin and of the shell's "app" plugin alike: exit_app with the call's
// `code`, answered with null once the exit request is posted. When it cannot be posted the
// process ends at once and the call is not answered.
void run_exit_command(const LifecycleEffects& effects, shell::PluginCall& call);

// "restart": restart_app, answered with null once the exit request is posted. When it cannot be
// posted the process relaunches at once and the call is not answered. Arguments are ignored.
void run_restart_command(const LifecycleEffects& effects, std::atomic<bool>& relaunch_requested,
                         shell::PluginCall& call);

}  // namespace orlavie::process
