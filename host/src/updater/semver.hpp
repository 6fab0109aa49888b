#pragma once
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orlavie::updater {

// A Semantic Versioning 2.0.0 version. Build metadata is kept but never takes part in the order.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  std::string to_string() const;
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence order of SemVer 2.0.0 (build metadata ignored).
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace orlavie::updater
