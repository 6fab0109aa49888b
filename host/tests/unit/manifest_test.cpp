/*
 * Checks read_update_manifest_text, which turns an update service's JSON into a manifest: a
 * version, optional notes and publication date, and either a per-platform table of URL and
 * signature or one top-level URL and signature. The first test covers both accepted shapes, the
 * second the exact reason given for each refusal. The last shows how parse_outside_json, the
 * reader beneath it, orders keys and handles a repeated key, and that the manifest sees the same
 * last value. When platforms is absent or null, the top-level url and signature are both required.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include "shell/json_limits.hpp"

namespace orlavie::updater {
namespace {

TEST(Manifest, reads_what_the_service_announces) {
  // A leading lowercase "v" in version is dropped, unknown members at either level are ignored,
  // and an empty platform signature is accepted.
  const auto manifest = read_update_manifest_text(R"({
    "version": "v0.10.3", "notes": "Corrections", "pub_date": "2025-03-01T08:30:00Z",
    "platforms": {
      "linux-x86_64": {"url": "https://dl.example/orlavie.deb", "signature": "c2ln", "extra": 1},
      "windows-x86_64": {"url": "https://dl.example/orlavie.exe", "signature": ""}
    },
    "url": "https://dl.example/unused", "unknown": [1, 2]})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version.to_string(), "0.10.3");
  EXPECT_EQ(manifest->notes, "Corrections");
  ASSERT_TRUE(manifest->pub_date.has_value());
  EXPECT_EQ(manifest->pub_date->day, 1);
  ASSERT_TRUE(manifest->platforms.has_value());
  ASSERT_EQ(manifest->platforms->size(), 2u);
  const auto& entry = manifest->platforms->at("linux-x86_64");
  EXPECT_EQ(entry.url.serialize(), "https://dl.example/orlavie.deb");
  EXPECT_EQ(entry.signature, "c2ln");
  EXPECT_FALSE(manifest->signature.has_value());

  // With no "version", "name" is read as the version. Null notes, date and platforms become empty
  // optionals, and the top-level url and signature are then kept.
  const auto flat = read_update_manifest_text(
      R"({"name": "1.0.0", "notes": null, "pub_date": null, "platforms": null,
          "url": "https://dl.example/all.zip", "signature": "sig"})");
  ASSERT_TRUE(flat.has_value()) << flat.error();
  EXPECT_EQ(flat->version.to_string(), "1.0.0");
  EXPECT_FALSE(flat->notes || flat->pub_date || flat->platforms);
  EXPECT_EQ(flat->url->serialize(), "https://dl.example/all.zip");
  EXPECT_EQ(flat->signature, "sig");
}

TEST(Manifest, an_unreadable_manifest_says_why) {
  // Each pair is an input and its exact reason. An entry's reason is prefixed with the entry's
  // name. "1.2" lacks a patch number, and "V1.2.3" fails because only a lowercase "v" is dropped.
  // platforms {} is added where needed so the reason comes from the field under test, not from a
  // missing url.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "invalid type: expected an object"},
      {R"({"notes": "x"})", "missing field `version`"},
      {R"({"version": "1.0.0", "name": "1.0.0", "url": "https://x/", "signature": ""})",
       "the manifest holds both `version` and `name`"},
      {R"({"version": 1})", "invalid type for `version`: expected a string"},
      {R"({"name": null})", "invalid type for `name`: expected a string"},
      {R"({"version": "1.0.0", "notes": 5})",
       "invalid type for `notes`: expected a string or null"},
      {R"({"version": "1.0.0", "pub_date": {}})",
       "invalid type for `pub_date`: expected a string or null"},
      {R"({"version": "1.0.0", "platforms": []})",
       "invalid type for `platforms`: expected an object or null"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x/", "signature": "s"},
                                             "windows-x86_64": {"url": "https://x/"}}})",
       "invalid entry `windows-x86_64` of `platforms`: missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"a": {"signature": "s"}}})",
       "invalid entry `a` of `platforms`: missing field `url`"},
      {R"({"version": "1.0.0", "platforms": {"a": {"url": "/x", "signature": "s"}}})",
       "invalid entry `a` of `platforms`: invalid value for `url`: relative URL without a base"},
      {R"({"version": "1.0.0", "platforms": {"a": {"url": "https://x/", "signature": null}}})",
       "invalid entry `a` of `platforms`: invalid type for `signature`: expected a string"},
      {R"({"version": "1.0.0", "platforms": {"a": []}})",
       "invalid entry `a` of `platforms`: expected an object"},
      {R"({"version": "1.0.0", "platforms": {}, "url": "no url"})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "1.0.0", "url": 5})", "invalid type for `url`: expected a string or null"},
      {R"({"version": "1.0.0", "platforms": {}, "signature": 5})",
       "invalid type for `signature`: expected a string or null"},
      {R"({"version": "1.2", "platforms": {}})",
       "invalid value for `version`: unexpected end of input while parsing version number"},
      {R"({"name": "V1.2.3", "platforms": {}})",
       "invalid value for `name`: invalid major version number"},
      {R"({"version": "1.0.0", "platforms": {}, "pub_date": "2025-13-01T08:30:00Z"})",
       "invalid value for `pub_date`: the month is out of range"},
      {R"({"version": "1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://x/"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "platforms": null, "signature": "s"})",
       "the `url` field was not set on the updater response"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto manifest = read_update_manifest_text(text);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), reason);
  }
  // Refused without checking the reason: empty text, truncated text, 600 nested arrays (past the
  // nesting limit), and a version string that is not valid UTF-8.
  for (const std::string& text :
       {std::string(""), std::string("{\"version\": "),
        std::string(600, '[') + std::string(600, ']'), std::string("{\"version\": \"\xFF\"}")}) {
    EXPECT_FALSE(read_update_manifest_text(text).has_value());
  }
}

TEST(Manifest,
     raw_manifest_keys_come_in_ascending_byte_order_and_a_repeated_key_keeps_its_last_value) {
  // Objects dump with keys in ascending byte order at every depth, inside arrays too: "Z" before
  // lowercase keys, and the multi-byte "é" last. The repeated "version" keeps the later 0.10.4.
  const auto raw = shell::parse_outside_json(
      R"({"version": "0.10.3", "notes": "n", "extra": {"b": 1, "a": 2},
          "é": 0, "z": 0, "Z": 0, "list": [{"y": 1, "x": 2}], "version": "0.10.4"})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(
      raw->dump(),
      R"({"Z":0,"extra":{"a":2,"b":1},"list":[{"x":2,"y":1}],"notes":"n","version":"0.10.4","z":0,"é":0})");
  // The manifest reader sees that same last value, so 9.0.0 is overwritten by 0.10.4.
  const auto twice =
      read_update_manifest_text(R"({"version": "9.0.0", "platforms": {}, "version": "0.10.4"})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->version.to_string(), "0.10.4");
}

}  // namespace
}  // namespace orlavie::updater
