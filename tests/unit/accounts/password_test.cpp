// Stored passwords: argon2id hashes, plain text of older databases, and the settings that
// choose the initial superuser password and the work factor.
#include "accounts/password.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "accounts/accounts.h"

namespace lumivar::accounts {
namespace {

class PasswordTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test hashes or compares
  // anything when the library failed to start.
  void SetUp() override { ASSERT_TRUE(init_sodium()); }
  // The cheapest limits, 8 KiB of memory and one pass, keep the many hashes made here fast. Only
  // the test of the installation's own limits pays for a costlier one.
  PasswordHasher hasher_{HashLimits::minimum()};
};

TEST_F(PasswordTest, HashesAreSaltedArgon2idWithTheConfiguredLimits) {
  auto first = hasher_.hash("tovek418");
  auto second = hasher_.hash("tovek418");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // The prefix spells out algorithm, version, memory in KiB and passes. The check stops there
  // because the salt that follows changes with each hash.
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=8,t=1,")) << *first;
  // A fresh salt gives the same password two different hashes, so a password can be checked only
  // through matches(), never by hashing it again and comparing the texts.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find("tovek418"), std::string::npos);
  EXPECT_TRUE(PasswordHasher::is_hash(*first));
  EXPECT_TRUE(hasher_.matches(*first, "tovek418"));
  EXPECT_TRUE(hasher_.matches(*second, "tovek418"));
  EXPECT_FALSE(hasher_.matches(*first, "tovek419"));
  EXPECT_FALSE(hasher_.matches(*first, ""));
}

TEST_F(PasswordTest, TheInstallationUsesInteractiveLimits) {
  // A default-constructed AccountSettings already holds the interactive limits, so code that sets
  // nothing still gets the stronger work factor.
  EXPECT_EQ(AccountSettings{}.limits, HashLimits::interactive());
  // This hasher really spends the production cost: 65536 KiB, which is 64 MiB, and two passes for
  // each hash.
  const PasswordHasher production(HashLimits::interactive());
  auto hashed = production.hash("x");
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_TRUE(hashed->starts_with("$argon2id$v=19$m=65536,t=2,")) << *hashed;
  // A hash carries its own limits: a hasher with other limits still verifies it.
  EXPECT_TRUE(hasher_.matches(*hashed, "x"));
}

TEST_F(PasswordTest, PasswordsAreTakenByteForByte) {
  // The length of 3 keeps the NUL and the "b". Built from the literal alone, the string would end
  // at the NUL and hold just "a".
  const std::string with_nul("a\0b", 3);
  auto hashed = hasher_.hash(with_nul);
  ASSERT_TRUE(hashed);
  EXPECT_TRUE(hasher_.matches(*hashed, with_nul));
  // This would match if the password were handed on as a C string, since everything from the NUL
  // on would be lost.
  EXPECT_FALSE(hasher_.matches(*hashed, "a"));
  auto chinese = hasher_.hash("密码");
  ASSERT_TRUE(chinese);
  EXPECT_TRUE(hasher_.matches(*chinese, "密码"));
}

// One comparison: the value as it is stored, the password offered, and whether the two should
// match.
struct MatchCase {
  std::string stored;
  std::string given;
  bool matches;
};

// The fixture from PasswordTest brings the hasher and the library start. WithParamInterface adds
// only the parameter; TestWithParam would bring in a second ::testing::Test base and make the
// class ambiguous.
class StoredValueTest : public PasswordTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(StoredValueTest, PlainTextIsComparedExactlyAndEmptyMatchesNothing) {
  EXPECT_EQ(hasher_.matches(GetParam().stored, GetParam().given), GetParam().matches)
      << "stored \"" << GetParam().stored << "\", given \"" << GetParam().given << "\"";
}

// Against the stored "abc", the shorter "ab" and the longer "abcd" catch a comparison that stops
// at the end of either text. An empty stored value matches nothing, not even an empty password.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredValueTest,
    ::testing::Values(MatchCase{"tovek418", "tovek418", true}, MatchCase{"abc", "abc", true},
                      MatchCase{"abc", "abd", false}, MatchCase{"abc", "ab", false},
                      MatchCase{"abc", "abcd", false}, MatchCase{"abc", "ABC", false},
                      MatchCase{"abc", "", false}, MatchCase{"", "", false},
                      MatchCase{"", "x", false}, MatchCase{"密码", "密码", true},
                      // Values in hash form are never compared as text, even when malformed.
                      MatchCase{"$argon2id$broken", "$argon2id$broken", false},
                      MatchCase{"$argon2i$broken", "$argon2i$broken", false}));

// The marker has to stand at the very start and be complete: a leading space or a missing first
// "$" makes the value plain text. Both argon2id and argon2i count as hashes, while argon2d does
// not.
TEST(PasswordForm, HashFormIsToldApartFromPlainText) {
  const std::map<std::string, bool> cases = {
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA", true},
      {"$argon2i$v=19$m=8,t=3,p=1$c2FsdA$aGFzaA", true},
      {"tovek418", false},
      {"", false},
      {"argon2id$", false},
      {"$argon2d$v=19$", false},
      {" $argon2id$", false},
  };
  for (const auto& [stored, is_hash] : cases) {
    EXPECT_EQ(PasswordHasher::is_hash(stored), is_hash) << stored;
  }
}

struct EnvCase {
  // A name absent from the map stands for an unset variable, which is a different case from one
  // set to an empty string.
  std::map<std::string, std::string> variables;
  std::string password;  // expected initial superuser password; empty: an error
  // Compared only when settings are expected, so the error cases leave it at its default.
  HashLimits limits{};
};

class SettingsTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SettingsTest, InitialPasswordAndLimitsComeFromTheEnvironment) {
  const auto& variables = GetParam().variables;
  // Stands in for the process environment, so no test changes real variables. The returned pointer
  // belongs to the parameter's map, which outlives the call.
  auto settings = settings_from_environment([&variables](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
  // An empty expected password can mark the error cases because no successful case yields one: an
  // empty variable falls back to the default password.
  if (GetParam().password.empty()) {
    ASSERT_FALSE(settings);
    // The message has to name the variable, so that whoever reads it knows which setting to
    // correct.
    EXPECT_NE(settings.error().find(kHashLimitsVariable), std::string::npos);
    return;
  }
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->initial_superuser_password, GetParam().password);
  EXPECT_EQ(settings->limits, GetParam().limits);
}

// Variables set to an empty string act as if unset. The names of the limits must match exactly, so
// the shortened "min" and the upper-case "MINIMUM" are errors and do not fall back to the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTest,
    ::testing::Values(
        EnvCase{{}, "tovek418", HashLimits::interactive()},
        EnvCase{{{"LUMIVAR_SUPERUSER_PASSWORD", "Plant-7"}}, "Plant-7", HashLimits::interactive()},
        EnvCase{{{"LUMIVAR_SUPERUSER_PASSWORD", ""}}, "tovek418", HashLimits::interactive()},
        EnvCase{{{"LUMIVAR_PASSWORD_HASH_LIMITS", "minimum"}}, "tovek418", HashLimits::minimum()},
        EnvCase{{{"LUMIVAR_PASSWORD_HASH_LIMITS", "interactive"}},
                "tovek418",
                HashLimits::interactive()},
        EnvCase{{{"LUMIVAR_PASSWORD_HASH_LIMITS", ""}}, "tovek418", HashLimits::interactive()},
        EnvCase{{{"LUMIVAR_PASSWORD_HASH_LIMITS", "min"}}, "", {}},
        EnvCase{{{"LUMIVAR_PASSWORD_HASH_LIMITS", "MINIMUM"}}, "", {}}));

}  // namespace
}  // namespace lumivar::accounts
