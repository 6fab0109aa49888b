#include "process/lifecycle.hpp"

#include <vector>

#include "platform/platform.hpp"
#include "shell/application.hpp"

namespace orlavie::process {

LifecycleEffects real_effects(shell::Application& app) {
  return LifecycleEffects{
      .notify_exit = [] {},  // nothing of this program listens for the end of the loop
      .release_page_resources = [&app] { app.release_page_resources(); },
      .post_exit_request = [](int code) { return platform::post_exit_request(code); },
      .relaunch = [&app] { relaunch_current_exe(app); },
      .terminate = [](int code) { platform::terminate_process(code); },
  };
}

void run_exit_steps(const LifecycleEffects& effects, const std::atomic<bool>& relaunch_requested,
                    int code) {
  effects.notify_exit();
  effects.release_page_resources();
  if (relaunch_requested.load()) {
    effects.relaunch();
    return;
  }
  effects.terminate(code);
}

bool restart_app(const LifecycleEffects& effects, std::atomic<bool>& relaunch_requested) {
  // The flag is written before the request is posted, and the loop reads it only after taking
  // the request, so the post orders the two.
  relaunch_requested.store(true);
  if (effects.post_exit_request(relaunch_exit_code)) return true;
  effects.release_page_resources();
  effects.relaunch();
  return false;
}

bool exit_app(const LifecycleEffects& effects, int code) {
  if (effects.post_exit_request(code)) return true;
  effects.release_page_resources();
  effects.terminate(code);
  return false;
}

void relaunch_current_exe(const shell::Application& app) {
  const auto& exe = platform::own_executable_path();
  if (exe) {
    const auto& args = app.launch_arguments();
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    // A start that fails is not reported: the process ends with 0 either way.
    (void)platform::start_detached_process(*exe, rest);
  }
  platform::terminate_process(0);
}

}  // namespace orlavie::process
