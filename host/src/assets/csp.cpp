/*
 * Handles the Content-Security-Policy of served pages. parse_csp_policy splits a policy string
 * into directives and their sources. apply_csp_nonces replaces each nonce placeholder in a page
 * with a fresh random number and adds the matching sources to one directive. render_csp_header
 * joins the map back into a header value, so callers parse, apply per directive, then render.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "assets/serve.hpp"
#include "platform/platform.hpp"

namespace orlavie::assets {
namespace {

// Returns an empty view for all-whitespace text, so the caller skips an empty piece between two
// semicolons.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Eight bytes from the operating system's generator, read as a little-endian number.
std::uint64_t fresh_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  platform::fill_random(bytes);
  std::uint64_t value = 0;
  // std::to_string later prints this in decimal, so a nonce has up to 20 digits.
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

CspDirectiveMap parse_csp_policy(std::string_view policy) {
  CspDirectiveMap map;
  std::size_t start = 0;
  // Using <= lets the piece after the last ';' be read. For "a b; c" the pieces are "a b" and "c";
  // then start passes the end and the loop stops.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view piece = trim(policy.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;

    // With no space, the whole piece is the directive name and its source list stays empty.
    auto space = piece.find(' ');
    std::vector<std::string> sources;
    if (space != std::string_view::npos) {
      std::string_view rest = piece.substr(space + 1);
      std::size_t from = 0;
      while (true) {
        auto next = rest.find(' ', from);
        sources.emplace_back(rest.substr(from, next - from));
        if (next == std::string_view::npos) break;
        from = next + 1;
      }
    }
    // A later directive of the same name replaces the earlier one.
    map.insert_or_assign(std::string(piece.substr(0, space)), std::move(sources));
  }
  return map;
}

void apply_csp_nonces(std::string& page, std::string_view placeholder, CspDirectiveMap& policy,
                      std::string_view directive, std::span<const CspHashSource> hashes) {
  std::vector<std::uint64_t> nonces;
  // An empty placeholder would be found at every position, so no replacement is tried for it.
  if (!placeholder.empty()) {
    auto found = page.find(placeholder);
    if (found != std::string::npos) {
      std::string replaced;
      replaced.reserve(page.size());
      std::size_t from = 0;
      for (; found != std::string::npos; found = page.find(placeholder, from)) {
        // Each occurrence gets a nonce of its own, and every one of them is added to the policy
        // below.
        nonces.push_back(fresh_nonce());
        replaced.append(page, from, found - from);
        replaced += std::to_string(nonces.back());
        from = found + placeholder.size();
      }
      replaced.append(page, from);
      page = std::move(replaced);
    }
  }
  // With nothing to add, the policy is left as parsed, and a directive absent from it is not
  // created.
  if (nonces.empty() && hashes.empty()) return;

  // operator[] creates the directive when the policy lacks it. 'self' is added only if missing, so
  // repeated calls do not duplicate it.
  auto& sources = policy[std::string(directive)];
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  for (auto nonce : nonces) sources.push_back("'nonce-" + std::to_string(nonce) + "'");
  for (const auto& hash : hashes) sources.emplace_back(hash.source);
}

std::string render_csp_header(const CspDirectiveMap& policy) {
  std::string header;
  // Directives follow the map's iteration order and are joined by "; ". For example, script-src
  // with "'self'" and "'nonce-7'" renders as "script-src 'self' 'nonce-7'".
  for (const auto& [name, sources] : policy) {
    if (!header.empty()) header += "; ";
    header += name;
    header += ' ';
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (i > 0) header += ' ';
      header += sources[i];
    }
  }
  return header;
}

}  // namespace orlavie::assets
