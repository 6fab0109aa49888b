// Many requests at once on several threads, as the worker runtime runs them. Run under the
// thread sanitizer too: the server must share nothing mutable between requests.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assets/serve.hpp"
#include "config/configuration.hpp"

namespace orlavie::assets {
namespace {

// Expected bodies come from one run on this thread with nonce values blanked out. Eight threads
// then make 60 requests each, and thread t in round r takes URL (t + r) % 6, so every thread
// requests all six URLs. Each response must equal its expected body once its nonces are blanked,
// and every nonce seen across all threads must be unique.
TEST(AssetConcurrency, parallel_requests_get_whole_answers_and_distinct_nonces) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  const std::vector<std::string> urls = {
      "orlavie://localhost/",
      "orlavie://localhost/assets/index-main.js",
      "orlavie://localhost/two-styles.html",
      "orlavie://localhost/staff/clients",
      "orlavie://localhost/photo.jpg",
      "orlavie://localhost/assets/font.woff2",
  };

  ServeSettings settings;
  settings.page_origin = "orlavie://localhost";
  settings.policy = config::kContentSecurityPolicy;

  // The expected bodies come from a run on this thread, nonces aside.
  const std::regex nonce_attribute(R"re(nonce="([0-9]+)")re");
  // Keeps the attribute but empties its digits, so bodies compare equal whatever nonce they carry.
  auto without_nonces = [&](const std::string& body) {
    return std::regex_replace(body, nonce_attribute, R"(nonce="")");
  };
  std::vector<std::string> expected;
  for (const auto& url : urls) {
    expected.push_back(
        without_nonces(serve_asset_request(url, embedded_web_assets(), settings).body));
  }

  // Each thread writes only its own slot of nonces and failures, so no lock is needed; the slots
  // are read only after join.
  std::vector<std::vector<std::string>> nonces(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::size_t which = static_cast<std::size_t>(t + round) % urls.size();
        auto response = serve_asset_request(urls[which], embedded_web_assets(), settings);
        if (response.status != 200 || without_nonces(response.body) != expected[which]) {
          ++failures[t];
        }
        for (std::sregex_iterator it(response.body.begin(), response.body.end(), nonce_attribute),
             end;
             it != end; ++it) {
          nonces[t].push_back((*it)[1]);
        }
      }
    });
  }
  // All threads must be joined before their slots are read, since each lambda captures those
  // vectors by reference.
  for (auto& thread : threads) thread.join();

  std::set<std::string> distinct;
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    total += nonces[t].size();
    distinct.insert(nonces[t].begin(), nonces[t].end());
  }
  // Without this check, a run where no page carries a nonce would also satisfy the distinctness
  // check, with both counts at 0.
  EXPECT_GT(total, 0u);
  EXPECT_EQ(distinct.size(), total);
}

}  // namespace
}  // namespace orlavie::assets
