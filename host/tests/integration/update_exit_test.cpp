// The end of the process after a successful installer launch: a child with a running GTK main
// loop installs an archive through the real effects, many times over; every run must start the
// installer and end with 0, without a crash, a hang or a destructor on the way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "update_test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orlavie::update_test::make_zip;
using orlavie::update_test::read_file;
using orlavie::update_test::ScratchDir;
using orlavie::update_test::write_file;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<std::string> a(args);
  std::vector<std::string> e(env);
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& s : a) argv.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The exit status of `pid`, or nothing when it has not ended within `limit` (it is then killed).
std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// An X server on a display number of its own choosing, for the child's GTK.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Its messages while it looks for a free display number are no concern of the test.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24",
                  "-nolisten", "tcp"},
                 {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(UpdateExit, ends_the_process_with_0_from_the_worker_while_the_event_loop_runs) {
  const XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const ScratchDir scratch;
  fs::create_directory(scratch / "tmp");
  const auto archive = scratch / "package.zip";
  const auto bytes = make_zip({{"setup.exe",
                                "#!/bin/sh\necho \"$*\" > \"$ORLAVIE_TEST_REPORT.tmp\"\n"
                                "mv \"$ORLAVIE_TEST_REPORT.tmp\" \"$ORLAVIE_TEST_REPORT\"\n",
                                0100755}});
  write_file(archive, std::string(bytes.begin(), bytes.end()));

  constexpr int kRuns = 30;
  for (int run = 0; run < kRuns; ++run) {
    const auto report = scratch / ("report-" + std::to_string(run));
    const auto errors = scratch / ("stderr-" + std::to_string(run));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env{"DISPLAY=" + x.display(), "TMPDIR=" + (scratch / "tmp").string(),
                                 "PATH=/usr/bin:/bin",     "ORLAVIE_TEST_REPORT=" + report.string(),
                                 "GDK_BACKEND=x11",        "NO_AT_BRIDGE=1"};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    const pid_t pid = spawn({ORLAVIE_EXIT_CHILD, archive.string()}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(pid, 0);
    const auto status = wait_for(pid, std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "run " << run << " hung; stderr: " << read_file(errors);
    ASSERT_TRUE(WIFEXITED(*status))
        << "run " << run << " ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0)
        << "; stderr: " << read_file(errors);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "run " << run << "; stderr: " << read_file(errors);
    EXPECT_EQ(read_file(errors).find("static destructor ran"), std::string::npos) << "run " << run;
    // The installer was started before the end and outlives it.
    for (int i = 0; i < 500 && !fs::exists(report); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_file(report), "/P /UPDATE /R /ARGS\n") << "run " << run;
  }
}

}  // namespace
