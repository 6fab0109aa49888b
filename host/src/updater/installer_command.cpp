/*
 * Builds the command lines for NSIS installers and for msiexec. Each builder assembles an argument
 * vector from the install mode, the restart flag, the host's launch arguments and the extra
 * installer arguments. It escapes the host arguments with the escaper for that installer.
 * join_arguments then turns the vector into the single parameter string that is launched.
 */
#include "updater/installer_command.hpp"

#include "shell/utf8.hpp"

namespace orlavie::updater {
namespace {

std::span<const std::string> after_program(std::span<const std::string> launch_arguments) {
  // Drops the program path. An empty list stays empty rather than being given to subspan(1).
  return launch_arguments.empty() ? launch_arguments : launch_arguments.subspan(1);
}

}  // namespace

std::string escape_nsis_argument(std::string_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (quoted) out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Each backslash has already been copied, so adding backslashes+1 more gives 2n+1 before the
      // quote. For example, a\"b becomes a\\\"b.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quoted) {
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string escape_msi_argument(std::string_view raw) {
  const std::string arg = shell::utf8_lossy(std::string(raw));
  // An empty argument still needs a token inside LAUNCHAPPARGS, so it becomes four quotes.
  if (arg.empty()) return R"("""")";
  if (arg.find_first_of(" \"") == std::string::npos) return arg;
  std::string doubled;
  for (const char c : arg) {
    if (c == '"') {
      doubled += R"("""")";
    } else {
      doubled.push_back(c);
    }
  }
  const auto equals = doubled.find('=');
  if (doubled.starts_with('-') && equals != std::string::npos) {
    // For example, -path=C:\a b becomes -path=""C:\a b"", so only the value is wrapped. Its own
    // quotes were already turned into four.
    return doubled.substr(0, equals) + R"(="")" + doubled.substr(equals + 1) + R"("")";
  }
  return R"("")" + doubled + R"("")";
}

std::vector<std::string> nsis_arguments(InstallMode mode, bool restart_after_install,
                                        std::span<const std::string> launch_arguments,
                                        std::span<const std::string> installer_arguments) {
  std::vector<std::string> args;
  if (mode == InstallMode::Quiet) args.emplace_back("/S");
  if (mode == InstallMode::Passive) args.emplace_back("/P");
  args.emplace_back("/UPDATE");
  if (restart_after_install) {
    if (mode != InstallMode::BasicUi) args.emplace_back("/R");
    args.emplace_back("/ARGS");
    for (const auto& a : after_program(launch_arguments)) args.push_back(escape_nsis_argument(a));
  }
  args.insert(args.end(), installer_arguments.begin(), installer_arguments.end());
  return args;
}

std::vector<std::string> msi_arguments(InstallMode mode, bool restart_after_install,
                                       std::string_view package_path,
                                       std::span<const std::string> launch_arguments,
                                       std::span<const std::string> installer_arguments) {
  std::vector<std::string> args{"/i", "\"" + std::string(package_path) + "\""};
  switch (mode) {
    case InstallMode::BasicUi:
      args.emplace_back("/qb+");
      break;
    case InstallMode::Quiet:
      args.emplace_back("/quiet");
      break;
    case InstallMode::Passive:
      args.emplace_back("/passive");
      break;
  }
  args.emplace_back("/promptrestart");
  args.insert(args.end(), installer_arguments.begin(), installer_arguments.end());
  if (restart_after_install) {
    args.emplace_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> escaped;
    for (const auto& a : after_program(launch_arguments)) escaped.push_back(escape_msi_argument(a));
    // The escaped arguments are joined by spaces, and the whole list becomes one double-quoted
    // property value.
    args.push_back("LAUNCHAPPARGS=\"" + join_arguments(escaped) + "\"");
  }
  return args;
}

std::string msiexec_program(const std::optional<std::string>& system_root) {
  // A SYSTEMROOT that is not valid UTF-8 is not built into the path. The bare name is used
  // instead.
  if (system_root && shell::is_valid_utf8(*system_root))
    return *system_root + R"(\System32\msiexec.exe)";
  return "msiexec.exe";
}

std::string join_arguments(std::span<const std::string> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return out;
}

}  // namespace orlavie::updater
