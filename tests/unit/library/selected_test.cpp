// The descriptions of the selected views: data rules per device, alarm definitions and project
// data for the current device, each with its own fall-back rules.
#include "library/selected.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_fixture.h"

namespace lumivar::library::testing {
namespace {

// A description with one data definition keyed `key`, and `extra` members.
std::string described(const std::string& name, const std::string& key,
                      const std::string& extra = "") {
  // view_info splices this text in right after the version number, so the text here and `extra`
  // must each begin with a comma, or the description is no longer valid JSON.
  return view_info(
      name, "Dev", 1,
      R"(,"data_definitions":[{"key":")" + key + R"(","rule":"number","decimal":2}])" + extra);
}

// Fields are numbered from f0, so alarms(2) defines f0 and f1. alarms(0) still writes the member,
// as an empty list, which is a different case from a description that leaves it out.
std::string alarms(int count) {
  std::string list = R"(,"alarm_definitions":[)";
  for (int i = 0; i < count; ++i) {
    list += (i > 0 ? "," : "") + std::string(R"({"type":"t","field":"f)") + std::to_string(i) +
            R"(","definition":[{"value":"1","desc":"hot","state":"on"}]})";
  }
  return list + "]";
}

// An empty `id` gives a meta_info that is present but has no usable id, the case in which a bound
// view's project data does not count.
std::string meta(const std::string& id) {
  return R"(,"meta_info":{"id":")" + id + R"(","name":"project )" + id + R"("})";
}

// A failed result and an empty list both come out as no keys, so a test that expects none has to
// check ok() as well.
std::vector<std::string> rule_keys(const Result<std::vector<DataRule>>& rules) {
  std::vector<std::string> keys;
  if (rules) {
    for (const auto& rule : *rules) {
      keys.push_back(rule.Key);
    }
  }
  return keys;
}

std::vector<std::string> alarm_fields(const Result<std::vector<AlarmDefinition>>& list) {
  std::vector<std::string> fields;
  if (list) {
    for (const auto& alarm : *list) {
      fields.push_back(alarm.Field);
    }
  }
  return fields;
}

class SelectedTest : public LibraryTest {
 protected:
  void bind(std::uint64_t id, std::vector<std::string> devices) {
    ASSERT_TRUE(library().UpdateBindDevices(id, devices).ok());
  }
  // The text is valid JSON, but its name is a number where text is expected. Writing the file
  // directly leaves the view's row and its bindings in the database as they were.
  void break_description(const std::string& dir_name) {
    test::write_file(views() / dir_name / "view-info.json", R"({"name":1})");
  }
};

TEST_F(SelectedTest, DataRulesWithoutAnyView) {
  EXPECT_EQ(GetDataRules(library(), "D1").error(), kDefaultViewNotSet);
}

// Views get ids 1, 2 and 3 in the order they are added to the fresh database. D1 is bound to 2 and
// 3 and gets the rules of 3, the newer one; D9 is bound to none and gets those of the default, A.
// Were the current device D2 used instead, D9 would get data_c.
TEST_F(SelectedTest, DataRulesFollowTheDeviceOfTheMessage) {
  add_view("A", described("A", "data_a"));
  add_view("B", described("B", "data_b"));
  add_view("C", described("C", "data_c"));
  bind(2, {"D1"});
  bind(3, {"D1", "D2"});
  library().SetCurrentDeviceId("D2");  // not what decides
  EXPECT_EQ(rule_keys(GetDataRules(library(), "D1")), std::vector<std::string>{"data_c"});
  EXPECT_EQ(rule_keys(GetDataRules(library(), "D9")), std::vector<std::string>{"data_a"});
  auto rules = GetDataRules(library(), "D1");
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ((*rules)[0].Decimal, 2);
  // The source hands out a pointer to the rules inside its result: the first * opens the result,
  // the second the pointer.
  auto shared = MakeDataRulesSource(library())("D2");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(rule_keys(**shared), std::vector<std::string>{"data_c"});
}

// A, the default, stays readable at first, so an error for D1 shows that a bound view's failure is
// not covered up with the default's rules.
TEST_F(SelectedTest, AnUnreadableBoundViewGivesNoRules) {
  add_view("A", described("A", "data_a"));
  add_view("B", described("B", "data_b"));
  bind(2, {"D1"});
  break_description("B");
  auto rules = GetDataRules(library(), "D1");
  EXPECT_FALSE(rules.ok());
  EXPECT_EQ(rules.error(), ParseViewInfo(R"({"name":1})").error());

  std::filesystem::remove(views() / "B/view-info.json");
  EXPECT_FALSE(GetDataRules(library(), "D1").ok());
  // The default view is unreadable too: no device gets rules.
  std::filesystem::remove(views() / "A/view-info.json");
  EXPECT_FALSE(GetDataRules(library(), "D9").ok());
}

TEST_F(SelectedTest, AViewWithoutDefinitionsGivesNoRulesAndNoError) {
  add_view("A", view_info("A"));
  auto rules = GetDataRules(library(), "D1");
  ASSERT_TRUE(rules.ok()) << rules.error();
  EXPECT_TRUE(rules->empty());
}

// The bound view's empty list hides the default's f0 and f1: being present is what counts, not
// having entries.
TEST_F(SelectedTest, AlarmDefinitionsOfTheBoundViewCountWhenTheMemberIsPresent) {
  add_view("Default", view_info("Default", "Dev", 1, alarms(2)));
  const std::uint64_t bound = add_view("Bound", view_info("Bound", "Dev", 1, alarms(0)));
  bind(bound, {"D1"});
  library().SetCurrentDeviceId("D1");
  auto list = GetSelectedViewAlarmDefinitions(library());
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->empty());

  // Each of these sends the search on to the default view. That includes the unreadable
  // description, which for data rules is an error.
  const std::pair<std::string, const char*> absent[] = {
      {view_info("Bound"), "absent"},
      {view_info("Bound", "Dev", 1, R"(,"alarm_definitions":null)"), "null"},
      {R"({"name":1})", "unreadable"},
  };
  for (const auto& [description, what] : absent) {
    SCOPED_TRACE(what);
    test::write_file(views() / "Bound/view-info.json", description);
    EXPECT_EQ(alarm_fields(GetSelectedViewAlarmDefinitions(library())),
              (std::vector<std::string>{"f0", "f1"}));
  }
}

TEST_F(SelectedTest, AnUnreadableBoundViewEndsTheSearchForAlarms) {
  const std::uint64_t older = add_view("Older", view_info("Older", "Dev", 1, alarms(1)));
  const std::uint64_t newer = add_view("Newer", view_info("Newer"));
  // Newer is now both the bound view tried first and the default. With Older as the default, its
  // alarm f0 would turn up through the fall-back and hide whether the search had gone on to it.
  ASSERT_TRUE(library().SetDefaultView(std::to_string(newer)).ok());
  bind(older, {"D1"});
  bind(newer, {"D1"});
  break_description("Newer");
  library().SetCurrentDeviceId("D1");
  // The older bound view's alarms are not tried, and the default has none.
  EXPECT_EQ(GetSelectedViewAlarmDefinitions(library()).error(), kNoViewSelected);
}

TEST_F(SelectedTest, AlarmDefinitionsWithoutAnyView) {
  EXPECT_EQ(GetSelectedViewAlarmDefinitions(library()).error(), kNoViewSelected);
}

TEST_F(SelectedTest, ProjectDataOfTheBoundViewCountsWhenItsIdIsSet) {
  add_view("Default", view_info("Default", "Dev", 1, meta("default")));
  const std::uint64_t bound = add_view("Bound", view_info("Bound", "Dev", 1, meta("")));
  ASSERT_TRUE(library().SetDefaultView("1").ok());
  bind(bound, {"D1"});
  library().SetCurrentDeviceId("D1");
  EXPECT_EQ(GetSelectedViewMetaInfo(library())->Id, "default");

  test::write_file(views() / "Bound/view-info.json", view_info("Bound", "Dev", 1, meta("bound")));
  EXPECT_EQ(GetSelectedViewMetaInfo(library())->Id, "bound");
  library().SetCurrentDeviceId("D2");
  EXPECT_EQ(GetSelectedViewMetaInfo(library())->Id, "default");
}

// Unlike the search for alarms, this one goes on to the next bound view. Turning to the default at
// once would give "default" instead of "older".
TEST_F(SelectedTest, AnUnreadableBoundViewIsPassedOverForProjectData) {
  add_view("Default", view_info("Default", "Dev", 1, meta("default")));
  const std::uint64_t older = add_view("Older", view_info("Older", "Dev", 1, meta("older")));
  const std::uint64_t newer = add_view("Newer", view_info("Newer", "Dev", 1, meta("newer")));
  ASSERT_TRUE(library().SetDefaultView("1").ok());
  bind(older, {"D1"});
  bind(newer, {"D1"});
  break_description("Newer");
  library().SetCurrentDeviceId("D1");
  EXPECT_EQ(GetSelectedViewMetaInfo(library())->Id, "older");
}

// A library without views and a view without meta_info end in the same error.
TEST_F(SelectedTest, ProjectDataWithoutAnId) {
  EXPECT_EQ(GetSelectedViewMetaInfo(library()).error(), kNoViewSelected);
  add_view("A", view_info("A"));
  EXPECT_EQ(GetSelectedViewMetaInfo(library()).error(), kNoViewSelected);
}

TEST_F(SelectedTest, AReplacedDescriptionTakesEffectAtTheNextCall) {
  add_view("A", described("A", "first"));
  EXPECT_EQ(rule_keys(GetDataRules(library(), "D")), std::vector<std::string>{"first"});
  test::write_file(views() / "A/view-info.json", described("A", "second"));
  EXPECT_EQ(rule_keys(GetDataRules(library(), "D")), std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace lumivar::library::testing
