// What a transfer costs the host while it waits on a service that has taken its request and never
// answers: N update checks at once through the HTTP client's network thread, against the local
// HTTPS update service (update_service.py). Prints the threads, open descriptors and resident
// memory the waiting checks add, in all and per check, beside the level after one check had
// started the network thread. Not a test: figures, not assertions.
//
//   waiting_transfers_bench [--checks N]   (default 1000)

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "bench/process_level.hpp"
#include "shell/resource_table.hpp"
#include "support/update_road.hpp"
#include "support/update_service.hpp"
#include "updater/check.hpp"

namespace {

using namespace orlavie;
using Json = nlohmann::json;
using bench::level;
using bench::Level;

std::size_t silent_requests(const test::UpdateService& service) {
  std::size_t n = 0;
  for (const auto& path : service.requested_paths()) n += path.starts_with("/silent/") ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t checks = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--checks") == 0) checks = std::stoul(argv[i + 1]);
  }
  // Each check holds a socket here and one in the service, which inherits this limit.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  test::UpdateService service(test::UpdateServiceOptions{
      .routes = {{"/silent/linux/x86_64/0.10.2", {Json{{"hang", true}}}},
                 {"/none/linux/x86_64/0.10.2", {Json{{"status", 204}}}}}});
  const auto context_for = [&](const std::string& prefix) {
    return test::check_context({service.url(prefix + "/{{target}}/{{arch}}/{{current_version}}")},
                               service.root_certificates());
  };
  shell::WorkerRuntime workers(4);
  updater::HttpClient client;
  const updater::UpdateThreads threads{client, workers};
  shell::ResourceTable table;

  // One check that ends starts the network thread and loads what every transfer shares.
  std::promise<void> first;
  updater::run_check_command(Json::object(), context_for("/none"), table, threads,
                             [&](auto) { first.set_value(); });
  first.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Level before = level();

  const auto silent = context_for("/silent");
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::size_t> ended{0};
  std::string last_error;
  std::mutex last_error_mutex;
  for (std::size_t i = 0; i < checks; ++i) {
    updater::run_check_command(Json::object(), silent, table, threads, [&](auto answer) {
      ++ended;
      const std::lock_guard lock(last_error_mutex);
      last_error = answer ? answer->text() : answer.error();
    });
  }
  while (silent_requests(service) < checks) {
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) {
      const std::lock_guard lock(last_error_mutex);
      std::fprintf(stderr, "only %zu of %zu checks reached the service; %zu ended, the last: %s\n",
                   silent_requests(service), checks, ended.load(), last_error.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Level waiting = level();

  const auto per = [&](double added) { return added / static_cast<double>(checks); };
  std::printf("%zu checks waiting on a silent service (all asked within %.2f s)\n", checks,
              seconds);
  std::printf("threads: %ld before, %ld while they wait (%+ld)\n", before.threads, waiting.threads,
              waiting.threads - before.threads);
  std::printf("open descriptors: %ld before, %ld while they wait (%.2f per check)\n",
              before.descriptors, waiting.descriptors,
              per(static_cast<double>(waiting.descriptors - before.descriptors)));
  std::printf("resident memory: %.1f MiB before, %.1f MiB while they wait (%.1f KiB per check)\n",
              before.rss_mib, waiting.rss_mib, per((waiting.rss_mib - before.rss_mib) * 1024.0));
  return 0;
}
