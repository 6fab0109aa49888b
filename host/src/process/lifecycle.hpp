#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

namespace orlavie::shell {
class Application;
}

namespace orlavie::process {

// The code the restart command's exit request carries. It reaches the exit-requested
// notification only: after a relaunch the process ends with 0.
inline constexpr std::int32_t relaunch_exit_code = 2147483647;

// What the lifecycle does to the world, so that its order can be followed without ending the
// test's own process. `relaunch` and `terminate` never return in the real program.
struct LifecycleEffects {
  std::function<void()> notify_exit;
  std::function<void()> release_page_resources;
  std::function<bool(int)> post_exit_request;
  std::function<void()> relaunch;
  std::function<void(int)> terminate;
};

// The effects of the running program: the application's resources, the event loop, the
// platform's process start and end.
LifecycleEffects real_effects(shell::Application& app);

// The exit steps, on the main thread once the loop has ended: the exit notification, the release
// of every page resource, then the relaunch when one was requested, else the end with `code`.
void run_exit_steps(const LifecycleEffects& effects, const std::atomic<bool>& relaunch_requested,
                    int code);

// Sets the relaunch flag and asks the loop to end with relaunch_exit_code; when the request
// cannot be posted, releases the page resources and relaunches at once. True when posted.
bool restart_app(const LifecycleEffects& effects, std::atomic<bool>& relaunch_requested);

// Asks the loop to end with `code`; when the request cannot be posted, releases the page
// resources and ends the process with `code` at once. True when posted.
bool exit_app(const LifecycleEffects& effects, int code);

// Starts a new instance with the launch arguments less the program path and ends this process
// with 0, whether or not the new one could be started. The new instance knows this process as its
// predecessor, and waits for the data folder while this one ends.
[[noreturn]] void relaunch_current_exe(const shell::Application& app);

}  // namespace orlavie::process
