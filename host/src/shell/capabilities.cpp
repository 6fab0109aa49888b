#include "shell/capabilities.hpp"

namespace orlavie::shell {

// Filled in by the permission tables' build step.
CommandAccessTable build_command_access_table() { return {}; }

}  // namespace orlavie::shell
