#pragma once
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orlavie::updater {

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  std::string to_string() const;
};

// Reads a complete version: major.minor.patch, an optional pre-release after "-" and optional
// build metadata after "+"; no leading zeros in numeric parts, no blanks, nothing around it.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// The order in which a release supersedes another: major, minor and patch as numbers; then the
// pre-release (a version without one ranks above the same version with one); then, unlike the
// precedence of Semantic Versioning, the build metadata, so that a rebuild of the same version
// (0.10.2+1) still ranks above it. Identifiers compare left to right, numeric ones as numbers and
// below alphanumeric ones, alphanumeric ones in ASCII order; a list that runs out first ranks
// lower. Equal only when every part is equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// Whether `announced` is an update for `current`: it must rank strictly above it, or, when
// downgrades are allowed, differ from it in any part, build metadata included.
bool is_update(const SemVer& current, const SemVer& announced, bool allow_downgrades = false);

}  // namespace orlavie::updater
