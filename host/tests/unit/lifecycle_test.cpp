// The order of the exit steps and the fallbacks when the loop cannot take an exit request; the
// restart and exit commands: their argument, their answers, and the two plugins that carry "exit".
#include "process/lifecycle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/embedded_table.hpp"
#include "config/generated_context.hpp"
#include "process/process_plugin.hpp"
#include "shell/app_builder.hpp"
#include "shell/application.hpp"

namespace orlavie::process {
namespace {

// Stands in for every side effect the lifecycle functions can take, recording one step name per
// call so a test can compare the exact order. post_succeeds decides whether the loop takes an exit
// request.
struct Recorder {
  std::vector<std::string> steps;
  bool post_succeeds = true;

  // Each lambda captures this, so the Recorder must outlive every LifecycleEffects it hands out.
  LifecycleEffects effects() {
    return LifecycleEffects{
        .notify_exit = [this] { steps.push_back("exit notification"); },
        .release_page_resources = [this] { steps.push_back("release"); },
        .post_exit_request =
            [this](int code) {
              // The step is recorded before the result is returned, so a refused post still shows
              // in the steps.
              steps.push_back("post " + std::to_string(code));
              return post_succeeds;
            },
        .relaunch = [this] { steps.push_back("relaunch"); },
        .terminate = [this](int code) { steps.push_back("terminate " + std::to_string(code)); },
    };
  }
};

using Steps = std::vector<std::string>;

// With the relaunch flag clear, the exit steps notify, release page resources, then terminate with
// the loop's code, here 3.
TEST(ExitSteps, run_in_order_and_end_with_the_loops_code) {
  Recorder r;
  std::atomic<bool> relaunch{false};
  run_exit_steps(r.effects(), relaunch, 3);
  EXPECT_EQ(r.steps, (Steps{"exit notification", "release", "terminate 3"}));
}

// With the flag set, relaunch replaces terminate as the last step, and no code appears in the
// steps.
TEST(ExitSteps, a_requested_restart_relaunches_instead_of_ending_with_the_code) {
  Recorder r;
  std::atomic<bool> relaunch{true};
  run_exit_steps(r.effects(), relaunch, relaunch_exit_code);
  EXPECT_EQ(r.steps, (Steps{"exit notification", "release", "relaunch"}));
}

TEST(Restart, sets_the_flag_before_posting_the_relaunch_code) {
  Recorder r;
  std::atomic<bool> relaunch{false};
  auto effects = r.effects();
  // Replaces the post so its recorded step shows whether the flag was already set; the expected "
  // flag set" proves restart_app stores the flag before it posts.
  effects.post_exit_request = [&](int code) {
    r.steps.push_back(std::string("post ") + std::to_string(code) + (relaunch ? " flag set" : ""));
    return true;
  };
  EXPECT_TRUE(restart_app(effects, relaunch));
  // 2147483647 is the largest signed 32-bit value, the code restart posts.
  EXPECT_EQ(r.steps, (Steps{"post 2147483647 flag set"}));
  EXPECT_TRUE(relaunch.load());
  // Set only by restart and never cleared: a second restart keeps it, and the loop relaunches once.
  EXPECT_TRUE(restart_app(effects, relaunch));
  EXPECT_TRUE(relaunch.load());
}

// A refused post makes restart_app return false and itself release and relaunch, with no exit
// notification before them.
TEST(Restart, when_the_request_cannot_be_posted_releases_then_relaunches_at_once) {
  Recorder r;
  r.post_succeeds = false;
  std::atomic<bool> relaunch{false};
  EXPECT_FALSE(restart_app(r.effects(), relaunch));
  EXPECT_EQ(r.steps, (Steps{"post 2147483647", "release", "relaunch"}));
}

TEST(ExitSteps, the_end_of_the_session_after_a_restart_request_still_relaunches) {
  // The restart's exit request is posted but not yet taken when SIGTERM arrives; the loop's
  // signal handler then runs the exit steps at once, with 0.
  Recorder r;
  // The flag stays set after restart_app, so running the exit steps with 0 still ends in relaunch:
  // the flag decides, not the code.
  std::atomic<bool> relaunch{false};
  ASSERT_TRUE(restart_app(r.effects(), relaunch));
  run_exit_steps(r.effects(), relaunch, 0);
  EXPECT_EQ(r.steps, (Steps{"post 2147483647", "exit notification", "release", "relaunch"}));
}

// exit_app posts its own code and returns true. On a refused post it releases, then terminates
// with that same code, -2 here, without any exit notification.
TEST(Exit, posts_its_code_or_releases_and_ends_with_it) {
  Recorder posted;
  EXPECT_TRUE(exit_app(posted.effects(), 7));
  EXPECT_EQ(posted.steps, (Steps{"post 7"}));

  Recorder refused;
  refused.post_succeeds = false;
  EXPECT_FALSE(exit_app(refused.effects(), -2));
  EXPECT_EQ(refused.steps, (Steps{"post -2", "release", "terminate -2"}));
}

// The exact refusal shared by the argument table, the command table and the two-plugin test.
constexpr const char* kInvalidCode =
    "invalid args `code` for command `exit`: expected a 32-bit integer";

TEST(ExitCommand, reads_code_as_a_signed_32_bit_integer) {
  using nlohmann::json;
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Accepted: both int32 bounds, zero, negatives, and extra members. Refused: one past either
  // bound, the largest unsigned 64-bit value, a fraction, text, a boolean, null, a missing member,
  // a non-object and raw bytes.
  const struct {
    const char* name;
    shell::InvokeBody body;
    std::optional<int> expected;
  } cases[] = {
      {"zero", json{{"code", 0}}, 0},
      {"negative", json{{"code", -2}}, -2},
      {"smallest", json::parse(R"({"code": -2147483648})"), kMin},
      {"largest", json::parse(R"({"code": 2147483647})"), kMax},
      {"other members are ignored", json{{"code", 5}, {"reason", "x"}}, 5},
      {"one above the largest", json::parse(R"({"code": 2147483648})"), std::nullopt},
      {"one below the smallest", json::parse(R"({"code": -2147483649})"), std::nullopt},
      // Read as a signed 64-bit value this would wrap round to -1.
      {"largest unsigned 64-bit", json::parse(R"({"code": 18446744073709551615})"), std::nullopt},
      {"fraction", json::parse(R"({"code": 1.5})"), std::nullopt},
      {"text", json{{"code", "3"}}, std::nullopt},
      {"boolean", json{{"code", true}}, std::nullopt},
      {"null", json{{"code", nullptr}}, std::nullopt},
      {"missing", json::object(), std::nullopt},
      {"not an object", json::array({3}), std::nullopt},
      {"raw bytes", shell::Bytes{3}, std::nullopt},
  };
  // For each case either the read value or the exact refusal text is checked, with the case name
  // attached to any failure.
  for (const auto& c : cases) {
    const auto code = exit_code_argument(c.body);
    if (c.expected) {
      ASSERT_TRUE(code.has_value()) << c.name;
      EXPECT_EQ(*code, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(code.has_value()) << c.name;
      EXPECT_EQ(code.error(), kInvalidCode) << c.name;
    }
  }
}

// A call of `command`, whose answer lands in `answer`.
shell::PluginCall plugin_call(std::string command, shell::InvokeBody body,
                              std::optional<shell::InvokeResponse>* answer) {
  // The responder writes into *answer, so the optional must outlive the call; a call that is never
  // answered leaves it empty.
  shell::PluginCall call;
  call.command = std::move(command);
  call.call.body = std::move(body);
  call.responder = shell::Responder([answer](shell::InvokeResponse r) { *answer = std::move(r); });
  return call;
}

// The post's result decides the answer. When the request is posted, the command answers null. When
// the process would end or relaunch at once, no answer is sent. A bad exit code answers the
// refusal as a JSON string and records no step.
TEST(ProcessCommands, answer_null_once_posted_and_never_when_the_process_ends_at_once) {
  using nlohmann::json;
  const std::optional<std::string> kNull = "null";
  const std::optional<std::string> kUnanswered;
  const Steps kRestartPosted{"post 2147483647"};
  const Steps kRelaunchedAtOnce{"post 2147483647", "release", "relaunch"};
  const Steps kEndedAtOnce{"post -2", "release", "terminate -2"};
  const struct {
    const char* name;
    const char* command;
    const char* args;
    bool post_succeeds;
    std::optional<std::string> answer;  // the answer's JSON text
    Steps steps;
  } cases[] = {
      {"restart posted", "restart", "{}", true, kNull, kRestartPosted},
      {"restart ignores arguments", "restart", R"({"code": "x"})", true, kNull, kRestartPosted},
      {"restart not posted", "restart", "{}", false, kUnanswered, kRelaunchedAtOnce},
      {"exit posted", "exit", R"({"code": 7})", true, kNull, {"post 7"}},
      {"exit not posted", "exit", R"({"code": -2})", false, kUnanswered, kEndedAtOnce},
      {"exit with a bad code", "exit", R"({"code": "7"})", true, json(kInvalidCode).dump(), {}},
  };
  // A fresh Recorder, flag and answer for every case, so no state carries over.
  for (const auto& c : cases) {
    Recorder r;
    r.post_succeeds = c.post_succeeds;
    std::atomic<bool> relaunch{false};
    std::optional<shell::InvokeResponse> answer;
    auto call = plugin_call(c.command, json::parse(c.args), &answer);
    if (std::string(c.command) == "restart") {
      run_restart_command(r.effects(), relaunch, call);
    } else {
      run_exit_command(r.effects(), call);
    }
    EXPECT_EQ(r.steps, c.steps) << c.name;
    // The flag ends set for every restart case, even one whose post fails, and stays clear for
    // every exit case, including a bad code.
    EXPECT_EQ(relaunch.load(), std::string(c.command) == "restart") << c.name;
    if (!c.answer) {
      EXPECT_FALSE(answer.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.name;
    // ok is true exactly when the expected answer is null; the refusal dumps to the quoted text.
    EXPECT_EQ(answer->ok, *c.answer == "null") << c.name;
    EXPECT_EQ(std::get<json>(answer->value).dump(), *c.answer) << c.name;
  }
}

// A real application with the real process plugin, as start-up builds it, but no event loop.
std::unique_ptr<shell::Application> application_without_a_loop() {
  // Built from the default builder, the context generated from the embedded web assets, and one
  // argument. Only the process plugin is set up, and that set-up must succeed.
  auto app = std::make_unique<shell::Application>(
      shell::AppBuilder::with_defaults(),
      config::build_generated_context(assets::embedded_web_assets()),
      std::vector<std::string>{"orlavie-desktop"});
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_process_plugin());
  EXPECT_TRUE(app->set_up_plugins(std::move(plugins)).has_value());
  return app;
}

TEST(ExitCommand, both_plugins_read_code_alike) {
  auto app = application_without_a_loop();
  // "exit" is sent under both plugin names; each must return true from hand_to_plugin and refuse
  // 1.5 with the same text.
  for (const char* plugin : {"process", "app"}) {
    std::optional<shell::InvokeResponse> answer;
    auto call = plugin_call("exit", nlohmann::json{{"code", 1.5}}, &answer);
    EXPECT_EQ(app->hand_to_plugin(plugin, call), std::optional<bool>(true)) << plugin;
    ASSERT_TRUE(answer.has_value()) << plugin;
    EXPECT_FALSE(answer->ok) << plugin;
    EXPECT_EQ(std::get<nlohmann::json>(answer->value), kInvalidCode) << plugin;
  }
}

// With no loop to take the exit request, "exit" of either plugin releases the page resources and
// ends the process with the call's code at once.
TEST(ExitCommandDeathTest, either_plugin_ends_the_process_with_the_code_when_no_loop_runs) {
  // The threadsafe style runs the death statement in a fresh run of the test binary, which is why
  // the application is built inside the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* plugin : {"process", "app"}) {
    // With no loop to take the request, exit releases and terminates with 7, and the child's exit
    // status must be exactly that.
    EXPECT_EXIT(
        {
          auto app = application_without_a_loop();
          std::optional<shell::InvokeResponse> answer;
          auto call = plugin_call("exit", nlohmann::json{{"code", 7}}, &answer);
          app->hand_to_plugin(plugin, call);
        },
        ::testing::ExitedWithCode(7), "")
        << plugin;
  }
}

}  // namespace
}  // namespace orlavie::process
