// The library operations of the accounts on a real hmi.db: the default superuser, login
// checks, saving the ordinary users with the id rule, the superuser password, and plain-text
// passwords of older databases.
#include "accounts/accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "accounts_fixture.h"

namespace lumivar::accounts::testing {
namespace {

using store::User;

// Listing doubles as creation: the first GetUserList for a device writes its superuser row, and
// later calls find that row and return the same id. A device is known by its uuid alone, so
// "OTHER" gets a superuser of its own.
TEST_F(AccountsTest, ListingANewDeviceCreatesItsDefaultSuperuserOnce) {
  auto first = accounts().GetUserList("DEV");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1U);
  const User& superuser = first->front();
  EXPECT_NE(superuser.ID, 0U);
  EXPECT_EQ(superuser.UUID, "DEV");
  EXPECT_EQ(superuser.Name, "超级管理员");
  EXPECT_EQ(superuser.Level, 99U);
  EXPECT_TRUE(superuser.IsAdmin);
  // The listing blanks the password field even though the row holds a hash, so the stored value
  // has to be read through the raw connection below.
  EXPECT_EQ(superuser.Password, "");

  // Stored as a hash of the initial password, never as the password itself.
  const std::string stored = stored_password(superuser.ID);
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
  EXPECT_TRUE(accounts().hasher().matches(stored, kInitial));

  // The second listing must reuse the row. The row count is checked in the table as well, because
  // users_table() also shows removed rows that a listing would leave out.
  auto again = accounts().GetUserList("DEV");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1U);
  EXPECT_EQ(again->front().ID, superuser.ID);
  EXPECT_EQ(users_table().size(), 1U);

  auto other = accounts().GetUserList("OTHER");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1U);
  EXPECT_NE(other->front().ID, superuser.ID);
}

// Covers the three forms a stored password can take: a hash (the superuser and "op"), an empty one
// ("x") and plain text ("old").
TEST_F(AccountsTest, ListedAccountsNeverCarryPasswords) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(0, "op", 3, "pw3"), posted(0, "x", 4, "")}));
  // Written directly because UpdateUsers would hash the password. It comes after the save, which
  // would otherwise remove this ordinary user for not being in the posted list.
  raw().exec(
      "INSERT INTO users (uuid, name, level, password, is_admin) "
      "VALUES ('DEV', 'old', 7, 'plain7', 0)");
  auto users = accounts().GetUserList("DEV");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 4U);
  for (const User& user : *users) {
    EXPECT_EQ(user.Password, "") << user.Name;
  }
}

// A failed insert does not fail the listing: the caller still gets a superuser entry, and the
// cause goes to the log.
TEST_F(AccountsTest, ADefaultSuperuserThatCannotBeWrittenIsListedUnsavedAndLogged) {
  // The trigger makes each insert into users fail with a recognisable text, which is then looked
  // for in the log line. Reads keep working, so only the creation step is hit.
  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON users BEGIN SELECT RAISE(FAIL, 'disk says no'); "
      "END;");
  LogCapture log;
  auto users = accounts().GetUserList("DEV");
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 1U);
  // Id 0 marks an entry without a row, since the table never gave it an id.
  EXPECT_EQ(users->front().ID, 0U);
  EXPECT_EQ(users->front().Name, "超级管理员");
  EXPECT_EQ(users->front().Password, "");
  EXPECT_NE(log.text().find("level=error msg=\"failed to create default superuser: "),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("disk says no"), std::string::npos);
  // The row that failed to insert carried a password hash, and the error line must not repeat it.
  EXPECT_EQ(log.text().find("$argon2"), std::string::npos);
  EXPECT_TRUE(users_table().empty());
}

// One login attempt and its expected outcome. The superuser field is the kind of login asked for,
// passed as the last argument of Authenticate, not a property of the stored account.
struct LoginCase {
  std::string name;
  std::string device;
  std::uint64_t level;
  std::string password;
  bool superuser;
  bool succeeds;
};

class AuthenticateTest : public AccountsTest, public ::testing::WithParamInterface<LoginCase> {
 protected:
  // Builds two devices that share a level 3 "op3" with different passwords, so a lookup that
  // ignored the device would show up. The raw rows go in last: saving DEV's ordinary users
  // afterwards would remove "legacy", which is not in the posted list.
  void SetUp() override {
    AccountsTest::SetUp();
    ASSERT_TRUE(accounts().GetUserList("DEV"));
    ASSERT_TRUE(accounts().GetUserList("OTHER"));
    ASSERT_TRUE(accounts().UpdateUsers(
        "DEV",
        {posted(0, "op3", 3, "three"), posted(0, "op5", 5, "five"), posted(0, "nopw", 6, "")}));
    ASSERT_TRUE(accounts().UpdateUsers("OTHER", {posted(0, "op3", 3, "other-three")}));
    // A second superuser of DEV, and a legacy plain-text account, as older versions wrote them.
    raw().exec(
        "INSERT INTO users (uuid, name, level, password, is_admin) VALUES "
        "('DEV', 'boss', 80, 'boss-plain', 1), ('DEV', 'legacy', 8, 'eight', 0)");
  }
};

// All refusals give the same message, so a caller cannot tell an unknown device or level from a
// wrong password.
TEST_P(AuthenticateTest, MatchesByDeviceKindLevelAndPassword) {
  const LoginCase& c = GetParam();
  Status result = accounts().Authenticate(c.device, c.level, c.password, c.superuser);
  EXPECT_EQ(result.ok(), c.succeeds) << c.name;
  if (!c.succeeds) {
    EXPECT_EQ(result.error(), "密码错误") << c.name;
  }
}

// A superuser login ignores the level: 0 and 42 both work, and "boss", stored at level 80, gets in
// with 7. An ordinary login matches on the level, and superuser rows take part in it: the initial
// password works at 99, the default superuser's level, but not at 3. An account stored with an
// empty password cannot be opened, not even with an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthenticateTest,
    ::testing::Values(
        LoginCase{"superuser_any_level_0", "DEV", 0, kInitial, true, true},
        LoginCase{"superuser_any_level_42", "DEV", 42, kInitial, true, true},
        LoginCase{"second_superuser_plain_text", "DEV", 7, "boss-plain", true, true},
        LoginCase{"superuser_wrong_password", "DEV", 99, "tovek418", true, false},
        LoginCase{"superuser_of_other_device", "OTHER", 99, "boss-plain", true, false},
        LoginCase{"superuser_password_as_ordinary_level_99", "DEV", 99, kInitial, false, true},
        LoginCase{"superuser_password_as_ordinary_level_3", "DEV", 3, kInitial, false, false},
        LoginCase{"ordinary", "DEV", 3, "three", false, true},
        LoginCase{"ordinary_level_5", "DEV", 5, "five", false, true},
        LoginCase{"ordinary_other_accounts_level", "DEV", 5, "three", false, false},
        LoginCase{"ordinary_as_superuser", "DEV", 3, "three", true, false},
        LoginCase{"ordinary_other_device_password", "DEV", 3, "other-three", false, false},
        LoginCase{"ordinary_of_other_device", "OTHER", 3, "other-three", false, true},
        LoginCase{"legacy_plain_text", "DEV", 8, "eight", false, true},
        LoginCase{"legacy_plain_text_wrong", "DEV", 8, "eigh", false, false},
        LoginCase{"empty_stored_password_empty_given", "DEV", 6, "", false, false},
        LoginCase{"empty_stored_password_any_given", "DEV", 6, "x", false, false},
        LoginCase{"unknown_device", "NOPE", 3, "three", false, false},
        LoginCase{"unknown_device_superuser", "NOPE", 99, kInitial, true, false}),
    [](const auto& info) { return info.param.name; });

// Follows one account through removal, return and password change. The id ties a posted user to
// its row; name and level may change with it.
TEST_F(AccountsTest, SavingReplacesTheOrdinaryUsersAndRestoresByIdWithTheSamePassword) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(0, "a", 1, "pa"), posted(0, "b", 2, "pb")}));
  auto listed = accounts().GetUserList("DEV");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3U);
  // Index 0 is the superuser; the ordinary users follow in the order they were created. Both are
  // copied because listed is reassigned below.
  const User a = (*listed)[1];
  const User b = (*listed)[2];
  EXPECT_EQ(a.Name, "a");
  // Kept to compare with the stored text after the account has been removed and restored.
  const std::string a_stored = stored_password(a.ID);
  EXPECT_TRUE(a_stored.starts_with("$argon2id$")) << a_stored;

  // Left out: removed, its row kept.
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(b.ID, "b", 2, "")}));
  listed = accounts().GetUserList("DEV");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[1].ID, b.ID);
  EXPECT_FALSE(accounts().Authenticate("DEV", 1, "pa", false));
  EXPECT_TRUE(accounts().Authenticate("DEV", 2, "pb", false));
  // Three rows remain, the superuser, "a" and "b", although only two are listed. Restoring by id
  // depends on the removed row still being there.
  EXPECT_EQ(users_table().size(), 3U);

  // Posted again by its id with an empty password: live again, same id, same password.
  ASSERT_TRUE(
      accounts().UpdateUsers("DEV", {posted(a.ID, "a2", 11, ""), posted(b.ID, "b", 2, "")}));
  listed = accounts().GetUserList("DEV");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[1].ID, a.ID);
  EXPECT_EQ((*listed)[1].Name, "a2");
  EXPECT_EQ((*listed)[1].Level, 11U);
  // The stored text must be identical, which shows that the empty posted password left the old
  // hash alone and was not hashed itself.
  EXPECT_EQ(stored_password(a.ID), a_stored);
  EXPECT_TRUE(accounts().Authenticate("DEV", 11, "pa", false));
  EXPECT_TRUE(accounts().Authenticate("DEV", 2, "pb", false));

  // A new password replaces the stored one.
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(a.ID, "a2", 11, "new-a")}));
  EXPECT_FALSE(accounts().Authenticate("DEV", 11, "pa", false));
  EXPECT_TRUE(accounts().Authenticate("DEV", 11, "new-a", false));
  // "b" was left out of this last save and is now removed, yet its row still counts. Setting a new
  // password for "a" changed its row and added none.
  EXPECT_EQ(users_table().size(), 3U);
}

// The device argument and the ordinary kind win over whatever the posted user claims in UUID and
// IsAdmin. Otherwise a save could create a superuser or write into another device.
TEST_F(AccountsTest, PostedUsersAreOrdinaryUsersOfThisDevice) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  User sneaky = posted(0, "sneaky", 4, "pw");
  sneaky.IsAdmin = true;
  sneaky.UUID = "OTHER";
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {sneaky}));
  const Table rows = users_table();
  ASSERT_EQ(rows.size(), 2U);
  // Row 0 is the superuser. The columns follow users_table(): 1 is the uuid, 2 the name and 5
  // is_admin.
  EXPECT_EQ(rows[1][1], "DEV");
  EXPECT_EQ(rows[1][2], "sneaky");
  EXPECT_EQ(rows[1][5], "0");
  EXPECT_FALSE(accounts().Authenticate("DEV", 0, "pw", true));
  EXPECT_TRUE(accounts().Authenticate("DEV", 4, "pw", false));
}

// An empty list is a valid save, not an error. It must leave the superuser alone, or nobody could
// log in to the device as superuser.
TEST_F(AccountsTest, AnEmptyListRemovesEveryOrdinaryUserAndSucceeds) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(0, "a", 1, "pa"), posted(0, "b", 2, "pb")}));
  EXPECT_TRUE(accounts().UpdateUsers("DEV", {}));
  auto listed = accounts().GetUserList("DEV");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_TRUE(listed->front().IsAdmin);
  EXPECT_TRUE(accounts().Authenticate("DEV", 0, kInitial, true));
}

// A posted id that must be refused. The real ids exist only once the test has filled the table, so
// id_of is a key that the test turns into a number.
struct RefusedCase {
  std::string name;
  // "other_live", "other_removed", "own_superuser", "other_superuser", "no_row", "largest",
  // "huge"
  std::string id_of;
  // A part of the expected error text, which tells the reasons for refusal apart.
  std::string message_part;
};

class IdRuleTest : public AccountsTest, public ::testing::WithParamInterface<RefusedCase> {};

// One bad id refuses the whole save: the valid user posted with it is not added, and the users
// left out of the list are not removed.
TEST_P(IdRuleTest, IdsOfOtherDevicesOrSuperusersAreRefusedAndNothingIsWritten) {
  auto own = accounts().GetUserList("DEV");
  auto other = accounts().GetUserList("OTHER");
  ASSERT_TRUE(own);
  ASSERT_TRUE(other);
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(0, "mine", 1, "p1")}));
  ASSERT_TRUE(
      accounts().UpdateUsers("OTHER", {posted(0, "live", 1, "o1"), posted(0, "gone", 2, "o2")}));
  auto other_users = accounts().GetUserList("OTHER");
  ASSERT_TRUE(other_users);
  ASSERT_EQ(other_users->size(), 3U);
  // Index 0 is OTHER's superuser, then "live" and "gone". The ids are taken now because "gone"
  // disappears from the listing with the next save.
  const std::uint64_t other_live = (*other_users)[1].ID;
  const std::uint64_t other_removed = (*other_users)[2].ID;
  // Leaves "gone" out, which removes it but keeps its row, so its id still belongs to OTHER.
  ASSERT_TRUE(accounts().UpdateUsers("OTHER", {posted(other_live, "live", 1, "")}));

  std::uint64_t id = 0;
  if (GetParam().id_of == "other_live") {
    id = other_live;
  } else if (GetParam().id_of == "other_removed") {
    id = other_removed;
  } else if (GetParam().id_of == "own_superuser") {
    id = own->front().ID;
  } else if (GetParam().id_of == "other_superuser") {
    id = other->front().ID;
  } else if (GetParam().id_of == "no_row") {
    // The setup creates five rows, two superusers and three ordinary users, so 40 is well past the
    // ids in use.
    id = 40;
  } else if (GetParam().id_of == "largest") {
    id = 9223372036854775807ULL;  // would use up the table's ids
  } else {
    // One more than the largest signed 64-bit integer, so SQLite cannot hold it as a row id.
    id = 9223372036854775808ULL;
  }

  // Takes all columns, including deleted_at and password, so that a removal or a rehash would show
  // up as well as a new row.
  const Table before = raw().query("SELECT * FROM users ORDER BY id");
  // The valid user comes before the refused one, so a save that wrote row by row without undoing
  // it would leave "new" behind. "mine" is missing from the list and would be removed by a save
  // that went through.
  Status result =
      accounts().UpdateUsers("DEV", {posted(0, "new", 5, "p5"), posted(id, "taken", 6, "p6")});
  ASSERT_FALSE(result) << GetParam().name;
  EXPECT_NE(result.error().find(std::to_string(id)), std::string::npos) << result.error();
  EXPECT_NE(result.error().find(GetParam().message_part), std::string::npos) << result.error();
  EXPECT_EQ(raw().query("SELECT * FROM users ORDER BY id"), before) << GetParam().name;
  EXPECT_TRUE(accounts().Authenticate("DEV", 1, "p1", false));
}

// The device is judged before the kind: the superuser of another device is reported as belonging
// to another device, while the device's own gives the superuser message. The largest 64-bit id
// counts as missing, and the one above it as invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdRuleTest,
    ::testing::Values(RefusedCase{"other_live", "other_live", "属于其他设备"},
                      RefusedCase{"other_removed", "other_removed", "属于其他设备"},
                      RefusedCase{"own_superuser", "own_superuser", "超级管理员"},
                      RefusedCase{"other_superuser", "other_superuser", "属于其他设备"},
                      RefusedCase{"no_row", "no_row", "不存在"},
                      RefusedCase{"largest_free_id", "largest", "不存在"},
                      RefusedCase{"beyond_any_row", "huge", "无效"}),
    [](const auto& info) { return info.param.name; });

// A refused huge id must leave the numbering untouched. The superuser has id 1, so the next user
// gets 2 and the next device's superuser 3.
TEST_F(AccountsTest, NewUsersGetTheTablesIdsAndLaterDevicesStillGetTheirSuperuser) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  EXPECT_FALSE(accounts().UpdateUsers("DEV", {posted(9223372036854775807ULL, "max", 4, "p")}));
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(0, "new", 4, "p40")}));
  auto listed = accounts().GetUserList("DEV");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[1].ID, 2U);
  EXPECT_TRUE(accounts().Authenticate("DEV", 4, "p40", false));
  auto later = accounts().GetUserList("LATER");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->front().ID, 3U);
}

// Eight threads list the same unknown device at once. Finding no superuser and inserting one must
// act as a single step, or several threads would each add a row.
TEST_F(AccountsTest, ConcurrentFirstListingsCreateOneDefaultSuperuser) {
  constexpr int kListings = 8;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::uint64_t> ids(kListings);
  {
    // The jthreads join when this block ends, so the checks below see finished results and the raw
    // connection is not used alongside the listings.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kListings; ++i) {
      threads.emplace_back([this, &ids, i] {
        auto listed = accounts().GetUserList("NEW");
        // 0 stands for a failed listing or one without exactly one account, and the loop at the
        // end rejects it.
        ids[i] = listed && listed->size() == 1 ? listed->front().ID : 0;
      });
    }
  }
  EXPECT_EQ(raw().query("SELECT COUNT(*) FROM users WHERE uuid = 'NEW'"), Table{{"1"}});
  for (std::uint64_t id : ids) {
    EXPECT_EQ(id, ids.front());
    EXPECT_NE(id, 0U);
  }
}

// The old password may be that of any superuser of the device, and the new one is then set on all
// of them.
TEST_F(AccountsTest, ChangingTheSuperuserPasswordChecksTheOldOneAndSetsEverySuperuser) {
  auto listed = accounts().GetUserList("DEV");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(accounts().GetUserList("OTHER"));
  raw().exec(
      "INSERT INTO users (uuid, name, level, password, is_admin) "
      "VALUES ('DEV', 'boss', 80, 'boss-plain', 1)");
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(0, "op", 3, "three")}));
  // Leaves the password out, the one column of these rows that the change may touch, so the same
  // query can be compared at the end.
  const Table before = raw().query("SELECT id, uuid, name, level, is_admin FROM users ORDER BY id");

  // The old password is right here, so the refusal comes from the empty new one alone.
  Status empty = accounts().UpdateSuperuserPassword("DEV", kInitial, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "新密码不能为空");
  Status wrong = accounts().UpdateSuperuserPassword("DEV", "nope", "next");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "旧密码验证失败");
  // An ordinary user's password is not a superuser's.
  EXPECT_FALSE(accounts().UpdateSuperuserPassword("DEV", "three", "next"));
  // None of the three refused calls may have changed anything, so the initial password still
  // works.
  EXPECT_TRUE(accounts().Authenticate("DEV", 0, kInitial, true));

  // The plain-text superuser's password opens it as well, and both get the new hash.
  ASSERT_TRUE(accounts().UpdateSuperuserPassword("DEV", "boss-plain", "next-9"));
  EXPECT_FALSE(accounts().Authenticate("DEV", 0, kInitial, true));
  EXPECT_FALSE(accounts().Authenticate("DEV", 0, "boss-plain", true));
  EXPECT_TRUE(accounts().Authenticate("DEV", 0, "next-9", true));
  for (const auto& row :
       raw().query("SELECT password FROM users WHERE is_admin = 1 AND uuid = 'DEV'")) {
    EXPECT_TRUE(row[0].starts_with("$argon2id$")) << row[0];
  }
  // Names, levels and kinds are as before. The checks after this show that the change stayed with
  // DEV's superusers and reached neither its ordinary user nor the other device.
  EXPECT_EQ(raw().query("SELECT id, uuid, name, level, is_admin FROM users ORDER BY id"), before);
  EXPECT_TRUE(accounts().Authenticate("DEV", 3, "three", false));
  EXPECT_TRUE(accounts().Authenticate("OTHER", 0, kInitial, true));
}

// Plain text from an older database keeps working for login and is replaced by a hash only when a
// new password is set.
TEST_F(AccountsTest, PlainTextPasswordsAreReplacedByHashesOnlyWhenSet) {
  raw().exec(
      "INSERT INTO users (uuid, name, level, password, is_admin) VALUES "
      "('DEV', '超级管理员', 99, 'tovek418', 1), ('DEV', 'kept', 2, 'two', 0), "
      "('DEV', 'reset', 3, 'three', 0)");
  auto listed = accounts().GetUserList("DEV");
  ASSERT_TRUE(listed);
  // Three accounts, not four: the superuser already in the table keeps the listing from creating a
  // default one.
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_TRUE(accounts().Authenticate("DEV", 99, "tovek418", true));
  EXPECT_TRUE(accounts().Authenticate("DEV", 2, "two", false));

  ASSERT_TRUE(accounts().UpdateUsers(
      "DEV", {posted((*listed)[1].ID, "kept", 2, ""), posted((*listed)[2].ID, "reset", 3, "3!")}));
  // Neither the successful login above nor the save with an empty password turned the plain text
  // into a hash.
  EXPECT_EQ(stored_password((*listed)[1].ID), "two");
  EXPECT_TRUE(stored_password((*listed)[2].ID).starts_with("$argon2id$"));
  EXPECT_TRUE(accounts().Authenticate("DEV", 2, "two", false));
  EXPECT_TRUE(accounts().Authenticate("DEV", 3, "3!", false));
  EXPECT_FALSE(accounts().Authenticate("DEV", 3, "three", false));

  // The old password is checked against plain text here, and the new one is stored as a hash.
  ASSERT_TRUE(accounts().UpdateSuperuserPassword("DEV", "tovek418", "tovek419"));
  EXPECT_TRUE(stored_password((*listed)[0].ID).starts_with("$argon2id$"));
}

// Runs creation, saving, a good and a bad login and a password change under one capture, which
// starts first so that the creation is covered too.
TEST_F(AccountsTest, NoLogLineCarriesAPasswordOrAHash) {
  LogCapture log;
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(0, "op", 3, "op-Secret")}));
  EXPECT_TRUE(accounts().Authenticate("DEV", 3, "op-Secret", false));
  EXPECT_FALSE(accounts().Authenticate("DEV", 3, "wrong-Secret", false));
  ASSERT_TRUE(accounts().UpdateSuperuserPassword("DEV", kInitial, "su-Secret"));
  const std::string text = log.text();
  // The last entry is the start of a stored hash, so a logged hash is caught without knowing its
  // full text.
  for (const std::string secret : {"op-Secret", "wrong-Secret", "su-Secret", kInitial, "$argon2"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

}  // namespace
}  // namespace lumivar::accounts::testing
