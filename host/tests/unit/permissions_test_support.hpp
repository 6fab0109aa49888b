#pragma once
// A real application for the gate's tests: the generated context of this build, the shell's
// built-in plugins, and in place of "updater" and "process" two plugins that record the calls
// they are handed and answer them at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/embedded_table.hpp"
#include "config/generated_context.hpp"
#include "shell/app_builder.hpp"
#include "shell/application.hpp"
#include "shell/gate.hpp"

namespace orlavie::shell::testing {

struct RecordedCall {
  std::string plugin;
  std::string command;
  IpcCall call;
  CallerLabels caller;
  std::vector<CommandRule> rules;
};

// Answers every call with {"plugin": <name>, "command": <command>}.
class RecordingPlugin final : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<RecordedCall>& records)
      : name_(std::move(name)), records_(&records) {}
  std::string_view name() const override { return name_; }
  bool handle(Application& /*app*/, PluginCall& call) override {
    records_->push_back({name_, call.command, call.call, call.caller, call.rules});
    call.responder.resolve(forwarded(name_, call.command));
    return true;
  }
  static nlohmann::json forwarded(const std::string& plugin, const std::string& command) {
    return {{"plugin", plugin}, {"command", command}};
  }

 private:
  std::string name_;
  std::vector<RecordedCall>* records_;
};

class TestApp {
 public:
  TestApp()
      : app_(std::make_unique<Application>(
            AppBuilder::with_defaults(),
            config::build_generated_context(assets::embedded_web_assets()),
            std::vector<std::string>{"orlavie-desktop"})) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<RecordingPlugin>("updater", records_));
    plugins.push_back(std::make_unique<RecordingPlugin>("process", records_));
    const auto set_up = app_->set_up_plugins(std::move(plugins));
    EXPECT_TRUE(set_up.has_value());
  }

  Application& app() { return *app_; }
  const std::string& key() const { return app_->invoke_key(); }
  std::vector<RecordedCall>& records() { return records_; }

 private:
  std::vector<RecordedCall> records_;
  std::unique_ptr<Application> app_;
};

inline CallerLabels main_caller() {
  return CallerLabels{"main", "main"};
}

inline IpcCall make_call(std::string cmd, std::string url, std::string invoke_key,
                         InvokeBody body = nlohmann::json::object()) {
  return IpcCall{std::move(cmd), std::move(url), std::move(body), {}, std::move(invoke_key)};
}

// Passes one call through the gate; empty when the call was left unanswered.
inline std::optional<InvokeResponse> pass_gate(const Gate& gate, IpcCall call,
                                               const CallerLabels& caller = main_caller()) {
  auto answer = std::make_shared<std::optional<InvokeResponse>>();
  dispatch_ipc_message(gate, caller, std::move(call), Responder([answer](InvokeResponse response) {
                         *answer = std::move(response);
                       }));
  return *answer;
}

}  // namespace orlavie::shell::testing
