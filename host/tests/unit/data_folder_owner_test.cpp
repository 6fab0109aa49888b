// One copy owns the web view's data folder at a time: the course of a claim over its effects, then
// the lock, the hand-over and a successor's wait between real processes; and where the folders
// are when the environment names none.
#include "process/data_folder_owner.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/platform.hpp"
#include "update_test_support.hpp"

namespace orlavie::process {
namespace {

namespace fs = std::filesystem;
using update_test::ScratchDir;

// --- The course of a claim ------------------------------------------------------------------

// A world of fakes: the lock is free from take number `lock_free_from` on, the owner acknowledges
// hand-overs from number `answers_from` on, and the predecessor is found running at its first
// `predecessor_runs_for` checks (0 always means never).
struct World {
  int lock_free_from = 0;
  int answers_from = 0;
  int predecessor_runs_for = 0;
  int takes = 0;
  int hand_overs = 0;
  int checks = 0;

  ClaimEffects effects() {
    return ClaimEffects{
        .take_lock = [this]() -> std::expected<bool, std::string> {
          ++takes;
          return lock_free_from != 0 && takes >= lock_free_from;
        },
        .hand_over = [this] { return ++hand_overs >= answers_from && answers_from != 0; },
        .predecessor_running = [this] { return ++checks <= predecessor_runs_for; },
        .pause = [](std::chrono::milliseconds) {},
    };
  }
};

TEST(Claim, takes_the_folder_hands_over_or_tells_the_user) {
  const struct {
    const char* name;
    bool successor;
    World world;
    Claim claim;
    int takes;
    int hand_overs;
  } cases[] = {
      {"a free folder is taken at once", false, {.lock_free_from = 1}, Claim::Owned, 1, 0},
      {"a running owner takes the hand-over", false, {.answers_from = 1}, Claim::HandedOver, 1, 1},
      {"an owner just starting answers a later try", false, {.answers_from = 3},
       Claim::HandedOver, 3, 3},
      {"an owner just ending lets the folder go", false, {.lock_free_from = 3}, Claim::Owned, 3,
       2},
      {"an owner that never answers leaves the user to be told", false, {}, Claim::AlreadyOpen,
       kTries, kTries},
      {"an owner that answers only after the last try is not waited for", false,
       {.answers_from = kTries + 1}, Claim::AlreadyOpen, kTries, kTries},
      // The predecessor would take the hand-over, but it is ending: the successor waits for it.
      {"a successor waits for its predecessor, never handing over to it", true,
       {.lock_free_from = 150, .answers_from = 1, .predecessor_runs_for = 149}, Claim::Owned, 150,
       0},
      {"a successor finds its predecessor gone and the folder free", true,
       {.lock_free_from = 2, .answers_from = 1}, Claim::Owned, 2, 0},
      {"a successor hands over to a copy that took the folder after its predecessor ended", true,
       {.answers_from = 1, .predecessor_runs_for = 3}, Claim::HandedOver, 5, 1},
      {"a successor whose predecessor never ends waits no longer than its bound", true,
       {.predecessor_runs_for = INT_MAX}, Claim::AlreadyOpen, kSuccessorTries + kTries, kTries},
  };
  for (auto c : cases) {
    const auto claim = claim_data_folder(c.world.effects(), c.successor);
    ASSERT_TRUE(claim.has_value()) << c.name;
    EXPECT_EQ(*claim, c.claim) << c.name;
    EXPECT_EQ(c.world.takes, c.takes) << c.name;
    EXPECT_EQ(c.world.hand_overs, c.hand_overs) << c.name;
  }
}

TEST(Claim, a_lock_that_cannot_be_tried_ends_the_claim_with_its_error) {
  for (const bool successor : {false, true}) {
    World world;
    auto effects = world.effects();
    effects.take_lock = []() -> std::expected<bool, std::string> {
      return std::unexpected(std::string("failed to open the lock file /d/owner.lock: denied"));
    };
    const auto claim = claim_data_folder(effects, successor);
    ASSERT_FALSE(claim.has_value());
    EXPECT_EQ(claim.error(), "failed to open the lock file /d/owner.lock: denied");
    EXPECT_EQ(world.hand_overs, 0);
  }
}

// --- Real processes -------------------------------------------------------------------------

// Bytes between processes of the test.
class Pipe {
 public:
  Pipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void put(char c) const { (void)!write(ends_[1], &c, 1); }
  // The next byte; '\0' when none came within a bound that only keeps a broken test from
  // hanging.
  char take() const {
    pollfd ready{ends_[0], POLLIN, 0};
    char c = 0;
    return poll(&ready, 1, 30000) == 1 && read(ends_[0], &c, 1) == 1 ? c : '\0';
  }
  void put_pid(pid_t pid) const { (void)!write(ends_[1], &pid, sizeof(pid)); }
  pid_t take_pid() const {
    pid_t pid = 0;
    return take() != '\0' && read(ends_[0], &pid, sizeof(pid)) == sizeof(pid) ? pid : 0;
  }
  // The bytes written so far, without waiting for more.
  std::string taken_so_far() const {
    std::string bytes;
    const int flags = fcntl(ends_[0], F_GETFL);
    fcntl(ends_[0], F_SETFL, flags | O_NONBLOCK);
    char c = 0;
    while (read(ends_[0], &c, 1) == 1) bytes += c;
    fcntl(ends_[0], F_SETFL, flags);
    return bytes;
  }
  int reading_end() const { return ends_[0]; }
  int writing_end() const { return ends_[1]; }

 private:
  int ends_[2];
};

// A forked process of the test running `body`, whose result is its exit status; killed and
// reaped with the object.
class Child {
 public:
  explicit Child(const std::function<int()>& body) : pid_(fork()) {
    if (pid_ == 0) _exit(body());
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it was ended by a signal.
  int wait() {
    int status = 0;
    waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

bool lock_is_free(const fs::path& folder) {
  const auto taken = platform::try_lock_folder(folder);
  return taken.has_value() && taken->has_value();
}

TEST(FolderLock, dies_with_its_holder_however_it_ends_and_whatever_it_started) {
  // The holder starts a program that outlives it, as it starts the web engine's processes and
  // its successor: the claim must not live on in that program.
  const struct {
    const char* name;
    bool crashes;
    int status;
  } cases[] = {{"killed", true, -1}, {"ended", false, 0}};
  for (const auto& c : cases) {
    ScratchDir folder;
    Pipe started;
    Pipe running;
    Pipe end_now;
    Child holder([&] {
      const auto lock = platform::try_lock_folder(folder.path());
      if (!lock || !lock->has_value()) return 1;
      // The program says when it runs: the descriptors the system closes on its start are closed
      // by then, a moment after posix_spawn has returned.
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, running.writing_end(), STDOUT_FILENO);
      pid_t program = 0;
      char shell[] = "sh";
      char command_option[] = "-c";
      char command[] = "echo r; exec sleep 600";
      char* argv[] = {shell, command_option, command, nullptr};
      if (posix_spawnp(&program, "sh", &actions, nullptr, argv, environ) != 0) return 2;
      started.put('s');
      started.put_pid(program);
      (void)end_now.take();
      return 0;
    });
    const pid_t program = started.take_pid();
    ASSERT_NE(program, 0) << c.name;
    ASSERT_EQ(running.take(), 'r') << c.name;
    EXPECT_FALSE(lock_is_free(folder.path())) << c.name << ": a second holder got the lock";
    if (c.crashes) {
      kill(holder.pid(), SIGKILL);
    } else {
      end_now.put('e');
    }
    EXPECT_EQ(holder.wait(), c.status) << c.name;
    EXPECT_EQ(kill(program, 0), 0) << c.name << ": the program the holder started has ended";
    EXPECT_TRUE(lock_is_free(folder.path())) << c.name << ": the claim outlived its holder";
    kill(program, SIGKILL);
  }
}

// An owner, run in a process of its own: it takes the folder, answers hand-overs (reporting each
// window it is asked to bring up to `brought`), puts a byte in `ready`, and runs its event loop
// until a byte arrives in `end_now`, when there is one, or until it is killed.
int run_owner(const fs::path& folder, bool stop_first, bool window_shown, const Pipe& ready,
              const Pipe& brought, const Pipe* end_now = nullptr) {
  const auto lock = platform::try_lock_folder(folder);
  if (!lock || !lock->has_value()) return 1;
  auto answering = platform::answer_hand_overs(folder, [&] {
    brought.put('b');
    return window_shown;
  });
  if (!answering) return 2;
  if (stop_first) platform::stop_answering_hand_overs();
  ready.put('r');
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  if (end_now != nullptr) {
    g_unix_fd_add(
        end_now->reading_end(), G_IO_IN,
        [](gint, GIOCondition, gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  g_main_loop_run(loop);
  return 0;
}

// A hand-over request sent as our own copies send it, without looking at who answers: true when
// anything came back.
bool ask_without_checking(const fs::path& folder) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / "hand-over.socket").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  char answer = 0;
  const bool answered =
      connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      send(socket, "present\n", 8, MSG_NOSIGNAL) == 8 && recv(socket, &answer, 1, 0) == 1;
  ::close(socket);
  return answered;
}

TEST(HandOver, brings_the_owners_window_to_the_front_only_for_an_owner_that_answers) {
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* name;
    bool stop_first;
    bool window_shown;
    bool deep_folder;  // the socket's path does not fit a socket address
    bool other_user;
    bool acknowledged;
    std::string brought;
  } cases[] = {
      {"an owner with its window shown", false, true, false, false, true, "b"},
      {"an owner in a folder too deep for a socket address", false, true, true, false, true, "b"},
      {"an owner whose window is gone", false, false, false, false, false, "b"},
      {"an owner that stopped answering", true, true, false, false, false, ""},
      {"a process of another user", false, true, false, true, false, ""},
  };
  for (const auto& c : cases) {
    if (c.other_user && geteuid() != 0) {
      std::printf("%s: not run, only root can be another user\n", c.name);
      continue;
    }
    ScratchDir scratch;
    const fs::path folder = c.deep_folder ? scratch.path() / std::string(120, 'd') : scratch.path();
    fs::create_directories(folder);
    Pipe ready;
    Pipe brought;
    Child owner([&] { return run_owner(folder, c.stop_first, c.window_shown, ready, brought); });
    ASSERT_EQ(ready.take(), 'r') << c.name;

    bool acknowledged = false;
    if (c.other_user) {
      // Only the owner's check of the peer's user stands in its way: the folder and the socket
      // are opened to everyone, and the stranger asks without checking who answers.
      fs::permissions(scratch.path(), fs::perms::all);
      fs::permissions(folder / "hand-over.socket", fs::perms::all);
      Child stranger([&] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
        return ask_without_checking(folder) ? 0 : 1;
      });
      acknowledged = stranger.wait() == 0;
    } else {
      struct stat socket_file{};
      ASSERT_EQ(stat((folder / "hand-over.socket").c_str(), &socket_file), 0) << c.name;
      EXPECT_EQ(socket_file.st_mode & 0777, 0600u) << c.name;
      acknowledged = platform::hand_over(folder, kHandOverWait);
    }
    EXPECT_EQ(acknowledged, c.acknowledged) << c.name;
    EXPECT_EQ(brought.taken_so_far(), c.brought) << c.name;
  }
}

TEST(HandOver, finds_no_one_where_no_owner_answers) {
  ScratchDir folder;
  EXPECT_FALSE(platform::hand_over(folder.path(), kHandOverWait)) << "no socket at all";
  // The socket file of an owner that crashed.
  Pipe ready;
  Pipe brought;
  {
    Child owner([&] { return run_owner(folder.path(), false, true, ready, brought); });
    ASSERT_EQ(ready.take(), 'r');
  }
  ASSERT_TRUE(fs::exists(folder / "hand-over.socket"));
  EXPECT_FALSE(platform::hand_over(folder.path(), kHandOverWait)) << "a crashed owner's socket";
}

TEST(Successor, waits_for_its_ending_predecessor_and_takes_the_folder_without_handing_over) {
  ScratchDir folder;
  Pipe ready;
  Pipe brought;
  Pipe end_now;
  Pipe tried;
  // The predecessor would bring its window up for a hand-over, and ends when told to.
  Child predecessor(
      [&] { return run_owner(folder.path(), false, true, ready, brought, &end_now); });
  ASSERT_EQ(ready.take(), 'r');

  // The successor reports every try that found the folder taken.
  Child successor([&] {
    setenv("ORLAVIE_PREDECESSOR", std::to_string(predecessor.pid()).c_str(), 1);
    std::optional<platform::FolderLock> lock;
    auto effects = real_claim_effects(folder.path(), lock);
    auto take = effects.take_lock;
    effects.take_lock = [&]() -> std::expected<bool, std::string> {
      auto taken = take();
      if (taken && !*taken) tried.put('t');
      return taken;
    };
    const auto claim = claim_data_folder(effects, platform::has_predecessor());
    return claim && *claim == Claim::Owned && lock.has_value() ? 0 : 1;
  });
  // A second try comes after the moment the successor would have handed over.
  ASSERT_EQ(tried.take(), 't');
  ASSERT_EQ(tried.take(), 't') << "the successor stopped trying; it handed over: "
                               << brought.taken_so_far();
  end_now.put('e');
  EXPECT_EQ(predecessor.wait(), 0);
  EXPECT_EQ(successor.wait(), 0);
  EXPECT_EQ(brought.taken_so_far(), "") << "the successor handed over to its predecessor";
}

// --- Where the folders are --------------------------------------------------------------------

TEST(DataFolders, are_the_xdg_folders_else_in_the_home_else_in_the_password_databases_home) {
  // GLib reads the folders once per process: each case runs in a process started afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    const char* data_home;
    const char* cache_home;
    const char* home;
  } cases[] = {
      {"XDG variables", "/x/data", "/x/cache", "/home/h"},
      {"HOME", nullptr, nullptr, "/home/h"},
      {"neither", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto check = [&] {
      const auto set = [](const char* name, const char* value) {
        if (value != nullptr) {
          setenv(name, value, 1);
        } else {
          unsetenv(name);
        }
      };
      set("XDG_DATA_HOME", c.data_home);
      set("XDG_CACHE_HOME", c.cache_home);
      set("HOME", c.home);
      const fs::path home = c.home != nullptr ? c.home : getpwuid(getuid())->pw_dir;
      const fs::path data = c.data_home != nullptr ? c.data_home : home / ".local/share";
      const fs::path cache = c.cache_home != nullptr ? c.cache_home : home / ".cache";
      const bool right = platform::local_data_dir() == data && platform::local_cache_dir() == cache;
      std::fprintf(stderr, "data %s, cache %s; expected %s, %s\n",
                   platform::local_data_dir().c_str(), platform::local_cache_dir().c_str(),
                   data.c_str(), cache.c_str());
      std::exit(right ? 0 : 1);
    };
    EXPECT_EXIT(check(), testing::ExitedWithCode(0), "") << c.name;
  }
}

}  // namespace
}  // namespace orlavie::process
