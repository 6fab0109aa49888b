// The update road's commands at the same time, as the host runs them: one HTTP client whose
// network thread drives every transfer, and a small pool of workers that must never wait on the
// network. Transfers that wait on a silent service hold nothing the others need.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/update_road.hpp"
#include "support/update_service.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace orlavie::updater {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using CheckResult = std::expected<shell::JsonText, std::string>;

// Far longer than any of these steps takes; reaching it means a command never settled.
constexpr auto kSettles = 60s;

CheckContext context_for(const test::UpdateService& service, const std::string& prefix) {
  return test::check_context({service.url(prefix + "/{{target}}/{{arch}}/{{current_version}}")},
                             service.root_certificates());
}

// Starts a check and gives the future of its answer.
std::future<CheckResult> start_check(const Json& args, const CheckContext& context,
                                     shell::ResourceTable& table) {
  auto promise = std::make_shared<std::promise<CheckResult>>();
  auto future = promise->get_future();
  run_check_command(args, context, table, test::update_threads(),
                    [promise](CheckResult answer) { promise->set_value(std::move(answer)); });
  return future;
}

std::string error_of(std::future<CheckResult>& answer) {
  if (answer.wait_for(kSettles) != std::future_status::ready) return "<never settled>";
  const auto result = answer.get();
  return result ? "<an answer: " + result->text() + ">" : result.error();
}

// The kernel's view of this network namespace's IPv4 connections to `port`: for each, its timer
// kind (2: keepalive, 0: none) and the seconds until it fires.
struct Connection {
  int timer = 0;
  double seconds = 0;
};
std::vector<Connection> connections_to(int port) {
  std::vector<Connection> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    const auto colon = remote.find(':');
    if (state != "01" || colon == std::string::npos ||
        std::stoi(remote.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    // "tr:when", the time in clock ticks of 1/100 s.
    out.push_back({std::stoi(timer.substr(0, 2), nullptr, 16),
                   std::stol(timer.substr(3), nullptr, 16) / 100.0});
  }
  return out;
}

TEST(UpdateRoadConcurrency, silent_checks_hold_no_worker_and_a_time_limit_still_fires) {
  const Json manifest = Json::parse(R"({"version": "0.10.3", "platforms": {"linux-x86_64":
      {"url": "https://dl.example/o.deb", "signature": "s"}}})");
  std::optional<test::UpdateService> service(test::UpdateServiceOptions{
      .routes = {{"/u/linux/x86_64/0.10.2", {Json{{"json", manifest}}}},
                 {"/silent/linux/x86_64/0.10.2", {Json{{"hang", true}}}},
                 {"/limited/linux/x86_64/0.10.2", {Json{{"hang", true}}}}}});
  const auto context = context_for(*service, "/u");
  const auto silent = context_for(*service, "/silent");
  shell::ResourceTable table;

  // Many more silent checks than the test's four workers, none with a time limit, as the page's
  // own checks are made.
  constexpr int kSilent = 32;
  std::vector<std::future<CheckResult>> waiting;
  for (int i = 0; i < kSilent; ++i) waiting.push_back(start_check(Json::object(), silent, table));
  auto limited = start_check(Json{{"timeout", 1500}}, context_for(*service, "/limited"), table);

  constexpr int kChecks = 8;
  std::vector<std::future<CheckResult>> answers;
  for (int i = 0; i < kChecks; ++i) answers.push_back(start_check(Json::object(), context, table));
  std::set<shell::ResourceId> rids;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(kSettles), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    rids.insert(Json::parse(result->text())["rid"].get<shell::ResourceId>());
  }
  EXPECT_EQ(rids.size(), static_cast<std::size_t>(kChecks));
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kChecks));
  EXPECT_NE(error_of(limited).find("timed out after 1500 ms"), std::string::npos);

  // Every silent check still waits, on a connection the kernel probes once it has been idle for
  // a minute, so a service that is gone cannot hold it for good. (Until the service has read a
  // request, the request's bytes may still wait for their acknowledgement, and the connection
  // shows the retransmission timer instead.)
  for (auto& check : waiting) EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);
  const auto read_all = [&] {
    std::size_t silent_requests = 0;
    for (const auto& path : service->requested_paths()) {
      silent_requests += path.starts_with("/silent/") ? 1 : 0;
    }
    return silent_requests == kSilent;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + kSettles;
       !read_all() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  const auto probed = connections_to(service->port());
  EXPECT_EQ(probed.size(), static_cast<std::size_t>(kSilent));
  for (const auto& connection : probed) {
    EXPECT_EQ(connection.timer, 2);
    EXPECT_GT(connection.seconds, 30);
    EXPECT_LE(connection.seconds, 60);
  }

  // A service that goes away ends them all, each with the client's text.
  service.reset();
  for (auto& check : waiting) {
    EXPECT_NE(error_of(check).find("/silent/linux/x86_64/0.10.2 failed: "), std::string::npos);
  }
}

TEST(UpdateRoadConcurrency, a_download_stalled_mid_body_does_not_hold_back_a_check) {
  const Json manifest = Json::parse(R"({"version": "0.10.3", "platforms": {"linux-x86_64":
      {"url": "https://dl.example/o.deb", "signature": "s"}}})");
  std::optional<test::UpdateService> service(test::UpdateServiceOptions{
      .routes = {{"/u/linux/x86_64/0.10.2", {Json{{"json", manifest}}}},
                 {"/package", {Json{{"stall", std::string(3000, 'p')}, {"length", 100000}}}}}});
  shell::ResourceTable table;
  const auto rid = test::found_update_at(table, service->url("/package"));
  const auto commands = test::download_context(service->root_certificates());

  std::promise<void> first_event;
  shell::ChannelHub hub([&first_event, told = false](shell::DocumentKey, shell::ChannelId) mutable {
    if (!std::exchange(told, true)) first_event.set_value();
  });
  std::promise<std::expected<shell::ResourceId, std::string>> downloaded;
  run_download_command(
      Json{{"rid", rid}, {"onEvent", "__CHANNEL__:3"}}, table, commands, test::update_threads(),
      [&](std::expected<shell::ResourceId, std::string> held) {
        downloaded.set_value(std::move(held));
      },
      {hub, 1});
  ASSERT_EQ(first_event.get_future().wait_for(kSettles), std::future_status::ready);
  const auto events = Json::parse(hub.take(1, 3).text());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], (Json{{"event", "Started"}, {"data", {{"contentLength", 100000}}}}));

  auto answer = start_check(Json::object(), context_for(*service, "/u"), table);
  ASSERT_EQ(answer.wait_for(kSettles), std::future_status::ready);
  const auto result = answer.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(Json::parse(result->text())["version"], "0.10.3");

  auto download = downloaded.get_future();
  EXPECT_EQ(download.wait_for(0s), std::future_status::timeout);
  service.reset();
  ASSERT_EQ(download.wait_for(kSettles), std::future_status::ready);
  const auto held = download.get();
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().find("the answer's body ended early"), std::string::npos) << held.error();
}

}  // namespace
}  // namespace orlavie::updater
