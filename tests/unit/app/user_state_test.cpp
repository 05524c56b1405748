// The per-user state directory of a start from the application menu.
#include "app/user_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace lumivar {
namespace {

namespace fs = std::filesystem;

// Checks how the state directory is chosen from environment variables and how a start creates and
// enters it. The tests pass a lookup function instead of changing the real environment; it holds
// its own copy of the map and returns nullptr for an absent name, which keeps "unset" apart from
// "empty". Entering changes the working directory of the whole process, so the fixture saves it
// first and restores it afterwards.
EnvironmentLookup lookup_in(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(UserState, DirectoryFollowsTheXdgRules) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* expected;  // nullptr: an error
  };
  // An empty or relative XDG_DATA_HOME counts as unset and falls back to HOME. HOME must be
  // absolute as well, so "op" gives an error rather than a path below the working directory.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/op"}}, "/data/lumivar"},
      {{{"HOME", "/home/op"}}, "/home/op/.local/share/lumivar"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/op"}}, "/home/op/.local/share/lumivar"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/op"}}, "/home/op/.local/share/lumivar"},
      {{{"XDG_DATA_HOME", "relative"}}, nullptr},
      {{{"HOME", "op"}}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    const auto dir = user_state_directory(lookup_in(c.vars));
    if (c.expected == nullptr) {
      EXPECT_FALSE(dir) << *dir;
    } else {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(*dir, fs::path(c.expected));
    }
  }
}

class EnterUserState : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id left.
    root_ = fs::temp_directory_path() / ("lumivar-user-state-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Leave first: the working directory may lie inside root_, and the next SetUp could not read a
    // current path that has been deleted.
    fs::current_path(before_);
    fs::remove_all(root_);
  }
  fs::path before_;
  fs::path root_;
};

TEST_F(EnterUserState, OnlyTheMenuSettingMovesTheWorkingDirectory) {
  // The cast gives all three elements one type, without which the list's element type cannot be
  // deduced. nullptr stands for a variable that is not set.
  for (const char* off : {static_cast<const char*>(nullptr), "", "0"}) {
    std::map<std::string, std::string> vars = {{"XDG_DATA_HOME", root_.string()}};
    if (off != nullptr) {
      vars["LUMIVAR_USER_STATE"] = off;
    }
    const auto entered = enter_user_state_directory(lookup_in(vars));
    ASSERT_TRUE(entered) << entered.error();
    // Two layers: the outer result tells success from error, the inner optional is empty when no
    // directory was entered.
    EXPECT_FALSE(entered->has_value());
    EXPECT_EQ(fs::current_path(), before_);
    EXPECT_FALSE(fs::exists(root_ / "lumivar"));
  }
  const auto bad = enter_user_state_directory(lookup_in({{"LUMIVAR_USER_STATE", "yes"}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("LUMIVAR_USER_STATE is \"yes\""), std::string::npos) << bad.error();
  EXPECT_EQ(fs::current_path(), before_);
}

TEST_F(EnterUserState, FirstStartCreatesThePrivateDirectoryLaterStartsReuseIt) {
  const auto vars = lookup_in({{"LUMIVAR_USER_STATE", "1"}, {"HOME", root_.string()}});
  const fs::path expected = root_ / ".local/share/lumivar";
  const auto first = enter_user_state_directory(vars);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, expected);
  EXPECT_EQ(fs::current_path(), expected);
  // The mask leaves just the permission bits for owner, group and others, so this demands exactly
  // 0700.
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);

  // A later start keeps what is there, and the owner's own choice of permissions.
  fs::permissions(expected, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  { std::ofstream(expected / "hmi.db") << "kept"; }
  // Step back out, so that the check after the second call proves that call moved the process
  // again.
  fs::current_path(before_);
  const auto again = enter_user_state_directory(vars);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::current_path(), expected);
  EXPECT_TRUE(fs::exists(expected / "hmi.db"));
  // Would fail if a later start reset the directory to 0700.
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::group_read, fs::perms::group_read);
}

TEST_F(EnterUserState, UncreatableDirectoryIsAnErrorNamingIt) {
  { std::ofstream(root_ / "file") << "in the way"; }
  // A regular file stands where the parent directory should be, so creation fails whatever rights
  // the test runs with.
  const auto entered = enter_user_state_directory(
      lookup_in({{"LUMIVAR_USER_STATE", "1"}, {"XDG_DATA_HOME", (root_ / "file").string()}}));
  ASSERT_FALSE(entered);
  EXPECT_NE(entered.error().find((root_ / "file" / "lumivar").string()), std::string::npos)
      << entered.error();
  EXPECT_EQ(fs::current_path(), before_);
}

}  // namespace
}  // namespace lumivar
