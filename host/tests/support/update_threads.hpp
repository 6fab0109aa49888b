#pragma once
// The update road's threads for the tests, and a way to wait for a command's one outcome.

#include <curl/curl.h>

#include <future>
#include <memory>

#include "shell/worker_runtime.hpp"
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

}  // namespace orlavie::test
