#pragma once
// The one interface between the host's core and the operating system. Core code (config, shell,
// assets, updater, process) calls only these functions; src/platform/<os>/ implements them.

#include <chrono>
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
// the working folder, the environment and the standard handles, and does not wait for it. The new
// process is this one's successor (has_predecessor).
std::expected<void, std::string> start_detached_process(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

// --- Files and the installer launch, for the updater ------------------------------------------

// A failure of the operating system: its code and its message as "{text} (os error {code})".
struct OsError {
  int code = 0;
  std::string message;
  bool already_exists = false;  // the name is taken
};

// The system's temporary folder, absolute (a relative setting is taken against the current
// folder).
std::filesystem::path temp_dir();

// Creates the folder `path` (its parent must exist) with the permission bits `mode`; fails with
// already_exists when the name is taken, whatever by.
std::expected<void, OsError> create_new_dir(const std::filesystem::path& path, unsigned mode);

// A file made by create_new_file, open for writing. Dropping it closes it; close() reports.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  std::expected<void, OsError> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, OsError> close();

 private:
  friend std::expected<NewFile, OsError> create_new_file(const std::filesystem::path& path,
                                                         unsigned mode);
  explicit NewFile(int handle) : handle_(handle) {}
  int handle_ = -1;
};

// Creates `path` as a new file with the permission bits `mode`: never an existing file, never
// through a symbolic link in its last component (already_exists then).
std::expected<NewFile, OsError> create_new_file(const std::filesystem::path& path, unsigned mode);

// The names in the folder `path`, in the file system's listing order, without "." and "..".
std::expected<std::vector<std::string>, OsError> list_dir(const std::filesystem::path& path);

// Starts `program` with `parameters`, a command line split by the Windows rules, without waiting,
// as the Windows shell starts an installer. A program without a folder part is searched for in
// PATH. The result follows the shell's convention: above 32 when the program started; otherwise
// 2 (no such file), 3 (no such folder), 5 (access denied), 8 (out of memory), 11 (not a program),
// 26 (the file is busy) or 0 (out of other resources). The installer is started as this
// process's successor (has_predecessor), and so is the copy of this program that it starts with
// the environment it was given.
int launch_installer(const std::string& program, const std::string& parameters);

// The system's message for a failed launch's code 2, 3, 5, 8 or 11, as "{text} (os error {code})".
std::string launch_error_message(int code);

// The names of this operating system and processor as the update service knows them: "linux",
// "x86_64" for this build.
std::string_view os_name();
std::string_view arch_name();

// The user's local data folder and cache folder (XDG base directories).
std::filesystem::path local_data_dir();
std::filesystem::path local_cache_dir();

// --- The data folder's one owner --------------------------------------------------------------

// The claim of one process on a folder: a lock on a file in it, which the system drops with the
// process however that ends, so a copy that crashed or was killed leaves no claim behind. Held
// for as long as the owner lives; processes this one starts never inherit it.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend std::expected<std::optional<FolderLock>, std::string> try_lock_folder(
      const std::filesystem::path& folder);
  explicit FolderLock(int handle) : handle_(handle) {}
  int handle_ = -1;
};

// Takes the claim on `folder` without waiting; empty when another process holds it. The error is
// the system's text when the lock file cannot be opened.
std::expected<std::optional<FolderLock>, std::string> try_lock_folder(
    const std::filesystem::path& folder);

// Answers, on the event loop, the hand-overs of later copies that found `folder` claimed: each
// request from a process of this user calls `bring_to_front` on the main thread, and is
// acknowledged when that brought a window to the front.
std::expected<void, std::string> answer_hand_overs(const std::filesystem::path& folder,
                                                   std::function<bool()> bring_to_front);

// From any thread: no hand-over is answered any more (the window is about to go).
void stop_answering_hand_overs();

// Asks the copy that owns `folder` to bring its window to the front; true once it acknowledged,
// within `wait`.
bool hand_over(const std::filesystem::path& folder, std::chrono::milliseconds wait);

// Whether this process was started to take the place of another, its predecessor: by a restart,
// or by an installer that the predecessor launched. The processes that start_detached_process
// and launch_installer start are such successors of this one.
bool has_predecessor();

// Whether the predecessor still runs.
bool predecessor_running();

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

// --- Memory that grows without copying -------------------------------------------------------

// Anonymous pages for a buffer whose final size is not known in advance, such as a download.
// Growing moves the mapping rather than the bytes, and a page takes memory only once written, so
// a generous capacity costs address space, not memory. The error is the operating system's text.
std::expected<std::span<std::uint8_t>, std::string> map_pages(std::size_t bytes);
std::expected<std::span<std::uint8_t>, std::string> grow_pages(std::span<std::uint8_t> pages,
                                                               std::size_t bytes);
void unmap_pages(std::span<std::uint8_t> pages);
// Backs `pages` with memory now, in one call rather than one fault per page as they are written.
// Where the system cannot, the pages are backed on first write as usual.
void back_pages(std::span<std::uint8_t> pages);

}  // namespace orlavie::platform
