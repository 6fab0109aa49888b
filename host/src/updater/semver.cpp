/*
 * Reads, prints and orders Semantic Versioning versions for the updater. parse_semver cuts off
 * build metadata at the first "+", then the pre-release at the first "-", then splits the core at
 * two dots, checking the pieces with numeric and identifiers. compare ranks the numbers, then the
 * pre-release and build lists through compare_identifiers, and is_update turns that order into the
 * decision whether an announced release replaces the running one.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orlavie::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-';
  });
}

// Gives the number or a reason naming `what`: non-digits, a leading zero ("07", while "0" passes),
// or a value above 18446744073709551615, where from_chars reports out of range.
std::expected<std::uint64_t, std::string> numeric(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return std::unexpected("invalid " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0') {
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
  }
  return value;
}

// Splits at every dot and checks each part, so an empty part from "a..b", a leading or trailing
// dot, or an empty text fails; leading zeros are refused only in numeric pre-release parts ("01"),
// while build metadata keeps them.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    // At the last part `dot` is npos, and npos minus start still reaches past the end, so substr
    // takes the rest.
    const std::string_view part = s.substr(start, dot - start);
    if (!identifier_chars(part)) {
      return std::unexpected(pre ? "invalid pre-release identifier" : "invalid build metadata");
    }
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0') {
      return std::unexpected("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare as numbers of any length. Build metadata may carry leading zeros, so
// two texts of the same value ("01", "1") are then told apart by their bytes, which keeps the
// order consistent with equality.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  const auto significant = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  const auto sa = significant(a);
  const auto sb = significant(b);
  // Without leading zeros, a longer digit string is the larger number: "10" against "9" compares
  // sizes 2 and 1; equal sizes compare digit by digit, and "0" or "00" becomes empty, below every
  // other value.
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa <=> sb; c != 0) return c;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      if (auto c = compare_numbers(a[i], b[i]); c != 0) return c;
    } else if (an != bn) {
      // A numeric part ranks below an alphanumeric one at the same place, so "1" is below "alpha".
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  // When every shared place ties, the shorter list ranks lower: ["alpha"] below ["alpha", "1"];
  // two empty lists are equal.
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut first because it may hold "-" ("1.0.0+build-7"); looking for "-" first
  // would split inside it.
  const auto plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(core.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // The core numbers hold no "-", so the first one left starts the pre-release, which may hold
  // more ("1.0.0-rc-1" gives ["rc-1"]).
  const auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(core.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) {
    return std::unexpected("unexpected end of input while parsing version number");
  }
  auto major = numeric(core.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = numeric(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = numeric(core.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release part ranks below the same version without one.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // A version without build metadata ranks below the same version with it: the list that runs
  // out first ranks lower, the empty one included.
  return compare_identifiers(a.build, b.build);
}

bool is_update(const SemVer& current, const SemVer& announced, bool allow_downgrades) {
  const auto order = compare(announced, current);
  return allow_downgrades ? order != 0 : order > 0;
}

}  // namespace orlavie::updater
