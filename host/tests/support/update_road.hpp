#pragma once
// The update road for the tests: its threads, a way to wait for a command's one outcome, and the
// contexts of a check and of a download as this machine's program makes them.

#include <curl/curl.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/resource_table.hpp"
#include "shell/worker_runtime.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/http_client.hpp"

namespace orlavie::test {

// One HTTP client and one pool of workers for the whole test program, as the host has. libcurl
// is set up first, so that its exit handler (and OpenSSL's) runs after the client has ended its
// network thread: a thread that outlives OpenSSL's clean-up leaves its per-thread state behind.
inline updater::UpdateThreads update_threads() {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  static shell::WorkerRuntime workers(4);
  static updater::HttpClient client;
  (void)curl_ready;
  return {client, workers};
}

// Starts an asynchronous command with a callback and waits for the outcome it gives.
template <typename Outcome, typename Start>
Outcome settled(Start&& start) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  start([promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
  return future.get();
}

// The context of a check of version 0.10.2 of Orlavie on linux x86_64 (nsis), asking
// `endpoints` and trusting `roots`, with no proxy in its environment.
inline updater::CheckContext check_context(const std::vector<std::string>& endpoints,
                                           const std::string& roots) {
  updater::CheckContext c;
  for (const auto& e : endpoints) c.endpoints.push_back(shell::parse_url(e).value());
  c.current_version = updater::parse_semver("0.10.2").value();
  c.current_version_text = "0.10.2";
  c.os_name = "linux";
  c.arch = "x86_64";
  c.installer_kind = "nsis";
  c.user_agent = "orlavie-updater/0.10.2";
  c.root_certificates = roots;
  c.executable_path = std::filesystem::path("/opt/orlavie/orlavie-desktop");
  c.environment = [](const char*) -> const char* { return nullptr; };
  c.app_name = "Orlavie";
  c.pubkey = "cHVia2V5";
  c.launch_arguments = {"orlavie-desktop", "--flag"};
  return c;
}

// The context of a download by version 0.10.2 of Orlavie, trusting `roots`, with no proxy in its
// environment.
inline updater::UpdateCommandContext download_context(const std::string& roots) {
  updater::UpdateCommandContext c;
  c.download.user_agent = "orlavie-updater/0.10.2";
  c.download.root_certificates = roots;
  c.download.environment = [](const char*) -> const char* { return nullptr; };
  return c;
}

// Keeps in `table` an update to version 0.11.0 whose package is at `url`, as a check would have
// found it, and gives its resource id.
inline shell::ResourceId found_update_at(shell::ResourceTable& table, const std::string& url) {
  updater::FoundUpdate found;
  found.version = "0.11.0";
  found.download_url = shell::parse_url(url).value();
  found.signature = "c2ln";
  return table.add(std::make_shared<updater::FoundUpdate>(std::move(found)));
}

}  // namespace orlavie::test
