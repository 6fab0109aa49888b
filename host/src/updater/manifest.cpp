/*
 * Turns an update manifest, given as JSON text or as an already parsed value, into an
 * UpdateManifest. read_update_manifest first checks that each known key has the right type, taking
 * the version from "version" or "name". It then parses the values that have their own syntax: the
 * URLs, the version and pub_date. Last, it requires a top-level url and signature when no
 * platforms object is present. Each failure returns a text that names the key and the reason.
 */
#include "updater/manifest.hpp"

#include "shell/json_limits.hpp"

namespace orlavie::updater {
namespace {

using Json = nlohmann::json;

std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

// The member `key` of an object, or null when it is absent.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  // An explicit JSON null counts as absent, so an optional key may be null or left out.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(wrong_type(key, "a string or null"));
  return value->get<std::string>();
}

std::expected<shell::Url, std::string> absolute_url(const std::string& text, std::string_view key) {
  auto url = shell::parse_url(text);
  if (!url) return std::unexpected("invalid value for `" + std::string(key) + "`: " + url.error());
  return url;
}

std::expected<PlatformEntry, std::string> read_platform_entry(const std::string& key,
                                                              const Json& value) {
  const auto fail = [&](const std::string& reason) {
    return std::unexpected("invalid entry `" + key + "` of `platforms`: " + reason);
  };
  if (!value.is_object()) return fail("expected an object");
  const auto url = value.find("url");
  if (url == value.end()) return fail("missing field `url`");
  if (!url->is_string()) return fail(wrong_type("url", "a string"));
  const auto signature = value.find("signature");
  if (signature == value.end()) return fail("missing field `signature`");
  if (!signature->is_string()) return fail(wrong_type("signature", "a string"));
  // Both fields are type-checked before the URL is parsed, so a missing signature is reported even
  // when the url is also malformed.
  auto parsed = absolute_url(url->get<std::string>(), "url");
  if (!parsed) return fail(parsed.error());
  return PlatformEntry{std::move(*parsed), signature->get<std::string>()};
}

}  // namespace

std::expected<SemVer, std::string> parse_announced_version(std::string_view text) {
  const auto first = text.find_first_not_of('v');
  // A text that is empty or all 'v' gives an empty view for parse_semver to judge. For example,
  // "vv1.2.3" is read as "1.2.3", while "V1.2.3" is passed on unchanged.
  return parse_semver(first == std::string_view::npos ? std::string_view{} : text.substr(first));
}

std::expected<UpdateManifest, std::string> read_update_manifest(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  UpdateManifest out;

  // The value of each key, by type, before any of them is interpreted.
  const bool has_version = value.contains("version");
  const bool has_name = value.contains("name");
  // Either key may carry the version, but not both. When neither is present, the error names
  // `version`.
  if (has_version && has_name)
    return std::unexpected(std::string("the manifest holds both `version` and `name`"));
  if (!has_version && !has_name) return std::unexpected(std::string("missing field `version`"));
  const char* version_key = has_version ? "version" : "name";
  const Json& version = value.at(version_key);
  if (!version.is_string()) return std::unexpected(wrong_type(version_key, "a string"));

  auto notes = optional_string(value, "notes");
  if (!notes) return std::unexpected(notes.error());
  out.notes = std::move(*notes);
  auto pub_date = optional_string(value, "pub_date");
  // pub_date is only type-checked here. Its date is parsed after the version, so a bad version is
  // reported before a bad date.
  if (!pub_date) return std::unexpected(pub_date.error());

  if (const Json* platforms = member(value, "platforms")) {
    if (!platforms->is_object())
      return std::unexpected(wrong_type("platforms", "an object or null"));
    // emplace creates a map even for an empty platforms object. An empty object therefore still
    // counts as present and waives the top-level url and signature.
    auto& entries = out.platforms.emplace();
    for (const auto& [key, entry] : platforms->items()) {
      auto read = read_platform_entry(key, entry);
      if (!read) return std::unexpected(read.error());
      entries.emplace(key, std::move(*read));
    }
  }
  auto url = optional_string(value, "url");
  if (!url) return std::unexpected(url.error());
  if (*url) {
    auto parsed = absolute_url(**url, "url");
    if (!parsed) return std::unexpected(parsed.error());
    out.url = std::move(*parsed);
  }
  auto signature = optional_string(value, "signature");
  if (!signature) return std::unexpected(signature.error());
  out.signature = std::move(*signature);

  // Then the texts that carry their own syntax.
  auto parsed_version = parse_announced_version(version.get_ref<const std::string&>());
  if (!parsed_version) {
    return std::unexpected("invalid value for `" + std::string(version_key) +
                           "`: " + parsed_version.error());
  }
  out.version = std::move(*parsed_version);
  if (*pub_date) {
    auto date = parse_rfc3339(**pub_date);
    if (!date) return std::unexpected("invalid value for `pub_date`: " + date.error());
    out.pub_date = std::move(*date);
  }

  // A manifest without platforms serves every platform from its top-level download.
  if (!out.platforms) {
    // url is checked before signature, so a manifest missing both reports kUrlNotSet.
    if (!out.url) return std::unexpected(std::string(kUrlNotSet));
    if (!out.signature) return std::unexpected(std::string(kSignatureNotSet));
  }
  return out;
}

std::expected<UpdateManifest, std::string> read_update_manifest_text(std::string_view body) {
  // A JSON error, including one from exceeding the nesting limit, is returned before any manifest
  // key is read.
  auto json = shell::parse_outside_json(body);
  if (!json) return std::unexpected(json.error());
  return read_update_manifest(*json);
}

}  // namespace orlavie::updater
