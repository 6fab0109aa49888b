#pragma once
#include "shell/command_access.hpp"

namespace orlavie::shell {

// The permission tables of this build, resolved from host/capabilities.
CommandAccessTable build_command_access_table();

}  // namespace orlavie::shell
