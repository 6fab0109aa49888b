// The order of the exit steps and the fallbacks when the loop cannot take an exit request.
#include "process/lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlavie::process {
namespace {

struct Recorder {
  std::vector<std::string> steps;
  bool post_succeeds = true;

  LifecycleEffects effects() {
    return LifecycleEffects{
        .notify_exit = [this] { steps.push_back("exit notification"); },
        .release_page_resources = [this] { steps.push_back("release"); },
        .post_exit_request =
            [this](int code) {
              steps.push_back("post " + std::to_string(code));
              return post_succeeds;
            },
        .relaunch = [this] { steps.push_back("relaunch"); },
        .terminate = [this](int code) { steps.push_back("terminate " + std::to_string(code)); },
    };
  }
};

using Steps = std::vector<std::string>;

TEST(ExitSteps, run_in_order_and_end_with_the_loops_code) {
  Recorder r;
  std::atomic<bool> relaunch{false};
  run_exit_steps(r.effects(), relaunch, 3);
  EXPECT_EQ(r.steps, (Steps{"exit notification", "release", "terminate 3"}));
}

TEST(ExitSteps, a_requested_restart_relaunches_instead_of_ending_with_the_code) {
  Recorder r;
  std::atomic<bool> relaunch{true};
  run_exit_steps(r.effects(), relaunch, relaunch_exit_code);
  EXPECT_EQ(r.steps, (Steps{"exit notification", "release", "relaunch"}));
}

TEST(Restart, sets_the_flag_before_posting_the_relaunch_code) {
  Recorder r;
  std::atomic<bool> relaunch{false};
  auto effects = r.effects();
  effects.post_exit_request = [&](int code) {
    r.steps.push_back(std::string("post ") + std::to_string(code) + (relaunch ? " flag set" : ""));
    return true;
  };
  EXPECT_TRUE(restart_app(effects, relaunch));
  EXPECT_EQ(r.steps, (Steps{"post 2147483647 flag set"}));
  EXPECT_TRUE(relaunch.load());
  // Set only by restart and never cleared: a second restart keeps it, and the loop relaunches once.
  EXPECT_TRUE(restart_app(effects, relaunch));
  EXPECT_TRUE(relaunch.load());
}

TEST(Restart, when_the_request_cannot_be_posted_releases_then_relaunches_at_once) {
  Recorder r;
  r.post_succeeds = false;
  std::atomic<bool> relaunch{false};
  EXPECT_FALSE(restart_app(r.effects(), relaunch));
  EXPECT_EQ(r.steps, (Steps{"post 2147483647", "release", "relaunch"}));
}

TEST(Exit, posts_its_code_or_releases_and_ends_with_it) {
  Recorder posted;
  EXPECT_TRUE(exit_app(posted.effects(), 7));
  EXPECT_EQ(posted.steps, (Steps{"post 7"}));

  Recorder refused;
  refused.post_succeeds = false;
  EXPECT_FALSE(exit_app(refused.effects(), -2));
  EXPECT_EQ(refused.steps, (Steps{"post -2", "release", "terminate -2"}));
}

}  // namespace
}  // namespace orlavie::process
