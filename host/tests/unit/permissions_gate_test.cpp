// The gate: origin test, invoke key, permission tables and plugin lookup, in that order, with the
// exact refusal texts, over the real tables and a real application.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "permissions_test_support.hpp"
#include "shell/bridge_script.hpp"
#include "shell/capabilities.hpp"
#include "shell/channel.hpp"

namespace orlavie::shell {
namespace {

using testing::make_call;
using testing::pass_gate;
using testing::RecordingPlugin;
using testing::TestApp;

// One page the tables treat as local and one they treat as remote, used throughout the file.
constexpr const char* kLocalPage = "orlavie://localhost/index.html";
constexpr const char* kAgencyPage = "https://api.orlavie.com/embedded/page";

// A URL is local only with scheme orlavie and host exactly localhost, either in any letter case;
// port, path, query and fragment do not matter. Userinfo, another host, an IP address, http or
// https loopback, and text that is not a URL all make it remote.
TEST(OriginTest, only_the_local_scheme_on_localhost_is_local) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"orlavie://localhost/index.html", true},
      {"orlavie://localhost", true},
      {"orlavie://localhost:8080/other/page?q=1#top", true},
      {"ORLAVIE://LocalHost/index.html", true},
      // A real loopback server is not the embedded application.
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"http://localhost:5173/", false},
      {"https://orlavie.localhost/index.html", false},
      {"http://orlavie.localhost/index.html", false},
      {"orlavie://localhost.example.com/", false},
      {"orlavie://127.0.0.1/", false},
      {"orlavie://other/", false},
      {"ipc://localhost/plugin%3Aupdater%7Ccheck", false},
      {"https://api.orlavie.com/embedded/page", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"orlavie://user@localhost/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto context = origin_context(c.url);
    EXPECT_EQ(context.kind == CallContext::Kind::Local, c.local) << c.url;
    // A remote context keeps the URL exactly as given, empty text included.
    if (!c.local) {
      EXPECT_EQ(context.url, c.url);
    }
  }
}

// Forwarded: the recording plugin ran. Refused: an error answer came back. Answered: a success
// that no recording plugin produced. NoAnswer: the gate returned nothing at all.
enum class Expect { Forwarded, Refused, Answered, NoAnswer };

// key is the command string as sent and page is the caller's URL; when right_invoke_key is false
// the test corrupts the run's key.
struct GateCase {
  const char* scenario;
  std::string key;
  std::string page;
  bool right_invoke_key;
  Expect expect;
  // Forwarded: the plugin and command the recorder saw. Refused: the text. Answered: the JSON.
  std::string detail;
  // detail2 holds the command name and is read only for Forwarded; args defaults to an empty
  // object.
  std::string detail2 = {};
  nlohmann::json args = nlohmann::json::object();
};

std::vector<GateCase> gate_cases() {
  // Sent as the channel-data fetch's id argument; the expected answer for it is an empty list.
  const ChannelId channel = 3'000'000'001U;
  // Command strings match exactly, so letter case, spaces and extra segments all refuse. The
  // tables are consulted before plugin lookup, so an unknown plugin gets the ACL text. A bare
  // command from the local page reaches the application and gets "not found", but from a remote
  // page gets the ACL text. The channel-data fetch passes without a grant from any origin. A wrong
  // key on any command gives no answer at all.
  return {
      {"check from the local page is handed to the updater", "plugin:updater|check", kLocalPage,
       true, Expect::Forwarded, "updater", "check"},
      {"download_and_install passes", "plugin:updater|download_and_install", kLocalPage, true,
       Expect::Forwarded, "updater", "download_and_install"},
      {"restart passes", "plugin:process|restart", kLocalPage, true, Expect::Forwarded, "process",
       "restart"},
      {"exit of the process plugin is not granted", "plugin:process|exit", kLocalPage, true,
       Expect::Refused, "Command plugin:process|exit not allowed by ACL"},
      {"a local page on another port and path counts as local", "plugin:updater|check",
       "orlavie://localhost:1430/settings/page?tab=2#x", true, Expect::Forwarded, "updater",
       "check"},
      {"check from the agency's server is refused", "plugin:updater|check", kAgencyPage, true,
       Expect::Refused, "Command plugin:updater|check not allowed by ACL"},
      {"a loopback http page on localhost is remote", "plugin:updater|check",
       "http://localhost/index.html", true, Expect::Refused,
       "Command plugin:updater|check not allowed by ACL"},
      {"an https page on a localhost subdomain is remote", "plugin:updater|check",
       "https://orlavie.localhost/index.html", true, Expect::Refused,
       "Command plugin:updater|check not allowed by ACL"},
      {"a page address that cannot be read is remote", "plugin:updater|check", "::", true,
       Expect::Refused, "Command plugin:updater|check not allowed by ACL"},
      {"a command letter in another case", "plugin:updater|Check", kLocalPage, true,
       Expect::Refused, "Command plugin:updater|Check not allowed by ACL"},
      {"a plugin letter in another case", "plugin:Updater|check", kLocalPage, true, Expect::Refused,
       "Command plugin:Updater|check not allowed by ACL"},
      {"a trailing space", "plugin:updater|check ", kLocalPage, true, Expect::Refused,
       "Command plugin:updater|check  not allowed by ACL"},
      {"a space after the bar", "plugin:updater| check", kLocalPage, true, Expect::Refused,
       "Command plugin:updater| check not allowed by ACL"},
      {"a third segment", "plugin:updater|check|again", kLocalPage, true, Expect::Refused,
       "Command plugin:updater|check|again not allowed by ACL"},
      {"a plugin that does not exist meets the tables first", "plugin:nosuch|check", kLocalPage,
       true, Expect::Refused, "Command plugin:nosuch|check not allowed by ACL"},
      {"the prefix alone", "plugin:", kLocalPage, true, Expect::Refused,
       "Command plugin: not allowed by ACL"},
      {"a plugin name without a bar", "plugin:updater", kLocalPage, true, Expect::Refused,
       "Command plugin:updater not allowed by ACL"},
      {"a bare application command from the local page", "check", kLocalPage, true, Expect::Refused,
       "Command check not found"},
      {"a bare application command from a remote page", "check", kAgencyPage, true, Expect::Refused,
       "Command check not allowed by ACL"},
      {"a granted tray command finds no tray plugin", "plugin:tray|new", kLocalPage, true,
       Expect::Refused, "plugin tray not found"},
      {"the drag-region command is refused", "plugin:window|start_dragging", kLocalPage, true,
       Expect::Refused, "Command plugin:window|start_dragging not allowed by ACL"},
      {"toggling maximisation passes the gate; the window plugin has no such command",
       "plugin:window|internal_toggle_maximize", kLocalPage, true, Expect::Refused,
       "Command internal_toggle_maximize not found"},
      {"a granted resource command from a remote page", "plugin:resources|close", kAgencyPage, true,
       Expect::Refused, "Command plugin:resources|close not allowed by ACL"},
      {"the channel-data fetch needs no grant",
       std::string(kChannelFetchCommand),
       kLocalPage,
       true,
       Expect::Answered,
       "[]",
       {},
       {{"id", channel}}},
      {"the channel-data fetch needs no grant from a remote page either",
       std::string(kChannelFetchCommand),
       kAgencyPage,
       true,
       Expect::Answered,
       "[]",
       {},
       {{"id", channel}}},
      {"another command of the channel plugin is not granted", "plugin:__CHANNEL__|other",
       kLocalPage, true, Expect::Refused, "Command plugin:__CHANNEL__|other not allowed by ACL"},
      {"a wrong key on a granted command", "plugin:updater|check", kLocalPage, false,
       Expect::NoAnswer, ""},
      {"a wrong key on a refused command", "plugin:process|exit", kLocalPage, false,
       Expect::NoAnswer, ""},
      {"a wrong key on an application command", "check", kLocalPage, false, Expect::NoAnswer, ""},
      {"a wrong key from a remote page", "plugin:updater|check", kAgencyPage, false,
       Expect::NoAnswer, ""},
      {"a wrong key on the channel-data fetch",
       std::string(kChannelFetchCommand),
       kLocalPage,
       false,
       Expect::NoAnswer,
       "",
       {},
       {{"id", channel}}},
  };
}

TEST(Gate, every_edge_case_gets_its_answer) {
  TestApp test;
  const Gate gate = application_gate(test.app());
  for (const auto& c : gate_cases()) {
    SCOPED_TRACE(c.scenario);
    test.records().clear();
    std::string invoke_key = test.key();
    // Changes the last character so the key always differs in one place: 'a' becomes 'b', and
    // anything else becomes 'a'.
    if (!c.right_invoke_key) invoke_key.back() = invoke_key.back() == 'a' ? 'b' : 'a';

    ::testing::internal::CaptureStderr();
    const auto answer = pass_gate(gate, make_call(c.key, c.page, invoke_key, c.args));
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    // A stderr line is written exactly when the key is wrong, and for no other outcome.
    EXPECT_EQ(stderr_text.empty(), c.right_invoke_key) << stderr_text;

    switch (c.expect) {
      case Expect::Forwarded:
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok);
        // The answer must equal what RecordingPlugin::forwarded builds from the plugin and command
        // names, and exactly one record must hold the command and page as sent.
        EXPECT_EQ(std::get<nlohmann::json>(answer->value),
                  RecordingPlugin::forwarded(c.detail, c.detail2));
        ASSERT_EQ(test.records().size(), 1U);
        EXPECT_EQ(test.records()[0].call.cmd, c.key);
        EXPECT_EQ(test.records()[0].call.url, c.page);
        break;
      case Expect::Refused:
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->ok);
        // The page receives the bare text: the error value is a JSON string.
        EXPECT_EQ(std::get<nlohmann::json>(answer->value), nlohmann::json(c.detail));
        EXPECT_TRUE(test.records().empty());
        break;
      case Expect::Answered:
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok);
        {
          // Answers written in advance (the channel's queue) are compared as values.
          const auto* text = std::get_if<JsonText>(&answer->value);
          EXPECT_EQ(text != nullptr ? nlohmann::json::parse(text->text())
                                    : std::get<nlohmann::json>(answer->value),
                    nlohmann::json::parse(c.detail));
        }
        break;
      case Expect::NoAnswer:
        EXPECT_FALSE(answer.has_value());
        EXPECT_TRUE(test.records().empty());
        break;
    }
  }
}

// The plugin receives the plugin and command split from the key, the main/main caller labels, the
// body and headers unchanged, and exactly one admitting rule: the local context with window
// pattern "main".
TEST(Gate, the_plugin_receives_the_admitting_rule_and_the_call_as_sent) {
  TestApp test;
  IpcCall call =
      make_call("plugin:updater|check", kLocalPage, test.key(), nlohmann::json{{"a", 1}});
  call.headers = {{"X-Option", "1"}};
  ASSERT_TRUE(pass_gate(application_gate(test.app()), call).has_value());

  ASSERT_EQ(test.records().size(), 1U);
  const auto& record = test.records()[0];
  EXPECT_EQ(record.plugin, "updater");
  EXPECT_EQ(record.command, "check");
  EXPECT_EQ(record.caller.window, "main");
  EXPECT_EQ(record.caller.webview, "main");
  EXPECT_EQ(std::get<nlohmann::json>(record.call.body), (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(record.call.headers, call.headers);
  ASSERT_EQ(record.rules.size(), 1U);
  EXPECT_EQ(record.rules[0].context.kind, RuleContext::Kind::Local);
  EXPECT_EQ(record.rules[0].window_patterns, std::vector<std::string>{"main"});
}

TEST(Gate, a_wrong_invoke_key_writes_one_line_naming_the_field_and_both_keys) {
  TestApp test;
  const Gate gate = application_gate(test.app());
  struct Case {
    const char* scenario;
    std::string received;
    std::string shown;
  };
  // The received key is printed as a JSON string, so a newline or quote in it is escaped and the
  // log stays one line; an empty key shows as "".
  const Case cases[] = {
      {"one character differs", "0123456789abcdefghiX", "\"0123456789abcdefghiX\""},
      {"no key at all", "", "\"\""},
      {"a key that would break the line", "evil\nkey\"", "\"evil\\nkey\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ::testing::internal::CaptureStderr();
    const auto answer = pass_gate(gate, make_call("plugin:updater|check", kLocalPage, c.received));
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(line, "Orlavie-Invoke-Key mismatch: expected \"" + test.key() + "\", received " +
                        c.shown + "\n");
  }
}

// The gate over a hand-made context, to see what it consults and in which order.
struct CountingGate {
  // Uses the real tables but counts each read. The plugin and application handlers answer at once
  // with fixed strings, so a test can tell which path ran.
  CommandAccessTable table = build_command_access_table();
  int table_reads = 0;
  int plugin_calls = 0;
  int app_calls = 0;

  // Built from the expected key, a table reader, a plugin hand-off and an application handler, in
  // that order.
  Gate gate() {
    return Gate{
        "right-key",
        [this](const std::function<void(const CommandAccessTable&)>& read) {
          ++table_reads;
          read(table);
        },
        [this](std::string_view, PluginCall& call) -> std::optional<bool> {
          ++plugin_calls;
          call.responder.resolve(nlohmann::json("handled"));
          return true;
        },
        [this](IpcCall&, Responder& responder) {
          ++app_calls;
          responder.resolve(nlohmann::json("app"));
          return true;
        },
    };
  }
};

// A wrong key stops the gate before any count moves, for both a plugin command and a bare command;
// stderr is captured only to keep the output quiet.
TEST(Gate, a_wrong_key_stops_before_the_tables_and_the_plugins) {
  CountingGate counting;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(pass_gate(counting.gate(), make_call("plugin:updater|check", kLocalPage, "wrong")));
  EXPECT_FALSE(pass_gate(counting.gate(), make_call("check", kLocalPage, "wrong")));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(counting.table_reads, 0);
  EXPECT_EQ(counting.plugin_calls, 0);
  EXPECT_EQ(counting.app_calls, 0);
}

TEST(Gate, the_window_label_decides_for_a_granted_key) {
  struct Case {
    CallerLabels caller;
    bool admitted;
  };
  // Only the second label matters and must equal "main" exactly. The table is read once per call,
  // and a refused caller still gets an answer, with ok false, without reaching the plugin.
  const Case cases[] = {
      {{"main", "main"}, true},   {{"other", "main"}, true},  // the rule names the window only
      {{"main", "other"}, false}, {{"main", "Main"}, false}, {{"main", "main "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.webview + "/" + c.caller.window);
    CountingGate counting;
    const auto answer = pass_gate(
        counting.gate(), make_call("plugin:updater|check", kLocalPage, "right-key"), c.caller);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.admitted);
    EXPECT_EQ(counting.plugin_calls, c.admitted ? 1 : 0);
    EXPECT_EQ(counting.table_reads, 1);
  }
}

// A bare command from the local page reaches the application handler; from a remote page it gets
// the ACL text, and the handler count stays at 1.
TEST(Gate, an_application_command_reaches_the_handler_only_from_the_local_origin) {
  CountingGate counting;
  const auto local = pass_gate(counting.gate(), make_call("version", kLocalPage, "right-key"));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(std::get<nlohmann::json>(local->value), "app");
  const auto remote = pass_gate(counting.gate(), make_call("version", kAgencyPage, "right-key"));
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(std::get<nlohmann::json>(remote->value), "Command version not allowed by ACL");
  EXPECT_EQ(counting.app_calls, 1);
}

// resolve_command_access over small tables that hold what this build's tables do not: denied
// rules, web-view patterns, remote rules.
TEST(ResolveCommandAccess, applies_denials_patterns_and_contexts) {
  // A local-context rule with the given window and web-view patterns and no scope id.
  const auto local_rule = [](std::vector<std::string> windows, std::vector<std::string> webviews) {
    return CommandRule{{RuleContext::Kind::Local, {}}, std::move(windows), std::move(webviews), {}};
  };
  // A rule for one exact remote URL and window "main", with scope id 7, which the last check reads
  // back.
  const CommandRule remote_rule{
      {RuleContext::Kind::Remote, "https://agency.example/app"}, {"main"}, {}, 7};
  // "a" grants the local main window. "b" grants by web-view pattern or by the remote URL. "c"
  // adds a denial for another context, "d" a local denial whose patterns match no one, and "e" has
  // no entry.
  CommandAccessTable table;
  table.granted["a"] = {local_rule({"main"}, {})};
  table.granted["b"] = {local_rule({"other"}, {"main"}), remote_rule};
  table.granted["c"] = {local_rule({"main"}, {})};
  table.denied["c"] = {
      CommandRule{{RuleContext::Kind::Remote, "https://x.example/"}, {"zzz"}, {}, {}}};
  table.granted["d"] = {local_rule({"main"}, {})};
  table.denied["d"] = {local_rule({"nobody"}, {})};

  const CallContext local{CallContext::Kind::Local, {}};
  const CallContext agency{CallContext::Kind::Remote, "https://agency.example/app"};
  const CallContext elsewhere{CallContext::Kind::Remote, "https://elsewhere.example/"};
  struct Case {
    const char* scenario;
    const char* key;
    const CallContext* context;
    const char* webview;
    std::size_t admitting;  // 0: nothing
  };
  // admitting counts the rules returned. A denial whose context matches refuses whatever its
  // patterns, as with "d"; one for another context leaves the grant, as with "c".
  const Case cases[] = {
      {"window pattern", "a", &local, "main", 1},
      {"a remote page never matches a local rule", "a", &agency, "main", 0},
      {"web-view pattern when the window does not match", "b", &local, "main", 1},
      {"neither pattern", "b", &local, "side", 0},
      {"a remote rule for its own address", "b", &agency, "side", 1},
      {"a remote rule for another address", "b", &elsewhere, "side", 0},
      {"a denial of another context leaves the grant", "c", &local, "main", 1},
      {"a denial whose context matches refuses whatever its patterns", "d", &local, "main", 0},
      {"no entry", "e", &local, "main", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The window label is always "main"; only the web-view label and the context vary.
    const auto rules = resolve_command_access(table, c.key, "main", c.webview, *c.context);
    EXPECT_EQ(rules ? rules->size() : 0U, c.admitting);
  }
  // The copies handed on are the rules themselves.
  const auto remote = resolve_command_access(table, "b", "main", "side", agency);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->front().scope_id, 7U);
}

}  // namespace
}  // namespace orlavie::shell
