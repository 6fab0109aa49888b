// The names in a ZIP archive, for any entry name and link target: a name that is taken names a
// place inside the folder, by components that are plain names and read back the same; a link that
// is allowed leads from its folder to a place inside, never through a step above the folder.
//
// Input: the entry's name, a line feed, then the link's target.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/package.hpp"

namespace orlavie::fuzz {
namespace {

std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : "/") + components[i];
  return out;
}

void check_components(const std::vector<std::string>& components) {
  for (const auto& c : components) {
    require(!c.empty() && c != "." && c != "..", "a component is a plain name");
    require(c.find_first_of("/\\") == std::string::npos, "a component holds no separator");
  }
  require(updater::zip_entry_components(joined(components, components.size())) == components,
          "a place's components read back the same");
}

// The folder the link's target leads to from the link's own folder, step by step; nothing when a
// step would climb above the extraction folder.
bool stays_inside(const std::vector<std::string>& link, std::string_view target) {
  std::size_t depth = link.size() - 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && target[i] != '/' && target[i] != '\\') continue;
    const std::string_view part = target.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  InputLines lines(as_text(data, size));
  const std::string_view name = lines.line();
  const std::string_view target = lines.rest();

  const auto components = updater::zip_entry_components(name);
  if (!components) {
    require(!name.empty(), "the empty name is the folder itself");
    return 0;
  }
  require(!name.starts_with('/') && !name.starts_with('\\'), "an absolute name is refused");
  check_components(*components);
  if (components->empty()) return 0;

  if (!updater::zip_link_target_inside(*components, target)) return 0;
  const bool drive = target.size() >= 2 && target[1] == ':' &&
                     ((target[0] | 0x20) >= 'a' && (target[0] | 0x20) <= 'z');
  require(!target.empty() && !target.starts_with('/') && !target.starts_with('\\') && !drive &&
              target.find('\0') == std::string_view::npos,
          "a link's target is relative, without a drive or a NUL");
  require(stays_inside(*components, target), "a link never climbs above the folder");
  std::string from_folder = joined(*components, components->size() - 1);
  if (!from_folder.empty()) from_folder += '/';
  require(updater::zip_entry_components(from_folder + std::string(target)).has_value(),
          "a link leads to a place inside the folder");
  return 0;
}
