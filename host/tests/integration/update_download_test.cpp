// The download commands ("download_and_install", "download", "install") driven whole, without a
// window: a found update in a resource table as the check leaves it, the package from a real local
// HTTPS update service (update_service.py), real minisign signatures, real ZIP archives, the page's
// channel read from a hub, and the installation's effects recorded, or real where the launch
// itself is the point.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/update_road.hpp"
#include "support/update_service.hpp"
#include "update_test_support.hpp"
#include "updater/download.hpp"

namespace orlavie::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::UpdateService;
using test::UpdateServiceOptions;
using update_test::make_package;
using update_test::make_zip;
using update_test::Package;
using update_test::read_file;
using update_test::ScopedEnv;
using update_test::ScratchDir;
using update_test::signing;
using update_test::tree;
using update_test::write_file;
using update_test::ZipEntry;
using Strings = std::vector<std::string>;

constexpr shell::ChannelId kChannel = 7;
const std::string kOnEvent = "__CHANNEL__:7";
const std::string kMsiHeader("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
const std::string kUserAgent = "orlavie-updater/0.10.2";

// Pads `head` up to `size` with letters chosen by position and cuts anything longer, so bodies of
// a known length differ from byte to byte. For example, sized("MZ", 5) starts at i = 2 and gives
// "MZcde"; sized("MZ", 1) is cut to "M".
std::string sized(std::string head, std::size_t size) {
  std::string out = std::move(head);
  for (std::size_t i = out.size(); i < size; ++i) out.push_back(static_cast<char>('a' + i % 26));
  out.resize(size);
  return out;
}

// Copies the archive bytes from make_zip into a string, the form make_package takes.
std::string make_string(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// [name, value] pairs as the page writes them.
Json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  // Keeps both the order and any repeated names, because the download tests check that a repeated
  // header name keeps every value.
  Json out = Json::array();
  for (const auto& [name, value] : list) out.push_back(Json::array({name, value}));
  return out;
}

// Builds a route for the update service: a one-element array whose object names the package file,
// plus any extra keys such as length, chunk_size or headers. `extra` is taken by value, so the
// caller's object is left unchanged. A "file" key in `extra` is overwritten.
Json serve(const Package& p, Json extra = Json::object()) {
  extra["file"] = p.path.string();
  return Json::array({extra});
}

// --- Launch reports -----------------------------------------------------------------------------

// A script that writes each of its arguments on a line of its own to `report`, then "end".
std::string reporting_script(const fs::path& report) {
  // Each argument is written in brackets, so an empty argument shows as "[]". The report is first
  // written to a ".tmp" file and then renamed, so wait_for_report, which only checks that the file
  // exists, never reads a half-written report.
  return "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + report.string() +
         ".tmp'\necho end >> '" + report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" +
         report.string() + "'\n";
}

// Waits until a launched script has written its report.
std::string wait_for_report(const fs::path& path) {
  // Polls 500 times at 20 ms, about ten seconds in all. On timeout it returns a text that cannot
  // equal any expected report, so the comparison fails with a readable message instead of
  // throwing.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return read_file(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "<no report from the launched program>";
}

// --- The commands' surroundings ----------------------------------------------------------------

// What the installation did: its steps in order, the launch it asked for. The release drops every
// entry of the web view's table, as the program's release of the page resources does.
struct Effects {
  // Each recorded effect is appended in the order the installation triggers it. The tests compare
  // the sequence to {"release", "launch", "exit"}, or to a shorter prefix when the launch fails.
  Strings steps;
  // Returned by the recorded launch in place of a real launch's code, only while real_launch is
  // false.
  int launch_code = 42;
  // When true, the launch lambda also starts the program through platform::launch_installer and
  // returns its result. Only the tests that run a reporting script or expect a failed launch set
  // it.
  bool real_launch = false;
  // Passed through to InstallEffects. The msi test checks that it decides between a bare
  // "msiexec.exe" and one under this root's System32 folder.
  std::optional<std::string> system_root;
  // The last program and parameters passed to the launch, kept for comparison after the command
  // returns.
  std::string program;
  std::string parameters;

  // Builds a fresh InstallEffects each time it is called. The lambdas capture `this` and
  // `resources` by reference, so this Effects object and the table must outlive the installation
  // that uses them. The seed lambda returns the same value on every call.
  InstallEffects make(const fs::path& temp_root, shell::ResourceTable& resources) {
    return InstallEffects{
        .temp_root = temp_root,
        .system_root = system_root,
        .seed = [] { return std::uint64_t{20240229}; },
        .release_page_resources =
            [this, &resources] {
              steps.emplace_back("release");
              // Clearing the table is why the tests see resources_.size() == 0 after any
              // installation that reached its release, whether the launch then worked or failed.
              resources.clear();
            },
        .launch =
            [this](const std::string& p, const std::string& params) {
              steps.emplace_back("launch");
              program = p;
              parameters = params;
              // Whatever is returned here is what the install command receives as the launch's
              // result.
              return real_launch ? platform::launch_installer(p, params) : launch_code;
            },
        .exit_process = [this] { steps.emplace_back("exit"); },
    };
  }
};

// Each test gets its own scratch temporary root, resource table, channel hub and effects record.
// Nothing carries over between tests, only between the cases inside one test, which drain events()
// or reset effects_ themselves.
class UpdateCommands : public ::testing::Test {
 protected:
  // The found update as the check registers it, its package at `url`.
  static FoundUpdate found_update(const std::string& url, const std::string& signature) {
    // The values are chosen so the signed packages pass. pubkey is key `a`, so packages signed
    // with signing().b fail. version "0.11.0" is what the trusted comments are compared against.
    // app_name and version shape the folder "…-0.11.0-updater-XXXXXX" and the installer's file
    // name. The first launch argument is the program itself and never reaches the installer's
    // parameters.
    FoundUpdate u;
    u.current_version = "0.10.2";
    u.version = "0.11.0";
    u.target = "linux";
    // parse_url(...).value() throws if the test passes a URL that does not parse.
    u.download_url = shell::parse_url(url).value();
    u.signature = signature;
    u.raw_json = Json{{"version", "0.11.0"}};
    u.app_name = "Orlavie";
    u.pubkey = signing().a.pubkey;
    u.install_mode = InstallMode::Passive;
    u.launch_arguments = {"/opt/orlavie/orlavie-desktop"};
    u.install_dir = "/opt/orlavie";
    return u;
  }

  shell::ResourceId add(FoundUpdate update) {
    // Each call registers a new shared copy under a new id. The download commands then work on
    // their own copies, so the registered FoundUpdate keeps its request_headers.
    return resources_.add(std::make_shared<FoundUpdate>(std::move(update)));
  }
  shell::ResourceId add_update(const UpdateService& service, const std::string& path,
                               const Package& p) {
    return add(found_update(service.url(path), p.signature));
  }

  // The environment lambda answers nullptr for every variable, so the download never picks up
  // settings such as a proxy from the test process. The only proxy it uses is the one on the found
  // update. install_effects is a factory that points at this fixture's temp root and table. Tests
  // that need a temporary root per case replace it.
  UpdateCommandContext context(const UpdateService& service) {
    UpdateCommandContext c;
    c.download.user_agent = kUserAgent;
    c.download.root_certificates = service.root_certificates();
    c.download.environment = [](const char*) -> const char* { return nullptr; };
    c.install_effects = [this] { return effects_.make(temp_root_.path(), resources_); };
    return c;
  }

  static Json args(shell::ResourceId rid, Json more = Json::object()) {
    // rid and onEvent are set after `more` is copied, so they overwrite any value a case passes
    // under those names.
    more["rid"] = rid;
    more["onEvent"] = kOnEvent;
    return more;
  }

  std::expected<shell::ResourceId, std::string> download(const UpdateService& service,
                                                         const Json& call) {
    return download_with(context(service), call);
  }
  std::expected<void, std::string> download_and_install(const UpdateService& service,
                                                        const Json& call) {
    return download_and_install_with(context(service), call);
  }
  std::expected<void, std::string> install(const UpdateService& service, const Json& call) {
    return run_install_command(call, resources_, context(service));
  }
  std::expected<shell::ResourceId, std::string> download_with(const UpdateCommandContext& ctx,
                                                              const Json& call) {
    // The command reports through `done`, and settled returns the value passed to it. The `{hub_,
    // 1}` pair names document key 1, the same key events() reads from, so the two must change
    // together.
    return test::settled<std::expected<shell::ResourceId, std::string>>([&](auto done) {
      run_download_command(call, resources_, ctx, test::update_threads(), done, {hub_, 1});
    });
  }
  std::expected<void, std::string> download_and_install_with(const UpdateCommandContext& ctx,
                                                             const Json& call) {
    return test::settled<std::expected<void, std::string>>([&](auto done) {
      run_download_and_install_command(call, resources_, ctx, test::update_threads(), done, {hub_, 1});
    });
  }

  // The messages sent on the call's channel since the last look.
  Json events(shell::ChannelId id = kChannel) { return Json::parse(hub_.take(1, id).text()); }

  // Gives a placeholder text when the id holds no InstallerBytes, so EXPECT_EQ fails readably
  // instead of dereferencing an empty result.
  std::string bytes_held(shell::ResourceId id) const {
    const auto held = resources_.get<InstallerBytes>(id);
    if (!held) return "<no installer bytes under that id>";
    const auto bytes = (*held)->bytes.bytes();
    return {bytes.begin(), bytes.end()};
  }

  // The one folder the installation made, named after the update.
  fs::path updater_folder() const {
    // Expects exactly one entry under the temporary root. If there is none, it returns an empty
    // path so later reads fail rather than index past the end.
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(temp_root_.path())) folders.push_back(e.path());
    EXPECT_EQ(folders.size(), 1U);
    if (folders.empty()) return {};
    // The pattern is the app name, the version with escaped dots, "-updater-", and six letters or
    // digits taken from the seeded suffix.
    EXPECT_TRUE(std::regex_match(folders[0].filename().string(),
                                 std::regex("Orlavie-0\\.11\\.0-updater-[A-Za-z0-9]{6}")))
        << folders[0];
    return folders[0];
  }

  ScratchDir temp_root_;  // stands in for the system's temporary folder
  shell::ResourceTable resources_;
  // The hub's callback ignores every notification; the tests read messages only through take().
  shell::ChannelHub hub_{[](shell::DocumentKey, shell::ChannelId) {}};
  Effects effects_;
};

using UpdateDownload = UpdateCommands;
using UpdateInstall = UpdateCommands;

// The messages of one download with a body of `total` bytes: "Started" with the announced length,
// first and once; a "Progress" per chunk, adding up to the total; "Finished" last when the
// download completed. An empty body sends no "Started".
void expect_download_events(const Json& events, const Json& content_length, std::size_t total,
                            bool finished) {
  // `i` ends just past the last Progress message, so the checks below can tell whether anything
  // follows it. For a 300-byte body sent in one chunk, the events [Started 300, Progress 300,
  // Finished] leave i = 2 and sum = 300, and events[2] must be Finished. With total 0, `i` stays 0
  // and Finished must be the only message.
  std::size_t i = 0;
  if (total > 0) {
    // At least Started and one Progress. An ASSERT here returns only from this helper, so the
    // calling test goes on.
    ASSERT_GE(events.size(), 2U) << events;
    EXPECT_EQ(events[0],
              (Json{{"event", "Started"}, {"data", {{"contentLength", content_length}}}}))
        << events;
    std::size_t sum = 0;
    for (i = 1; i < events.size() && events[i]["event"] == "Progress"; ++i) {
      const auto length = events[i]["data"]["chunkLength"].get<std::size_t>();
      EXPECT_GT(length, 0U);
      sum += length;
    }
    EXPECT_EQ(sum, total) << events;
  }
  if (finished) {
    ASSERT_EQ(events.size(), i + 1) << events;
    EXPECT_EQ(events[i], (Json{{"event", "Finished"}})) << events;
  } else {
    // Without Finished, nothing may follow the last Progress. With total 1500, the messages must
    // end exactly at the Progress whose running sum reaches 1500.
    EXPECT_EQ(events.size(), i) << events;
  }
}

// --- The download: events, lengths, transfers ---------------------------------------------------

TEST_F(UpdateDownload, started_carries_the_announced_length_and_only_a_whole_body_is_kept) {
  const auto package = make_package(sized("MZ", 3000));
  const auto p512 = make_package(sized("MZ", 512));
  // The true length, then, as a second header, "12a".
  const Json two_lengths = {{"length", "12a"}, {"headers", pairs({{"Content-Length", "3000"}})}};
  // Each route serves the same or a smaller package with a different Content-Length. "+512" is
  // still read as 512, while "12a", two conflicting headers and a length too large to hold are
  // each refused.
  const UpdateService service(UpdateServiceOptions{
      .routes = {
          {"/own", serve(package)},
          {"/none", serve(package, {{"length", nullptr}})},
          {"/12a", serve(package, {{"length", "12a"}})},
          {"/plus512", serve(p512, {{"length", "+512"}})},
          {"/overflow", serve(package, {{"length", "99999999999999999999999"}})},
          {"/two", serve(package, two_lengths)},
          {"/chunked", serve(package, {{"chunk_size", 700}})},
      }});
  const std::string cut_text =
      "failed: the answer's Content-Length is not one plain number, so "
      "where its body ends is unknown";
  // content_length is what Started must announce. nullptr stands for an unknown length, as with a
  // chunked body or no header at all.
  const struct {
    const char* path;
    const Package& package;
    Json content_length;
    std::string error;  // empty: the whole package is kept; else the end of the failure's text
  } cases[] = {
      {"/own", package, 3000, ""},
      {"/none", package, nullptr, ""},
      {"/plus512", p512, 512, ""},
      {"/chunked", package, nullptr, ""},
      // libcurl frames the body by the digits "12a" begins with and cuts it to 12 bytes; a body
      // whose end the answer does not tell reliably is no package.
      {"/12a", package, nullptr, cut_text},
      {"/two", package, nullptr, cut_text},
      // libcurl ignores a length too large for it and reads to the end of the connection; such
      // an answer is as broken as the others all the same.
      {"/overflow", package, nullptr, cut_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case registers a new found update. The table grows over the loop, which no check here
    // depends on.
    const auto rid = add_update(service, c.path, c.package);
    const auto held = download(service, args(rid));
    const auto sent = events();
    if (c.error.empty()) {
      ASSERT_TRUE(held.has_value()) << held.error();
      EXPECT_EQ(bytes_held(*held), c.package.bytes);
      expect_download_events(sent, c.content_length, c.package.bytes.size(), true);
    } else {
      // A refused answer still sent Started, with an unknown length, before the body was rejected,
      // but never Finished.
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(held.error(), "request to " + service.url(c.path) + " " + c.error);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0], (Json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
      EXPECT_NE(sent.back()["event"], "Finished") << sent;
    }
  }
}

TEST_F(UpdateDownload, a_body_in_one_chunk_gives_started_one_progress_and_finished) {
  const auto package = make_package(sized("MZ", 300));
  // The whole event text is compared, so key order and separators in the channel's JSON are fixed
  // here too.
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  const auto rid = add_update(service, "/p", package);
  ASSERT_TRUE(download(service, args(rid)));
  EXPECT_EQ(hub_.take(1, kChannel).text(),
            R"([{"event":"Started","data":{"contentLength":300}},)"
            R"({"event":"Progress","data":{"chunkLength":300}},{"event":"Finished"}])");
}

TEST_F(UpdateDownload, a_body_in_many_chunks_reports_each_in_order_and_finishes_last) {
  const auto package = make_package(sized("MZ", 300 * 1024));
  // "/length" announces 307200 bytes (300 × 1024). "/chunked" sends 5000-byte chunks with no
  // length, so its Started carries null.
  const UpdateService service(
      UpdateServiceOptions{.routes = {{"/length", serve(package)},
                                      {"/chunked", serve(package, {{"chunk_size", 5000}})}}});
  for (const auto* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    const auto rid = add_update(service, path, package);
    const auto held = download(service, args(rid));
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(bytes_held(*held), package.bytes);
    const auto sent = events();
    EXPECT_GT(sent.size(), 10U);  // no transport hands over 300 KiB in a handful of pieces
    expect_download_events(sent, std::string(path) == "/length" ? Json(300 * 1024) : Json(nullptr),
                           package.bytes.size(), true);
  }
}

TEST_F(UpdateDownload, an_empty_body_finishes_alone_and_the_signature_decides) {
  const auto empty = make_package("");
  // Its signature covers "MZ not empty" but it serves an empty body, so only verification can
  // reject it.
  const auto other = make_package("", {.signed_bytes = "MZ not empty"});
  const UpdateService service(
      UpdateServiceOptions{.routes = {{"/empty", serve(empty)}, {"/other", serve(other)}}});
  // An empty body sends neither Started nor Progress, only Finished.
  const Json finished_alone = Json::array({{{"event", "Finished"}}});

  const auto rid = add_update(service, "/empty", empty);
  const auto held = download(service, args(rid));
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(bytes_held(*held), "");
  // Downloading alone keeps even zero bytes; the kind of installer is checked only at
  // installation.
  EXPECT_EQ(events(), finished_alone);

  // Verified, then refused by its kind, with nothing written.
  const auto installed = download_and_install(service, args(rid));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "invalid updater binary format");
  EXPECT_EQ(events(), finished_alone);
  // The refusal comes before the release, so no effect is recorded and no folder remains.
  EXPECT_TRUE(effects_.steps.empty());
  EXPECT_TRUE(tree(temp_root_.path()).empty());

  const auto refused = download(service, args(add_update(service, "/other", other)));
  ASSERT_FALSE(refused.has_value());
  // Verification runs after the transfer completed, which is why the events still show Finished
  // alone.
  EXPECT_EQ(refused.error(), "The signature verification failed");
  EXPECT_EQ(events(), finished_alone);
}

TEST_F(UpdateDownload, failed_transfers_fail_with_their_text_and_never_finish) {
  const auto package = make_package(sized("MZ", 2000));
  const UpdateService service(
      UpdateServiceOptions{.routes = {
                               {"/500", {{{"status", 500}, {"body", "broken"}}}},
                               {"/599", {{{"status", 599}, {"body", ""}}}},
                               {"/cut", {{{"cut", sized("MZ", 1500)}, {"length", 2000}}}},
                               {"/hang", {{{"hang", true}}}},
                               {"/close", {{{"close", true}}}},
                               {"/redirect", {{{"redirect", "/missing"}}}},
                           }});
  // A port with nothing listening, so the connection is refused before any answer arrives.
  const std::string refused_port = "https://127.0.0.1:" + std::to_string(test::closed_port());
  const struct {
    std::string url;
    Json call_args;
    // The "~" marks errors whose tail varies from one transport to another, so only the leading
    // text is compared.
    std::string error;  // "~" at the start: the error begins with the rest
    bool started;       // whether part of the body arrived
  } cases[] = {
      {service.url("/missing"), {}, "`Download request failed with status: 404 Not Found`", false},
      {service.url("/redirect"), {}, "`Download request failed with status: 404 Not Found`", false},
      {service.url("/500"),
       {},
       "`Download request failed with status: 500 Internal Server Error`",
       false},
      {service.url("/599"),
       {},
       "`Download request failed with status: 599 <unknown status code>`",
       false},
      {service.url("/cut"),
       {},
       "~request to " + service.url("/cut") + " failed: the answer's body ended early",
       true},
      // A signed JSON integer, as C++ writes 300; the page's JSON reader gives an unsigned one.
      {service.url("/hang"),
       {{"timeout", 300}},
       "~request to " + service.url("/hang") + " failed: timed out after 300 ms",
       false},
      {service.url("/close"),
       {},
       "~request to " + service.url("/close") + " failed: the server closed the connection",
       false},
      {refused_port + "/p",
       {},
       "~request to " + refused_port + "/p failed: connection refused",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto rid = add(found_update(c.url, package.signature));
    const auto held =
        download(service, args(rid, c.call_args.is_null() ? Json::object() : c.call_args));
    ASSERT_FALSE(held.has_value());
    if (c.error.starts_with('~')) {
      EXPECT_TRUE(held.error().starts_with(c.error.substr(1))) << held.error();
    } else {
      EXPECT_EQ(held.error(), c.error);
    }
    const auto sent = events();
    if (c.started) {
      expect_download_events(sent, 2000, 1500, false);
    } else {
      EXPECT_EQ(sent, Json::array());
    }
    // `&c - cases` is the case's index. Each case adds one found update and no installer bytes, so
    // the third case (index 2) leaves 3 entries.
    EXPECT_EQ(resources_.size(), static_cast<std::size_t>(&c - cases) + 1);  // found updates only
  }
}

TEST_F(UpdateDownload, request_headers_are_the_calls_in_place_of_the_checks) {
  const auto package = make_package(sized("MZ", 100));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  // Stored on every found update in the cases below, as the check would have left them.
  const shell::Headers checks = {{"x-check", "from the check"}};
  const std::vector<std::pair<std::string, std::string>> octet_stream = {
      {"accept", "application/octet-stream"}};
  const struct {
    const char* name;
    Json call_args;
    // Names arrive lower-cased. The octet-stream Accept is added whenever the headers in use carry
    // no Accept.
    std::vector<std::pair<std::string, std::string>> sent;  // after Host and the user agent
    std::string user_agent = kUserAgent;
  } cases[] = {
      {"none passed: the check's",
       Json::object(),
       {{"x-check", "from the check"}, {"accept", "application/octet-stream"}}},
      {"null passed: the check's",
       {{"headers", nullptr}},
       {{"x-check", "from the check"}, {"accept", "application/octet-stream"}}},
      {"an empty list clears them", {{"headers", Json::array()}}, octet_stream},
      {"the call's own Accept, unchanged",
       {{"headers", pairs({{"ACCEPT", "text/plain"}})}},
       {{"accept", "text/plain"}}},
      {"a repeated name keeps every value",
       {{"headers", pairs({{"X-Trace", "one"}, {"x-trace", "two"}, {"X-TRACE", ""}})}},
       {{"x-trace", "one"},
        {"x-trace", "two"},
        {"x-trace", ""},
        {"accept", "application/octet-stream"}}},
      {"the call's user agent",
       {{"headers", pairs({{"User-Agent", "page/1"}})}},
       octet_stream,
       "page/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = found_update(service.url("/p"), package.signature);
    update.request_headers = checks;
    const auto rid = add(update);
    // Exactly one new request per download, so requests.back() is this case's request.
    const auto before = service.requests().size();
    ASSERT_TRUE(download(service, args(rid, c.call_args)));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), before + 1);
    std::vector<std::pair<std::string, std::string>> sent;
    std::string user_agent;
    // Host and user-agent are split off, since every request carries them and the user agent is
    // compared on its own.
    for (const auto& h : requests.back()["headers"]) {
      const std::string name = h[0];
      if (name == "Host") continue;
      if (name == "user-agent") {
        user_agent = h[1];
        continue;
      }
      sent.emplace_back(name, h[1]);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(user_agent, c.user_agent);
    // The call changes only its own copy.
    EXPECT_EQ((*resources_.get<FoundUpdate>(rid))->request_headers, checks);
    // Drains this case's events so the next case starts on an empty channel.
    events();
  }

  const struct {
    Json headers;
    std::string error;
  } bad[] = {
      {pairs({{"bad name", "x"}}), "invalid HTTP header name"},
      {pairs({{"x-good", "1"}, {"", "x"}}), "invalid HTTP header name"},
      {pairs({{"x-line", "a\r\nx-injected: 1"}}), "failed to parse header value"},
      {pairs({{"x-nul", std::string("a\0b", 3)}}), "failed to parse header value"},
  };
  // Bad headers are refused before any connection is made, which the count after the loop checks.
  const auto before = service.requests().size();
  for (const auto& b : bad) {
    const auto rid = add_update(service, "/p", package);
    const auto held = download(service, args(rid, {{"headers", b.headers}}));
    ASSERT_FALSE(held.has_value()) << b.headers;
    EXPECT_EQ(held.error(), b.error);
    // Refused before the transfer, so not even Started was sent.
    EXPECT_EQ(events(), Json::array());
  }
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(UpdateDownload, the_checks_proxy_carries_the_download) {
  const auto package = make_package(sized("MZ", 100));
  // The service also runs an HTTP proxy on its own port, recording each target it is asked to
  // reach.
  const UpdateService service(
      UpdateServiceOptions{.routes = {{"/p", serve(package)}}, .proxy = true});
  auto update = found_update(service.url("/p"), package.signature);
  update.proxy = "http://127.0.0.1:" + std::to_string(service.proxy_port());
  const auto held = download(service, args(add(update)));
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(bytes_held(*held), package.bytes);
  // The only target is the service's own host and port, so the HTTPS download went through the
  // proxy set on the found update.
  EXPECT_EQ(service.proxy_targets(), Strings{"127.0.0.1:" + std::to_string(service.port())});
}

// --- Verification ------------------------------------------------------------------------------

TEST_F(UpdateDownload, a_package_that_fails_its_signature_never_reaches_the_disk) {
  const std::string bytes = sized("MZ", 1200);
  const struct {
    const char* name;
    Package package;
    std::string error;  // empty: accepted and installed
  } cases[] = {
      {"prehashed signature", make_package(bytes), ""},
      {"legacy signature", make_package(bytes, {.legacy = true}), ""},
      {"signed for v0.11.0",
       make_package(bytes, {.trusted_comment = "timestamp:1\tversion:v0.11.0"}), ""},
      {"no version field", make_package(bytes, {.trusted_comment = "timestamp:1700000000"}), ""},
      {"tampered data", make_package(bytes, {.signed_bytes = sized("MZ", 1199) + "!"}),
       "The signature verification failed"},
      {"tampered data, legacy",
       make_package(bytes, {.legacy = true, .signed_bytes = sized("MZ", 1199) + "!"}),
       "The signature verification failed"},
      {"another key", make_package(bytes, {.key = &signing().b}),
       "The signature was created with a different key than the one provided"},
      {"signed for another version",
       make_package(bytes, {.trusted_comment = "timestamp:1\tversion:0.11.1"}),
       "The update was signed for version 0.11.1 but the update endpoint announced version "
       "0.11.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"only the first version field counts",
       make_package(bytes, {.trusted_comment = "version:0.11.1\tversion:0.11.0"}),
       "The update was signed for version 0.11.1 but the update endpoint announced version "
       "0.11.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
  };
  // One route per case, "/0" to "/8", so each case's package is served under its own index.
  Json routes = Json::object();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    routes["/" + std::to_string(i)] = serve(cases[i].package);
  }
  const UpdateService service(UpdateServiceOptions{.routes = routes});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A fresh temporary root and effects record per case, so the tree counts and step lists below
    // see only this case's installation.
    const ScratchDir temp_root;
    effects_ = Effects{};
    const auto rid = add_update(service, "/" + std::to_string(i), c.package);
    auto ctx = context(service);
    // The fixture's factory points at temp_root_. This one points at the case's own folder, and
    // must be set before either command runs.
    ctx.install_effects = [&] { return effects_.make(temp_root.path(), resources_); };

    const auto held = download_with(ctx, args(rid));
    // Both commands download the full body again, and verification happens only after Finished, so
    // even failing cases see complete events twice.
    expect_download_events(events(), 1200, 1200, true);
    const auto installed = download_and_install_with(ctx, args(rid));
    expect_download_events(events(), 1200, 1200, true);
    // Cases with an empty error text check only the success path. The trusted comment
    // "version:v0.11.0" passes with its leading "v", and a comment with no version field passes
    // too.
    if (c.error.empty()) {
      ASSERT_TRUE(held.has_value()) << held.error();
      ASSERT_TRUE(installed.has_value()) << installed.error();
      EXPECT_EQ(effects_.steps, (Strings{"release", "launch", "exit"}));
      EXPECT_EQ(tree(temp_root.path()).size(), 2U);  // the folder and the installer
      continue;
    }
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), c.error);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_TRUE(effects_.steps.empty());
    EXPECT_TRUE(tree(temp_root.path()).empty());
    EXPECT_EQ(resources_.size(), 1U);  // no installer bytes were registered
    // On success the release already emptied the table. Clearing it on failure too lets the next
    // case count from one again.
    resources_.clear();
  }
}

// --- Ids and arguments --------------------------------------------------------------------------

TEST_F(UpdateDownload, an_id_that_names_no_found_update_is_refused_before_any_request) {
  const auto package = make_package(sized("MZ", 100));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  const auto rid = add_update(service, "/p", package);
  const auto bytes_rid = download(service, args(rid)).value();
  events();
  // The smallest id, counted from 1, that names neither the found update nor the installer bytes.
  shell::ResourceId unknown = 1;
  while (unknown == rid || unknown == bytes_rid) ++unknown;
  const auto asked = service.requests().size();
  // bytes_rid names InstallerBytes, not a FoundUpdate, so it is refused with the same text as an
  // id that names nothing.
  for (const auto id : {unknown, bytes_rid}) {
    const auto held = download(service, args(id));
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), "The resource id " + std::to_string(id) + " is invalid.");
    const auto installed = download_and_install(service, args(id));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "The resource id " + std::to_string(id) + " is invalid.");
  }
  EXPECT_EQ(events(), Json::array());
  EXPECT_EQ(service.requests().size(), asked);
}

TEST_F(UpdateDownload, missing_or_mistyped_arguments_name_the_argument_and_the_command) {
  const UpdateService service(UpdateServiceOptions{});
  // The signature is never checked, because every call below fails while its arguments are read.
  const auto rid = add(found_update(service.url("/p"), "c2ln"));
  const Json good = args(rid);
  // with and without each copy `good` and change a single key, so every case differs from a valid
  // call in exactly one argument.
  const auto with = [&](const char* key, Json value) {
    Json out = good;
    out[key] = std::move(value);
    return out;
  };
  const auto without = [&](const char* key) {
    Json out = good;
    out.erase(key);
    return out;
  };
  const Json good_install = {{"updateRid", rid}, {"bytesRid", rid}};
  const auto install_with = [&](const char* key, Json value) {
    Json out = good_install;
    out[key] = std::move(value);
    return out;
  };
  const struct {
    const char* command;
    Json call;
    const char* argument;
  } cases[] = {
      {"download", without("rid"), "rid"},
      {"download", with("rid", "1"), "rid"},
      {"download", with("rid", -1), "rid"},
      {"download", with("rid", 4294967296ULL), "rid"},
      {"download", with("rid", 1.5), "rid"},
      {"download", Json::array({rid, kOnEvent}), "rid"},
      {"download", without("onEvent"), "onEvent"},
      {"download", with("onEvent", 7), "onEvent"},
      {"download", with("onEvent", "__CHANNEL__:"), "onEvent"},
      {"download", with("onEvent", "__CHANNEL__:7x"), "onEvent"},
      {"download", with("onEvent", "channel:7"), "onEvent"},
      {"download", with("headers", "x-a: 1"), "headers"},
      {"download", with("headers", Json{{"x-a", "1"}}), "headers"},
      {"download", with("headers", Json::array({Json::array({"x-a"})})), "headers"},
      {"download", with("headers", Json::array({Json::array({"x-a", 1})})), "headers"},
      {"download", with("headers", Json::array({Json::array({"x-a", "1", "2"})})), "headers"},
      {"download", with("timeout", -1), "timeout"},
      {"download", with("timeout", "300"), "timeout"},
      {"download", with("timeout", 1.5), "timeout"},
      {"download_and_install", without("rid"), "rid"},
      {"download_and_install", without("onEvent"), "onEvent"},
      {"download_and_install", with("timeout", true), "timeout"},
      {"download_and_install", with("restartAfterInstall", "false"), "restartAfterInstall"},
      {"download_and_install", with("restartAfterInstall", 0), "restartAfterInstall"},
      {"install", Json::object(), "updateRid"},
      {"install", install_with("updateRid", "1"), "updateRid"},
      {"install", Json{{"updateRid", rid}}, "bytesRid"},
      {"install", install_with("bytesRid", -3), "bytesRid"},
      {"install", install_with("restartAfterInstall", "yes"), "restartAfterInstall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.call.dump());
    std::string error;
    if (std::string_view(c.command) == "download") {
      error = download(service, c.call).error();
    } else if (std::string_view(c.command) == "download_and_install") {
      error = download_and_install(service, c.call).error();
    } else {
      error = install(service, c.call).error();
    }
    // The check also requires a reason after the prefix, without fixing its text.
    const std::string prefix =
        "invalid args `" + std::string(c.argument) + "` for command `" + c.command + "`: ";
    EXPECT_TRUE(error.starts_with(prefix) && error.size() > prefix.size()) << error;
  }
  // The channel's reason tells the format it expects.
  EXPECT_EQ(download(service, with("onEvent", 7)).error(),
            "invalid args `onEvent` for command `download`: expected a string in the channel "
            "format \"__CHANNEL__:<id>\"");
  // Every case failed before any request, any installation step, or any new registration.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(effects_.steps.empty());
  EXPECT_EQ(resources_.size(), 1U);
}

// --- Installation -------------------------------------------------------------------------------

TEST_F(UpdateInstall, download_and_install_launches_the_nsis_installer_with_the_hosts_arguments) {
  // The page's restartAfterInstall defaults to true, as the first case, with no such argument,
  // shows by sending /R /ARGS.
  const auto package = make_package(sized("MZ\x90", 4000));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  const struct {
    const char* name;
    Json call_args;
    Strings launch_arguments;
    std::string parameters;
  } cases[] = {
      {"restart, no arguments",
       Json::object(),
       {"/opt/orlavie/orlavie-desktop"},
       "/P /UPDATE /R /ARGS"},
      {"restart, the host's arguments escaped",
       {{"restartAfterInstall", true}},
       {"/opt/orlavie/orlavie-desktop", "--name=a b", "", R"(say "hi")", "/flag"},
       R"(/P /UPDATE /R /ARGS "--name=a b" "" "say \"hi\"" "/flag")"},
      {"no restart",
       {{"restartAfterInstall", false}},
       {"/opt/orlavie/orlavie-desktop", "--name=a b"},
       "/P /UPDATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir temp_root;
    effects_ = Effects{};
    auto update = found_update(service.url("/p"), package.signature);
    update.launch_arguments = c.launch_arguments;
    const auto rid = add(update);
    auto ctx = context(service);
    ctx.install_effects = [&] { return effects_.make(temp_root.path(), resources_); };
    ASSERT_TRUE(download_and_install_with(ctx, args(rid, c.call_args)));
    expect_download_events(events(), 4000, 4000, true);
    EXPECT_EQ(effects_.steps, (Strings{"release", "launch", "exit"}));
    // The release emptied the table, so neither the found update nor any installer bytes remain.
    EXPECT_EQ(resources_.size(), 0U);
    const auto folder = (fs::directory_iterator(temp_root.path()))->path();
    EXPECT_TRUE(std::regex_match(folder.filename().string(),
                                 std::regex("Orlavie-0\\.11\\.0-updater-[A-Za-z0-9]{6}")));
    // The installer is written into the updater folder as "<app name>-<version>-installer.exe".
    const auto installer = folder / "Orlavie-0.11.0-installer.exe";
    EXPECT_EQ(effects_.program, installer.string());
    EXPECT_EQ(effects_.parameters, c.parameters);
    EXPECT_EQ(read_file(installer), package.bytes);
  }
}

TEST_F(UpdateInstall, download_then_install_launches_from_the_installer_bytes_under_a_new_id) {
  const auto package = make_package(sized("MZ", 2500));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  // Both restart values for install, while the earlier download passes false, which does not
  // decide the later installation's parameters.
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart);
    effects_ = Effects{};
    const ScratchDir temp_root;
    auto ctx = context(service);
    ctx.install_effects = [&] { return effects_.make(temp_root.path(), resources_); };
    auto update = found_update(service.url("/p"), package.signature);
    update.launch_arguments.emplace_back("--tray");
    const auto rid = add(update);
    const auto held = download_with(ctx, args(rid, {{"restartAfterInstall", false}}));
    ASSERT_TRUE(held.has_value()) << held.error();
    expect_download_events(events(), 2500, 2500, true);
    // The bytes get a new id; the found update's id stays registered for the install call.
    EXPECT_NE(*held, rid);
    EXPECT_EQ(bytes_held(*held), package.bytes);
    // Downloading alone runs no installation effect and writes nothing to disk.
    EXPECT_TRUE(effects_.steps.empty());
    EXPECT_TRUE(tree(temp_root.path()).empty());

    ASSERT_TRUE(run_install_command(
        Json{{"updateRid", rid}, {"bytesRid", *held}, {"restartAfterInstall", restart}}, resources_,
        ctx));
    EXPECT_EQ(effects_.steps, (Strings{"release", "launch", "exit"}));
    const auto installer =
        (fs::directory_iterator(temp_root.path()))->path() / "Orlavie-0.11.0-installer.exe";
    EXPECT_EQ(effects_.program, installer.string());
    // "--tray" was added after the program path, so with restart it is the only argument after
    // /ARGS.
    EXPECT_EQ(effects_.parameters, restart ? "/P /UPDATE /R /ARGS --tray" : "/P /UPDATE");
    EXPECT_EQ(read_file(installer), package.bytes);
    EXPECT_EQ(resources_.size(), 0U);
  }
  // One download per loop pass; the install steps fetch nothing.
  EXPECT_EQ(service.requests().size(), 2U);  // install downloads nothing
}

TEST_F(UpdateInstall, install_refuses_ids_of_the_wrong_kind_and_verifies_the_bytes_again) {
  const auto package = make_package(sized("MZ", 100));
  // Same bytes, but the trusted comment names version 0.12.0, so it verifies only against a found
  // update announcing that version.
  const auto other = make_package(sized("MZ", 100), {.trusted_comment = "version:0.12.0"});
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  const auto rid = add_update(service, "/p", package);
  const auto bytes_rid = download(service, args(rid)).value();
  // Another found update of the same package whose signature names another version.
  const auto other_rid = add_update(service, "/p", other);
  const auto invalid = [](shell::ResourceId id) {
    return "The resource id " + std::to_string(id) + " is invalid.";
  };
  const struct {
    Json call;
    std::string error;
  } cases[] = {
      {{{"updateRid", rid}, {"bytesRid", rid}}, invalid(rid)},
      {{{"updateRid", bytes_rid}, {"bytesRid", bytes_rid}}, invalid(bytes_rid)},
      {{{"updateRid", bytes_rid}, {"bytesRid", rid}}, invalid(bytes_rid)},
      // The bytes are checked again, against the signature of the found update named.
      {{{"updateRid", other_rid}, {"bytesRid", bytes_rid}},
       "The update was signed for version 0.12.0 but the update endpoint announced version "
       "0.11.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
  };
  for (const auto& c : cases) {
    const auto installed = install(service, c.call);
    ASSERT_FALSE(installed.has_value()) << c.call;
    EXPECT_EQ(installed.error(), c.error);
  }
  EXPECT_TRUE(effects_.steps.empty());
  EXPECT_TRUE(tree(temp_root_.path()).empty());
  // The found update, its bytes and the other found update: a refused install consumes no id.
  EXPECT_EQ(resources_.size(), 3U);
}

TEST_F(UpdateInstall, an_install_that_fails_before_the_launch_can_be_repeated_with_the_same_ids) {
  // Neither entry qualifies: one is upper-case and the other is not at the top level, so no
  // installer is found.
  const auto archive =
      make_package(make_string(make_zip({{"SETUP.EXE", "upper case", std::nullopt},
                                         {"bin/setup.exe", "below the top", std::nullopt}})));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/zip", serve(archive)}}});
  const auto rid = add_update(service, "/zip", archive);
  const auto bytes_rid = download(service, args(rid)).value();
  const Json call = {{"updateRid", rid}, {"bytesRid", bytes_rid}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto installed = install(service, call);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "binary for the current target not found in the archive");
  }
  EXPECT_TRUE(effects_.steps.empty());
  EXPECT_EQ(resources_.size(), 2U);
  // The folder each attempt created was removed on its failure, so the temporary root is empty.
  EXPECT_EQ(tree(temp_root_.path()), Strings{});  // each folder went with its failure
}

TEST_F(UpdateInstall, a_failed_real_launch_reports_the_code_and_leaves_no_id_and_no_folder) {
  // "MZ" makes it an NSIS installer, which this system cannot run.
  const auto package = make_package(sized("MZ", 600));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  effects_.real_launch = true;
  // The platform's text for the failed launch is passed through unchanged as the command's error.
  const std::string not_runnable =
      "An attempt was made to load a program with an incorrect format. (os error 11)";

  const auto rid = add_update(service, "/p", package);
  const auto installed = download_and_install(service, args(rid));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), not_runnable);
  // The launch was tried and failed, so no exit was recorded.
  EXPECT_EQ(effects_.steps, (Strings{"release", "launch"}));
  EXPECT_EQ(tree(temp_root_.path()), Strings{});

  // Through download and install: after the failed launch neither id names anything.
  const auto second = add_update(service, "/p", package);
  const auto bytes_rid = download(service, args(second)).value();
  const Json call = {{"updateRid", second}, {"bytesRid", bytes_rid}};
  const auto first_try = install(service, call);
  ASSERT_FALSE(first_try.has_value());
  EXPECT_EQ(first_try.error(), not_runnable);
  // The release cleared the table before the failed launch, so both ids are gone.
  EXPECT_EQ(resources_.size(), 0U);
  const auto again = install(service, call);
  ASSERT_FALSE(again.has_value());
  // updateRid is read first, so the stale bytes id is reported only once the found update's id is
  // valid again.
  EXPECT_EQ(again.error(), "The resource id " + std::to_string(second) + " is invalid.");
  const auto bytes_again = install(
      service, {{"updateRid", add_update(service, "/p", package)}, {"bytesRid", bytes_rid}});
  ASSERT_FALSE(bytes_again.has_value());
  EXPECT_EQ(bytes_again.error(), "The resource id " + std::to_string(bytes_rid) + " is invalid.");
  EXPECT_EQ(tree(temp_root_.path()), Strings{});
}

TEST_F(UpdateInstall, an_msi_package_starts_msiexec_from_systemroot_or_the_search_path) {
  // The leading kMsiHeader bytes make the package be treated as an msi one and launched through
  // msiexec, not run directly.
  const auto package = make_package(kMsiHeader + sized("msi", 900));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  const struct {
    std::optional<std::string> system_root;
    bool restart;
    std::string program;
    std::string tail;  // after the package path
  } cases[] = {
      {std::nullopt, true, "msiexec.exe",
       R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--name=""a b"" """"")"},
      {R"(C:\Windows)", true, R"(C:\Windows\System32\msiexec.exe)",
       R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--name=""a b"" """"")"},
      {R"(C:\Windows)", false, R"(C:\Windows\System32\msiexec.exe)", " /passive /promptrestart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + (c.restart ? " restart" : ""));
    const ScratchDir temp_root;
    effects_ = Effects{};
    effects_.system_root = c.system_root;
    auto ctx = context(service);
    ctx.install_effects = [&] { return effects_.make(temp_root.path(), resources_); };
    auto update = found_update(service.url("/p"), package.signature);
    update.launch_arguments = {"/opt/orlavie/orlavie-desktop", "--name=a b", ""};
    const auto rid = add(update);
    ASSERT_TRUE(download_and_install_with(ctx, args(rid, {{"restartAfterInstall", c.restart}})));
    EXPECT_EQ(effects_.steps, (Strings{"release", "launch", "exit"}));
    const auto msi =
        (fs::directory_iterator(temp_root.path()))->path() / "Orlavie-0.11.0-installer.msi";
    EXPECT_EQ(read_file(msi), package.bytes);
    EXPECT_EQ(effects_.program, c.program);
    EXPECT_EQ(effects_.parameters, "/i \"" + msi.string() + "\"" + c.tail);
    // Drains this case's events so the channel is empty for the next one.
    events();
  }
}

TEST_F(UpdateInstall, a_real_launch_finds_msiexec_on_the_path_and_splits_its_parameters) {
  const auto package = make_package(kMsiHeader + sized("msi", 900));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/p", serve(package)}}});
  const ScratchDir bin;
  // The report is written next to the reporting script inside the scratch directory.
  const auto report = bin / "report";
  write_file(bin / "msiexec.exe", reporting_script(report), fs::perms(0755));
  // The missing first directory is passed over, and the reporting script under `bin` is found as
  // msiexec.exe before the system folders. ScopedEnv puts PATH back when the test ends.
  const ScopedEnv path("PATH", "/nonexistent:" + bin.path().string() + ":/usr/bin:/bin");
  effects_.real_launch = true;
  auto update = found_update(service.url("/p"), package.signature);
  update.launch_arguments = {"/opt/orlavie/orlavie-desktop", "--name=a b", ""};
  ASSERT_TRUE(download_and_install(service, args(add(update))));
  EXPECT_EQ(effects_.steps, (Strings{"release", "launch", "exit"}));
  // With no system root, the launch names msiexec.exe bare and leaves finding it to the search
  // path.
  EXPECT_EQ(effects_.program, "msiexec.exe");
  const auto msi = updater_folder() / "Orlavie-0.11.0-installer.msi";
  // The Windows rules read `""` inside quotes as one quote: msiexec's property parser sees
  // LAUNCHAPPARGS="--name=""a b"" """"" as the value --name="a b" "".
  EXPECT_EQ(wait_for_report(report), "[/i]\n[" + msi.string() +
                                         "]\n[/passive]\n[/promptrestart]\n[AUTOLAUNCHAPP=True]\n"
                                         "[LAUNCHAPPARGS=--name=\"a b\" \"\"]\nend\n");
}

TEST_F(UpdateInstall, an_archive_is_extracted_into_the_updater_folder_and_its_first_installer_run) {
  const ScratchDir bin;
  const auto report = bin / "report";
  // Both installers report; the msi one through a stand-in msiexec on the search path.
  write_file(bin / "msiexec.exe", reporting_script(report), fs::perms(0755));
  // Only top-level lower-case .exe or .msi entries count as installers. SETUP.EXE and
  // tools/inner.exe are extracted but never chosen.
  const auto archive = make_package(make_string(make_zip({
      {"readme.txt", "read me", std::nullopt},
      {"SETUP.EXE", "upper case", 0100755},
      {"tools/inner.exe", "below the top", 0100755},
      {"b-setup.exe", reporting_script(report), 0100644},
      {"a-setup.msi", kMsiHeader, 0100600},
      {"c-setup.exe", reporting_script(report), 0100644},
  })));
  const UpdateService service(UpdateServiceOptions{.routes = {{"/zip", serve(archive)}}});
  const ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // SYSTEMROOT is removed for the test, so msiexec is looked up on PATH.
  const ScopedEnv system_root("SYSTEMROOT", std::nullopt);
  effects_.real_launch = true;
  auto update = found_update(service.url("/zip"), archive.signature);
  update.launch_arguments = {"/opt/orlavie/orlavie-desktop", "--name=a b"};
  ASSERT_TRUE(download_and_install(service, args(add(update))));
  EXPECT_EQ(effects_.steps, (Strings{"release", "launch", "exit"}));

  const auto folder = updater_folder();
  EXPECT_EQ(tree(folder), (Strings{"SETUP.EXE", "a-setup.msi", "b-setup.exe", "c-setup.exe",
                                   "readme.txt", "tools", "tools/inner.exe"}));
  // Every extracted entry ends up executable by its owner, whatever mode the archive gave it,
  // including 0644 and 0600 and entries with none.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    EXPECT_NE(entry.status().permissions() & fs::perms::owner_exec, fs::perms::none)
        << entry.path();
  }
  EXPECT_EQ(read_file(folder / "readme.txt"), "read me");

  // The installer run is the first candidate in directory listing order, which is not fixed. The
  // test repeats the same walk to learn which one that is.
  std::string first;  // in the file system's own listing order
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // "SETUP.EXE" fails these lower-case suffix tests and "tools" is a folder, so only
    // a-setup.msi, b-setup.exe or c-setup.exe can be found here.
    if (name.ends_with(".exe") || name.ends_with(".msi")) {
      first = name;
      break;
    }
  }
  if (first.ends_with(".exe")) {
    EXPECT_EQ(effects_.program, (folder / first).string());
    // The b and c scripts were stored with mode 0644 and still ran, because extraction made them
    // executable.
    EXPECT_EQ(wait_for_report(report), "[/P]\n[/UPDATE]\n[/R]\n[/ARGS]\n[--name=a b]\nend\n");
  } else {
    EXPECT_EQ(effects_.program, "msiexec.exe");
    EXPECT_EQ(wait_for_report(report), "[/i]\n[" + (folder / first).string() +
                                           "]\n[/passive]\n[/promptrestart]\n[AUTOLAUNCHAPP=True]\n"
                                           "[LAUNCHAPPARGS=--name=\"a b\"]\nend\n");
  }
}

// --- Concurrency -------------------------------------------------------------------------------

TEST_F(UpdateDownload, two_downloads_run_side_by_side_on_their_own_copies) {
  const auto package = make_package(sized("MZ", 200 * 1024));
  // A chunked body with no length, so both Started messages carry null, and many Progress messages
  // interleave across the two threads.
  const UpdateService service(
      UpdateServiceOptions{.routes = {{"/p", serve(package, {{"chunk_size", 4096}})}}});
  auto update = found_update(service.url("/p"), package.signature);
  // Never sent, because each call passes its own headers, which replace the check's.
  update.request_headers = {{"x-check", "1"}};
  const auto rid = add(update);
  // Both threads share this context and the fixture's table and hub. Each has its own channel, 100
  // or 101, and its own x-download value.
  const auto ctx = context(service);
  std::expected<shell::ResourceId, std::string> held[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      held[i] = download_with(ctx, Json{{"rid", rid},
                                        {"onEvent", "__CHANNEL__:" + std::to_string(100 + i)},
                                        {"headers", pairs({{"x-download", std::to_string(i)}})}});
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(held[i].has_value()) << held[i].error();
    EXPECT_EQ(bytes_held(*held[i]), package.bytes);
    expect_download_events(events(100 + i), nullptr, package.bytes.size(), true);
  }
  // Each download registered its bytes under an id of its own.
  EXPECT_NE(*held[0], *held[1]);
  for (const auto& r : service.requests()) {
    for (const auto& h : r["headers"]) {
      if (h[0] == "x-download") seen.insert(h[1]);
      EXPECT_NE(h[0], "x-check");
    }
  }
  // Both values were sent, one per request, so each call kept its own headers.
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1"}));
  // Neither thread changed the registered found update's headers.
  EXPECT_EQ((*resources_.get<FoundUpdate>(rid))->request_headers, update.request_headers);
}

}  // namespace
}  // namespace orlavie::updater
