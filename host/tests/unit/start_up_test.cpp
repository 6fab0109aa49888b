// Start-up: the bridge script, the plugin list, reserved names, and the abnormal end of the real
// executable when its build fails.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "config/generated_context.hpp"
#include "lib.hpp"
#include "shell/application.hpp"
#include "shell/bridge_script.hpp"
#include "updater/settings.hpp"
#include "updater/updater_plugin.hpp"

namespace orlavie {
namespace {

// Counts occurrences of part. Each search restarts one past the last match, so matches may
// overlap: "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// A plugin that answers no call. Its tag tells apart two plugins with the same name, so a test can
// see which one the builder kept.
class Named final : public shell::Plugin {
 public:
  Named(std::string name, int tag) : name_(std::move(name)), tag_(tag) {}
  std::string_view name() const override { return name_; }
  bool handle(shell::Application&, shell::PluginCall&) override { return false; }
  int tag() const { return tag_; }

 private:
  std::string name_;
  int tag_;
};

// Two default builders must get different invoke keys. Each key appears once in its own script and
// never in the other's, and rendering leaves no placeholder behind.
TEST(BridgeScript, holds_the_key_of_its_run_exactly_once) {
  const auto a = shell::AppBuilder::with_defaults();
  const auto b = shell::AppBuilder::with_defaults();
  EXPECT_NE(a.invoke_key, b.invoke_key);
  EXPECT_EQ(count(a.bridge_script, a.invoke_key), 1U);
  EXPECT_EQ(count(b.bridge_script, b.invoke_key), 1U);
  EXPECT_EQ(count(b.bridge_script, a.invoke_key), 0U);
  for (const char* placeholder : {"__ORLAVIE_ARGS_ENCODER__", "__ORLAVIE_OS_NAME__",
                                  "__ORLAVIE_CHANNEL_FETCH__", "__ORLAVIE_INVOKE_KEY__"}) {
    EXPECT_EQ(a.bridge_script.find(placeholder), std::string::npos) << placeholder << " was left";
  }
}

TEST(BridgeScript, replaces_every_occurrence_with_a_json_string) {
  const std::string templ = "a=__ORLAVIE_OS_NAME__;b=__ORLAVIE_OS_NAME__;k=__ORLAVIE_INVOKE_KEY__;"
                            "c=__ORLAVIE_CHANNEL_FETCH__;e=__ORLAVIE_ARGS_ENCODER__";
  // The output shows the order of the four values: args encoder, OS name, channel fetch, invoke
  // key. Each is written as a JSON string, so the quote and the backslash come out escaped, and a
  // repeated placeholder is replaced at every place.
  const auto out = shell::render_bridge_script(templ, {"enc\"x", "os\\", "fetch", "KEY"});
  EXPECT_EQ(out, R"(a="os\\";b="os\\";k="KEY";c="fetch";e="enc\"x")");
}

TEST(PluginList, adding_a_name_again_replaces_it_at_the_end) {
  shell::AppBuilder builder;
  builder.add_plugin(std::make_unique<Named>("updater", 1));
  builder.add_plugin(std::make_unique<Named>("process", 2));
  // Adding "updater" again removes the first one and appends the new one, so each name appears
  // once and "process" moves to the front.
  builder.add_plugin(std::make_unique<Named>("updater", 3));
  ASSERT_EQ(builder.plugins.size(), 2U);
  EXPECT_EQ(builder.plugins[0]->name(), "process");
  EXPECT_EQ(builder.plugins[1]->name(), "updater");
  // Only Named plugins were added, so the downcast matches. Tag 3 shows that the later plugin
  // replaced the earlier one.
  EXPECT_EQ(static_cast<Named&>(*builder.plugins[1]).tag(), 3);
}

TEST(PluginList, reserved_names_are_refused_with_the_name) {
  for (const char* name : {"core", "shell"}) {
    auto built = shell::build_plugin(std::make_unique<Named>(name, 0));
    ASSERT_FALSE(built.has_value()) << name;
    // The error must quote the refused name in backticks, as in `core`.
    EXPECT_NE(built.error().find(std::string("`") + name + "`"), std::string::npos) << built.error();
  }
  EXPECT_TRUE(shell::build_plugin(std::make_unique<Named>("updater", 0)).has_value());
  EXPECT_TRUE(shell::build_plugin(std::make_unique<Named>("process", 0)).has_value());
}

// The expected text is a regular expression: [0-9]+ accepts any line number in lib.cpp. The test
// passes only if the call ends the process with that text on standard error.
TEST(PluginListDeathTest, a_reserved_name_ends_start_up_abnormally) {
  shell::AppBuilder builder;
  EXPECT_DEATH(add_plugin_or_abort(builder, std::make_unique<Named>("core", 0)),
               "fatal error on thread 'main' at host/src/lib.cpp:[0-9]+:\nvalid plugin: plugin name "
               "`core` is reserved");
}

TEST(Build, an_updater_refusing_its_settings_fails_the_build_with_its_text) {
  auto context = config::build_generated_context(assets::embedded_web_assets());
  // A plain http endpoint in the updater's settings must make its set-up fail with
  // kInsecureEndpointError.
  context.config.plugins["updater"]["endpoints"] = {"http://updates.example/x"};
  shell::AppBuilder builder = shell::AppBuilder::with_defaults();
  shell::Application app(std::move(builder), std::move(context), {"orlavie-desktop"});
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(updater::make_updater_plugin());
  auto result = app.set_up_plugins(std::move(plugins));
  ASSERT_FALSE(result.has_value());
  // The application puts "failed to set up plugin" and the plugin's name before the plugin's own
  // error text.
  EXPECT_EQ(result.error(), std::string("failed to set up plugin updater: ") +
                                updater::kInsecureEndpointError);
}

// The real executable, started where its event loop cannot be created (no display): the build
// error ends it abnormally with the start-up message on standard error and no window.
TEST(Executable, a_build_error_ends_the_process_with_the_start_up_message) {
  // Redirections act left to right: 2>&1 first points standard error at the pipe, then >/dev/null
  // drops standard output, so only standard error is read.
  const std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY " ORLAVIE_EXECUTABLE " 2>&1 >/dev/null";
  // With pclose as the deleter, the pipe is closed even when an assertion returns early. The
  // release below hands it to the explicit pclose, so the exit status is kept and the pipe is
  // closed once.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) output += buffer.data();
  const int status = pclose(pipe.release());
  // Killed by SIGABRT: seen directly, or as 128 + 6 when a shell stood in between.
  const bool aborted = (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
                       (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT);
  EXPECT_TRUE(aborted) << "status " << status << "\n" << output;
  EXPECT_NE(output.find("fatal error on thread 'main' at host/src/lib.cpp:"), std::string::npos) << output;
  // Both texts must be present: the fatal-error header and the start-up message that comes before
  // the build error.
  EXPECT_NE(output.find("erreur au démarrage de l'application Orlavie: "), std::string::npos) << output;
}

}  // namespace
}  // namespace orlavie
