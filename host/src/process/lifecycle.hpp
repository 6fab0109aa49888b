#pragma once
#include <cstdint>

namespace orlavie::shell {
class Application;
}

namespace orlavie::process {

// The code the restart command's exit request carries. It reaches the exit-requested
// notification only: after a relaunch the process ends with 0.
inline constexpr std::int32_t relaunch_exit_code = 2147483647;

// The exit steps, on the main thread once the loop has ended: the exit notification, the
// release of every page resource, then the relaunch when one was requested, else the end of
// the process with `code`.
[[noreturn]] void run_exit_steps(shell::Application& app, int code);

// Sets the relaunch flag and asks the loop to end; when the request cannot be posted, releases
// the page resources and relaunches at once. True when the request was posted.
bool restart_app(shell::Application& app);

// Asks the loop to end with `code`; when the request cannot be posted, releases the page
// resources and ends the process with `code` at once. True when the request was posted.
bool exit_app(shell::Application& app, int code);

// Starts a new instance with the launch arguments (the program path apart) and ends this
// process with 0.
[[noreturn]] void relaunch_current_exe(const shell::Application& app);

}  // namespace orlavie::process
