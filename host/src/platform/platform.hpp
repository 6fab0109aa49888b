#pragma once
// The one interface between the host's core and the operating system. Core code (config, shell,
// assets, updater, process) calls only these functions; src/platform/<os>/ implements them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlavie::platform {

// Fills `out` from the operating system's cryptographically secure random source. Never fails.
void fill_random(std::span<std::uint8_t> out);

// Writes a failure report (the message, the current thread's name and the source place) to
// standard error and ends the process at once, without exit handlers or destructors.
[[noreturn]] void abnormal_end(std::string_view message,
                               std::source_location where = std::source_location::current());

// Runs `body` on a new named thread whose stack reserves `stack_bytes`, and waits for it without
// time-out. The error is the operating system's text when the thread cannot be started.
std::expected<void, std::string> run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                                                          const std::function<void()>& body);

// Ends the process at once with `code`: no exit handlers, no destructors, no clean-up.
[[noreturn]] void terminate_process(int code);

// The absolute final path of the running executable, determined once per process; the first
// outcome, success or error, is cached and returned to every later caller.
const std::expected<std::filesystem::path, std::string>& own_executable_path();

// Starts `program` with `args` (each one argument; the program path is not among them), inheriting
// the working folder, the environment and the standard handles, and does not wait for it.
std::expected<void, std::string> start_detached_process(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

// The names of this operating system and processor as the update service knows them: "linux",
// "x86_64" for this build.
std::string_view os_name();
std::string_view arch_name();

// The user's local data folder and cache folder (XDG base directories).
std::filesystem::path local_data_dir();
std::filesystem::path local_cache_dir();

// The system's large-icon size in pixels; 0 where it gives none.
std::pair<int, int> system_large_icon_size();

// Decodes a PNG and scales it to width × height, giving top-down pixels as blue, green, red,
// alpha, as the icon loader expects. Nothing when the image cannot be read.
std::optional<std::vector<std::uint8_t>> decode_icon_png(std::span<const std::uint8_t> png,
                                                         std::uint32_t width, std::uint32_t height);

// --- The event loop (the GTK main loop on Linux) ---------------------------------------------

// What the event loop reports to the application. Every callback runs on the main thread.
class EventLoopHandler {
 public:
  virtual ~EventLoopHandler() = default;
  // The loop is running for the first time: create the windows, then run the setup step.
  virtual void on_ready() = 0;
  // The loop is about to end (an exit request or the last window closed); `code` is the request's
  // code, or empty when the last window was closed.
  virtual void on_exit_requested(std::optional<int> code) = 0;
  // The loop has ended, or the desktop session is ending: run the exit steps. Never returns.
  [[noreturn]] virtual void on_exit(int code) = 0;
};

// Creates the event loop on the calling thread, which must be the main thread.
std::expected<void, std::string> create_event_loop();

// Runs the event loop on the main thread for good; the handler's on_exit ends the process.
[[noreturn]] void run_event_loop(EventLoopHandler& handler);

// Hands `task` to the event loop from any thread without waiting. False when the loop can no
// longer take it (not created yet, or already ended).
bool post_to_event_loop(std::function<void()> task);

// Asks the loop, from any thread, to end with `code` after the event in hand. False when the
// request cannot be handed to the loop.
bool post_exit_request(int code);

bool is_main_thread();

}  // namespace orlavie::platform
