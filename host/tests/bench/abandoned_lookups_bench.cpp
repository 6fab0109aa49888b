// What a name lookup costs once its transfer has ended without it: N update checks at once, each
// with a short time limit, against a host name that the system's resolver cannot resolve because
// its name server never answers (abandoned_lookups_bench.py makes that name server). Each check
// ends at its limit; its lookup goes on, on a thread of libcurl's, until the resolver gives up.
// Prints how late the checks settled, then the threads, open descriptors and resident memory the
// abandoned lookups hold and how long they live. Not a test: figures, not assertions.
//
//   abandoned_lookups_bench [--checks N] [--timeout-ms T] [--name HOST]
//                           (defaults 200, 200, silent-name-server.orlavie.test)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_level.hpp"
#include "shell/resource_table.hpp"
#include "support/update_road.hpp"
#include "support/update_service.hpp"
#include "updater/check.hpp"

namespace {

using namespace orlavie;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t checks = 200;
  long timeout_ms = 200;
  std::string name = "silent-name-server.orlavie.test";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--checks") == 0) checks = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--timeout-ms") == 0) timeout_ms = std::stol(argv[i + 1]);
    if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
  }
  const auto threads = test::update_threads();
  shell::ResourceTable table;

  // One check that ends at once starts the network thread and the workers.
  const auto refused = test::check_context(
      {"https://127.0.0.1:" + std::to_string(test::closed_port()) + "/{{current_version}}"}, "");
  std::promise<void> first;
  updater::run_check_command(Json::object(), refused, table, threads,
                             [&](auto) { first.set_value(); });
  first.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bench::Level before = bench::level();

  const auto unresolvable =
      test::check_context({"https://" + name + "/{{target}}/{{arch}}/{{current_version}}"}, "");
  std::mutex mutex;
  std::vector<double> took;  // under `mutex`
  std::string first_text;    // under `mutex`
  std::promise<void> all_settled;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < checks; ++i) {
    const auto started = Clock::now();
    updater::run_check_command(Json{{"timeout", timeout_ms}}, unresolvable, table, threads,
                               [&, started](auto answer) {
                                 const std::lock_guard lock(mutex);
                                 took.push_back(seconds_between(started, Clock::now()) * 1000.0);
                                 if (first_text.empty())
                                   first_text = answer ? answer->text() : answer.error();
                                 if (took.size() == checks) all_settled.set_value();
                               });
  }
  const auto asked = Clock::now();
  if (all_settled.get_future().wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    std::fprintf(stderr, "not every check settled within 2 minutes\n");
    return 1;
  }
  const auto settled = Clock::now();
  const bench::Level abandoned = bench::level();

  // The abandoned lookups end when the resolver gives up; their threads go with them.
  bench::Level after = abandoned;
  while (after.threads > before.threads && seconds_between(settled, Clock::now()) < 300) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = bench::level();
  }
  const auto gone = Clock::now();

  std::sort(took.begin(), took.end());
  const auto per = [&](double added) { return added / static_cast<double>(checks); };
  std::printf("%zu checks with a %ld ms limit, all asked within %.3f s, looking up %s\n", checks,
              timeout_ms, seconds_between(start, asked), name.c_str());
  std::printf("the first settled with: %s\n", first_text.c_str());
  std::printf(
      "settled after: fastest %.0f ms, median %.0f ms, slowest %.0f ms (the limit: %ld ms)\n",
      took.front(), took[took.size() / 2], took.back(), timeout_ms);
  std::printf("threads: %ld before, %ld once all had settled (%+ld)\n", before.threads,
              abandoned.threads, abandoned.threads - before.threads);
  std::printf("open descriptors: %ld before, %ld once all had settled (%.2f per check)\n",
              before.descriptors, abandoned.descriptors,
              per(static_cast<double>(abandoned.descriptors - before.descriptors)));
  std::printf(
      "resident memory: %.1f MiB before, %.1f MiB once all had settled (%.1f KiB per "
      "check)\n",
      before.rss_mib, abandoned.rss_mib, per((abandoned.rss_mib - before.rss_mib) * 1024.0));
  std::printf(
      "the abandoned lookups' threads were gone %.1f s after the checks had settled "
      "(threads %ld, descriptors %ld, resident memory %.1f MiB)\n",
      seconds_between(settled, gone), after.threads, after.descriptors, after.rss_mib);
  return 0;
}
