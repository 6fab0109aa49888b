// The update check against a real local HTTPS update service (update_service.py) with a
// certificate authority made at test time.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/embedded_table.hpp"
#include "config/generated_context.hpp"
#include "shell/application.hpp"
#include "support/update_road.hpp"
#include "support/update_service.hpp"
#include "updater/check.hpp"
#include "updater/updater_plugin.hpp"

namespace orlavie::updater {
namespace {

using Json = nlohmann::json;
using test::UpdateService;
using test::UpdateServiceOptions;

// The tests expect the check to fill this template from the context so that it reaches the service
// as kFilled (target linux, arch x86_64, current version 0.10.2). Every route key is built from
// kFilled so that it matches the path actually requested.
constexpr const char* kTemplate = "/{{target}}/{{arch}}/{{current_version}}";
constexpr const char* kFilled = "/linux/x86_64/0.10.2";

// Builds a minimal manifest with one platform entry under key. With the default key, which is the
// plain key the check looks up for this context, any version above 0.10.2 counts as an update.
Json manifest(const char* version, const char* key = "linux-x86_64") {
  return Json{
      {"version", version},
      {"platforms", {{key, {{"url", "https://dl.example/orlavie.deb"}, {"signature", "c2ln"}}}}}};
}

// A route answer for the test service: status 200 with value sent as the JSON body. The route
// answers in this file also use the keys body, cut/length, chunked, redirect, hang and close.
Json answer_json(const Json& value) {
  return Json{{"status", 200}, {"json", value}};
}
// A status with a body that is not JSON, so the check's reaction can depend only on the status.
// For example, 204 settles the check as no update, while 404 or 500 lets the next endpoint be
// asked.
Json answer_status(int status) {
  return Json{{"status", status}, {"body", "nothing here"}};
}

// What one call gave: the page's answer (null or the summary) or the error text.
struct Outcome {
  // Set only when the check succeeded: a JSON null when no update was found, otherwise the summary
  // object. When it is empty, error holds the reason.
  std::optional<Json> answer;
  std::string error;
};

// Runs one check through the callback form of run_check_command on test::update_threads. The value
// handed to the callback comes back from test::settled as an expected, which is then split into
// the two members of Outcome.
Outcome run(const CheckContext& context, const Json& args, shell::ResourceTable& table) {
  auto answer = test::settled<std::expected<shell::JsonText, std::string>>([&](auto answer) {
    run_check_command(args, context, table, test::update_threads(), answer);
  });
  // On success the page's answer is JSON text, so a null answer parses to a JSON null rather than
  // an empty optional.
  if (!answer) return {std::nullopt, answer.error()};
  return {Json::parse(answer->text()), {}};
}

// --- Two endpoints: which answers end the check, which let the next endpoint speak ---------------

struct EndpointCase {
  // Shown through SCOPED_TRACE, so a failing assertion names the case it came from.
  const char* name;
  Json first;   // answers of the first endpoint; null: nothing listens there
  Json second;  // answers of the second endpoint
  // The command's arguments for this case, for example a time limit in milliseconds.
  Json args;
  // Expected: the version of the summary, "null", or the error; an error that begins with "~"
  // only has to contain the rest (it holds the service's port).
  std::string expected;
  std::vector<std::string> asked;  // the paths the service saw, in order
};

// Each case starts a fresh service whose routes hold the two endpoints plus a /hop to /final
// redirect chain. A case's asked list shows whether the first endpoint's answer ended the check or
// the second endpoint was also tried.
TEST(UpdateCheck, endpoints_are_asked_in_order_until_one_settles_the_check) {
  const Json good = manifest("0.10.3");
  const Json unreadable = Json{{"notes", "no version"}};
  // The paths the service sees once the check fills the template; they are used both as route keys
  // and in the expected asked lists.
  const std::string first = std::string("/first") + kFilled;
  const std::string second = std::string("/second") + kFilled;
  // Across these cases, 204 and any readable 2xx manifest end the check, and 2xx bodies that
  // cannot be decoded fail at once. Status errors, network errors, timeouts, refused redirects and
  // unreadable manifests move on to the next endpoint. The last manifest error is kept over a
  // later status error.
  const std::vector<EndpointCase> cases = {
      {"204 first: no update, the second is not asked",
       {answer_status(204)},
       {answer_json(good)},
       Json::object(),
       "null",
       {first}},
      {"500 then a manifest: the second's release",
       {answer_status(500)},
       {answer_json(good)},
       Json::object(),
       "0.10.3",
       {first, second}},
      {"unreachable then 404: the first's network error",
       nullptr,
       {answer_status(404)},
       Json::object(),
       "~" + first + " failed: connection refused",
       {second}},
      {"empty 200 body: fails at once",
       {{{"status", 200}, {"body", ""}}},
       {answer_json(good)},
       Json::object(),
       "~error decoding the answer from https://",
       {first}},
      {"200 that is no JSON: fails at once",
       {{{"status", 200}, {"body", "<html>"}}},
       {answer_json(good)},
       Json::object(),
       "~" + first + ": ",
       {first}},
      {"a body cut short: fails at once",
       {{{"cut", "{\"version\": \"0.10"}, {"length", 4000}}},
       {answer_json(good)},
       Json::object(),
       "~the answer's body ended early",
       {first}},
      {"an unreadable manifest, then 404: the manifest's error stays",
       {answer_json(unreadable)},
       {answer_status(404)},
       Json::object(),
       "missing field `version`",
       {first, second}},
      {"an unreadable manifest, then a good one: the good one",
       {answer_json(unreadable)},
       {answer_json(good)},
       Json::object(),
       "0.10.3",
       {first, second}},
      {"a network error, then an unreadable manifest: the later error",
       nullptr,
       {answer_json(Json{{"version", "1.2"}})},
       Json::object(),
       "invalid value for `version`: unexpected end of input while parsing version number",
       {second}},
      {"every endpoint outside 2xx",
       {answer_status(404)},
       {answer_status(503)},
       Json::object(),
       "Could not fetch a valid release JSON from the remote",
       {first, second}},
      {"203 with a manifest is a manifest",
       {{{"status", 203}, {"json", good}}},
       {answer_status(404)},
       Json::object(),
       "0.10.3",
       {first}},
      {"a chunked manifest",
       {{{"chunked",
          {"{\"version\": \"0.10.3\", \"platforms\": ",
           "{\"linux-x86_64\": {\"url\": \"https://d/\", ", "\"signature\": \"s\"}}}"}}}},
       {answer_status(404)},
       Json::object(),
       "0.10.3",
       {first}},
      {"a redirect chain to the manifest",
       {{{"redirect", "/hop"}}},
       {answer_status(404)},
       Json::object(),
       "0.10.3",
       {first, "/hop", "/final"}},
      {"a redirect to plain http is refused",
       {{{"redirect", "http://127.0.0.1:9/x"}}},
       {answer_status(404)},
       Json::object(),
       "~is not https",
       {first, second}},
      {"a server that never answers, with a time limit",
       {{{"hang", true}}},
       {answer_status(404)},
       Json{{"timeout", 300}},
       "~failed: timed out after 300 ms",
       {first, second}},
      {"a server that closes without answering",
       {{{"close", true}}},
       {answer_status(404)},
       Json::object(),
       "~" + first + " failed: ",
       {first, second}},
      {"a body over the limit is not read",
       {{{"cut", "{"}, {"length", 17 * 1024 * 1024}}},
       {answer_json(good)},
       Json::object(),
       "~the answer's body is larger than 16777216 bytes",
       {first}},
  };
  // Every case gets its own service and table, so requested paths and table size reflect that case
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both redirect routes are always present, but only the redirect-chain case reaches them; in
    // that case three paths are asked and the second endpoint never is.
    Json routes{
        {second, c.second}, {"/hop", {{{"redirect", "/final"}}}}, {"/final", {answer_json(good)}}};
    // A null first means no route at all: the first endpoint then points at a closed port instead
    // of this service.
    if (!c.first.is_null()) routes[first] = c.first;
    UpdateService service({routes});
    // With nothing listening, the error holds a port number that changes from run to run, which is
    // why that case's expected text uses the "~" contains-form.
    const std::string first_endpoint =
        c.first.is_null()
            ? "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/first" + kTemplate
            : service.url(std::string("/first") + kTemplate);
    // Order matters: the check asks the endpoints in the order listed here.
    const auto context =
        test::check_context({first_endpoint, service.url(std::string("/second") + kTemplate)},
                            service.root_certificates());
    shell::ResourceTable table;
    const auto outcome = run(context, c.args, table);
    // Four expected forms are told apart by their first character, so an expected value must never
    // be empty. They are "null" for no update, "~" for a contained error, a leading digit for a
    // summary's version, and anything else for an exact error.
    if (c.expected == "null") {
      ASSERT_TRUE(outcome.answer.has_value()) << outcome.error;
      EXPECT_TRUE(outcome.answer->is_null());
    } else if (c.expected.front() == '~') {
      EXPECT_FALSE(outcome.answer.has_value());
      EXPECT_NE(outcome.error.find(c.expected.substr(1)), std::string::npos) << outcome.error;
    } else if (std::isdigit(static_cast<unsigned char>(c.expected.front()))) {
      ASSERT_TRUE(outcome.answer.has_value()) << outcome.error;
      EXPECT_EQ((*outcome.answer)["version"], c.expected);
    } else {
      // An exact error match also fails when a summary came back, since error is then empty.
      EXPECT_EQ(outcome.error, c.expected);
    }
    // Only a found update adds a table entry. For example, the 204 case and every error case leave
    // the table at zero, while each "0.10.3" case leaves exactly one.
    EXPECT_EQ(table.size(), outcome.answer && !outcome.answer->is_null() ? 1u : 0u);
    // Compares the whole ordered list, so an extra request, such as asking the second endpoint
    // after a 204, fails the case.
    EXPECT_EQ(service.requested_paths(), c.asked);
  }
}

// The route redirects to itself, so the check follows it until its limit. The 11 requests are the
// first one plus 10 followed redirects, and the eleventh redirect is refused with the looping URL
// in the error.
TEST(UpdateCheck, a_redirect_loop_ends_after_ten_redirects) {
  const std::string path = std::string("/loop") + kFilled;
  UpdateService service({Json{{path, {{{"redirect", path}}}}}});
  shell::ResourceTable table;
  const auto outcome = run(test::check_context({service.url(std::string("/loop") + kTemplate)},
                                               service.root_certificates()),
                           Json::object(), table);
  EXPECT_NE(outcome.error.find(service.url(path) + " failed: too many redirects (more than 10)"),
            std::string::npos)
      << outcome.error;
  EXPECT_EQ(service.requests().size(), 11u);
}

// --- One endpoint: what the manifest announces, and what the page gets --------------------------

struct ManifestCase {
  // Passed to SCOPED_TRACE so failures name the case.
  const char* name;
  // Sent verbatim with status 200, so malformed or odd manifests reach the check's manifest parser
  // unchanged.
  std::string body;
  Json args;
  std::string error;  // empty: the check succeeds
  // The default {} is a JSON null, so a case that sets neither error nor answer expects no update.
  Json answer = {};   // null, or members the summary must hold
  // nullptr skips the download-address comparison; signature below works the same way.
  const char* url = nullptr;
  const char* signature = nullptr;
};

// One endpoint per case, keyed by the path the target fills in. Cases cover version parsing (a
// leading v is dropped, a pre-release sorts below its release, build metadata counts as newer),
// platform key choice, flat manifests, dates and the raw manifest kept in the summary.
TEST(UpdateCheck, the_manifest_decides_what_the_page_gets) {
  const std::string entry = R"({"url": "https://dl.example/plain.deb", "signature": "plain"})";
  const std::string nsis = R"({"url": "https://dl.example/nsis.exe", "signature": "nsis"})";
  // The error for the missing platform lists the installer-kind key before the plain key, matching
  // the order tried in the "both keys" case, where the nsis entry wins.
  const std::vector<ManifestCase> cases = {
      {"v0.10.3 under the plain key",
       R"({"version": "v0.10.3", "platforms": {"linux-x86_64": )" + entry + "}}", Json::object(),
       "",
       Json{{"version", "0.10.3"},
            {"currentVersion", "0.10.2"},
            {"date", nullptr},
            {"body", nullptr}},
       "https://dl.example/plain.deb", "plain"},
      {"both keys: the installer kind's",
       R"({"version": "0.10.3", "platforms": {"linux-x86_64": )" + entry +
           R"(, "linux-x86_64-nsis": )" + nsis + "}}",
       Json::object(), "", Json{{"version", "0.10.3"}}, "https://dl.example/nsis.exe", "nsis"},
      {"the same version: none", R"({"version": "0.10.2", "platforms": {}})", Json::object(), "",
       nullptr},
      {"an earlier pre-release: none", R"({"version": "0.10.2-rc.1", "platforms": {}})",
       Json::object(), "", nullptr},
      {"an older version: none", R"({"version": "0.9.9", "platforms": {"other": )" + entry + "}}",
       Json::object(), "", nullptr},
      {"a rebuild is an update",
       R"({"version": "0.10.2+1", "platforms": {"linux-x86_64": )" + entry + "}}", Json::object(),
       "", Json{{"version", "0.10.2+1"}}},
      {"a newer pre-release is an update",
       R"({"version": "0.10.3-beta", "platforms": {"linux-x86_64": )" + entry + "}}",
       Json::object(), "", Json{{"version", "0.10.3-beta"}}},
      {"newer but not for this platform",
       R"({"version": "0.10.3", "platforms": {"windows-x86_64": )" + entry + "}}", Json::object(),
       "None of the fallback platforms `[\"linux-x86_64-nsis\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
      {"name in place of version",
       R"({"name": "0.10.3", "url": "https://dl.example/a.zip", "signature": "z"})", Json::object(),
       "", Json{{"version", "0.10.3"}}, "https://dl.example/a.zip", "z"},
      {"both version and name",
       R"({"version": "0.10.3", "name": "0.10.3", "url": "https://d/", "signature": "z"})",
       Json::object(), "the manifest holds both `version` and `name`"},
      {"a bad entry for another platform",
       R"({"version": "0.10.3", "platforms": {"linux-x86_64": )" + entry +
           R"(, "windows-x86_64": {"url": "https://d/w.exe"}}})",
       Json::object(), "invalid entry `windows-x86_64` of `platforms`: missing field `signature`"},
      {"no platforms and no url", R"({"version": "0.10.3", "signature": "s"})", Json::object(),
       "the `url` field was not set on the updater response"},
      {"a date with a fraction and an offset",
       R"({"version": "0.10.3", "pub_date": "2025-03-01T08:30:00.500+01:00", "notes": "Notes",
           "url": "https://d/", "signature": "s"})",
       Json::object(), "", Json{{"date", "2025-03-01T08:30:00.5+01:00"}, {"body", "Notes"}}},
      {"a date in UTC",
       R"({"version": "0.10.3", "pub_date": "2025-03-01T08:30:00Z", "url": "https://d/", "signature": "s"})",
       Json::object(), "", Json{{"date", "2025-03-01T08:30:00Z"}}},
      {"a date with month 13",
       R"({"version": "0.10.3", "pub_date": "2025-13-01T08:30:00Z", "url": "https://d/", "signature": "s"})",
       Json::object(), "invalid value for `pub_date`: the month is out of range"},
      {"the raw manifest in ascending key order",
       R"({"version": "0.10.3", "notes": "n", "extra": {"b": 1, "a": 2}, "url": "https://d/", "signature": "s"})",
       Json::object(), "",
       Json{
           {"rawJson",
            Json::parse(
                R"({"extra": {"a": 2, "b": 1}, "notes": "n", "signature": "s", "url": "https://d/", "version": "0.10.3"})")}}},
      {"a target names the only key looked up",
       R"({"version": "0.10.3", "platforms": {"linux-x86_64": )" + entry + R"(, "linux-custom": )" +
           nsis + "}}",
       Json{{"target", "linux-custom"}}, "", Json{{"version", "0.10.3"}},
       "https://dl.example/nsis.exe", "nsis"},
      {"a target without an entry",
       R"({"version": "0.10.3", "platforms": {"linux-x86_64": )" + entry + "}}",
       Json{{"target", "linux-custom"}},
       "the platform `linux-custom` was not found in the response `platforms` object"},
  };
  // Each case runs against a fresh service and table, so the table size and the requested path
  // belong to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target argument replaces the {{target}} part of the path as well as the platform key. For
    // example, "linux-custom" is asked at /api/linux-custom/x86_64/0.10.2.
    const std::string target =
        c.args.contains("target") ? c.args["target"].get<std::string>() : "linux";
    const std::string path = "/api/" + target + "/x86_64/0.10.2";
    UpdateService service({Json{{path, {{{"status", 200}, {"body", c.body}}}}}});
    shell::ResourceTable table;
    const auto outcome =
        run(test::check_context({service.url("/api/{{target}}/{{arch}}/{{current_version}}")},
                                service.root_certificates()),
            c.args, table);
    // Exactly one request is made whatever the manifest holds, so parse errors never send the
    // check to another attempt.
    EXPECT_EQ(service.requested_paths(), std::vector<std::string>{path});
    // Errors are compared exactly, and no failed check leaves a table entry.
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.error, c.error);
      EXPECT_EQ(table.size(), 0u);
      continue;
    }
    ASSERT_TRUE(outcome.answer.has_value()) << outcome.error;
    // A null answer means no update was found and nothing was stored.
    if (c.answer.is_null()) {
      EXPECT_TRUE(outcome.answer->is_null());
      EXPECT_EQ(table.size(), 0u);
      continue;
    }
    // Only the members a case lists are compared; the rest of the summary is left unchecked.
    for (const auto& [key, value] : c.answer.items())
      EXPECT_EQ((*outcome.answer)[key], value) << key;
    // The summary's rid names the FoundUpdate stored in the table; the stored target and raw
    // manifest must agree with the summary.
    const auto found = table.get<FoundUpdate>((*outcome.answer)["rid"].get<shell::ResourceId>());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->target, target);
    EXPECT_EQ((*found)->raw_json, (*outcome.answer)["rawJson"]);
    if (c.url != nullptr) {
      EXPECT_EQ((*found)->download_url.serialize(), c.url);
    }
    if (c.signature != nullptr) {
      EXPECT_EQ((*found)->signature, c.signature);
    }
  }
}

// --- The request itself -----------------------------------------------------------------------

const Json* header(const Json& request, const std::string& name) {
  // The service records headers as [name, value] pairs in the order received. Names are matched
  // case-sensitively, and the first match wins; nullptr means the header is absent.
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return &h[1];
  }
  return nullptr;
}

// The exact name list below shows that only Host, user-agent and accept are sent, so no header
// asks for compression.
TEST(UpdateCheck, sends_one_plain_get_with_lower_case_names_and_no_compression) {
  UpdateService service({Json{{std::string("/u") + kFilled, {answer_status(204)}}}});
  shell::ResourceTable table;
  const auto context = test::check_context({service.url(std::string("/u") + kTemplate)},
                                           service.root_certificates());
  // A 204 still gives an answer (a JSON null), so has_value holds.
  ASSERT_TRUE(run(context, Json::object(), table).answer.has_value());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], std::string("/u") + kFilled);
  EXPECT_EQ(r["version"], "HTTP/1.1");
  ASSERT_NE(header(r, "accept"), nullptr);
  EXPECT_EQ(*header(r, "accept"), "application/json");
  ASSERT_NE(header(r, "user-agent"), nullptr);
  EXPECT_EQ(*header(r, "user-agent"), "orlavie-updater/0.10.2");
  std::vector<std::string> names;
  // Names are collected in the order sent, which the comparison below depends on.
  for (const auto& h : r["headers"]) names.push_back(h[0]);
  // libcurl writes the Host line itself.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "user-agent", "accept"}));
}

// Caller names are lower-cased, and a later duplicate replaces an earlier one, so x-trace ends as
// 2. An empty value is still sent. A null proxy is accepted, and the request still reaches the
// service.
TEST(UpdateCheck, callers_headers_replace_accept_and_user_agent_and_a_bad_name_sends_nothing) {
  const std::string path = std::string("/u") + kFilled;
  UpdateService service({Json{{path, {answer_json(manifest("0.10.3"))}}}});
  const auto context = test::check_context({service.url(std::string("/u") + kTemplate)},
                                           service.root_certificates());
  shell::ResourceTable table;
  const auto outcome =
      run(context, Json::parse(R"({"headers": [["ACCEPT", "text/plain"], ["User-Agent", "probe/1"],
                                                       ["X-Empty", ""], ["x-trace", "1"], ["X-Trace", "2"]],
                                           "proxy": null})"),
          table);
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.error;
  const auto r = service.requests().at(0);
  std::vector<std::pair<std::string, std::string>> received;
  for (const auto& h : r["headers"]) received.emplace_back(h[0], h[1]);
  // Host carries the service's port; the caller's headers follow in first-seen order of their
  // lower-cased names.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Host", "127.0.0.1:" + std::to_string(service.port())},
      {"accept", "text/plain"},
      {"user-agent", "probe/1"},
      {"x-empty", ""},
      {"x-trace", "2"}};
  EXPECT_EQ(received, expected);
  // The found update keeps the caller's headers, not the Accept the check adds by itself.
  const auto found =
      table.get<FoundUpdate>((*outcome.answer)["rid"].get<shell::ResourceId>()).value();
  // Host is not among the kept headers.
  EXPECT_EQ(
      found->request_headers,
      (shell::Headers{
          {"accept", "text/plain"}, {"user-agent", "probe/1"}, {"x-empty", ""}, {"x-trace", "2"}}));
  // The install folder is the parent of the context's executable path. The other fields come from
  // the context that test::check_context builds, and timeout stays empty because no time limit was
  // given.
  EXPECT_EQ(found->install_dir, std::filesystem::path("/opt/orlavie"));
  EXPECT_EQ(found->launch_arguments, (std::vector<std::string>{"orlavie-desktop", "--flag"}));
  EXPECT_EQ(found->app_name, "Orlavie");
  EXPECT_EQ(found->pubkey, "cHVia2V5");
  EXPECT_TRUE(found->restart_after_install);
  EXPECT_FALSE(found->timeout.has_value());

  // A space in a name, and a CR LF inside a value, are both refused before anything is sent. The
  // table still holds only the first check's entry.
  const auto refused = run(context, Json::parse(R"({"headers": [["x trace", "1"]]})"), table);
  EXPECT_EQ(refused.error, "invalid HTTP header name");
  const auto control =
      run(context, Json::parse(R"({"headers": [["x-trace", "1\r\nx-injected: 1"]]})"), table);
  EXPECT_EQ(control.error, "failed to parse header value");
  // Still one request: neither refused check reached the service.
  EXPECT_EQ(service.requests().size(), 1u);
}

// Each failure below is reported before any request is made, which the final assertion checks
// across all of them.
TEST(UpdateCheck, set_up_failures_ask_nothing) {
  UpdateService service({Json{{std::string("/u") + kFilled, {answer_status(204)}}}});
  const std::string endpoint = service.url(std::string("/u") + kTemplate);
  shell::ResourceTable table;
  auto no_endpoints = test::check_context({}, service.root_certificates());
  EXPECT_EQ(run(no_endpoints, Json::object(), table).error,
            "Updater does not have any endpoints set.");
  auto no_path = test::check_context({endpoint}, service.root_certificates());
  // An error from finding the executable's path is passed through as the check's error text.
  no_path.executable_path = std::unexpected(std::string("No such file or directory"));
  EXPECT_EQ(run(no_path, Json::object(), table).error, "No such file or directory");
  auto no_folder = test::check_context({endpoint}, service.root_certificates());
  // A bare file name has no parent folder, so no extract path can be derived from it.
  no_folder.executable_path = std::filesystem::path("orlavie-desktop");
  EXPECT_EQ(run(no_folder, Json::object(), table).error,
            "Failed to determine updater package extract path.");
  // A target that breaks the address: the URL parser's reason, no later endpoint.
  auto broken =
      test::check_context({"https://{{target}}/x", endpoint}, service.root_certificates());
  // An empty target leaves the first endpoint without a host. The URL parser's reason is returned,
  // and the valid second endpoint is not tried.
  EXPECT_EQ(run(broken, Json{{"target", ""}}, table).error, "empty host");
  // The proxy scheme is checked while the HTTP client is set up, before any connection is
  // attempted.
  EXPECT_EQ(run(test::check_context({endpoint}, service.root_certificates()),
                Json{{"proxy", "ftp://p"}}, table)
                .error,
            "could not set up the HTTP client: unsupported proxy scheme `ftp`");
  EXPECT_TRUE(service.requests().empty());
}

// --- Trust --------------------------------------------------------------------------------------

TEST(UpdateCheck, certificates_are_checked_for_trust_dates_and_host_name) {
  // certificate picks the certificate the service presents; test_roots decides whether the test
  // authority is trusted.
  struct Case {
    const char* certificate;
    bool test_roots;
  };
  // "good" without the test roots is refused for trust. "expired" and "other-host" with the test
  // roots are refused for their dates and host name.
  for (const Case c : {Case{"good", false}, Case{"expired", true}, Case{"other-host", true}}) {
    SCOPED_TRACE(c.certificate);
    UpdateService service(
        {Json{{std::string("/u") + kFilled, {answer_json(manifest("0.10.3"))}}}, c.certificate});
    shell::ResourceTable table;
    const auto outcome = run(test::check_context({service.url(std::string("/u") + kTemplate)},
                                                 c.test_roots ? service.root_certificates() : ""),
                             Json::object(), table);
    EXPECT_NE(outcome.error.find("request to " + service.url(std::string("/u") + kFilled) +
                                 " failed: the server's certificate was refused"),
              std::string::npos)
        << outcome.error;
    EXPECT_NE(outcome.error.find("certificate"), std::string::npos);
    // No request reached the service, so the refusal happened before any HTTP line was read.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(table.size(), 0u);
  }
}

// The shipped program trusts only the system's roots: through the real plugin, set up as start-up
// sets it up, the test service is refused.
TEST(UpdateCheck, the_shipped_settings_refuse_the_test_authority) {
  // Uses the real generated configuration and embedded assets, with only the updater endpoint
  // pointed at the test service.
  UpdateService service({Json{{std::string("/u") + kFilled, {answer_json(manifest("0.10.3"))}}}});
  auto context = config::build_generated_context(assets::embedded_web_assets());
  context.config.plugins["updater"]["endpoints"] =
      Json::array({service.url(std::string("/u") + kTemplate)});
  shell::Application app(shell::AppBuilder::with_defaults(), std::move(context),
                         {"orlavie-desktop"});
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_updater_plugin());
  // Plugin set-up must succeed before any call can be handed to the plugin.
  ASSERT_TRUE(app.set_up_plugins(std::move(plugins)).has_value());

  // The responder fulfils this promise; get() below blocks until the plugin has answered.
  std::promise<shell::InvokeResponse> answered;
  shell::PluginCall call{
      "check",
      shell::IpcCall{},
      shell::CallerLabels{"main", "main"},
      {},
      shell::Responder([&](shell::InvokeResponse r) { answered.set_value(std::move(r)); })};
  // An empty object is a check with no arguments.
  call.call.body = Json::object();
  // true means the updater accepted the "check" command; the result arrives later through the
  // responder.
  EXPECT_EQ(app.hand_to_plugin("updater", call), std::optional<bool>(true));
  const auto response = answered.get_future().get();
  EXPECT_FALSE(response.ok);
  // A failed response carries its reason as a JSON string.
  const auto text = std::get<Json>(response.value).get<std::string>();
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  // A refused check records no resource for the main webview.
  EXPECT_EQ(app.webview_resources("main").size(), 0u);

  shell::PluginCall other{"nothing", shell::IpcCall{}, shell::CallerLabels{"main", "main"}, {}, {}};
  // An unknown command is reported as not handled (false) rather than answered.
  EXPECT_EQ(app.hand_to_plugin("updater", other), std::optional<bool>(false));
}

// --- Proxies ------------------------------------------------------------------------------------

TEST(UpdateCheck, a_given_proxy_replaces_the_environments_and_the_environments_is_read) {
  // The third argument to the service enables its proxy, whose recorded targets show whether a
  // check went through it.
  const std::string path = std::string("/u") + kFilled;
  UpdateService service({Json{{path, {answer_json(manifest("0.10.3"))}}}, "good", true});
  const std::string endpoint = service.url(std::string("/u") + kTemplate);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(service.proxy_port());
  // A proxy address on a closed port, so any attempt through it fails with connection refused.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(test::closed_port());
  const std::string target = "127.0.0.1:" + std::to_string(service.port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    Json args;
    std::string error;  // contained in the error; empty: the check succeeds
    // How many new targets the service's proxy records for this case.
    std::size_t tunnels;
  };
  // A proxy given in the arguments beats both HTTPS_PROXY and NO_PROXY. HTTPS_PROXY and all_proxy
  // are read in the cases shown, and NO_PROXY naming the host sends the check direct. Refusing
  // proxies record no target.
  const std::vector<Case> cases = {
      {"the given proxy", {}, Json{{"proxy", proxy}}, "", 1},
      {"upper-case HTTPS_PROXY", {{"HTTPS_PROXY", proxy}}, Json::object(), "", 1},
      {"lower-case all_proxy", {{"all_proxy", proxy}}, Json::object(), "", 1},
      {"NO_PROXY names the host",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}},
       Json::object(),
       "",
       0},
      {"the given proxy replaces the environment's",
       {{"HTTPS_PROXY", refusing}, {"NO_PROXY", "127.0.0.1"}},
       Json{{"proxy", proxy}},
       "",
       1},
      {"a proxy that refuses",
       {},
       Json{{"proxy", refusing}},
       "through the proxy " + refusing + " failed: connection refused",
       0},
      {"an environment proxy that refuses",
       {{"https_proxy", refusing}},
       Json::object(),
       "through the proxy " + refusing + " failed: connection refused",
       0},
      {"a SOCKS proxy that refuses",
       {},
       Json{{"proxy", "socks5h://127.0.0.1:" + std::to_string(test::closed_port())}},
       "failed: ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = test::check_context({endpoint}, service.root_certificates());
    // Shared ownership keeps the map, and the c_str pointers it hands out, alive for as long as
    // the copied function may be called.
    auto environment = std::make_shared<std::map<std::string, std::string>>(c.environment.begin(),
                                                                            c.environment.end());
    context.environment = [environment](const char* name) -> const char* {
      const auto it = environment->find(name);
      return it == environment->end() ? nullptr : it->second.c_str();
    };
    // The proxy's targets accumulate over all cases on this one service, so only the growth is
    // counted.
    const auto before = service.proxy_targets().size();
    shell::ResourceTable table;
    const auto outcome = run(context, c.args, table);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.answer.has_value()) << outcome.error;
      EXPECT_EQ((*outcome.answer)["version"], "0.10.3");
    } else {
      EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
    }
    const auto targets = service.proxy_targets();
    ASSERT_EQ(targets.size() - before, c.tunnels);
    if (c.tunnels == 1) {
      // The target recorded by the proxy is the service's host and port.
      EXPECT_EQ(targets.back(), target);
    }
  }
}

// The process environment itself, as the shipped program reads it.
TEST(UpdateCheck, the_process_environment_is_read_for_every_check) {
  // A null environment function makes the check read the real process environment.
  UpdateService service({Json{{std::string("/u") + kFilled, {answer_status(204)}}}});
  const std::string refusing = "http://127.0.0.1:" + std::to_string(test::closed_port());
  auto context = test::check_context({service.url(std::string("/u") + kTemplate)},
                                     service.root_certificates());
  context.environment = nullptr;
  shell::ResourceTable table;
  // HTTPS_PROXY is set only around the first check and removed right after, so the next check and
  // later tests run without it.
  ASSERT_EQ(setenv("HTTPS_PROXY", refusing.c_str(), 1), 0);
  const auto through_proxy = run(context, Json::object(), table);
  ASSERT_EQ(unsetenv("HTTPS_PROXY"), 0);
  EXPECT_NE(through_proxy.error.find("through the proxy " + refusing), std::string::npos)
      << through_proxy.error;
  // The second check goes direct, showing that the environment is read again for each check rather
  // than kept from the first.
  const auto direct = run(context, Json::object(), table);
  ASSERT_TRUE(direct.answer.has_value()) << direct.error;
  // One request: the proxied attempt never reached the service.
  EXPECT_EQ(service.requests().size(), 1u);
}

// --- Found updates in the resource table -------------------------------------------------------

TEST(UpdateCheck, every_found_update_gets_its_own_id_and_stays_until_closed) {
  // Two checks against the same manifest must give two distinct ids and two entries.
  UpdateService service({Json{{std::string("/u") + kFilled, {answer_json(manifest("0.10.3"))}}}});
  const auto context = test::check_context({service.url(std::string("/u") + kTemplate)},
                                           service.root_certificates());
  shell::ResourceTable table;
  const auto first = run(context, Json::object(), table);
  const auto second = run(context, Json::object(), table);
  ASSERT_TRUE(first.answer && second.answer);
  const auto rid1 = (*first.answer)["rid"].get<shell::ResourceId>();
  const auto rid2 = (*second.answer)["rid"].get<shell::ResourceId>();
  EXPECT_NE(rid1, rid2);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.get<FoundUpdate>(rid1).has_value());
  // Removing one entry leaves the other untouched and makes its own id unusable.
  EXPECT_TRUE(table.remove(rid1).has_value());
  EXPECT_FALSE(table.get<FoundUpdate>(rid1).has_value());
  EXPECT_TRUE(table.get<FoundUpdate>(rid2).has_value());
}

}  // namespace
}  // namespace orlavie::updater
