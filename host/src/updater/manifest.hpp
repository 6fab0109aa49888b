#pragma once
// The release manifest with which the update service announces a release.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/url.hpp"
#include "updater/rfc3339.hpp"
#include "updater/semver.hpp"

namespace orlavie::updater {

// The download of one platform.
struct PlatformEntry {
  shell::Url url;
  std::string signature;
};

struct UpdateManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Present when the manifest holds a "platforms" object; keys compare byte for byte.
  std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
  std::optional<shell::Url> url;
  std::optional<std::string> signature;
};

inline constexpr const char* kUrlNotSet = "the `url` field was not set on the updater response";
inline constexpr const char* kSignatureNotSet =
    "the `signature` field was not set on the updater response";

// The announced version: any number of leading "v" dropped (not "V"), then a complete version.
std::expected<SemVer, std::string> parse_announced_version(std::string_view text);

// Reads a manifest from its JSON value. Keys it does not know are ignored. Unreadable: not an
// object; neither or both of "version" and "name"; a value of the wrong type; any entry of
// "platforms" without a "url" that is an absolute URL or without a "signature"; a top-level "url"
// that is not an absolute URL; a version or a "pub_date" that does not read; without "platforms",
// no "url" or no "signature". The error is the reason.
std::expected<UpdateManifest, std::string> read_update_manifest(const nlohmann::json& value);

// An answer's body read as JSON (with the nesting limit of outside JSON), then as a manifest.
std::expected<UpdateManifest, std::string> read_update_manifest_text(std::string_view body);

}  // namespace orlavie::updater
