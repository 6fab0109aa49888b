#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/settings.hpp"

namespace orlavie::updater {

// One argument for an NSIS installer's command line: in double quotes when it is empty or holds
// a space, a TAB or a "/" (NSIS reads "/" as the start of an option); every double quote gets one
// backslash more than the backslashes before it, which stay; in a quoted argument the backslashes
// before the closing quote are doubled. The Windows rules read it back unchanged.
std::string escape_nsis_argument(std::string_view arg);

// One argument for the LAUNCHAPPARGS property of msiexec, as UTF-8 (ill-formed sequences become
// U+FFFD): empty gives four double quotes; without a space or double quote it is unchanged;
// otherwise each double quote becomes four, and the argument is wrapped in two double quotes on
// each side, or for an option "-name=value" only its value is.
std::string escape_msi_argument(std::string_view arg);

// The parameters of an NSIS installer: the mode's argument, "/UPDATE", then with a restart "/R"
// (not in mode basicUi), "/ARGS" and the host's arguments after the program path (the first of
// `launch_arguments`), each escaped; then the extra installer arguments unchanged.
std::vector<std::string> nsis_arguments(InstallMode mode, bool restart_after_install,
                                        std::span<const std::string> launch_arguments,
                                        std::span<const std::string> installer_arguments);

// The parameters of msiexec for the package at `package_path`: "/i" and the path in double
// quotes, the mode's argument, "/promptrestart", the extra installer arguments unchanged, then
// with a restart "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS holding, in double quotes, the host's
// arguments after the program path, each escaped, joined by single spaces.
std::vector<std::string> msi_arguments(InstallMode mode, bool restart_after_install,
                                       std::string_view package_path,
                                       std::span<const std::string> launch_arguments,
                                       std::span<const std::string> installer_arguments);

// The program that installs an MSI package: SYSTEMROOT's msiexec when the variable holds valid
// text, else plain "msiexec.exe", which the launch finds through the search path.
std::string msiexec_program(const std::optional<std::string>& system_root);

// The parameter string: the arguments joined by single spaces, with no further quoting.
std::string join_arguments(std::span<const std::string> args);

}  // namespace orlavie::updater
