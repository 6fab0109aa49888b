// The release manifest, for any body an update service can answer with: what is read is the
// JSON object's content (the version of "version" or "name", the notes, a date that is written
// back and reads again, download addresses whose normal form reads again, a download for every
// platform or one for all), and the page's answer for it can be written; a refusal says why.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "shell/json_limits.hpp"
#include "updater/check.hpp"
#include "updater/manifest.hpp"

namespace orlavie::fuzz {
namespace {

using Json = nlohmann::json;

void check_url(const shell::Url& url) {
  const auto again = shell::parse_url(url.serialize());
  require(again.has_value() && again->serialize() == url.serialize(),
          "a download address's normal form reads again");
}

void check_read(const Json& raw, const updater::UpdateManifest& manifest) {
  require(raw.is_object() && raw.contains("version") != raw.contains("name"),
          "a manifest is an object with either a version or a name");
  const auto& version_text = raw.contains("version") ? raw["version"] : raw["name"];
  const auto announced =
      updater::parse_announced_version(version_text.get_ref<const std::string&>());
  require(announced.has_value() && updater::compare(*announced, manifest.version) == 0,
          "the version is the announced one");
  require(updater::parse_semver(manifest.version.to_string()).has_value(),
          "the version's text reads again");

  require(manifest.notes.has_value() == (raw.contains("notes") && !raw["notes"].is_null()),
          "notes are read when given");
  if (manifest.pub_date) {
    const auto written = updater::format_rfc3339(*manifest.pub_date);
    require(written.has_value(), "a date that was read can be written");
    require(updater::parse_rfc3339(*written) == *manifest.pub_date,
            "a written date reads back to the same date");
  }

  if (manifest.platforms) {
    require(manifest.platforms->size() == raw["platforms"].size(), "every platform is read");
    for (const auto& [key, entry] : *manifest.platforms) {
      require(raw["platforms"].contains(key), "a platform is one the manifest names");
      check_url(entry.url);
    }
  } else {
    require(manifest.url.has_value() && manifest.signature.has_value(),
            "without platforms, one download serves all");
  }
  if (manifest.url) check_url(*manifest.url);

  updater::FoundUpdate update;
  update.current_version = "0.10.2";
  update.version = manifest.version.to_string();
  update.date = manifest.pub_date;
  update.notes = manifest.notes;
  update.raw_json = raw;
  const auto summary = updater::update_summary(1, update);
  require(summary["date"].is_null() == !manifest.pub_date, "the answer carries the date");
  (void)summary.dump();
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  const auto text = as_text(data, size);
  const auto manifest = updater::read_update_manifest_text(text);
  if (!manifest) {
    require(!manifest.error().empty(), "a refusal says why");
    return 0;
  }
  const auto raw = shell::parse_outside_json(text);
  require(raw.has_value(), "a manifest that was read is JSON");
  check_read(*raw, *manifest);
  return 0;
}
