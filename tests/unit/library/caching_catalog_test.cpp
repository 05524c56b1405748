// The caching view catalog: what it keeps is used only while it is current, so replaced files,
// new bindings and a new default take effect at the next call, also when made within one second
// or by another connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library/selected.h"
#include "library/view_catalog.h"
#include "library_fixture.h"

namespace lumivar::library::testing {
namespace {

// A description with one data definition keyed `key`.
std::string with_rule(const std::string& key) {
  return view_info("A", "Dev", 1, R"(,"data_definitions":[{"key":")" + key + R"(","rule":"boo"}])");
}

std::string first_key(const Result<std::vector<DataRule>>& rules) {
  return rules && !rules->empty() ? rules->front().Key
                                  : "(" + (rules ? "none" : rules.error()) + ")";
}

enum class Replace { in_place, renamed_over };

struct Replacement {
  const char* name;
  Replace how;
  const char* next_key;  // the key after the replacement; "key_a" is the first
};

class CachingCatalogReplacementTest : public LibraryTest,
                                      public ::testing::WithParamInterface<Replacement> {};

TEST_P(CachingCatalogReplacementTest, IsSeenAtTheNextCall) {
  const Replacement& replacement = GetParam();
  add_view("A", with_rule("key_a"));
  const auto file = views() / "A" / "view-info.json";
  std::string key = "key_a";
  // Back and forth, each step well within one second of the one before.
  for (const std::string next : {replacement.next_key, "key_a", replacement.next_key}) {
    ASSERT_EQ(first_key(GetDataRules(library(), "D")), key);
    if (replacement.how == Replace::in_place) {
      test::write_file(file, with_rule(next));
    } else {
      test::write_file(views() / "A" / "next.json", with_rule(next));
      std::filesystem::rename(views() / "A" / "next.json", file);
    }
    key = next;
    EXPECT_EQ(first_key(GetDataRules(library(), "D")), key) << replacement.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CachingCatalogReplacementTest,
    ::testing::Values(Replacement{"in place, same size", Replace::in_place, "key_b"},
                      Replacement{"in place, other size", Replace::in_place, "key_bbbbbb"},
                      Replacement{"renamed over, same size", Replace::renamed_over, "key_b"}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
      return name;
    });

class CachingCatalogTest : public LibraryTest {
 protected:
  // The directory name of the selected view, or the error.
  std::string selected_dir() {
    auto path = library().GetSelectedViewPath();
    return path ? path->filename().string() : "(" + path.error() + ")";
  }
};

TEST_F(CachingCatalogTest, AnUnchangedDescriptionIsReadOnce) {
  add_view("A", with_rule("key_a"));
  // Without a settling time, a file written before the read counts as settled at once.
  CachingViewCatalog catalog(database(), views(), std::chrono::nanoseconds(0));
  auto views_now = catalog.LiveViews();
  ASSERT_TRUE(views_now.ok());
  const View view = views_now->front();

  auto first = catalog.SharedDescription(view);
  auto again = catalog.SharedDescription(view);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->get(), again->get());
  auto rules = catalog.Rules(view);
  auto rules_again = catalog.Rules(view);
  ASSERT_TRUE(rules.ok() && rules_again.ok());
  EXPECT_EQ(rules->get(), rules_again->get());

  test::write_file(views() / "A" / "view-info.json", with_rule("key_bbbbbbb"));
  auto replaced = catalog.Rules(view);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ((*replaced)->front().Key, "key_bbbbbbb");
}

TEST_F(CachingCatalogTest, WritesOfThisProgramAndOfOthersTakeEffectAtTheNextCall) {
  add_view("A", with_rule("key_a"));
  add_view("B", with_rule("key_b"));
  ASSERT_EQ(first_key(GetDataRules(library(), "D1")), "key_a");  // the default: the first view

  // Through the library.
  ASSERT_TRUE(library().UpdateBindDevices(2, std::vector<std::string>{"D1"}).ok());
  EXPECT_EQ(first_key(GetDataRules(library(), "D1")), "key_b");
  ASSERT_TRUE(library().SetDefaultView("2").ok());
  EXPECT_EQ(first_key(GetDataRules(library(), "D9")), "key_b");
  EXPECT_EQ(selected_dir(), "B");

  // Through another connection to hmi.db.
  raw().exec("update views set bound_devices = NULL where id = 2");
  raw().exec("update view_settings set default_view_id = 1");
  EXPECT_EQ(first_key(GetDataRules(library(), "D1")), "key_a");
  EXPECT_EQ(selected_dir(), "A");
  raw().exec("update views set deleted_at = datetime('now') where id = 1");
  auto views_now = library().GetViews();
  ASSERT_TRUE(views_now.ok());
  ASSERT_EQ(views_now->size(), 1u);
  EXPECT_EQ(views_now->front().ID, 2u);
  // The default is gone: the next selection repairs it to the newest view.
  EXPECT_EQ(first_key(GetDataRules(library(), "D1")), "key_b");
  EXPECT_EQ(selected_dir(), "B");
}

TEST_F(CachingCatalogTest, AFailedReadIsTriedAgain) {
  add_view("A", with_rule("key_a"));
  const auto file = views() / "A" / "view-info.json";
  std::filesystem::rename(file, views() / "A" / "away.json");
  EXPECT_FALSE(GetDataRules(library(), "D").ok());
  std::filesystem::rename(views() / "A" / "away.json", file);
  EXPECT_EQ(first_key(GetDataRules(library(), "D")), "key_a");
}

}  // namespace
}  // namespace lumivar::library::testing
