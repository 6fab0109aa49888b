// The file server against a floor measured in the same run: for every file of the real web
// build, serve_asset_request's time divided by a plain Brotli decode of the same stream into a
// new buffer of the right size; the extra cost of an HTML response (policy and nonces); and
// requests per second from 8 threads on the main script. Prints figures, asserts nothing.
//
//   build/dev/host/tests/assets_bench [--benchmark_repetitions=5
//   --benchmark_report_aggregates_only]
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "assets/serve.hpp"
#include "config/configuration.hpp"

namespace {

using namespace orlavie;

assets::ServeSettings settings_with_policy(bool policy) {
  assets::ServeSettings settings;
  settings.page_origin = "orlavie://localhost";
  if (policy) settings.policy = config::kContentSecurityPolicy;
  return settings;
}

std::string url_of(std::string_view key) {
  return "orlavie://localhost" + std::string(key);
}

// The floor: one-shot decoding into a new buffer of exactly the decoded size, the least any
// server that hands out the file's bytes has to do (it knows the size, which serving does not).
void plain_decode(benchmark::State& state, const assets::EmbeddedAsset* asset, std::size_t size) {
  for (auto _ : state) {
    std::string out;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_ERROR;
    out.resize_and_overwrite(size, [&](char* data, std::size_t n) {
      std::size_t decoded = n;
      result = BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &decoded,
                                       reinterpret_cast<std::uint8_t*>(data));
      return decoded;
    });
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
}

void serve(benchmark::State& state, std::string url, bool policy) {
  const auto settings = settings_with_policy(policy);
  for (auto _ : state) {
    auto response = assets::serve_asset_request(url, assets::embedded_web_assets(), settings);
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps every run's time per iteration, by name, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With --benchmark_repetitions the median stands for the benchmark.
      std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.run_type == Run::RT_Iteration && medians_.contains(name)) continue;
      if (run.run_type == Run::RT_Aggregate) medians_.insert(name);
      ns_[name] = run.GetAdjustedRealTime();
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        per_second_[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_;
  std::map<std::string, double> per_second_;
  std::set<std::string> medians_;
};

std::string main_script_key() {
  // The largest script: the page's main module.
  std::string key;
  std::size_t largest = 0;
  for (const auto& asset : assets::embedded_web_assets().assets) {
    if (!asset.key.ends_with(".js")) continue;
    auto size = assets::embedded_asset_get(assets::embedded_web_assets(), asset.key)->size();
    if (size > largest) largest = size, key = asset.key;
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  const auto& table = assets::embedded_web_assets();
  std::vector<std::string> keys;
  for (const auto& asset : table.assets) keys.emplace_back(asset.key);
  std::sort(keys.begin(), keys.end());

  std::map<std::string, std::size_t> sizes;
  for (const auto& key : keys) {
    const auto* asset = assets::embedded_asset_find(table, key);
    sizes[key] = assets::embedded_asset_get(table, key)->size();
    benchmark::RegisterBenchmark(("decode" + key).c_str(), plain_decode, asset, sizes[key]);
    benchmark::RegisterBenchmark(("serve" + key).c_str(), serve, url_of(key), true);
  }
  benchmark::RegisterBenchmark("serve_without_policy/index.html", serve, url_of("/index.html"),
                               false);
  const std::string main_script = main_script_key();
  benchmark::RegisterBenchmark(("serve_8_threads" + main_script).c_str(), serve,
                               url_of(main_script), true)
      ->Threads(8)
      ->UseRealTime();

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-62s %10s %10s %10s %7s\n", "file", "bytes", "decode ns", "serve ns", "ratio");
  for (const auto& key : keys) {
    auto decode = reporter.ns_.find("decode" + key);
    auto served = reporter.ns_.find("serve" + key);
    if (decode == reporter.ns_.end() || served == reporter.ns_.end()) continue;
    std::printf("%-62s %10zu %10.0f %10.0f %7.3f%s\n", key.c_str(), sizes[key], decode->second,
                served->second, served->second / decode->second,
                key.ends_with(".html") ? "  (HTML: policy and nonces)" : "");
  }
  auto html = reporter.ns_.find("serve/index.html");
  auto html_plain = reporter.ns_.find("serve_without_policy/index.html");
  auto html_decode = reporter.ns_.find("decode/index.html");
  if (html != reporter.ns_.end() && html_plain != reporter.ns_.end() &&
      html_decode != reporter.ns_.end()) {
    std::printf(
        "\nHTML extra cost (policy + nonces): %.2f us over serving without a policy, "
        "%.2f us over a plain decode (goal <= 20 us)\n",
        (html->second - html_plain->second) / 1000.0,
        (html->second - html_decode->second) / 1000.0);
  }
  for (const auto& [name, rate] : reporter.per_second_) {
    if (name.starts_with("serve_8_threads")) {
      std::printf("requests per second, 8 threads, %s: %.0f\n", main_script.c_str(), rate);
    }
  }
  return 0;
}
