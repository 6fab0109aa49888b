// Build-time tool: resolves the permission manifests and the capabilities of host/capabilities
// into a C++ source that defines permission_manifests() and capability_entries().
//
//   generate_command_access --output FILE.cpp (--manifest FILE.json)... (--capability FILE.json)...
//
// A manifest describes one plugin's commands:
//   {"identifier": "core:app", "commands": ["version", ...], "sets": {"default": [...]}}
// Each command gives two permissions, "allow-<command>" and "deny-<command>", with "_" written as
// "-". A set lists permissions or other sets: a bare name refers to the same manifest, a name of
// the form "<manifest identifier>:<name>" to another one. The plugin of a manifest is its
// identifier without the leading "core:".
//
// A capability grants permissions to windows, for pages of the local origin only:
//   {"identifier": "main-window", "windows": ["main"], "permissions": ["core:default", ...]}
// Its permissions always name their manifest.
//
// Any unknown member, unknown reference, reference cycle or name clash fails the build.

#include <algorithm>
#include <cstdio>
#include <expected>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Manifest {
  std::string identifier;
  std::string plugin;
  std::vector<std::string> commands;
  std::map<std::string, std::string> permissions;  // permission name -> command key
  std::map<std::string, std::vector<std::string>> sets;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// A resolved permission: the command key and whether it allows or denies it.
struct Grant {
  std::string key;
  bool allow = true;
  auto operator<=>(const Grant&) const = default;
};

std::expected<json, std::string> read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  json value = json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(path + ": not a JSON object");
  }
  return value;
}

std::expected<void, std::string> only_members(const json& object, const std::string& path,
                                              std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : object.items()) {
    if (std::ranges::find(allowed, name) == allowed.end()) {
      return std::unexpected(path + ": unknown member \"" + name + "\"");
    }
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> string_list(const json& object,
                                                                 const std::string& member,
                                                                 const std::string& path) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_array()) {
    return std::unexpected(path + ": \"" + member + "\" must be an array of strings");
  }
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return std::unexpected(path + ": \"" + member + "\" must be an array of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string permission_name(std::string_view prefix, std::string command) {
  std::ranges::replace(command, '_', '-');
  return std::string(prefix) + command;
}

std::expected<Manifest, std::string> read_manifest(const std::string& path) {
  auto doc = read_json(path);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = only_members(*doc, path, {"identifier", "commands", "sets"}); !ok) {
    return std::unexpected(ok.error());
  }
  Manifest m;
  const auto identifier = doc->find("identifier");
  if (identifier == doc->end() || !identifier->is_string() ||
      identifier->get<std::string>().empty()) {
    return std::unexpected(path + ": \"identifier\" must be a non-empty string");
  }
  m.identifier = identifier->get<std::string>();
  m.plugin = m.identifier.starts_with("core:") ? m.identifier.substr(5) : m.identifier;

  auto commands = string_list(*doc, "commands", path);
  if (!commands) return std::unexpected(commands.error());
  m.commands = std::move(*commands);
  for (const auto& command : m.commands) {
    const bool valid = !command.empty() && std::ranges::all_of(command, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!valid) return std::unexpected(path + ": invalid command name \"" + command + "\"");
    const std::string key = "plugin:" + m.plugin + "|" + command;
    for (const auto prefix : {"allow-", "deny-"}) {
      if (!m.permissions.emplace(permission_name(prefix, command), key).second) {
        return std::unexpected(path + ": command \"" + command + "\" clashes with another one");
      }
    }
  }

  const auto sets = doc->find("sets");
  if (sets == doc->end() || !sets->is_object()) {
    return std::unexpected(path + ": \"sets\" must be an object");
  }
  for (const auto& [name, value] : sets->items()) {
    if (m.permissions.contains(name)) {
      return std::unexpected(path + ": set \"" + name + "\" has the name of a permission");
    }
    auto members = string_list(*sets, name, path);
    if (!members) return std::unexpected(members.error());
    m.sets.emplace(name, std::move(*members));
  }
  return m;
}

std::expected<Capability, std::string> read_capability(const std::string& path) {
  auto doc = read_json(path);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = only_members(*doc, path, {"identifier", "windows", "permissions"}); !ok) {
    return std::unexpected(ok.error());
  }
  Capability c;
  const auto identifier = doc->find("identifier");
  if (identifier == doc->end() || !identifier->is_string()) {
    return std::unexpected(path + ": \"identifier\" must be a string");
  }
  c.identifier = identifier->get<std::string>();
  auto windows = string_list(*doc, "windows", path);
  if (!windows) return std::unexpected(windows.error());
  if (windows->empty()) return std::unexpected(path + ": \"windows\" is empty");
  c.windows = std::move(*windows);
  auto permissions = string_list(*doc, "permissions", path);
  if (!permissions) return std::unexpected(permissions.error());
  c.permissions = std::move(*permissions);
  return c;
}

class Resolver {
 public:
  explicit Resolver(const std::vector<Manifest>& manifests) {
    for (const auto& m : manifests) by_identifier_.emplace(m.identifier, &m);
  }

  // Adds the grants of `reference`, read in the manifest `context` (empty: no manifest, so the
  // reference must name one).
  std::expected<void, std::string> resolve(const std::string& reference, const std::string& context,
                                           std::set<Grant>& out) {
    const Manifest* manifest = nullptr;
    std::string name = reference;
    if (const auto colon = reference.rfind(':'); colon != std::string::npos) {
      const auto it = by_identifier_.find(reference.substr(0, colon));
      if (it == by_identifier_.end()) {
        return std::unexpected("\"" + reference + "\" names an unknown manifest");
      }
      manifest = it->second;
      name = reference.substr(colon + 1);
    } else if (!context.empty()) {
      manifest = by_identifier_.at(context);
    } else {
      return std::unexpected("\"" + reference + "\" does not name its manifest");
    }

    if (const auto it = manifest->permissions.find(name); it != manifest->permissions.end()) {
      out.insert(Grant{it->second, name.starts_with("allow-")});
      return {};
    }
    const auto set = manifest->sets.find(name);
    if (set == manifest->sets.end()) {
      return std::unexpected("\"" + reference + "\" is not a permission or set of \"" +
                             manifest->identifier + "\"");
    }
    const std::string qualified = manifest->identifier + ":" + name;
    if (std::ranges::find(in_progress_, qualified) != in_progress_.end()) {
      return std::unexpected("the set \"" + qualified + "\" includes itself");
    }
    in_progress_.push_back(qualified);
    for (const auto& member : set->second) {
      if (auto ok = resolve(member, manifest->identifier, out); !ok) return ok;
    }
    in_progress_.pop_back();
    return {};
  }

 private:
  std::map<std::string, const Manifest*> by_identifier_;
  std::vector<std::string> in_progress_;
};

std::string cpp_string(std::string_view text) {
  return json(text).dump();
}

std::string generate(const std::vector<Manifest>& manifests,
                     const std::vector<std::pair<Capability, std::set<Grant>>>& capabilities) {
  std::ostringstream out;
  out << "// Generated from host/capabilities by generate_command_access. Do not edit.\n"
         "#include <array>\n#include <string_view>\n\n#include \"shell/capabilities.hpp\"\n\n"
         "namespace orlavie::shell {\nnamespace {\n\n";

  std::vector<const Manifest*> with_commands;
  for (const auto& m : manifests) {
    if (!m.commands.empty()) with_commands.push_back(&m);
  }
  for (std::size_t i = 0; i < with_commands.size(); ++i) {
    out << "constexpr std::array<std::string_view, " << with_commands[i]->commands.size()
        << "> kCommands" << i << "{\n";
    for (const auto& command : with_commands[i]->commands)
      out << "    " << cpp_string(command) << ",\n";
    out << "};\n";
  }
  out << "\nconstexpr std::array<PermissionManifest, " << with_commands.size()
      << "> kManifests{{\n";
  for (std::size_t i = 0; i < with_commands.size(); ++i) {
    out << "    {" << cpp_string(with_commands[i]->identifier) << ", "
        << cpp_string(with_commands[i]->plugin) << ", kCommands" << i << "},\n";
  }
  out << "}};\n\n";

  // Entries ordered by key, then by capability.
  std::vector<std::tuple<std::string, bool, std::size_t>> entries;
  for (std::size_t c = 0; c < capabilities.size(); ++c) {
    out << "constexpr std::array<std::string_view, " << capabilities[c].first.windows.size()
        << "> kWindows" << c << "{";
    for (const auto& window : capabilities[c].first.windows) out << cpp_string(window) << ", ";
    out << "};\n";
    for (const auto& grant : capabilities[c].second)
      entries.emplace_back(grant.key, grant.allow, c);
  }
  std::ranges::sort(entries);
  out << "\nconstexpr std::array<CapabilityEntry, " << entries.size() << "> kEntries{{\n";
  for (const auto& [key, allow, c] : entries) {
    out << "    {" << cpp_string(key) << ", " << (allow ? "true" : "false") << ", kWindows" << c
        << "},\n";
  }
  out << "}};\n\n}  // namespace\n\n"
         "std::span<const PermissionManifest> permission_manifests() { return kManifests; }\n"
         "std::span<const CapabilityEntry> capability_entries() { return kEntries; }\n\n"
         "}  // namespace orlavie::shell\n";
  return out.str();
}

std::expected<std::string, std::string> run(const std::vector<std::string>& args,
                                            std::string& output_path) {
  std::vector<std::string> manifest_paths;
  std::vector<std::string> capability_paths;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--output") {
      output_path = args[i + 1];
    } else if (args[i] == "--manifest") {
      manifest_paths.push_back(args[i + 1]);
    } else if (args[i] == "--capability") {
      capability_paths.push_back(args[i + 1]);
    } else {
      return std::unexpected("unknown option " + args[i]);
    }
  }
  if (args.size() % 2 != 0 || output_path.empty()) {
    return std::unexpected(
        "usage: generate_command_access --output FILE (--manifest FILE)... (--capability FILE)...");
  }

  std::vector<Manifest> manifests;
  for (const auto& path : manifest_paths) {
    auto manifest = read_manifest(path);
    if (!manifest) return std::unexpected(manifest.error());
    const bool duplicate = std::ranges::any_of(
        manifests, [&](const Manifest& m) { return m.identifier == manifest->identifier; });
    if (duplicate)
      return std::unexpected(path + ": manifest \"" + manifest->identifier + "\" again");
    manifests.push_back(std::move(*manifest));
  }
  std::ranges::sort(manifests, {}, &Manifest::identifier);

  std::vector<std::pair<Capability, std::set<Grant>>> capabilities;
  for (const auto& path : capability_paths) {
    auto capability = read_capability(path);
    if (!capability) return std::unexpected(capability.error());
    Resolver resolver(manifests);
    std::set<Grant> grants;
    for (const auto& reference : capability->permissions) {
      if (auto ok = resolver.resolve(reference, "", grants); !ok) {
        return std::unexpected(path + ": " + ok.error());
      }
    }
    capabilities.emplace_back(std::move(*capability), std::move(grants));
  }
  return generate(manifests, capabilities);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string output_path;
  auto text = run(args, output_path);
  if (!text) {
    std::fprintf(stderr, "generate_command_access: %s\n", text.error().c_str());
    return 1;
  }
  // Writes only on change, so that an unchanged table does not rebuild the core.
  std::ifstream existing(output_path, std::ios::binary);
  std::stringstream current;
  current << existing.rdbuf();
  if (existing && current.str() == *text) return 0;
  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "generate_command_access: cannot write %s\n", output_path.c_str());
    return 1;
  }
  return 0;
}
