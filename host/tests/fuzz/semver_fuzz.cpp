// Versions, for any text: each line is read as a version and as an announced version, and the
// versions that read are ordered against each other. A version reads back from its own text, and
// the order is total on them: antisymmetric, transitive on every triple, equal only for equal
// versions, led by major, minor and patch; the update decision follows it.
//
// Input: up to kMaxVersions lines, one version each.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/manifest.hpp"
#include "updater/semver.hpp"

namespace orlavie::fuzz {
namespace {

using updater::SemVer;

constexpr std::size_t kMaxVersions = 6;

bool same(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
         a.build == b.build;
}

std::strong_ordering reversed(std::strong_ordering order) {
  return 0 <=> order;
}

void check_read(std::string_view line, std::vector<SemVer>& read) {
  const auto version = updater::parse_semver(line);
  const auto announced = updater::parse_announced_version(line);
  const auto first = line.find_first_not_of('v');
  const auto without_v = updater::parse_semver(
      first == std::string_view::npos ? std::string_view{} : line.substr(first));
  require(announced.has_value() == without_v.has_value() &&
              (!announced || same(*announced, *without_v)),
          "an announced version is the version after its leading \"v\"");
  if (!version) {
    require(!version.error().empty(), "a refusal says why");
    return;
  }
  require(version->to_string() == line, "a version's text is the text it was read from");
  require(!version->pre.empty() || line.find('-') == std::string_view::npos ||
              line.find('-') > line.find('+'),
          "a \"-\" before any \"+\" starts a pre-release");
  read.push_back(*version);
}

void check_pair(const SemVer& a, const SemVer& b) {
  const auto ab = updater::compare(a, b);
  require(ab == reversed(updater::compare(b, a)), "the order is antisymmetric");
  require((ab == 0) == same(a, b), "versions rank equal exactly when they are equal");
  const auto core = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
  require(core == 0 || ab == core, "major, minor and patch lead the order");
  require(!(core == 0 && a.pre.empty() && !b.pre.empty()) || ab > 0,
          "a release ranks above its pre-releases");
  require(updater::is_update(a, b) == (ab < 0), "an update ranks above the running version");
  require(updater::is_update(a, b, true) == (ab != 0),
          "with downgrades allowed, any other version is an update");
}

void check_triple(const SemVer& a, const SemVer& b, const SemVer& c) {
  const auto ab = updater::compare(a, b);
  const auto bc = updater::compare(b, c);
  const auto ac = updater::compare(a, c);
  if (ab <= 0 && bc <= 0) {
    require(ac <= 0, "the order is transitive");
    require((ab < 0 || bc < 0) == (ac < 0), "the order is transitive for strict steps");
  }
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie::fuzz;
  InputLines lines(as_text(data, size));
  std::vector<orlavie::updater::SemVer> read;
  for (std::size_t i = 0; i < kMaxVersions && !lines.empty(); ++i) check_read(lines.line(), read);
  for (const auto& a : read) {
    require(orlavie::updater::compare(a, a) == 0, "a version ranks equal to itself");
    for (const auto& b : read) {
      check_pair(a, b);
      for (const auto& c : read) check_triple(a, b, c);
    }
  }
  return 0;
}
