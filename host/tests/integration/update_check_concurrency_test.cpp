// Several checks at once against one service and one resource table: each finds its release and
// gets an id of its own; nothing is shared but the table, locked only to add.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/update_service.hpp"
#include "updater/check.hpp"

namespace orlavie::updater {
namespace {

using Json = nlohmann::json;

TEST(UpdateCheckConcurrency, checks_at_the_same_time_each_keep_their_own_update) {
  const Json manifest = Json::parse(R"({"version": "0.10.3", "platforms": {"linux-x86_64":
      {"url": "https://dl.example/o.deb", "signature": "s"}}})");
  test::UpdateService service({Json{{"/u/linux/x86_64/0.10.2", {Json{{"json", manifest}}}},
                                    {"/slow/linux/x86_64/0.10.2", {Json{{"hang", true}}}}}});
  CheckContext context;
  context.endpoints = {
      shell::parse_url(service.url("/u/{{target}}/{{arch}}/{{current_version}}")).value()};
  context.current_version = parse_semver("0.10.2").value();
  context.current_version_text = "0.10.2";
  context.os_name = "linux";
  context.arch = "x86_64";
  context.installer_kind = "nsis";
  context.user_agent = "orlavie-updater/0.10.2";
  context.root_certificates = service.root_certificates();
  context.executable_path = std::filesystem::path("/opt/orlavie/orlavie-desktop");
  context.environment = [](const char*) -> const char* { return nullptr; };
  CheckContext slow = context;
  slow.endpoints = {
      shell::parse_url(service.url("/slow/{{target}}/{{arch}}/{{current_version}}")).value()};

  shell::ResourceTable table;
  constexpr int kChecks = 8;
  std::vector<std::expected<shell::JsonText, std::string>> answers(
      kChecks, std::unexpected(std::string("not run")));
  std::string slow_answer;
  {
    // One check waits on a server that never answers while the others come and go.
    std::jthread waiting([&] {
      const auto answer = run_check_command(Json{{"timeout", 3000}}, slow, table);
      slow_answer = answer ? std::string("an answer") : answer.error();
    });
    std::vector<std::jthread> threads;
    for (int i = 0; i < kChecks; ++i) {
      threads.emplace_back(
          [&, i] { answers[i] = run_check_command(Json::object(), context, table); });
    }
  }
  std::set<shell::ResourceId> rids;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value()) << answer.error();
    rids.insert(Json::parse(answer->text())["rid"].get<shell::ResourceId>());
  }
  EXPECT_EQ(rids.size(), static_cast<std::size_t>(kChecks));
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kChecks));
  EXPECT_NE(slow_answer.find("timed out after 3000 ms"), std::string::npos) << slow_answer;
}

}  // namespace
}  // namespace orlavie::updater
