#include "process/lifecycle.hpp"

#include <vector>

#include "platform/platform.hpp"
#include "shell/application.hpp"

namespace orlavie::process {

void run_exit_steps(shell::Application& app, int code) {
  app.release_page_resources();
  if (app.relaunch_requested().load()) relaunch_current_exe(app);
  platform::terminate_process(code);
}

bool restart_app(shell::Application& app) {
  app.relaunch_requested().store(true);
  if (platform::post_exit_request(relaunch_exit_code)) return true;
  app.release_page_resources();
  relaunch_current_exe(app);
}

bool exit_app(shell::Application& app, int code) {
  if (platform::post_exit_request(code)) return true;
  app.release_page_resources();
  platform::terminate_process(code);
}

void relaunch_current_exe(const shell::Application& app) {
  const auto& exe = platform::own_executable_path();
  if (exe) {
    const auto& args = app.launch_arguments();
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    (void)platform::start_detached_process(*exe, rest);
  }
  platform::terminate_process(0);
}

}  // namespace orlavie::process
