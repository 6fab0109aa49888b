// The data folder's one owner: a lock file in the folder, held with flock for the life of the
// process, and a Unix socket beside it over which a later copy asks the owner to bring its window
// to the front. The kernel drops the lock with its process, however that ends; the socket file
// may outlive a crashed owner, and the next owner, who alone may, replaces it.
#include "platform/linux/data_folder_owner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"

extern char** environ;

namespace orlavie::platform {
namespace {

constexpr const char* kLockName = "owner.lock";
constexpr const char* kSocketName = "hand-over.socket";
constexpr std::string_view kRequest = "present\n";
constexpr std::string_view kAcknowledgement = "presented\n";
// Set by this program only, in the environment of the processes it starts to take its place.
constexpr std::string_view kPredecessorVariable = "ORLAVIE_PREDECESSOR";

class Descriptor {
 public:
  explicit Descriptor(int handle = -1) : handle_(handle) {}
  Descriptor(Descriptor&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (handle_ >= 0) ::close(handle_);
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (handle_ >= 0) ::close(handle_);
  }

  int get() const { return handle_; }
  int release() { return std::exchange(handle_, -1); }
  explicit operator bool() const { return handle_ >= 0; }

 private:
  int handle_;
};

std::string system_text(int err) { return std::system_category().message(err); }

// The socket's address. A folder deep enough leaves its path no room in the address's 108 bytes;
// the folder is then reached through a descriptor of it, held meanwhile, under /proc/self/fd.
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& folder) {
    std::string path = (folder / kSocketName).string();
    if (path.size() >= sizeof(address_.sun_path)) {
      folder_ = Descriptor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder_) return;
      path = "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + kSocketName;
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    valid_ = true;
  }

  bool valid() const { return valid_; }
  const char* path() const { return address_.sun_path; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof(address_); }

 private:
  sockaddr_un address_{};
  Descriptor folder_;
  bool valid_ = false;
};

// Whether the process at the other end of `socket` runs as this process's user: no other user
// may bring our window up, nor pose as our owner.
bool same_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

// --- The owner's side, on the event loop ------------------------------------------------------

std::atomic<bool> g_answering{false};
int g_listener = -1;                     // main thread only
guint g_listening = 0;                   // main thread only: the listener's source
std::function<bool()> g_bring_to_front;  // main thread only

struct Request {
  Descriptor socket;
  std::string text;
};

gboolean on_request(gint socket, GIOCondition /*condition*/, gpointer data) {
  auto* request = static_cast<Request*>(data);
  std::array<char, 16> buffer{};
  const ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (got <= 0) return G_SOURCE_REMOVE;
  request->text.append(buffer.data(), static_cast<std::size_t>(got));
  if (request->text.size() < kRequest.size() && kRequest.starts_with(request->text)) {
    return G_SOURCE_CONTINUE;
  }
  // Without an acknowledgement the asking copy tries again, and takes the folder once this
  // process, which is ending, has let it go.
  if (request->text == kRequest && g_answering && g_bring_to_front()) {
    (void)send(socket, kAcknowledgement.data(), kAcknowledgement.size(),
               MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_connection(gint listener, GIOCondition /*condition*/, gpointer /*data*/) {
  while (true) {
    Descriptor socket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket) return G_SOURCE_CONTINUE;
    if (!same_user(socket.get())) continue;
    auto* request = new Request{std::move(socket), {}};
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, request->socket.get(),
                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_request,
                       request, [](gpointer p) { delete static_cast<Request*>(p); });
  }
}

void close_listener() {
  if (g_listening != 0) g_source_remove(std::exchange(g_listening, 0));
  if (g_listener >= 0) ::close(std::exchange(g_listener, -1));
}

// --- The predecessor --------------------------------------------------------------------------

std::optional<pid_t> predecessor_id() {
  static const std::optional<pid_t> id = []() -> std::optional<pid_t> {
    const char* value = std::getenv(std::string(kPredecessorVariable).c_str());
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
  }();
  return id;
}

}  // namespace

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (handle_ >= 0) ::close(handle_);
}

std::expected<std::optional<FolderLock>, std::string> try_lock_folder(
    const std::filesystem::path& folder) {
  const auto path = folder / kLockName;
  // Close-on-exec: a process this one starts must not hold the claim on after this one ended.
  Descriptor file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) {
    return std::unexpected("failed to open the lock file " + path.string() + ": " +
                           system_text(errno));
  }
  while (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    if (errno != EINTR) {
      return std::unexpected("failed to lock " + path.string() + ": " + system_text(errno));
    }
  }
  return std::optional<FolderLock>(FolderLock(file.release()));
}

std::expected<void, std::string> answer_hand_overs(const std::filesystem::path& folder,
                                                   std::function<bool()> bring_to_front) {
  const SocketAddress address(folder);
  if (!address.valid()) return std::unexpected("failed to open " + folder.string());
  Descriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(system_text(errno));
  // Only the owner gets here, so a socket file in the folder was left by an owner that crashed.
  (void)unlink(address.path());
  if (bind(listener.get(), address.get(), address.size()) != 0 ||
      chmod(address.path(), 0600) != 0 || listen(listener.get(), 16) != 0) {
    return std::unexpected(system_text(errno));
  }
  g_bring_to_front = std::move(bring_to_front);
  g_listener = listener.release();
  g_listening =
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, g_listener, G_IO_IN, on_connection, nullptr, nullptr);
  g_answering = true;
  return {};
}

void stop_answering_hand_overs() {
  g_answering = false;
  if (is_main_thread()) {
    close_listener();
  } else {
    (void)post_to_event_loop(close_listener);
  }
}

bool hand_over(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  const SocketAddress address(folder);
  if (!address.valid()) return false;
  const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || connect(socket.get(), address.get(), address.size()) != 0 ||
      !same_user(socket.get()) ||
      send(socket.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string answer;
  while (answer.size() < kAcknowledgement.size()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{socket.get(), POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    std::array<char, 16> buffer{};
    const ssize_t got = recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    answer.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return answer == kAcknowledgement;
}

bool has_predecessor() { return predecessor_id().has_value(); }

bool predecessor_running() {
  const auto pid = predecessor_id();
  if (!pid) return false;
  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  std::string fields;
  if (!std::getline(stat, fields)) return false;
  // The state follows the command name, which is in parentheses and may hold anything. A process
  // that has ended but not been waited for has let go of everything it held.
  const auto name_end = fields.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= fields.size()) return false;
  const char state = fields[name_end + 2];
  return state != 'Z' && state != 'X';
}

namespace linux_owner {

SuccessorEnvironment::SuccessorEnvironment() {
  const std::string assignment = std::string(kPredecessorVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(assignment)) entries_.emplace_back(*entry);
  }
  entries_.push_back(assignment + std::to_string(getpid()));
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace linux_owner

}  // namespace orlavie::platform
