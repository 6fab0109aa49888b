#pragma once
#include <span>
#include <string_view>

#include "shell/command_access.hpp"

namespace orlavie::shell {

// One permission manifest of host/capabilities that brings commands: its identifier, the plugin
// its commands belong to, and the commands' names.
struct PermissionManifest {
  std::string_view identifier;
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

// One command key that a capability of host/capabilities allows (or denies) to pages of the local
// origin in the windows it names.
struct CapabilityEntry {
  std::string_view key;
  bool allow;
  std::span<const std::string_view> windows;
};

// Both resolved at build time from host/capabilities; entries are ordered by key.
std::span<const PermissionManifest> permission_manifests();
std::span<const CapabilityEntry> capability_entries();

// The permission tables of this build: one local rule per capability entry, for the windows
// the capability names, in `granted` or `denied`.
CommandAccessTable build_command_access_table();

}  // namespace orlavie::shell
