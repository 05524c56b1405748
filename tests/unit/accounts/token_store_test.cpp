// Superuser tokens: unguessable, bound to one device, ended by a logout or after 12 hours.
#include "accounts/token_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "accounts/password.h"

namespace lumivar::accounts {
namespace {

using namespace std::chrono_literals;

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_sodium()); }
  // The store's clock. The lambda below reads it through this on each call, so adding to now_
  // moves time on for tokens already issued, without any sleeping.
  std::chrono::steady_clock::time_point now_{};
  TokenStore store_{[this] { return now_; }};
};

TEST_F(TokenStoreTest, TokensAreLongRandomHexAndBoundToTheirDevice) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = store_.issue("DEV" + std::to_string(i));
    // 64 hex digits carry 32 bytes.
    EXPECT_EQ(token.size(), 64U);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // insert() reports false in second when the token is already in the set.
    EXPECT_TRUE(seen.insert(token).second) << "repeated token";
  }
  const std::string token = store_.issue("A");
  EXPECT_TRUE(store_.valid("A", token));
  EXPECT_FALSE(store_.valid("B", token));
  // Device names are compared with regard to case, so "a" is another device than "A".
  EXPECT_FALSE(store_.valid("a", token));
  EXPECT_FALSE(store_.valid("", token));
  EXPECT_FALSE(store_.valid("A", ""));
  EXPECT_FALSE(store_.valid("A", token.substr(1)));
  EXPECT_FALSE(store_.valid("A", token + "0"));
  std::string changed = token;
  // Swaps the last digit for a different one, such as "f" for "0" or "0" for "1". Length and
  // alphabet stay valid, so only the comparison itself can refuse the token.
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_FALSE(store_.valid("A", changed));
}

TEST_F(TokenStoreTest, TokensEndAfterTwelveHours) {
  const std::string token = store_.issue("A");
  now_ += 12h - 1s;
  EXPECT_TRUE(store_.valid("A", token));
  // Issued at 11:59:59, so its own twelve hours run from there and not from the first token.
  const std::string later = store_.issue("A");
  now_ += 1s;
  // The age is now exactly 12 hours, which already counts as ended.
  EXPECT_FALSE(store_.valid("A", token));
  EXPECT_TRUE(store_.valid("A", later));
  // The later token is now 12 hours and one second old.
  now_ += 12h;
  EXPECT_FALSE(store_.valid("A", later));
}

TEST_F(TokenStoreTest, ALogoutEndsEveryTokenOfThatDeviceOnly) {
  const std::string first = store_.issue("A");
  const std::string second = store_.issue("A");
  const std::string other = store_.issue("B");
  store_.drop("A");
  EXPECT_FALSE(store_.valid("A", first));
  EXPECT_FALSE(store_.valid("A", second));
  EXPECT_TRUE(store_.valid("B", other));
  // Dropping a device that holds no tokens is harmless and leaves the others alone.
  store_.drop("C");
  EXPECT_TRUE(store_.valid("B", other));
}

TEST_F(TokenStoreTest, ADeviceKeepsItsNewestTokensOnly) {
  const std::string oldest = store_.issue("A");
  const std::string second = store_.issue("A");
  // Starts at 2 because two tokens exist already, so the loop fills the device exactly to its
  // limit.
  for (std::size_t i = 2; i < TokenStore::kMaxPerDevice; ++i) {
    store_.issue("A");
  }
  EXPECT_TRUE(store_.valid("A", oldest));
  // One token beyond the limit pushes out the oldest and no other.
  const std::string newest = store_.issue("A");
  EXPECT_FALSE(store_.valid("A", oldest));
  EXPECT_TRUE(store_.valid("A", second));
  EXPECT_TRUE(store_.valid("A", newest));
}

}  // namespace
}  // namespace lumivar::accounts
