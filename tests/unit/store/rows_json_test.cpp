// JSON forms of the hmi.db rows as replies carry them and request bodies bring them back.
#include <gtest/gtest.h>

#include "json/binding.h"
#include "store/rows.h"

namespace lumivar::store {
namespace {

DateTime stored(std::string_view text) {
  return parse_stored(text).value();
}

// DeletedAt and BoundDevices stay unset so that their null form is tested, and UpdatedAt has a
// zero offset to bring out the Z form.
View sample_view() {
  View view;
  view.ID = 7;
  view.CreatedAt = stored("2025-01-07 09:15:02.5+08:00");
  view.UpdatedAt = stored("2025-01-07 09:15:03+00:00");
  view.Name = "Panel";
  view.DirName = "Panel";
  view.Version = 3;
  view.DeviceName = "PLC";
  return view;
}

TEST(RowJson, ViewIsAFlatObjectInColumnOrder) {
  View view = sample_view();
  // JSON times differ from the stored form: T replaces the space and a zero offset becomes Z,
  // while +08:00 stays.
  EXPECT_EQ(json::to_text(view).value(),
            R"({"id":7,"created_at":"2025-01-07T09:15:02.5+08:00",)"
            R"("updated_at":"2025-01-07T09:15:03Z","deleted_at":null,"name":"Panel",)"
            R"("dir_name":"Panel","version":3,"device_name":"PLC","bound_devices":null})");
  view.BoundDevices = std::vector<std::string>{"A1", "B2"};
  view.DeletedAt = stored("2025-01-08 00:00:00-05:00");
  const std::string text = json::to_text(view).value();
  EXPECT_NE(text.find(R"("deleted_at":"2025-01-08T00:00:00-05:00")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("bound_devices":["A1","B2"])"), std::string::npos) << text;
  // Both optional members are set by now, so the round trip covers the complete row.
  EXPECT_EQ(json::read<View>(text).value(), view);
}

TEST(RowJson, UserCarriesItsAccountMembers) {
  User user;
  user.ID = 1;
  user.UUID = "dev-1";
  user.Name = "超级管理员";
  user.Level = 99;
  user.IsAdmin = true;
  // Unset times appear as year 1, not as null, and non-ASCII names are written as plain UTF-8
  // without escapes.
  EXPECT_EQ(json::to_text(user).value(),
            R"({"id":1,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
            R"("deleted_at":null,"uuid":"dev-1","name":"超级管理员","level":99,"password":"",)"
            R"("is_admin":true})");
}

TEST(RowJson, ReadingIsStrictAboutKinds) {
  // Absent members are allowed and the unknown "extra" is ignored; strictness concerns only the
  // kind of value.
  auto edited = json::read<View>(
      R"({"id":7,"name":"Other","deleted_at":null,"bound_devices":["A1"],"extra":1})");
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(edited->ID, 7U);
  EXPECT_EQ(edited->BoundDevices, (std::vector<std::string>{"A1"}));
  // One wrong kind per text: a string for a number, a string for a list, a time in the stored
  // form, and a negative id.
  for (const char* text : {R"({"version":"3"})", R"({"bound_devices":"A1"})",
                           R"({"created_at":"2025-01-07 09:15:02"})", R"({"id":-1})"}) {
    EXPECT_FALSE(json::read<View>(text).ok()) << text;
  }
  // A fault inside one element fails the whole list.
  EXPECT_FALSE(json::read<std::vector<User>>(R"([{"level":1.5}])").ok());
}

}  // namespace
}  // namespace lumivar::store
