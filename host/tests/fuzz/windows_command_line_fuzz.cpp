// The installer's command line, for any arguments: each argument escaped for NSIS and joined by
// blanks splits back by the Windows rules to the same list, and so does the NSIS installer's
// whole parameter string; what a command line splits into, escaped and joined again, splits back
// to it. The MSI escaping gives text, whatever bytes it gets.
//
// Input: the arguments, separated by NUL bytes (which no Windows argument holds); the input as a
// whole is also split as a command line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/windows_command_line.hpp"
#include "updater/installer_command.hpp"

namespace orlavie::fuzz {
namespace {

using Strings = std::vector<std::string>;

Strings split_at_nul(std::string_view text) {
  Strings out;
  while (true) {
    const auto nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    text.remove_prefix(nul + 1);
  }
}

std::string escaped_line(const Strings& args) {
  Strings escaped;
  for (const auto& a : args) escaped.push_back(updater::escape_nsis_argument(a));
  return updater::join_arguments(escaped);
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  using platform::split_windows_command_line;
  const auto text = as_text(data, size);

  const Strings split = split_windows_command_line(text);
  require(split_windows_command_line(escaped_line(split)) == split,
          "what a command line splits into splits back once escaped and joined");

  const Strings args = split_at_nul(text);
  require(split_windows_command_line(escaped_line(args)) == args,
          "arguments escaped for NSIS and joined split back unchanged");

  Strings launch{"C:\\Program Files\\Orlavie\\orlavie-desktop.exe"};
  launch.insert(launch.end(), args.begin(), args.end());
  Strings expected{"/P", "/UPDATE", "/R", "/ARGS"};
  expected.insert(expected.end(), args.begin(), args.end());
  const auto parameters = updater::join_arguments(
      updater::nsis_arguments(updater::InstallMode::Passive, true, launch, {}));
  require(split_windows_command_line(parameters) == expected,
          "the installer's parameters split back to its arguments and the host's");

  for (const auto& a : args) {
    const std::string msi = updater::escape_msi_argument(a);
    require(!msi.empty() && is_utf8(msi), "an argument escaped for MSI is text");
  }
  return 0;
}
