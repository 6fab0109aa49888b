// Page resources: unique ids, typed entries, release, and "plugin:resources|close" on the calling
// web view's table.

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "permissions_test_support.hpp"
#include "shell/resource_table.hpp"

namespace orlavie::shell {
namespace {

using testing::make_call;
using testing::pass_gate;
using testing::TestApp;

// Two unrelated types give the typed lookups a right kind and a wrong kind. value lets a lookup
// show that it returns the very object that was stored.
struct FoundThing {
  int value = 0;
};
struct OtherThing {};

// Hands out the given ids in turn, then repeats the last.
ResourceTable::IdSource scripted_ids(std::vector<ResourceId> ids) {
  // The list and its cursor sit behind a shared_ptr captured by value. Every copy of the returned
  // callable therefore advances the same cursor.
  auto state = std::make_shared<std::pair<std::vector<ResourceId>, std::size_t>>(std::move(ids), 0);
  return [state] {
    auto& [list, next] = *state;
    // std::min clamps the index to the last element, so an exhausted script keeps returning its
    // last id. With {1, 2}, the third and later calls all give 2.
    const ResourceId id = list[std::min(next, list.size() - 1)];
    ++next;
    return id;
  };
}

// Trace of the script 7, 7, 7, 9, 7. The first add draws 7. The second add draws 7 twice while it
// is in use, then 9. After 7 is removed, the third add draws the fifth value, 7, which is free
// again.
TEST(ResourceTable, an_id_in_use_is_drawn_again) {
  ResourceTable table(scripted_ids({7, 7, 7, 9, 7}));
  EXPECT_EQ(table.add(std::make_shared<FoundThing>()), 7U);
  EXPECT_EQ(table.add(std::make_shared<OtherThing>()), 9U);
  EXPECT_EQ(table.size(), 2U);
  // Once freed, the id may be handed out again.
  ASSERT_TRUE(table.remove(7));
  EXPECT_EQ(table.add(std::make_shared<FoundThing>()), 7U);
  EXPECT_EQ(table.size(), 2U);
}

// Four threads each add 500 entries through the default id source. 2000 distinct ids and a table
// of 2000 entries show that no id was handed out twice and no insert was lost.
TEST(ResourceTable, ids_from_the_system_source_are_unique_across_threads) {
  ResourceTable table;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<ResourceId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes before the thread runs. Each thread
    // writes only its own ids[t], so that vector needs no locking.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(table.add(std::make_shared<FoundThing>()));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<ResourceId> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(table.size(), all.size());
}

// The script gives found id 1 and other id 2, which is what the error texts name. get leaves the
// entry in place and take removes it, both only when the stored type matches. A mismatch fails
// without touching the table, so the size stays 2.
TEST(ResourceTable, entries_are_typed_and_a_wrong_kind_leaves_them_in_place) {
  ResourceTable table(scripted_ids({1, 2}));
  const auto found = table.add(std::make_shared<FoundThing>(FoundThing{5}));
  const auto other = table.add(std::make_shared<OtherThing>());

  const auto wrong = table.get<OtherThing>(found);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "resource id 1 is not of the expected type");
  ASSERT_FALSE(table.take<FoundThing>(other));
  EXPECT_EQ(table.size(), 2U);

  const auto got = table.get<FoundThing>(found);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->value, 5);
  EXPECT_EQ(table.size(), 2U);

  const auto taken = table.take<FoundThing>(found);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)->value, 5);
  const auto gone = table.get<FoundThing>(found);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "resource id 1 not found");

  // remove takes any kind.
  EXPECT_TRUE(table.remove(other));
  const auto twice = table.remove(other);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "resource id 2 not found");
  EXPECT_EQ(table.size(), 0U);
}

// An object whose release reads the table it was in: the table must not hold its lock then.
struct ReadsTableOnRelease {
  ResourceTable* table;
  std::shared_ptr<int> released;
  // Each release adds the table's size plus one at that moment, so the running total records when
  // releases happened. remove with two entries left adds 3. clear then releases two objects into
  // an empty table, adding 1 each, for 5.
  ~ReadsTableOnRelease() { *released += static_cast<int>(table->size()) + 1; }
};

// The table drops its reference before the object is destroyed, so size() inside the destructor
// already sees the entry gone. The test's own shared_ptr is a temporary, so the table holds the
// last reference.
TEST(ResourceTable, remove_and_clear_release_objects_outside_the_lock) {
  ResourceTable table(scripted_ids({1, 2, 3}));
  auto released = std::make_shared<int>(0);
  const auto first = table.add(std::make_shared<ReadsTableOnRelease>(&table, released));
  table.add(std::make_shared<ReadsTableOnRelease>(&table, released));
  table.add(std::make_shared<ReadsTableOnRelease>(&table, released));

  ASSERT_TRUE(table.remove(first));
  EXPECT_EQ(*released, 3) << "released once, with two entries left";
  table.clear();
  EXPECT_EQ(*released, 3 + 1 + 1) << "both released, with the table already empty";
  EXPECT_EQ(table.size(), 0U);
}

// close sends "plugin:resources|close" through the application's gate with the app's invoke key
// and a page URL. It uses the default caller, window "main" and web view "main". args becomes the
// call body, so tests can shape it freely.
class ResourcesClose : public ::testing::Test {
 protected:
  std::optional<InvokeResponse> close(nlohmann::json args) {
    return pass_gate(application_gate(test_.app()),
                     make_call("plugin:resources|close", "orlavie://localhost/index.html",
                               test_.key(), std::move(args)));
  }
  TestApp test_;
};

// Closing one id from web view "main"'s table removes just that entry and answers ok with null.
// Closing it again fails, and the table's "not found" text reaches the caller unchanged.
TEST_F(ResourcesClose, removes_the_entry_from_the_calling_web_views_table) {
  auto& table = test_.app().webview_resources("main");
  const auto rid = table.add(std::make_shared<FoundThing>());
  const auto kept = table.add(std::make_shared<OtherThing>());

  const auto answer = close({{"rid", rid}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(std::get<nlohmann::json>(answer->value), nullptr);
  EXPECT_FALSE(table.get<FoundThing>(rid));
  EXPECT_TRUE(table.get<OtherThing>(kept));

  const auto again = close({{"rid", rid}});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(std::get<nlohmann::json>(again->value),
            "resource id " + std::to_string(rid) + " not found");
}

// Ids are added to the app table, window "main"'s table and web view "side"'s table, but none to
// web view "main"'s. Each close is therefore refused, and all three tables keep their single
// entry.
TEST_F(ResourcesClose, leaves_other_tables_alone) {
  const auto in_app = test_.app().app_resources().add(std::make_shared<FoundThing>());
  const auto in_window = test_.app().window_resources("main").add(std::make_shared<FoundThing>());
  const auto in_other_view =
      test_.app().webview_resources("side").add(std::make_shared<FoundThing>());
  for (const auto rid : {in_app, in_window, in_other_view}) {
    const auto answer = close({{"rid", rid}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
  }
  EXPECT_EQ(test_.app().app_resources().size(), 1U);
  EXPECT_EQ(test_.app().window_resources("main").size(), 1U);
  EXPECT_EQ(test_.app().webview_resources("side").size(), 1U);
}

// The bodies are: no rid, a negative number, 4294967296 (one past the largest 32-bit value), a
// string, a fraction, and an array in place of an object. All of them meet the same argument
// message.
TEST_F(ResourcesClose, an_id_that_is_not_an_unsigned_32_bit_number_is_refused) {
  const nlohmann::json bad[] = {nlohmann::json::object(), {{"rid", -1}},  {{"rid", 4294967296}},
                                {{"rid", "5"}},           {{"rid", 1.5}}, nlohmann::json::array()};
  for (const auto& args : bad) {
    SCOPED_TRACE(args.dump());
    const auto answer = close(args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(std::get<nlohmann::json>(answer->value),
              "invalid args `rid` for command `close`: expected an unsigned 32-bit integer");
  }
}

TEST_F(ResourcesClose, other_commands_of_the_resources_plugin_are_unknown) {
  // Granted keys only reach the plugin; this one is granted nowhere, so the table refuses it
  // first. The plugin's own answer shows through a hand-made gate instead.
  Gate gate = application_gate(test_.app());
  // The replacement table holds one key, granting "plugin:resources|list" through a single local
  // rule for window "main". That lets the call past the access check, so the answer seen is the
  // resources plugin's own.
  gate.read_table = [](const std::function<void(const CommandAccessTable&)>& read) {
    CommandAccessTable table;
    table.granted["plugin:resources|list"] = {
        CommandRule{{RuleContext::Kind::Local, {}}, {"main"}, {}, {}}};
    read(table);
  };
  const auto answer =
      pass_gate(gate, make_call("plugin:resources|list", "orlavie://localhost/", test_.key()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<nlohmann::json>(answer->value), "Command list not found");
}

}  // namespace
}  // namespace orlavie::shell
