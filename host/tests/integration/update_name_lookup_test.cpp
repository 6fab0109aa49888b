// The update road on a network whose name server takes queries and never answers (a VPN that
// dropped, a captive portal, a dead office name server). This program's own getaddrinfo stands in
// for the system's, which libcurl's resolver threads call: it holds every lookup of one reserved
// name until the test lets it go, and passes every other name on. A transfer whose time limit runs
// out during such a lookup must end on time, and must not hold back the network thread that every
// other transfer of the road moves on.
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/update_road.hpp"
#include "support/update_service.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace {

constexpr const char* kSilentName = "silent-name-server.orlavie.test";

// The lookups of kSilentName under way, and whether the test has let them go. Never destroyed:
// a lookup still held when the program ends must find it.
struct HeldLookups {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
};

HeldLookups& held_lookups() {
  static auto* held = new HeldLookups;
  return *held;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && std::strcmp(node, kSilentName) == 0) {
    auto& held = held_lookups();
    std::unique_lock lock(held.mutex);
    ++held.waiting;
    held.changed.notify_all();
    // The system's resolver gives up after its time-outs and attempts; a minute bounds a test
    // that fails before it lets the lookups go.
    held.changed.wait_for(lock, std::chrono::minutes(1), [&] { return held.released; });
    --held.waiting;
    held.changed.notify_all();
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}

namespace orlavie::updater {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CheckResult = std::expected<shell::JsonText, std::string>;

// How late a time limit may settle its check here, where the tests may run under a sanitizer
// and beside other tests. A lookup that held the network thread would make it seconds.
constexpr auto kMargin = 1000ms;

// Holds the lookups of kSilentName for the length of a test, lets them go at its end, however it
// ends, and waits until they have returned, so that no resolver thread outlives the test.
struct HoldSilentLookups {
  HoldSilentLookups() {
    auto& held = held_lookups();
    const std::lock_guard lock(held.mutex);
    held.released = false;
  }
  HoldSilentLookups(const HoldSilentLookups&) = delete;
  HoldSilentLookups& operator=(const HoldSilentLookups&) = delete;
  ~HoldSilentLookups() {
    auto& held = held_lookups();
    std::unique_lock lock(held.mutex);
    held.released = true;
    held.changed.notify_all();
    held.changed.wait_for(lock, 10s, [&] { return held.waiting == 0; });
  }
};

int lookups_waiting() {
  auto& held = held_lookups();
  const std::lock_guard lock(held.mutex);
  return held.waiting;
}

// A check under way: when it started, and, once it settled, when and with what.
struct RunningCheck {
  Clock::time_point started;
  std::future<std::pair<Clock::time_point, CheckResult>> answer;

  // The check's error text and how long it took; "<never settled>" when it did not settle
  // within `wait`.
  std::pair<std::string, std::chrono::milliseconds> error_within(std::chrono::milliseconds wait) {
    if (answer.wait_until(started + wait) != std::future_status::ready) {
      return {"<never settled>", wait};
    }
    const auto [settled, result] = answer.get();
    return {result ? "<an answer: " + result->text() + ">" : result.error(),
            std::chrono::duration_cast<std::chrono::milliseconds>(settled - started)};
  }
};

RunningCheck start_check(const Json& args, const CheckContext& context,
                         shell::ResourceTable& table) {
  auto promise = std::make_shared<std::promise<std::pair<Clock::time_point, CheckResult>>>();
  RunningCheck check{Clock::now(), promise->get_future()};
  run_check_command(args, context, table, test::update_threads(), [promise](CheckResult answer) {
    promise->set_value({Clock::now(), std::move(answer)});
  });
  return check;
}

// The times at which a download's events reached its channel, as the network thread sent them.
class EventTimes {
 public:
  EventTimes() : hub_([this](shell::DocumentKey, shell::ChannelId id) { arrived(id); }) {}

  shell::ChannelHub& hub() { return hub_; }

  std::vector<Clock::time_point> times() {
    const std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  // Taking the events empties the queue, so the next one notifies again.
  void arrived(shell::ChannelId id) {
    (void)hub_.take(1, id);
    const std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
  }

  shell::ChannelHub hub_;
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

struct SilentLookupCase {
  const char* name;
  bool through_proxy;  // the proxy's name is looked up, not the service's

  friend void PrintTo(const SilentLookupCase& c, std::ostream* out) { *out << c.name; }
};

class UpdateNameLookup : public testing::TestWithParam<SilentLookupCase> {};

TEST_P(UpdateNameLookup, a_time_limit_that_runs_out_during_a_lookup_holds_back_no_other_transfer) {
  const auto& param = GetParam();
  const HoldSilentLookups hold;
  std::optional<test::UpdateService> service(test::UpdateServiceOptions{
      .routes = {{"/silent/linux/x86_64/0.10.2", {Json{{"hang", true}}}},
                 {"/package",
                  {Json{{"drip", std::string(1000, 'p')}, {"count", 1200}, {"every_ms", 50}}}}}});
  shell::ResourceTable table;

  // A download that runs all along, one piece of its body every 50 ms.
  const auto rid = test::found_update_at(table, service->url("/package"));
  const auto commands = test::download_context(service->root_certificates());
  // The download keeps its channel's hub for as long as it may send, also past a failed test.
  auto events = std::make_shared<EventTimes>();
  auto downloaded = std::make_shared<std::promise<std::expected<shell::ResourceId, std::string>>>();
  auto download = downloaded->get_future();
  run_download_command(
      Json{{"rid", rid}, {"onEvent", "__CHANNEL__:3"}}, table, commands, test::update_threads(),
      [events, downloaded](std::expected<shell::ResourceId, std::string> held) {
        downloaded->set_value(std::move(held));
      },
      {events->hub(), 1});
  for (const auto deadline = Clock::now() + 30s;
       events->times().size() < 3 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(events->times().size(), 3U) << "the download never got going";

  // A check with a short limit whose lookup never ends...
  const std::string silent_host = std::string("https://") + kSilentName + ":" +
                                  std::to_string(service->port()) +
                                  "/{{target}}/{{arch}}/{{current_version}}";
  const std::string silent_service =
      service->url("/silent/{{target}}/{{arch}}/{{current_version}}");
  Json short_limit{{"timeout", 500}};
  if (param.through_proxy) short_limit["proxy"] = std::string("http://") + kSilentName + ":3128";
  auto looking_up =
      start_check(short_limit,
                  test::check_context({param.through_proxy ? silent_service : silent_host},
                                      service->root_certificates()),
                  table);
  for (const auto deadline = Clock::now() + 10s;
       lookups_waiting() == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(lookups_waiting(), 0) << "the check never looked the name up";

  // ...and, a moment later, one whose service takes the request and never answers.
  std::this_thread::sleep_for(150ms);
  auto silent =
      start_check(Json{{"timeout", 1500}},
                  test::check_context({silent_service}, service->root_certificates()), table);

  const auto [lookup_error, lookup_took] = looking_up.error_within(500ms + 10s);
  const bool lookup_still_held = lookups_waiting() > 0;
  const auto [silent_error, silent_took] = silent.error_within(1500ms + 10s);
  const auto events_until = silent.started + silent_took;

  EXPECT_NE(lookup_error.find("failed: timed out after 500 ms"), std::string::npos) << lookup_error;
  EXPECT_LE(lookup_took, 500ms + kMargin) << lookup_error;
  EXPECT_TRUE(lookup_still_held) << "the check settled only once its lookup had returned";
  EXPECT_NE(silent_error.find("/silent/linux/x86_64/0.10.2 failed: timed out after 1500 ms"),
            std::string::npos)
      << silent_error;
  EXPECT_LE(silent_took, 1500ms + kMargin) << silent_error;

  // The download's events went on all the while, one every 50 ms or so.
  auto longest_gap = 0ms;
  auto previous = looking_up.started;
  for (const auto time : events->times()) {
    if (time < previous) continue;
    if (time > events_until) break;
    longest_gap = std::max(longest_gap,
                           std::chrono::duration_cast<std::chrono::milliseconds>(time - previous));
    previous = time;
  }
  longest_gap = std::max(
      longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(events_until - previous));
  EXPECT_LE(longest_gap, kMargin) << "the download sent no event for " << longest_gap.count()
                                  << " ms while the lookup was held";

  EXPECT_EQ(download.wait_for(0s), std::future_status::timeout);
  service.reset();
  ASSERT_EQ(download.wait_for(60s), std::future_status::ready);
  const auto held = download.get();
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().find("the answer's body ended early"), std::string::npos) << held.error();
}

INSTANTIATE_TEST_SUITE_P(SilentNameServer, UpdateNameLookup,
                         testing::Values(SilentLookupCase{"service_name", false},
                                         SilentLookupCase{"proxy_name", true}),
                         [](const testing::TestParamInfo<SilentLookupCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace orlavie::updater
