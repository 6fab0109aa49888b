// The installer launch: what the Windows shell does for an installer, done with posix_spawn.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/linux/data_folder_owner.hpp"
#include "platform/platform.hpp"
#include "platform/windows_command_line.hpp"

namespace orlavie::platform {
namespace {

// Any value above 32 means success to the caller; the shell returns an instance handle there.
constexpr int kLaunched = 42;

int launch_code(int err) {
  switch (err) {
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
      return 8;
    case ENOEXEC:
      return 11;
    case ETXTBSY:
      return 26;
    default:
      return 0;
  }
}

struct SpawnActionsDeleter {
  void operator()(posix_spawn_file_actions_t* a) const { posix_spawn_file_actions_destroy(a); }
};
struct SpawnAttrDeleter {
  void operator()(posix_spawnattr_t* a) const { posix_spawnattr_destroy(a); }
};

// Windows hands a NUL-terminated string to the shell, so text after a NUL never arrives.
std::string up_to_nul(const std::string& text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace

int launch_installer(const std::string& program, const std::string& parameters) {
  std::string program_text = up_to_nul(program);
  std::vector<std::string> args = split_windows_command_line(up_to_nul(parameters));
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Only the standard handles pass to the installer, as in start_detached_process.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  const std::unique_ptr<posix_spawn_file_actions_t, SpawnActionsDeleter> actions_owner(&actions);
  if (posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0) return 0;

  // The installer owes nothing to the host's signal set-up: it starts with no signal blocked and
  // every signal at its default action, whatever the launching thread or the host's libraries
  // had blocked or ignored.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return 0;
  const std::unique_ptr<posix_spawnattr_t, SpawnAttrDeleter> attr_owner(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (posix_spawnattr_setsigmask(&attr, &none) != 0 ||
      posix_spawnattr_setsigdefault(&attr, &all) != 0 ||
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
    return 0;
  }

  // The installer passes its environment on to the copy of the program it starts once it has
  // replaced the files: that copy takes this process's place.
  linux_owner::SuccessorEnvironment environment;
  pid_t pid = 0;
  // posix_spawnp searches PATH only for a program without a "/".
  const int err =
      posix_spawnp(&pid, program_text.c_str(), &actions, &attr, argv.data(), environment.get());
  return err == 0 ? kLaunched : launch_code(err);
}

std::string launch_error_message(int code) {
  // The texts the Windows system gives for these codes.
  std::string_view text;
  switch (code) {
    case 2:
      text = "The system cannot find the file specified.";
      break;
    case 3:
      text = "The system cannot find the path specified.";
      break;
    case 5:
      text = "Access is denied.";
      break;
    case 8:
      text = "Not enough memory resources are available to process this command.";
      break;
    case 11:
      text = "An attempt was made to load a program with an incorrect format.";
      break;
    default:
      text = "Unknown error.";
      break;
  }
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace orlavie::platform
