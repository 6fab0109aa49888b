// POSIX and GLib implementations of the platform interface's system services.
#include <pthread.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/linux/data_folder_owner.hpp"
#include "platform/platform.hpp"

namespace orlavie::platform {
namespace {

std::string errno_text(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }

// The executable's file name as the process was started with it, read before anything can move
// the file: the kernel's link follows a rename, the name the process was loaded from does not.
const std::string& start_executable_name() {
  static const std::string name = [] {
    std::error_code ec;
    // A failed read gives an empty name, which own_executable_path turns into an error.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
  }();
  return name;
}
// Binding this reference during static initialisation calls start_executable_name before main
// runs, so the name is captured before the program can move its own file.
[[maybe_unused]] const std::string& kCaptureAtLoad = start_executable_name();

using PixbufPtr = std::unique_ptr<GdkPixbuf, decltype([](GdkPixbuf* p) { g_object_unref(p); })>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, decltype([](GdkPixbufLoader* p) { g_object_unref(p); })>;
struct SpawnActionsDeleter {
  void operator()(posix_spawn_file_actions_t* a) const { posix_spawn_file_actions_destroy(a); }
};
using SpawnActionsOwner = std::unique_ptr<posix_spawn_file_actions_t, SpawnActionsDeleter>;

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill fewer bytes than asked; done advances by each count until the span is
    // full, and EINTR is retried.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // Any other failure ends the process through abnormal_end, so the function only returns with
      // out completely filled.
      abnormal_end("getrandom failed: " + errno_text(errno));
    }
  }
}

void abnormal_end(std::string_view message, std::source_location where) {
  std::array<char, 32> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) name[0] = '\0';
  // The main thread is the one whose thread id equals the process id; it is reported as main
  // whatever its name, and a failed name lookup shows as <unnamed>.
  const bool main = syscall(SYS_gettid) == getpid();
  std::string report = "orlavie-desktop: fatal error on thread '";
  report += main ? "main" : (name[0] != '\0' ? name.data() : "<unnamed>");
  report += "' at ";
  report += where.file_name();
  report += ":" + std::to_string(where.line()) + ":\n";
  report.append(message);
  report += "\n";
  (void)!write(STDERR_FILENO, report.data(), report.size());
  std::abort();
}

std::expected<void, std::string> run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                                                          const std::function<void()>& body) {
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr); err != 0) return std::unexpected(errno_text(err));
  // AttrGuard destroys the attributes on every return path, the failure returns below included.
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  // Thread stacks are mapped, not committed: the size is reserved address space.
  if (const int err = pthread_attr_setstacksize(&attr, stack_bytes); err != 0) {
    return std::unexpected(errno_text(err));
  }
  // Start points at name and body in this stack frame; this works because the function joins the
  // thread before returning, so both outlive it.
  struct Start {
    const char* name;
    const std::function<void()>* body;
  } start{name, &body};
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* s = static_cast<Start*>(p);
        // Linux refuses names longer than 15 characters; the result is ignored, so such a thread
        // keeps its default name.
        pthread_setname_np(pthread_self(), s->name);
        (*s->body)();
        return nullptr;
      },
      &start);
  if (err != 0) return std::unexpected(errno_text(err));
  // The join blocks until body returns, so the caller in effect runs body synchronously on a
  // thread with the requested stack size.
  pthread_join(thread, nullptr);
  return {};
}

// _exit ends the process at once with the code, running no atexit handlers or static destructors
// and flushing no stdio buffers.
void terminate_process(int code) { _exit(code); }

const std::expected<std::filesystem::path, std::string>& own_executable_path() {
  static const std::expected<std::filesystem::path, std::string> path =
      []() -> std::expected<std::filesystem::path, std::string> {
    // The result, failure included, is computed once and cached; the start name is resolved to a
    // canonical path, following symbolic links and removing . and .. parts.
    const auto& name = start_executable_name();
    if (name.empty()) return std::unexpected("the executable's file name cannot be read");
    std::error_code ec;
    auto resolved = std::filesystem::canonical(name, ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return resolved;
  }();
  return path;
}

std::expected<void, std::string> start_detached_process(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  // args is copied because argv needs mutable char pointers; the copies and program_text must stay
  // alive until posix_spawn returns.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only the standard handles pass to the new process. Libraries of this one keep descriptors
  // open without close-on-exec (the web engine's /dev/urandom, for one), and each relaunch would
  // otherwise hand them on, one generation more at every restart.
  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return std::unexpected(errno_text(err));
  }
  const SpawnActionsOwner actions_owner(&actions);
  if (const int err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
      err != 0) {
    return std::unexpected(errno_text(err));
  }
  // The environment owns the strings its get() points to, so it must outlive the spawn call.
  linux_owner::SuccessorEnvironment environment;
  pid_t pid = 0;
  // posix_spawn does not search PATH, so program must name the file itself; the child's pid is not
  // kept and the child is never waited for.
  const int err =
      posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environment.get());
  if (err != 0) return std::unexpected(errno_text(err));
  return {};
}

// GLib's user folders, as every GTK program finds them: the XDG variables first, then the home
// folder, from HOME or else from the password database. GLib reads them once per process.
std::filesystem::path local_data_dir() { return g_get_user_data_dir(); }
std::filesystem::path local_cache_dir() { return g_get_user_cache_dir(); }

std::pair<int, int> system_large_icon_size() {
  // The X11 desktop has no system-wide large-icon size.
  return {0, 0};
}

std::optional<std::vector<std::uint8_t>> decode_icon_png(std::span<const std::uint8_t> png,
                                                         std::uint32_t width, std::uint32_t height) {
  // The loader is fixed to PNG, so data in any other format is refused.
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::nullopt;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) != 0;
  // The loader is closed even when writing failed, and either failure gives nullopt.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr) != 0;
  if (!written || !closed) return std::nullopt;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return std::nullopt;
  // With no substitute colour this yields four channels, opaque alpha where the PNG had none,
  // which the step of 4 bytes per pixel below relies on.
  PixbufPtr with_alpha(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!with_alpha) return std::nullopt;
  // The image is scaled to exactly width by height, whatever its own aspect ratio.
  PixbufPtr scaled(gdk_pixbuf_scale_simple(with_alpha.get(), static_cast<int>(width),
                                           static_cast<int>(height), GDK_INTERP_BILINEAR));
  if (!scaled) return std::nullopt;
  // Source rows may be padded, so they are stepped by the rowstride while output rows are packed
  // at width times 4 bytes.
  const int stride = gdk_pixbuf_get_rowstride(scaled.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const guint8* p = pixels + static_cast<std::size_t>(y) * stride + x * 4;
      std::uint8_t* q = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // RGBA becomes BGRA: red and blue trade places, green and alpha stay; source bytes 10, 20,
      // 30, 255 become 30, 20, 10, 255.
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = p[3];
    }
  }
  return bgra;
}

// On Linux the main thread's thread id equals the process id, so this holds only on the thread
// that started the process.
bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

}  // namespace orlavie::platform
