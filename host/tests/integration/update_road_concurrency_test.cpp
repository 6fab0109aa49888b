// The update road's commands at the same time, as the host runs them: one HTTP client whose
// network thread drives every transfer, and a small pool of workers that must never wait on the
// network. Transfers that wait on a silent service hold nothing the others need, and
// installations asked for at once start one installer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/update_road.hpp"
#include "support/update_service.hpp"
#include "update_test_support.hpp"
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

// The launches of one round's installations, in order, with the code each returned: the first
// returns `first_code`, every later one starts its installer.
struct Launches {
  explicit Launches(int first) : first_code(first) {}
  const int first_code;
  std::mutex mutex;
  std::vector<int> codes;

  int launch() {
    const std::lock_guard lock(mutex);
    codes.push_back(codes.empty() ? first_code : 42);
    return codes.back();
  }
};

TEST(UpdateRoadConcurrency,
     installations_at_once_start_one_installer_and_a_failed_launch_lets_the_next_try) {
  const auto package = update_test::make_package("MZ" + std::string(4096, 'i'));
  const test::UpdateService service(test::UpdateServiceOptions{
      .routes = {{"/package", {Json{{"file", package.path.string()}}}}}});
  shell::ChannelHub hub([](shell::DocumentKey, shell::ChannelId) {});
  const std::string installed = "<installed>";
  const std::string cannot_find = "The system cannot find the file specified. (os error 2)";
  enum class Call { DownloadAndInstall, Install };
  using enum Call;
  const struct {
    const char* name;
    std::array<Call, 2> calls;
    int first_launch;  // the first launch's code; every later one starts
    std::vector<int> launches;
    std::multiset<std::string> answers;
    std::size_t folders;  // in the temporary folder afterwards
  } cases[] = {
      {"a double download_and_install",
       {DownloadAndInstall, DownloadAndInstall},
       42,
       {42},
       {installed, std::string(kInstallerStartedAlready)},
       1},
      {"two installs of one download",
       {Install, Install},
       42,
       {42},
       {installed, std::string(kInstallerStartedAlready)},
       1},
      {"download_and_install beside an install",
       {DownloadAndInstall, Install},
       42,
       {42},
       {installed, std::string(kInstallerStartedAlready)},
       1},
      // Each has its own copy of the update and its own bytes: after a failed launch the other
      // still installs.
      {"a double download_and_install whose first launch fails",
       {DownloadAndInstall, DownloadAndInstall},
       2,
       {2, 42},
       {cannot_find, installed},
       1},
      // The failed launch released the ids that both calls name.
      {"two installs whose first launch fails",
       {Install, Install},
       2,
       {2},
       {cannot_find, "<the update's id is invalid>"},
       0},
  };
  constexpr int kRounds = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      const update_test::ScratchDir temp_root;
      shell::ResourceTable table;
      FoundUpdate found;
      found.version = "0.11.0";
      found.download_url = shell::parse_url(service.url("/package")).value();
      found.signature = package.signature;
      found.app_name = "Orlavie";
      found.pubkey = update_test::signing().a.pubkey;
      found.launch_arguments = {"/opt/orlavie/orlavie-desktop"};
      const auto rid = table.add(std::make_shared<FoundUpdate>(found));
      Launches launches(c.first_launch);
      auto context = test::download_context(service.root_certificates());
      context.install_effects = [&] {
        return InstallEffects{
            .temp_root = temp_root.path(),
            .system_root = std::nullopt,
            .seed = [] { return std::uint64_t{7}; },
            .release_page_resources = [&] { table.clear(); },
            .launch = [&](const std::string&, const std::string&) { return launches.launch(); },
            .exit_process = [] {},  // the test's process goes on
        };
      };
      const Json download_args = {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}};
      std::optional<shell::ResourceId> bytes_rid;
      if (std::ranges::find(c.calls, Install) != c.calls.end()) {
        bytes_rid = test::settled<std::expected<shell::ResourceId, std::string>>([&](auto done) {
                      run_download_command(download_args, table, context, test::update_threads(),
                                           done, {hub, 1});
                    }).value();
      }

      // Both calls start together: "install" runs on a thread of its own, as on a worker.
      using Installed = std::expected<void, std::string>;
      std::vector<std::future<Installed>> answers;
      std::latch start(2);
      std::vector<std::thread> installs;
      for (const Call call : c.calls) {
        auto answer = std::make_shared<std::promise<Installed>>();
        answers.push_back(answer->get_future());
        if (call == DownloadAndInstall) {
          run_download_and_install_command(
              download_args, table, context, test::update_threads(),
              [answer](Installed outcome) { answer->set_value(std::move(outcome)); }, {hub, 1});
          start.count_down();
        } else {
          installs.emplace_back([&, answer] {
            start.arrive_and_wait();
            answer->set_value(run_install_command(
                Json{{"updateRid", rid}, {"bytesRid", *bytes_rid}}, table, context));
          });
        }
      }
      const auto invalid_update = "The resource id " + std::to_string(rid) + " is invalid.";
      std::multiset<std::string> answered;
      for (auto& answer : answers) {
        if (answer.wait_for(kSettles) != std::future_status::ready) {
          answered.insert("<never settled>");
          continue;
        }
        const auto outcome = answer.get();
        answered.insert(outcome                             ? installed
                        : outcome.error() == invalid_update ? "<the update's id is invalid>"
                                                            : outcome.error());
      }
      for (auto& t : installs) t.join();
      EXPECT_EQ(launches.codes, c.launches) << "round " << round;
      EXPECT_EQ(answered, c.answers) << "round " << round;
      // Each folder that stays holds its installer.
      EXPECT_EQ(update_test::tree(temp_root.path()).size(), c.folders * 2) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace orlavie::updater
