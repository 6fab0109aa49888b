// Times "plugin:updater|check" from the call to its answer, through the real updater plugin of an
// application set up as start-up sets it up (no window): the worker, the network thread, a fresh
// connection, TLS, the GET, the manifest, the resource table and the page's answer.
//
//   update_check_bench --endpoint <url template> [--runs N] [--args <json>]
//
// Prints one line per call, "<milliseconds> ms", then the last answer. This build trusts the
// roots written to its fixed test-roots path (update_check_bench.py writes them).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "assets/embedded_table.hpp"
#include "config/generated_context.hpp"
#include "shell/application.hpp"
#include "updater/updater_plugin.hpp"

using namespace orlavie;

int main(int argc, char** argv) {
  std::string endpoint;
  std::string args = "{}";
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--endpoint") == 0) endpoint = argv[i + 1];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--args") == 0) args = argv[i + 1];
  }
  if (endpoint.empty()) {
    std::fprintf(stderr, "usage: update_check_bench --endpoint <url> [--runs N] [--args <json>]\n");
    return 2;
  }
  auto context = config::build_generated_context(assets::embedded_web_assets());
  context.config.plugins["updater"]["endpoints"] = nlohmann::json::array({endpoint});
  shell::Application app(shell::AppBuilder::with_defaults(), std::move(context),
                         {"orlavie-desktop"});
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(updater::make_updater_plugin());
  if (auto ok = app.set_up_plugins(std::move(plugins)); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  std::string last;
  for (int i = 0; i < runs; ++i) {
    std::promise<shell::InvokeResponse> answered;
    shell::PluginCall call{
        "check",
        shell::IpcCall{},
        shell::CallerLabels{"main", "main"},
        {},
        shell::Responder([&](shell::InvokeResponse r) { answered.set_value(std::move(r)); })};
    call.call.body = nlohmann::json::parse(args);
    const auto start = std::chrono::steady_clock::now();
    app.hand_to_plugin("updater", call);
    const auto response = answered.get_future().get();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f ms\n", took.count());
    const auto* text = std::get_if<shell::JsonText>(&response.value);
    last = (response.ok ? "answer: " : "error: ") +
           (text != nullptr ? text->text() : std::get<nlohmann::json>(response.value).dump());
  }
  std::printf("%s\n", last.c_str());
  return 0;
}
